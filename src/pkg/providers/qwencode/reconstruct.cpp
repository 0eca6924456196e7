// Reconstruction for resume: a session of the model written as a Qwen Code
// chat (one record per turn, chained by parentUuid) that Qwen Code can
// continue and this provider reads back.
#include <chrono>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::qwencode {

using encoding::Value;

// The name must pass both filename checks and may not start with a dash, which a command line
// could take for an option. The path is only composed: the chats directory need not exist yet.
core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  if (!ValidSessionFilename(file_name) || !IsSessionFile(file_name) || file_name[0] == '-') {
    return core::Error::Format("invalid Qwen session filename {}", encoding::Quote(file_name));
  }
  auto project = DefaultProjectPath(project_path);
  if (!project) return project.error();
  auto chats = ChatsDirFor(*project);
  if (!chats) return chats.error();
  return kit::JoinPath(*chats, file_name);
}

// Turns come from PrepareTurns, and each becomes one JSON line appended to content. The new
// session gets its own UUID, and nothing is written to disk here.
core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  // A workspace given in the options replaces the session's own and is made canonical, because it
  // is written as the cwd by which a session is matched to its project.
  std::string cwd = options.WorkspaceRoot.empty() ? session.WorkspaceRoot
                                                  : kit::CanonicalizePathOrClean(options.WorkspaceRoot);
  const std::string session_id = kit::NewUUID();
  // Turn i is stamped base plus i seconds, so the third turn is two seconds after the first and
  // timestamps rise in turn order.
  const auto base = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  encoding::EncodeOptions opts;
  opts.escape_html = false;
  opts.sort_keys = true;
  std::string content;
  std::string parent;
  for (size_t i = 0; i < turns->size(); ++i) {
    const kit::Turn& turn = (*turns)[i];
    const bool user = turn.Role == "user";
    const std::string uuid = kit::NewUUID();
    Value part = Value::NewObject();
    part.Set("text", turn.Text);
    Value message = Value::NewObject();
    message.Set("role", user ? "user" : "model");
    message.Set("parts", Value(encoding::Array{std::move(part)}));
    Value rec = Value::NewObject();
    rec.Set("uuid", uuid);
    // Links the record to the one before it; the first has no parent. The variable parent must be
    // updated after the record is built, or a record would point to itself.
    rec.Set("parentUuid", i == 0 ? Value() : Value(parent));
    rec.Set("sessionId", session_id);
    rec.Set("timestamp", kit::RFC3339Millis(base + std::chrono::seconds(i)));
    rec.Set("cwd", cwd);
    rec.Set("type", user ? "user" : "assistant");
    rec.Set("provenance", user ? "real_user" : "assistant_output");
    rec.Set("message", std::move(message));
    // The first record alone carries the ID of the session this one was made from.
    if (i == 0) rec.Set(kit::kSourceSessionIDKey, session.SessionID);
    kit::AppendJSONLine(content, rec, opts);
    parent = uuid;
  }
  // The file stem equals the sessionId in the records, and a UUID contains no dot, so
  // IsSessionFile accepts the name.
  return kit::ReconstructedFile(session_id, session_id + ".jsonl", std::move(content));
}

}  // namespace vellumark::providers::qwencode
