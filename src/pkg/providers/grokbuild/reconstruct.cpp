// Reconstruction for resume: a session of the model written as a Grok Build
// session (a summary naming the working directory, prompts in the
// <user_query> wrapper) that Grok Build can continue and this provider reads
// back. The session directory and summary are owner-only.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::grokbuild {

using encoding::Value;

namespace {

// Prepares a resumable Grok session in two independent steps. ReconstructSession works purely in
// memory: it renders the prepared turns as JSON lines and pairs them with a relative name made of
// a fresh UUID and chat_history.jsonl. NativeSessionPath takes such a name, checks the UUID,
// creates the project and session directories, makes sure a summary exists, and returns the full
// path for the history. The history itself is not written here, so the directory and summary are
// in place before the caller has a path to write to.
core::Error EnsureNativeDirectory(const std::string& path) {
  // An existing entry is no error, which lets the same session be prepared twice; the check below
  // decides whether that entry is usable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return kit::NewOSError("mkdir", path, errno).Wrap(fmt::format("failed to create Grok directory {}", encoding::Quote(path)));
  }
  struct stat st;
  // lstat does not follow links, so a symlink to a directory fails the S_ISDIR test and is
  // refused.
  if (::lstat(path.c_str(), &st) != 0) {
    return kit::NewOSError("lstat", path, errno).Wrap(fmt::format("failed to inspect Grok directory {}", encoding::Quote(path)));
  }
  if (!S_ISDIR(st.st_mode)) return core::Error::Format("grok path {} is not a directory", encoding::Quote(path));
  return {};
}

core::Error WriteSessionSummary(const std::string& session_dir, const std::string& cwd) {
  const std::string now = encoding::FormatRFC3339Micro(std::chrono::system_clock::now());
  Value info = Value::NewObject();
  info.Set("cwd", cwd);
  info.Set("id", kit::BaseName(session_dir));
  Value sum = Value::NewObject();
  sum.Set("chat_format_version", 1);
  sum.Set("created_at", now);
  sum.Set("current_model_id", "");
  sum.Set("info", std::move(info));
  sum.Set("num_messages", 0);
  sum.Set("session_summary", kit::ResumedSessionTitle(nullptr));
  sum.Set("updated_at", now);
  encoding::EncodeOptions o;
  o.sort_keys = true;
  o.indent = 2;
  const std::string data = encoding::Encode(sum, o);
  const std::string path = kit::JoinPath(session_dir, "summary.json");
  // A summary there already is kept (the session may be one Grok wrote).
  auto keep_existing = [&]() -> core::Error {
    // stat follows links, so a link to a regular file is kept, while a dangling one ends in the
    // stat error.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return kit::NewOSError("stat", path, errno).Wrap("failed to inspect existing Grok summary");
    }
    if (S_ISREG(st.st_mode)) return {};
    return core::Error::Format("existing Grok summary {} is not a regular file", encoding::Quote(path));
  };
  struct stat st;
  // lstat also sees a dangling link as present. A failed lstat falls through to the write, which
  // reports its own error.
  if (::lstat(path.c_str(), &st) == 0) return keep_existing();
  // Written beside it and renamed into place: a resume killed mid-write
  // leaves no partial summary for a later call to keep.
  auto staged = kit::StagedFile::Write(path, data, 0600);
  if (!staged) {
    const auto* os = staged.error().As<kit::OSError>();
    return staged.error().Wrap(os && os->Op == "open" ? "failed to create the Grok session summary"
                                                      : "failed to write the Grok session summary");
  }
  core::Error err = staged->PlaceNew(path);
  if (!err) return {};
  // A summary may have appeared since the lstat above; it is then kept under the same rules
  // instead of being replaced.
  if (kit::ErrnoOf(err) == EEXIST) return keep_existing();
  return err.Wrap("failed to create the Grok session summary");
}

}  // namespace

core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  const std::string_view id = kit::SessionFolderOf(file_name, "chat_history.jsonl");
  // The id becomes a directory name, so it is checked before anything is created on disk.
  if (!kit::IsCanonicalUUID(id)) {
    return core::Error::Format("invalid Grok reconstructed filename {}", encoding::Quote(file_name));
  }
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  const std::string canonical = kit::CanonicalizePathOrClean(*project);
  std::string group;
  auto resolved = ResolveGrokProjectDir(canonical);
  if (resolved) {
    group = *resolved;
  } else {
    // Only a GrokPathError falls back to the directory name encoded from the working directory;
    // other errors end the call.
    if (!resolved.error().As<GrokPathError>()) return resolved.error();
    auto sessions = GetGrokSessionsDir();
    if (!sessions) return sessions.error();
    group = kit::JoinPath(*sessions, EncodeCwdDirname(canonical));
  }
  const std::string session_dir = kit::JoinPath(group, id);
  if (auto err = kit::MkdirAll(kit::DirName(group), 0700)) return err.Wrap("failed to create the Grok store directory");
  if (auto err = EnsureNativeDirectory(group)) return err;
  if (auto err = EnsureNativeDirectory(session_dir)) return err;
  if (auto err = WriteSessionSummary(session_dir, canonical)) return err;
  // file_name already starts with the session folder, so it is joined to group; joining it to
  // session_dir would repeat the id.
  return kit::JoinPath(group, file_name);
}

core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  const std::string id = kit::NewUUID();
  encoding::EncodeOptions o;
  o.escape_html = false;
  o.sort_keys = true;
  std::string content;
  int64_t prompts = 0;
  for (const auto& turn : *turns) {
    Value rec = Value::NewObject();
    if (turn.Role == "user") {
      Value part = Value::NewObject();
      part.Set("type", "text");
      part.Set("text", fmt::format("<user_query>\n{}\n</user_query>", turn.Text));
      rec.Set("type", "user");
      rec.Set("content", Value(encoding::Array{std::move(part)}));
      // Counts user turns only: for user, assistant, user the prompts get 0 and 1, and the
      // assistant record has no index.
      rec.Set("prompt_index", prompts++);
      rec.Set(kit::kSourceSessionIDKey, session.SessionID);
    } else {
      // Every role other than "user" ends up here, as plain text without the wrapper.
      rec.Set("type", "assistant");
      rec.Set("content", turn.Text);
    }
    kit::AppendJSONLine(content, rec, o);
  }
  return kit::ReconstructedFile(id, id + "/chat_history.jsonl", std::move(content));
}

}  // namespace vellumark::providers::grokbuild
