// The matching engine: every pushed event is stored and paired at once with
// the closest unmatched event of the other kind for the same file within
// five seconds of event time; whichever side arrives second makes the pair.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/provenance/store.h"
#include "pkg/session/hooks.h"

namespace vellumark::provenance {

// Whether a file path ends with an agent path at a component boundary.
bool PathSuffixMatch(std::string_view file_path, std::string_view agent_path);

struct EngineOptions {
  std::string DBPath;  // the default path when empty
  std::chrono::nanoseconds MatchWindow = std::chrono::seconds(5);
};

class Engine : public session::ProvenanceRecorder {
 public:
  using Options = EngineOptions;
  static core::Result<std::shared_ptr<Engine>> New(EngineOptions opts = EngineOptions());
  ~Engine() override;
  core::Error Close();

  core::Result<std::optional<ProvenanceRecord>> PushFileEvent(const FileEvent& f);
  core::Result<std::optional<ProvenanceRecord>> PushAgentEvent(const AgentEvent& a);

  // Extracts the session's agent events and pushes them (failures logged).
  void ProcessEvents(const core::Context& ctx, const spi::AgentChatSession& session) override;

  Store& store() { return *store_; }
  const std::string& db_path() const { return db_path_; }

 private:
  Engine() = default;
  std::string db_path_;
  std::chrono::nanoseconds window_{};
  std::unique_ptr<Store> store_;
};

ProvenanceRecord BuildRecord(const FileEvent& f, const AgentEvent& a);

}  // namespace vellumark::provenance
