// Reconstruction for resume: a session of the model written as a new Copilot
// CLI event log (session.start, then one plain user or assistant message per
// turn) that Copilot CLI can continue and this provider reads back.

#include <chrono>

#include <fmt/core.h>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::copilotcli {

using encoding::Value;

namespace {

}  // namespace

// Builds the log in memory under a new session ID and writes nothing to disk. The file name it
// returns is the form NativeSessionPath accepts and turns into the place in the store.
core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  std::string root = kit::ResolveWorkspaceRoot(options, &session);
  // A root from the options is made canonical because sessions are matched to projects byte for
  // byte. A root from the session data is written as recorded.
  if (!options.WorkspaceRoot.empty()) root = kit::CanonicalizePathOrClean(root);
  const std::string session_id = kit::NewUUID();
  const auto start = std::chrono::system_clock::now();

  encoding::EncodeOptions opts;
  opts.escape_html = false;  // Copilot CLI writes <, > and & as they are
  opts.sort_keys = true;

  std::string content;
  std::string parent;
  size_t position = 0;
  // Appends one record and moves the shared state on, so the order of calls is the order of the
  // log. The third call, for example, has position 2: its parent is the second record's ID and its
  // time is the start plus two seconds.
  auto write = [&](const char* kind, Value data) -> core::Error {
    const std::string id = kit::NewUUID();
    Value record = Value::NewObject();
    record.Set("data", std::move(data));
    record.Set("id", id);
    // The first record has no predecessor and carries a null parent.
    record.Set("parentId", position == 0 ? Value() : Value(parent));
    record.Set("timestamp", kit::RFC3339Millis(start + std::chrono::seconds(position)));
    record.Set("type", kind);
    std::string line = encoding::Encode(record, opts);
    if (line.empty()) return core::Error::New(fmt::format("failed to encode Copilot CLI {} record: empty", kind));
    content += line;
    content.push_back('\n');
    parent = id;
    ++position;
    return {};
  };

  Value context = Value::NewObject();
  // This is the directory a later read compares with the project path.
  context.Set("cwd", root);
  Value start_data = Value::NewObject();
  start_data.Set("context", std::move(context));
  start_data.Set("copilotVersion", "");
  start_data.Set("producer", "copilot-agent");
  start_data.Set("sessionId", session_id);
  start_data.Set("startTime", kit::RFC3339Millis(start));
  // Keeps the link to the source session, since the log itself runs under a new ID.
  start_data.Set(kit::kSourceSessionIDKey, session.SessionID);
  start_data.Set("version", 1);
  if (auto err = write("session.start", std::move(start_data))) return err;

  for (const kit::Turn& turn : *turns) {
    Value data = Value::NewObject();
    data.Set("content", turn.Text);
    // Any role other than "user" is written as the assistant, "agent" among them.
    if (turn.Role == "user") {
      if (auto err = write("user.message", std::move(data))) return err;
    } else {
      data.Set("messageId", kit::NewUUID());
      // Present as an empty array even though no tool calls are carried over.
      data.Set("toolRequests", Value::NewArray());
      if (auto err = write("assistant.message", std::move(data))) return err;
    }
  }

  return kit::ReconstructedFile(session_id, session_id + ".jsonl", std::move(content));
}

core::Result<std::string> Provider::NativeSessionPath(const std::string&, const std::string& file_name) {
  constexpr std::string_view kExt = ".jsonl";
  std::string_view name = file_name;
  // The length test must come first: for a name shorter than the extension the subtraction would
  // wrap around and substr would throw. Being strict, it also refuses a bare ".jsonl".
  const bool ok = name.size() > kExt.size() && name.substr(name.size() - kExt.size()) == kExt &&
                  kit::IsCanonicalUUID(name.substr(0, name.size() - kExt.size())) &&
                  IsValidSessionID(name.substr(0, name.size() - kExt.size()));
  if (!ok) return core::Error::New("not a reconstructed Copilot CLI session filename: " + encoding::Quote(file_name));
  auto root = SessionsRoot();
  if (!root) return root.error();
  // The log lives in a directory named by the session: the resume writer
  // accepts "<session id>/<file>" below the store for this.
  return *root + "/" + std::string(name.substr(0, name.size() - kExt.size())) + "/" + kEventsFile;
}

}  // namespace vellumark::providers::copilotcli
