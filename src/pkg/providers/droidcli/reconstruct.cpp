// Reconstruction for resume: a session of the model written as a Droid
// session (a session_start record and a parent-linked chain of messages)
// that `droid --resume` continues and this provider reads back.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/droidcli/provider.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::droidcli {

using encoding::Value;

namespace {

// The password database is asked first and the environment only when that yields no name, so USER
// does not override the account's entry. With no name from either, the result is empty and the
// session's owner is written as an empty string.
std::string CurrentUsername() {
  std::string name;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) name = pw->pw_name;
  // A domain-qualified name keeps what follows its last backslash: `CORP\ann` becomes `ann`. A
  // name that ends in a backslash becomes empty here and falls through to the environment.
  if (size_t slash = name.rfind('\\'); slash != std::string::npos) name = name.substr(slash + 1);
  if (!name.empty()) return name;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (const char* u = std::getenv("USERNAME"); u && *u) return u;
  return {};
}

// True when name is "<uuid>.jsonl": the only file name this provider writes.
bool IsSessionFileName(const std::string& name) {
  // 36 characters of UUID and 6 of ".jsonl": the exact length means the two tests together cover
  // the whole name, with no character between them left unchecked.
  return name.size() == 36 + 6 && name.ends_with(".jsonl") &&
         kit::IsCanonicalUUID(std::string_view(name).substr(0, 36));
}

}  // namespace

core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  const std::string cwd = kit::ResolveWorkspaceRoot(options, &session);
  const std::string session_id = kit::NewUUID();
  const auto now = std::chrono::system_clock::now();
  const std::string title = kit::ResumedSessionTitle(&session);

  encoding::EncodeOptions opts;
  opts.escape_html = false;  // Droid writes <, > and & as they are
  opts.sort_keys = true;

  Value start = Value::NewObject();
  start.Set("type", "session_start");
  start.Set("id", session_id);
  start.Set("title", title);
  start.Set("sessionTitle", title);
  start.Set("owner", CurrentUsername());
  start.Set("version", int64_t{2});
  start.Set("cwd", cwd);
  start.Set("isSessionTitleManuallySet", false);
  start.Set("sessionTitleAutoStage", "first_message");
  // The start record keeps the source session's ID, while the session itself gets a new one and so
  // a file of its own.
  start.Set(kit::kSourceSessionIDKey, session.SessionID);
  std::string content = encoding::Encode(start, opts);
  content.push_back('\n');

  std::string parent;
  for (size_t i = 0; i < turns->size(); ++i) {
    const kit::Turn& turn = (*turns)[i];
    const std::string id = kit::NewUUID();
    Value part = Value::NewObject();
    part.Set("type", "text");
    part.Set("text", turn.Text);
    Value message = Value::NewObject();
    message.Set("role", turn.Role == "user" ? "user" : "assistant");
    message.Set("content", Value(encoding::Array{std::move(part)}));
    Value record = Value::NewObject();
    record.Set("type", "message");
    record.Set("id", id);
    // All stamps derive from one clock reading, and turn i gets i seconds on top, so times rise in
    // turn order: turn 0 is at now, turn 3 at now + 3 s.
    record.Set("timestamp", kit::RFC3339Millis(now + std::chrono::seconds(i)));
    record.Set("message", std::move(message));
    // The first message has no parentId; each later one names the message before it, which is why
    // parent is updated only after the record is written.
    if (!parent.empty()) record.Set("parentId", parent);
    kit::AppendJSONLine(content, record, opts);
    parent = id;
  }

  return kit::ReconstructedFile(session_id, session_id + ".jsonl", std::move(content));
}

core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  // Only the names this provider makes: never a path that leaves the store.
  if (!IsSessionFileName(file_name)) {
    return core::Error::Format("droidcli: invalid session file name: {}", file_name);
  }
  std::string project = project_path;
  // An empty project path means the current working directory.
  if (project.empty()) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return core::Error::New("failed to get current working directory: getcwd failed");
    project = buf;
  }
  auto dir = ResolveProjectSessionDir(project);
  if (!dir) return dir.error();
  // The resolver can succeed with an empty directory, which the error test above does not catch;
  // joined to it, the file name would lose its place in the store.
  if (dir->empty()) return core::Error::New("droidcli: cannot resolve session directory for project path");
  return kit::JoinPath(*dir, file_name);
}

}  // namespace vellumark::providers::droidcli
