// OpenTelemetry traces and metrics about the sessions the pipeline processes,
// exported to an OTLP collector over gRPC by our own small exporter (a
// batching span processor and a periodic cumulative metric reader). Export
// is off unless an endpoint is configured, and it never stops the main work:
// an unreachable collector costs one bounded start-up probe.
//
// Init also installs the per-session hook of the pipeline (session spans,
// exchange spans and metrics); without telemetry its spans record nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::telemetry {

// ---- Set-up and shutdown ----

// Runs once per process (later calls return at once). With `enabled` set it
// probes the collector at `endpoint` (host:port, or a URL whose scheme
// https selects TLS) and starts trace and metric export; an unreachable
// collector is logged, not returned. An empty service name means
// "vellumark-cli". Returns an error only when a pipeline cannot be created.
core::Error Init(const core::Context& ctx, const std::string& service_name, const std::string& endpoint,
                 bool enabled);

// Flushes and stops both pipelines; `ctx` bounds the whole flush. Flush
// failures are logged, shutdown failures returned (joined, one per line).
// Does nothing when telemetry never started.
// Whether spans and metrics are exported (Init enabled a pipeline).
bool Active();
core::Error Shutdown(const core::Context& ctx);
// The same with a context that expires after `limit`.
core::Error Shutdown(std::chrono::nanoseconds limit);

// ---- Spans ----

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t trace_flags = 0;  // 0x01: sampled
  bool remote = false;

  bool IsValid() const;
  bool IsSampled() const { return (trace_flags & 0x01) != 0; }
};

// One span or metric attribute.
struct Attribute {
  std::string key;
  std::variant<std::string, int64_t, bool, double> value;
};
using Attributes = std::vector<Attribute>;
Attribute StringAttr(std::string key, std::string value);
Attribute IntAttr(std::string key, int64_t value);

// A cancellation context that also carries the span context new spans take
// as their parent.
class TraceContext {
 public:
  TraceContext() : ctx_(core::Context::Background()) {}
  explicit TraceContext(core::Context ctx, SpanContext parent = {}) : ctx_(std::move(ctx)), parent_(parent) {}
  const core::Context& Ctx() const { return ctx_; }
  const SpanContext& Parent() const { return parent_; }

 private:
  core::Context ctx_;
  SpanContext parent_;
};

// A span handle. A default or non-recording span accepts every call and
// records nothing. A span is exported once it has ended.
class Span {
 public:
  Span() = default;
  bool IsRecording() const { return state_ != nullptr; }
  const SpanContext& Context() const { return context_; }
  // A key that is already set keeps its place and takes the new value.
  void SetAttributes(Attributes attrs);
  // Ends the span (only the first call counts).
  void End();

  struct State;

 private:
  friend class SpanTracer;
  std::shared_ptr<State> state_;
  SpanContext context_;
};

class SpanTracer {
 public:
  // Starts `name` as a child of ctx's span context (a new trace when it has
  // none) and returns the context carrying the new span, and the span.
  std::pair<TraceContext, Span> Start(const TraceContext& ctx, std::string name, Attributes attrs = {}) const;
  // True while no trace pipeline runs: spans record nothing.
  bool IsNoop() const { return provider_ == nullptr; }

  struct Provider;

 private:
  friend SpanTracer Tracer();
  std::shared_ptr<Provider> provider_;
};

// The tracer named "vellumark" of the current process-wide tracer provider.
SpanTracer Tracer();

// `ctx` carrying a sampled remote parent whose trace ID is the first 16 and
// span ID the next 8 bytes of the SHA-256 of the session ID, so that every
// processing of a session, anywhere, lands in the same trace.
TraceContext ContextWithSessionTrace(const core::Context& ctx, const std::string& session_id);

// ---- Session telemetry ----

// Token sums over a set of messages, in the order of the model's Usage.
struct TokenUsage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheCreation = 0;
  int64_t CacheRead = 0;
  int64_t CachedInput = 0;
  int64_t ReasoningOutput = 0;
  int64_t Cached = 0;
  int64_t Thought = 0;
  int64_t Tool = 0;
  int64_t Thinking = 0;

  void Add(const spi::schema::Usage& u);
  // The provider-specific counts above 0 (all but Input and Output) as
  // integer attributes named prefix + ".cache_creation" and so on.
  Attributes ProviderAttrs(std::string_view prefix) const;
};

struct SessionStats {
  std::string Agent;        // the provider's display name
  std::string SessionID;
  std::string ProjectPath;  // the workspace root
  int64_t ExchangeCount = 0;
  int64_t MessageCount = 0;
  int64_t ToolCount = 0;      // messages with a named tool
  int64_t ToolTypeCount = 0;  // distinct non-empty types of those tools
  TokenUsage Tokens;
};

struct ExchangeStats {
  std::string ExchangeID;
  int64_t Index = 0;
  std::string PromptText;  // text parts of the first user message
  std::string StartTime;
  std::string EndTime;
  int64_t MessageCount = 0;
  std::string ToolsUsed;  // distinct tool names, sorted, joined with ","
  std::string ToolTypes;  // distinct tool types, likewise
  int64_t ToolCount = 0;
  TokenUsage Tokens;
  std::string Model;  // of the first agent message that names one
};

SessionStats ComputeSessionStats(const std::string& agent, const spi::AgentChatSession& session);

// Sets the "vellumark.session.*" attributes of the session span.
void SetSessionSpanAttributes(Span& span, const SessionStats& stats);

// Creates and ends one "process_exchange" span per exchange under ctx's span.
// With no_prompts the prompt text attribute is empty; otherwise, with
// redact_prompts, secrets in it are redacted first.
void ProcessExchangeSpans(const TraceContext& ctx, const std::vector<spi::schema::Exchange>& exchanges,
                          bool no_prompts, const SessionStats& stats, bool redact_prompts);

// Adds the session's counts and the processing duration to the metrics;
// does nothing unless both pipelines run.
void RecordSessionMetrics(const TraceContext& ctx, std::chrono::nanoseconds duration, const SessionStats& stats);

}  // namespace vellumark::telemetry
