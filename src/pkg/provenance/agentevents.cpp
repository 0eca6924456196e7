/*
 * Turns the tool messages of a saved session into file events, pushes them into the provenance
 * engine, and starts and stops that engine and its file watcher. ProcessSessionEvents joins
 * extraction and push; push failures are only logged, while the two start functions return their
 * errors. The engine must be started before the watcher, which needs it to feed events into.
 */
#include "pkg/provenance/agentevents.h"

#include <openssl/evp.h>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/provenance/watcher.h"

namespace vellumark::provenance {

namespace {

bool IsAgentToolType(const std::string& type) { return type == "write" || type == "shell" || type == "generic"; }

}  // namespace

std::string DeterministicID(std::initializer_list<std::string_view> parts) {
  // Each part carries its length, so ("ab", "c") and ("a", "bc") differ.
  std::string joined;
  for (std::string_view p : parts) {
    // "ab", "c" becomes "2:ab1:c", while "a", "bc" becomes "1:a2:bc".
    joined += std::to_string(p.size());
    joined.push_back(':');
    joined.append(p);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

core::SysTime ParseTimestamp(std::string_view text) {
  core::SysTime t{};
  if (!encoding::ParseRFC3339(text, t)) return core::SysTime{};
  return t;
}

std::vector<AgentEvent> ExtractAgentEvents(const spi::schema::SessionData* data) {
  std::vector<AgentEvent> out;
  if (!data || !data->Exchanges) return out;
  for (const auto& ex : *data->Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      if (!m.Tool || !IsAgentToolType(m.Tool->Type) || !m.Tool->Output.IsObject() || m.PathHints.empty()) continue;
      core::SysTime t = ParseTimestamp(m.Timestamp);
      // The exchange's start stands in for a message time that does not parse. If both fail, the
      // event carries the zero time.
      if (t == core::SysTime{}) t = ParseTimestamp(ex.StartTime);
      for (const std::string& hint : m.PathHints) {
        AgentEvent e;
        // Built only from session content, so reading a session again gives the same IDs. The hint
        // is included because the events of one message share the other three parts.
        e.ID = DeterministicID({data->SessionID, ex.ExchangeID, m.ID, hint});
        e.FilePath = hint;
        // Fixed for shell and generic tools too; the tool's type does not reach the event.
        e.ChangeType = "write";
        e.Timestamp = t;
        e.SessionID = data->SessionID;
        e.ExchangeID = ex.ExchangeID;
        e.MessageID = m.ID;
        e.AgentType = data->Provider.ID;
        e.AgentModel = m.Model;
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

std::vector<ProvenanceRecord> PushAgentEvents(Engine* engine, const std::vector<AgentEvent>& events) {
  std::vector<ProvenanceRecord> records;
  if (!engine) return records;
  // One transaction for the whole session: a busy store costs one wait, and
  // a session delivered again costs one commit.
  core::Error err = engine->store().WriteTransaction([&]() -> core::Error {
    for (const AgentEvent& e : events) {
      auto r = engine->PushAgentEvent(e);
      // A failed event is skipped without ending the transaction: the callback still returns
      // success, so later events are pushed.
      if (!r) {
        log::Warn("Failed to push agent event", {{"eventID", e.ID}, {"filePath", e.FilePath}, {"error", r.error()}});
        continue;
      }
      // A push can succeed without yielding a record, so the result is tested a second time before
      // it is moved out.
      if (*r) records.push_back(std::move(**r));
    }
    return {};
  });
  if (err) log::Warn("Failed to push agent events", {{"count", static_cast<int64_t>(events.size())}, {"error", err}});
  return records;
}

std::vector<ProvenanceRecord> ProcessSessionEvents(const core::Context& ctx, Engine* engine,
                                                   const spi::schema::SessionData* data) {
  (void)ctx;
  if (!engine || !data) return {};
  auto events = ExtractAgentEvents(data);
  if (events.empty()) return {};
  log::Debug("Extracted agent events from session",
             {{"sessionID", data->SessionID}, {"eventCount", static_cast<int64_t>(events.size())}});
  return PushAgentEvents(engine, events);
}

core::Error StartEngine(bool enabled, std::shared_ptr<Engine>* engine, StopFunc* stop, EngineOptions opts) {
  // Both outputs are set before any return, so the caller can call stop even when the engine is
  // off or failed to start.
  engine->reset();
  *stop = [] {};
  if (!enabled) return {};
  auto e = Engine::New(std::move(opts));
  if (!e) return e.error().Wrap("failed to start provenance engine");
  *engine = *e;
  *stop = [eng = *e] {
    // The stop function holds its own reference, so the engine is still there to close after the
    // caller drops its pointer.
    if (auto err = eng->Close()) log::Error("Failed to close provenance engine", {{"error", err}});
    log::Info("Provenance engine stopped");
  };
  return {};
}

core::Error StartFSWatcher(const core::Context& ctx, const std::shared_ptr<Engine>& engine, const std::string& root,
                           StopFunc* stop) {
  *stop = [] {};
  if (!engine) return {};
  auto w = ProjectWatcher::New(engine, root);
  if (!w) return w.error().Wrap("failed to start provenance FS watcher");
  // Shared ownership lets the stop function be copied, as std::function requires, and keeps the
  // watcher alive until the last copy is gone.
  std::shared_ptr<ProjectWatcher> watcher = std::move(*w);
  watcher->Start(ctx);
  *stop = [watcher] { watcher->Stop(); };
  return {};
}

}  // namespace vellumark::provenance
