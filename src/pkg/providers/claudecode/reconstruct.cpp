// Reconstruction for resume: a session of the model written as a Claude Code
// transcript that Claude Code can continue and this provider reads back.
#include <chrono>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::claudecode {

namespace {

// The agent version and model a reconstructed transcript claims.
constexpr const char* kReconstructedVersion = "2.1.178";
constexpr const char* kReconstructedModel = "claude-opus-4-8";

}  // namespace

// Each prepared turn becomes one JSON line, linked to the one before it by parentUuid. The text is
// built wholly in memory and handed back with its file name, and nothing is written to disk here.
// If the turns cannot be prepared, that error is returned before any ID is made.
core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  const std::string cwd = kit::ResolveWorkspaceRoot(options, &session);
  const std::string session_id = kit::NewUUID();
  const auto now = std::chrono::system_clock::now();

  encoding::EncodeOptions opts;
  opts.escape_html = false;  // Claude Code writes <, > and & as they are
  opts.sort_keys = true;

  std::string content;
  std::string parent;
  for (size_t i = 0; i < turns->size(); ++i) {
    const kit::Turn& turn = (*turns)[i];
    const std::string uuid = kit::NewUUID();
    // Any role other than "user" takes the assistant branch.
    const bool user = turn.Role == "user";

    Value message = Value::NewObject();
    if (user) {
      message.Set("role", "user");
      message.Set("content", turn.Text);
    } else {
      // Assistant content is an array holding one text block, while user content is the plain
      // string.
      Value block = Value::NewObject();
      block.Set("type", "text");
      block.Set("text", turn.Text);
      Value usage = Value::NewObject();
      usage.Set("input_tokens", 1);
      usage.Set("output_tokens", 1);
      message.Set("id", "msg_" + uuid);
      message.Set("type", "message");
      message.Set("role", "assistant");
      message.Set("model", kReconstructedModel);
      message.Set("content", Value(encoding::Array{std::move(block)}));
      message.Set("stop_reason", "end_turn");
      message.Set("usage", std::move(usage));
    }

    Value record = Value::NewObject();
    record.Set("type", user ? "user" : "assistant");
    record.Set("uuid", uuid);
    // The first record's parent is null and marks the root; each later one names the record
    // written just before it, so the chain has no branches.
    record.Set("parentUuid", i == 0 ? Value() : Value(parent));
    record.Set("sessionId", session_id);
    // One start time is shared and the index is added as seconds, so times rise with record order:
    // three turns begun at 12:00:00 get :00, :01 and :02.
    record.Set("timestamp", kit::RFC3339Millis(now + std::chrono::seconds(i)));
    record.Set("cwd", cwd);
    record.Set("isSidechain", false);
    record.Set("userType", "external");
    record.Set("version", kReconstructedVersion);
    record.Set("gitBranch", "");
    record.Set("message", std::move(message));
    // Only the first record carries the ID of the source session.
    if (i == 0) record.Set(kit::kSourceSessionIDKey, session.SessionID);

    kit::AppendJSONLine(content, record, opts);
    parent = uuid;
  }

  // The same new ID names the file and fills sessionId in each record, so the two must stay equal.
  return kit::ReconstructedFile(session_id, session_id + ".jsonl", std::move(content));
}

}  // namespace vellumark::providers::claudecode
