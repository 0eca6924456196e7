// Reconstruction for resume: a session of the model written as a Pi session
// file (a header and one linear chain of message entries) that Pi can
// continue and this provider reads back.
#include <chrono>

#include "pkg/encoding/json.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::piagent {

using encoding::Value;

// Only the instant is rewritten: 2024-01-02T03:04:05.678Z with an ID becomes
// 2024-01-02T03-04-05-678Z_<id>.jsonl. The ID is appended as given and must be a canonical UUID
// for IsPiNativeFilename to accept the name.
std::string PiNativeFilename(const std::string& instant, const std::string& session_id) {
  std::string name = instant;
  for (char& c : name) {
    if (c == ':' || c == '.') c = '-';
  }
  return name + "_" + session_id + ".jsonl";
}

bool IsPiNativeFilename(std::string_view name) {
  constexpr std::string_view ext = ".jsonl";
  // The shortest valid name has 44 characters: one of prefix, the underscore, 36 of UUID and 6 of
  // extension. This test must come first, because on a shorter name the size subtractions below
  // could wrap around.
  if (name.size() < 1 + 36 + ext.size() + 1) return false;
  if (name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  std::string_view id = stem.substr(stem.size() - 36);
  std::string_view prefix = stem.substr(0, stem.size() - 36);
  // The underscore belongs to the prefix, so a length of at least 2 demands one character before
  // it.
  if (!kit::IsCanonicalUUID(id) || prefix.size() < 2 || prefix.back() != '_') return false;
  for (char c : prefix) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  // Only a name this provider writes may land in the store: no path parts,
  // no hidden or option-like names.
  if (!IsPiNativeFilename(file_name)) {
    return core::Error::Format("pi: invalid session file name {:?}: want <time>_<uuid>.jsonl", file_name);
  }
  auto dir = ProjectSessionDir(project_path);
  if (!dir) return dir.error();
  return kit::JoinPath(*dir, file_name);
}

core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  std::string cwd;
  if (!options.WorkspaceRoot.empty()) {
    // Reading compares the recorded cwd with the project candidates as plain strings, so a given
    // destination is stored in canonical form. Without one, the session's own root is written
    // unchanged.
    auto canon = kit::GetCanonicalPath(options.WorkspaceRoot);
    if (!canon) return canon.error().Wrap("pi: canonicalizing reconstruction destination");
    cwd = *canon;
  } else {
    cwd = session.WorkspaceRoot;
  }
  const std::string session_id = kit::NewUUID();
  // One reading of the clock, cut to milliseconds, serves the header, the file name and the entry
  // times, so they agree.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::string instant = kit::RFC3339Millis(now);

  encoding::EncodeOptions opts;
  opts.escape_html = false;
  opts.sort_keys = true;

  std::string content;
  Value header = Value::NewObject();
  header.Set("type", "session");
  header.Set("version", 3);
  header.Set("id", session_id);
  header.Set("timestamp", instant);
  header.Set("cwd", cwd);
  // The file gets a fresh UUID as its own ID; the ID of the session it was made from is kept only
  // under this key.
  header.Set(kit::kSourceSessionIDKey, session.SessionID);
  kit::AppendJSONLine(content, header, opts);

  std::string parent;
  for (size_t i = 0; i < turns->size(); ++i) {
    const kit::Turn& turn = (*turns)[i];
    Value message = Value::NewObject();
    // Any role other than "user" is written as an assistant message. User text is stored as a
    // plain string, other text as a list with one text block.
    if (turn.Role == "user") {
      message.Set("role", "user");
      message.Set("content", turn.Text);
    } else {
      Value block = Value::NewObject();
      block.Set("type", "text");
      block.Set("text", turn.Text);
      message.Set("role", "assistant");
      message.Set("content", Value(encoding::Array{std::move(block)}));
      message.Set("api", "");
      message.Set("provider", "");
      message.Set("model", "");
      message.Set("stopReason", "stop");
    }
    const std::string id = kit::NewUUID();
    Value entry = Value::NewObject();
    entry.Set("type", "message");
    entry.Set("id", id);
    // Each entry names the one before it, so the walk back from the last entry covers every turn.
    // The parent variable must therefore change only after the entry is written.
    entry.Set("parentId", i == 0 ? Value() : Value(parent));
    // Turn i is stamped i + 1 seconds after the header: the first turn 1 second later, the third
    // 3. The times thus rise strictly in the order of the chain.
    entry.Set("timestamp", kit::RFC3339Millis(now + std::chrono::seconds(i + 1)));
    entry.Set("message", std::move(message));
    kit::AppendJSONLine(content, entry, opts);
    parent = id;
  }

  return kit::ReconstructedFile(session_id, PiNativeFilename(instant, session_id), std::move(content));
}

}  // namespace vellumark::providers::piagent
