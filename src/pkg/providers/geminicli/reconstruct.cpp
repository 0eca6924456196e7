// Reconstruction for resume: a session of the model written as a Gemini CLI
// chat file that Gemini can continue and this provider reads back.
#include <sys/stat.h>

#include <chrono>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::geminicli {

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone. An lstat failure
// of whatever kind reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Builds the chat file wholly in memory and hands back its id, name and text; nothing here touches
// the disk. The session gets a fresh UUID, while the source session's ID is kept under
// kSourceSessionIDKey.
core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  const std::string root = kit::ResolveWorkspaceRoot(options, &session);
  const std::string session_id = kit::NewUUID();
  const auto now = std::chrono::system_clock::now();
  std::string hash;
  // A root that cannot be hashed is not an error: hash stays empty and projectHash is written as
  // "".
  if (auto h = HashProjectPath(root); h.ok()) hash = *h;

  using encoding::Value;
  Value messages = Value::NewArray();
  for (size_t i = 0; i < turns->size(); ++i) {
    const kit::Turn& turn = (*turns)[i];
    const bool user = turn.Role == "user";
    Value m = Value::NewObject();
    m.Set("id", kit::NewUUID());
    // Turns are spaced one second apart from now, so timestamps rise strictly and a reader that
    // sorts by timestamp keeps their order. With three turns they fall at now, now+1s and now+2s,
    // and lastUpdated is now+3s.
    m.Set("timestamp", kit::RFC3339Millis(now + std::chrono::seconds(i)));
    m.Set("type", user ? "user" : "gemini");
    if (user) {
      Value part = Value::NewObject();
      part.Set("text", turn.Text);
      // User content is an array holding one text part, while replies below carry a plain string.
      m.Set("content", Value(encoding::Array{std::move(part)}));
    } else {
      m.Set("content", turn.Text);
    }
    messages.Push(std::move(m));
  }
  Value doc = Value::NewObject();
  doc.Set("sessionId", session_id);
  doc.Set("projectHash", hash);
  doc.Set("startTime", kit::RFC3339Millis(now));
  doc.Set("lastUpdated", kit::RFC3339Millis(now + std::chrono::seconds(turns->size())));
  doc.Set("kind", "main");
  doc.Set("messages", std::move(messages));
  doc.Set(kit::kSourceSessionIDKey, session.SessionID);

  encoding::EncodeOptions opts;
  opts.indent = 2;
  opts.sort_keys = true;
  opts.escape_html = false;  // Gemini CLI writes <, > and & as they are
  std::string content = encoding::Encode(doc, opts);
  content.push_back('\n');

  // The name holds the UTC time to the minute and the first eight characters of the new UUID, for
  // example session-2025-01-02T03-04-1a2b3c4d.json. Those eight characters are the short id by
  // which chat files are grouped.
  return kit::ReconstructedFile(session_id, fmt::format("session-{}-{}.json", encoding::FormatTime(now, encoding::Zone::kUTC, "%Y-%m-%dT%H-%M"), session_id.substr(0, 8)),
                                std::move(content));
}

core::Result<std::string> PrepareGeminiProjectDir(const std::string& project_path) {
  auto tmp = GetGeminiTmpDir();
  if (!tmp) return tmp.error();
  if (auto err = kit::MkdirAll(*tmp, 0755)) return err.Wrap("failed to create gemini tmp dir");
  const std::string canonical = CanonicalizeProjectPath(project_path);
  std::string dir = kit::JoinPath(*tmp, kit::BaseName(project_path));
  struct stat st;
  // Only a directory that belongs to another root sends us to the hash directory. A plain file of
  // that name skips this branch and makes the MkdirAll below fail.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !MatchesProjectRoot(dir, canonical)) {
    auto hash_dir = GetGeminiProjectDir(project_path);
    if (!hash_dir) return hash_dir.error();
    dir = *hash_dir;
  }
  if (auto err = kit::MkdirAll(kit::JoinPath(dir, "chats"), 0755)) return err.Wrap("failed to create gemini chats dir");
  const std::string root_file = kit::JoinPath(dir, ".project_root");
  // An existing .project_root is left untouched, so a directory already claimed keeps its owner's
  // path.
  if (!Exists(root_file)) {
    if (auto err = kit::WriteFileAtomic(root_file, canonical, 0644)) return err.Wrap("failed to write gemini .project_root");
  }
  return dir;
}

core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  // The file name comes from the caller; only a plain base name may be
  // joined onto the chats directory.
  if (auto bad = kit::CheckPlainFileName(file_name)) return bad;
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  const std::string& path = *project;
  std::string dir;
  // Directories are created only when resolving fails; a project Gemini already knows is answered
  // without writing.
  if (auto resolved = ResolveGeminiProjectDir(path); resolved.ok()) {
    dir = *resolved;
  } else {
    auto prepared = PrepareGeminiProjectDir(path);
    if (!prepared) return prepared.error();
    dir = *prepared;
  }
  return kit::JoinPath({dir, "chats", file_name});
}

}  // namespace vellumark::providers::geminicli
