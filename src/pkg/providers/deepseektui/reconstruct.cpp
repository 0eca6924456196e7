// Reconstruction for resume: a session of the model written as a DeepSeek
// TUI session file that the agent loads with `--resume <id>` and this
// provider reads back.
#include <fmt/chrono.h>
#include <fmt/core.h>

#include <chrono>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::deepseektui {

using encoding::Value;

namespace {

// The time is cut to whole seconds before formatting, because %S would print a fraction of its own
// for a finer type. The microseconds left over are added by hand: 6 seconds and 7 microseconds
// give "06.000007Z".
std::string MicrosUTC(std::chrono::system_clock::time_point now) {
  auto us = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(us);
  int64_t frac = (us - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", secs, frac);
}

}  // namespace

core::Result<spi::ReconstructedSession> Reconstruct(const spi::schema::SessionData& session,
                                                    const spi::ReconstructOptions& options,
                                                    std::chrono::system_clock::time_point now) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  const std::string workspace = options.WorkspaceRoot.empty() ? session.WorkspaceRoot : options.WorkspaceRoot;
  // A fresh ID on each call means that reconstructing the same session twice gives two separate
  // files. The source's ID is kept in the metadata below.
  const std::string id = kit::NewUUID();
  const std::string stamp = MicrosUTC(now);

  Value messages = Value::NewArray();
  for (const auto& turn : *turns) {
    Value part = Value::NewObject();
    part.Set("text", turn.Text);
    part.Set("type", "text");
    Value msg = Value::NewObject();
    msg.Set("content", Value(encoding::Array{std::move(part)}));
    // Any role other than "user", the model's "agent" included, is written as "assistant".
    msg.Set("role", turn.Role == "user" ? "user" : "assistant");
    messages.Push(std::move(msg));
  }
  // Members are set in byte order, so the file reads the same as one
  // written with sorted keys.
  Value md = Value::NewObject();
  md.Set("created_at", stamp);
  md.Set("id", id);
  md.Set("message_count", static_cast<int64_t>(turns->size()));
  md.Set("mode", "agent");
  md.Set("model", "");
  md.Set("title", kit::ResumedSessionTitle(&session));
  md.Set("total_tokens", static_cast<int64_t>(0));
  md.Set("updated_at", stamp);
  // The key reads vellumarkSourceSessionId in the file, so setting it between updated_at and
  // workspace keeps the byte order.
  md.Set(kit::kSourceSessionIDKey, session.SessionID);
  md.Set("workspace", workspace);
  Value top = Value::NewObject();
  // Metadata must come before messages, because the project match reads a file's head only up to
  // "messages" and would miss a workspace placed after it.
  top.Set("schema_version", static_cast<int64_t>(1));
  top.Set("system_prompt", "");
  top.Set("metadata", std::move(md));
  top.Set("messages", std::move(messages));

  encoding::EncodeOptions opts;
  opts.escape_html = false;
  opts.indent = 2;
  std::string content = encoding::Encode(top, opts);
  content.push_back('\n');
  return kit::ReconstructedFile(id, id + ".json", std::move(content));
}

// Supplies only the clock; the free function takes the time as an argument so that a test can fix
// the stamps.
core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  return Reconstruct(session, options, std::chrono::system_clock::now());
}

// Builds the path without looking for the file. ValidateSessionID yields an error, which counts as
// true here, for names with a separator or a leading dash. As ".json" is five characters long, the
// minimum of six requires at least one character before it.
core::Result<std::string> Provider::NativeSessionPath(const std::string& /*project_path*/,
                                                      const std::string& file_name) {
  // The name joins the store: a plain base name only.
  if (kit::ValidateSessionID(file_name) || file_name.size() < 6 ||
      !file_name.ends_with(".json")) {
    return core::Error::Format("invalid DeepSeek session filename {}", encoding::Quote(file_name));
  }
  auto dir = ResolveSessionsDir();
  if (!dir) return dir.error();
  return kit::JoinPath(*dir, file_name);
}

}  // namespace vellumark::providers::deepseektui
