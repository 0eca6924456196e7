// Reconstruction for resume: a session of the model written as a Muse Code
// session log (metadata, one run per prompt, a session end) that Muse Code
// can continue and this provider reads back.
#include <chrono>
#include <ctime>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::musecode {

using encoding::Value;

// Builds the path for a reconstructed log under the sessions store. The name is checked before the
// store is looked up, so a malformed name gives the format error even when the store cannot be
// found.
core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  // Only "<uuid>/session.jsonl": the name is joined onto the store.
  if (!kit::IsCanonicalUUID(kit::SessionFolderOf(file_name, "session.jsonl"))) {
    return core::Error::Format("invalid Muse reconstructed filename {}", encoding::Quote(file_name));
  }
  auto root = GetMuseSessionsDir();
  if (!root) return root.error();
  return kit::TodayFolderPath(*root, file_name);
}

core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  // The workspace root in the options wins; the session's own root is only the fallback.
  const std::string workspace = options.WorkspaceRoot.empty() ? session.WorkspaceRoot : options.WorkspaceRoot;
  const std::string id = kit::NewUUID();
  // Read once, in microseconds, so that every record time derives from one base.
  const int64_t t0 = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  encoding::EncodeOptions o;
  o.escape_html = false;
  o.sort_keys = true;
  std::string content;
  int64_t seq = 0;
  // Appends one record to content. The sequence goes up before it is used, so the first record is
  // 1, and the third is stamped t0 + 3000, that is 3 ms after t0. Call order is therefore log
  // order, and times rise strictly even though the records are written together.
  auto write = [&](const std::string& type, Value payload) {
    ++seq;
    Value stream = Value::NewObject();
    stream.Set("id", id);
    stream.Set("kind", "session");
    Value rec = Value::NewObject();
    rec.Set("causation_id", Value());
    rec.Set("durability", "durable");
    rec.Set("id", kit::NewUUID());
    rec.Set("payload", std::move(payload));
    rec.Set("payload_schema_version", 1);
    rec.Set("payload_type", type);
    rec.Set("record_type", "event");
    rec.Set("recorded_at", t0 + 1000 * seq);
    rec.Set("schema_version", 1);
    rec.Set("sequence", seq);
    rec.Set("stream", std::move(stream));
    kit::AppendJSONLine(content, rec, o);
  };
  // Wraps an event in the envelope that ties it to its run; the run ID must be set before the
  // call.
  auto run_event = [&](const std::string& run, Value event) {
    Value p = Value::NewObject();
    p.Set("kind", "run");
    p.Set("run_id", run);
    p.Set("event", std::move(event));
    write("runtime.session", std::move(p));
  };
  auto terminal = [&](const std::string& run) {
    Value e = Value::NewObject();
    e.Set("kind", "terminal");
    e.Set("terminal", "completed");
    e.Set("reason", Value());
    run_event(run, std::move(e));
  };
  {
    Value build = Value::NewObject();
    build.Set("semver", "0.1.0");
    Value r = Value::NewObject();
    r.Set("workspace_root", workspace);
    r.Set("provider_id", "meta");
    r.Set("build", std::move(build));
    r.Set("tool_surface_version", "2");
    // The new log gets its own ID, so the ID of the session it came from is kept here.
    r.Set(kit::kSourceSessionIDKey, session.SessionID);
    Value p = Value::NewObject();
    p.Set("kind", "metadata");
    p.Set("record", std::move(r));
    write("runtime.session.metadata", std::move(p));
  }
  // Empty means that no run has been opened yet.
  std::string run;
  for (const auto& turn : *turns) {
    if (turn.Role == "user") {
      // A new prompt closes the run before it. Turns user, assistant, user give started A, message
      // A, terminal A, started B, and the terminal for B comes after the loop.
      if (!run.empty()) terminal(run);
      run = kit::NewUUID();
      Value e = Value::NewObject();
      e.Set("kind", "started");
      e.Set("prompt", turn.Text);
      run_event(run, std::move(e));
    } else {
      // Turns ahead of the first prompt still need a run ID, so they get a run without a started
      // event.
      if (run.empty()) run = kit::NewUUID();
      Value e = Value::NewObject();
      e.Set("kind", "assistant_message_committed");
      e.Set("message_id", kit::NewUUID());
      e.Set("text", turn.Text);
      run_event(run, std::move(e));
    }
  }
  // Closes the last run. With no turns at all, the log holds just the metadata and the session
  // end.
  if (!run.empty()) terminal(run);
  {
    Value r = Value::NewObject();
    r.Set("schema_version", 1);
    r.Set("session_id", id);
    r.Set("exit_reason", "clean");
    r.Set("uptime_ms", 0);
    Value p = Value::NewObject();
    p.Set("kind", "session_end");
    p.Set("record", std::move(r));
    write("session.end", std::move(p));
  }
  // The same ID names the folder, the stream and the session end record, in the
  // "<uuid>/session.jsonl" form that NativeSessionPath accepts.
  return kit::ReconstructedFile(id, id + "/session.jsonl", std::move(content));
}

}  // namespace vellumark::providers::musecode
