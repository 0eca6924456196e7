// What the pipeline hands saved sessions to beyond its own files: the live
// session index, provenance tracking and session telemetry. Each is an
// interface so that those packages plug in without the pipeline depending
// on them; an absent hook does nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/spi/provider.h"

namespace vellumark::session {

// Records each saved session in the session index while a command runs.
// Record never fails towards its caller.
class LiveIndexRecorder {
 public:
  virtual ~LiveIndexRecorder() = default;
  // provider_id is the registry ID (such as claude).
  virtual void Record(const std::string& provider_id, const spi::AgentChatSession& session) = 0;
};

// Correlates the agent's file-writing tool calls with observed file changes.
// Failures are handled inside and never reach the caller.
class ProvenanceRecorder {
 public:
  virtual ~ProvenanceRecorder() = default;
  virtual void ProcessEvents(const core::Context& ctx, const spi::AgentChatSession& session) = 0;
};

// One session's telemetry while the pipeline processes it: started before
// anything else, finished on every return (also a failed one) with the time
// the processing took; finishing records the metrics and ends the span.
class SessionTelemetrySpan {
 public:
  virtual ~SessionTelemetrySpan() = default;
  virtual void Finish(std::chrono::nanoseconds elapsed) = 0;
};

class SessionTelemetry {
 public:
  virtual ~SessionTelemetry() = default;
  // Whether spans and metrics leave the process: a command may skip work
  // (such as replaying cached results) only when nothing is exported.
  virtual bool Exporting() const { return true; }
  // agent_name is the provider's display name from the session data.
  // no_prompts leaves prompt text out of the exchange spans.
  virtual std::unique_ptr<SessionTelemetrySpan> Start(const core::Context& ctx, const std::string& agent_name,
                                                      const spi::AgentChatSession& session, bool no_prompts) = 0;
  // The same, saying whether secrets in prompt text are redacted before
  // they go into a span (the four-argument form redacts them).
  virtual std::unique_ptr<SessionTelemetrySpan> Start(const core::Context& ctx, const std::string& agent_name,
                                                      const spi::AgentChatSession& session, bool no_prompts,
                                                      bool redact_prompts) {
    return Start(ctx, agent_name, session, no_prompts);
  }
};

// The process-wide session telemetry (none until telemetry installs one).
void SetSessionTelemetry(std::shared_ptr<SessionTelemetry> telemetry);
std::shared_ptr<SessionTelemetry> GetSessionTelemetry();

}  // namespace vellumark::session
