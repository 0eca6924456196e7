// Reconstruction for resume: a session of the model written as a new Codex
// rollout (plain user and assistant messages, each as a response item and
// an event) that Codex can continue and this provider reads back.
#include <sys/random.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstring>

#include <fmt/core.h>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"

namespace vellumark::providers::codexcli {

namespace {

using encoding::Value;

std::string FormatUUID(const unsigned char b[16]) {
  uuid_t u;
  std::memcpy(u, b, 16);
  // Room for 36 characters of text and the NUL that uuid_unparse_lower adds; the returned string
  // leaves the NUL out.
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

// A time-ordered (version 7) UUID; a random (version 4) one when no random
// bytes can be had for it.
std::string NewSessionUUID(std::chrono::system_clock::time_point now) {
  unsigned char b[16];
  // A failed call (-1) and a short read both count as having no random bytes; the cast to ssize_t
  // keeps the -1 comparable.
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    uuid_t u;
    uuid_generate_random(u);
    std::memcpy(b, u, 16);
    return FormatUUID(b);
  }
  uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // The low 48 bits of the milliseconds replace the first six random bytes, highest byte first
  // (shifts 40, 32 down to 0), so IDs from different milliseconds sort by time even as text.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  // The version fills the high four bits and the random low four stay: 0xab becomes 0x7b. The next
  // line sets the two variant bits of byte 8 the same way, so 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));
  return FormatUUID(b);
}

void AppendRecord(std::string& out, const Value& record) {
  encoding::EncodeOptions opts;
  opts.escape_html = false;  // Codex writes <, > and & as they are
  // Sorted keys make the bytes independent of the order of the Set calls below.
  opts.sort_keys = true;
  kit::AppendJSONLine(out, record, opts);
}

Value Record(const std::string& ts, const char* type, Value payload) {
  Value r = Value::NewObject();
  r.Set("timestamp", ts);
  r.Set("type", type);
  r.Set("payload", std::move(payload));
  return r;
}

}  // namespace

core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  const std::string cwd = kit::ResolveWorkspaceRoot(options, &session);
  // One clock reading feeds the ID, the record times and the file name, so the three agree.
  const auto now = std::chrono::system_clock::now();
  const std::string id = NewSessionUUID(now);
  const std::string t0 = kit::RFC3339Millis(now);

  std::string content;
  Value meta = Value::NewObject();
  meta.Set("id", id);
  meta.Set("timestamp", t0);
  meta.Set("cwd", cwd);
  meta.Set("originator", "codex-tui");
  meta.Set("cli_version", "0.139.0");
  meta.Set("source", "cli");
  meta.Set("model_provider", "openai");
  // The new session gets an ID of its own, so the link back to its source is kept here.
  meta.Set(kit::kSourceSessionIDKey, session.SessionID);
  AppendRecord(content, Record(t0, "session_meta", std::move(meta)));

  for (size_t i = 0; i < turns->size(); ++i) {
    const kit::Turn& turn = (*turns)[i];
    // Any role other than "user" is written as the assistant's.
    const bool user = turn.Role == "user";
    // Both records of a turn share one synthetic time: turn 0 is one second after the meta record,
    // turn 1 two seconds, which keeps the times in the order of the turns.
    const std::string ts = kit::RFC3339Millis(now + std::chrono::seconds(i + 1));

    Value part = Value::NewObject();
    part.Set("type", user ? "input_text" : "output_text");
    part.Set("text", turn.Text);
    Value item = Value::NewObject();
    item.Set("type", "message");
    item.Set("role", user ? "user" : "assistant");
    item.Set("content", Value(encoding::Array{std::move(part)}));
    AppendRecord(content, Record(ts, "response_item", std::move(item)));

    Value event = Value::NewObject();
    event.Set("type", user ? "user_message" : "agent_message");
    event.Set("message", turn.Text);
    AppendRecord(content, Record(ts, "event_msg", std::move(event)));
  }

  return kit::ReconstructedFile(
      id, fmt::format("rollout-{}-{}.jsonl", encoding::FormatTime(now, encoding::Zone::kUTC, "%Y-%m-%dT%H-%M-%S"), id),
      std::move(content));
}

core::Result<std::string> Provider::NativeSessionPath(const std::string&, const std::string& file_name) {
  // Only a plain base name may be joined onto the store.
  if (auto bad = kit::CheckPlainFileName(file_name)) return bad;
  auto home = Hooks().UserHomeDir();
  if (!home) return home.error().Wrap("failed to get user home directory");
  return kit::TodayFolderPath(CodexSessionsRoot(*home), file_name);
}

}  // namespace vellumark::providers::codexcli
