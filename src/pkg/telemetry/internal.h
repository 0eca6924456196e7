// Inside the telemetry package: the exporter side (span processor, meter
// provider, instruments), the set-up helpers and the recorders. Only this
// package's sources and tests include it; it carries no gRPC headers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"
#include "pkg/telemetry/telemetry.h"

namespace vellumark::telemetry::internal {

inline constexpr const char* kTracerName = "vellumark";
inline constexpr const char* kMeterName = "vellumark-cli";
inline constexpr const char* kDefaultServiceName = "vellumark-cli";

// Timing and sizing of the exporter side. Tests shorten the timers; the
// defaults are the production values.
struct Options {
  std::chrono::nanoseconds probe_timeout = std::chrono::milliseconds(500);
  std::chrono::nanoseconds export_timeout = std::chrono::seconds(10);  // one export call
  std::chrono::nanoseconds batch_timeout = std::chrono::seconds(5);    // longest wait of an ended span
  size_t max_queue_size = 2048;                                         // ended spans waiting; more are dropped
  size_t max_export_batch_size = 512;
  std::chrono::nanoseconds metric_interval = std::chrono::seconds(10);
};
Options& GetOptions();

// ---- Component logger and error handler ----

// Logs through the process-wide default logger with "component" =
// "telemetry" in front of the record's attributes.
class ComponentLogger {
 public:
  void Log(log::Level level, std::string_view msg, log::Attrs attrs = {}) const;
  void Debug(std::string_view msg, log::Attrs attrs = {}) const { Log(log::Level::Debug, msg, std::move(attrs)); }
  void Info(std::string_view msg, log::Attrs attrs = {}) const { Log(log::Level::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, log::Attrs attrs = {}) const { Log(log::Level::Warn, msg, std::move(attrs)); }
  bool Enabled(log::Level level) const { return log::Enabled(level); }
};
const ComponentLogger& TelemetryLogger();

// Reports an error of the exporter side ("OTel SDK error") once the error
// handler is installed; dropped before.
void HandleError(const core::Error& e);

// ---- Set-up helpers ----

struct Endpoint {
  std::string address;
  bool insecure = true;
};
Endpoint ParseEndpoint(const std::string& endpoint);

// Opens and at once closes a TCP connection to host:port within `timeout`.
core::Error EndpointReachable(const std::string& address, std::chrono::nanoseconds timeout);

// The string attributes of OTEL_RESOURCE_ATTRIBUTES as metric attributes:
// pieces split at ",", key and value at the first "=", both trimmed; pieces
// that are empty, lack "=" or have an empty key are skipped.
Attributes ParseResourceAttributes();

// The resource of both providers: environment, SDK identity, host name,
// then service.name (the given one, else the default).
Attributes BuildResource(const std::string& service_name);

// "k=v" pairs joined with ", " inside brackets, for the debug log.
std::string FormatAttributes(const Attributes& attrs);

// ---- Trace pipeline ----

struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parent_span_id{};
  bool has_parent = false;
  bool parent_remote = false;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  Attributes attributes;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; `cancel` aborts a call in flight.
  virtual core::Error Export(const std::vector<SpanData>& batch, const core::Context& cancel) = 0;
};

// Buffers ended spans and exports them from its own thread in batches: when
// a batch is full, when the oldest has waited the batch time-out, on a flush
// and at shutdown. A full queue drops new spans.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, const Options& options);
  ~BatchSpanProcessor();
  void OnEnd(SpanData span);
  core::Error ForceFlush(const core::Context& ctx);
  core::Error Shutdown(const core::Context& ctx);

 private:
  void Run();
  // Waits on cv_ until pred holds or ctx is done; lk holds mu_.
  bool WaitOrDone(std::unique_lock<std::mutex>& lk, const core::Context& ctx, const std::function<bool()>& pred);

  std::unique_ptr<SpanExporter> exporter_;
  Options options_;
  core::Context export_ctx_;  // cancelled when a shutdown runs out of time
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  core::Error flush_error_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool shutdown_called_ = false;
  std::thread worker_;
};

}  // namespace vellumark::telemetry::internal

namespace vellumark::telemetry {

// The trace pipeline behind SpanTracer: resource plus batching processor.
struct SpanTracer::Provider {
  Attributes resource;
  internal::BatchSpanProcessor processor;
  Provider(Attributes res, std::unique_ptr<internal::SpanExporter> exporter, const internal::Options& o)
      : resource(std::move(res)), processor(std::move(exporter), o) {}
  core::Error ForceFlush(const core::Context& ctx) { return processor.ForceFlush(ctx); }
  core::Error Shutdown(const core::Context& ctx) { return processor.Shutdown(ctx); }
};

}  // namespace vellumark::telemetry

namespace vellumark::telemetry::internal {

// The OTLP/gRPC trace exporter for `address`.
core::Result<std::unique_ptr<SpanExporter>> NewOtlpSpanExporter(const std::string& address, bool insecure,
                                                                Attributes resource);

// ---- Metric pipeline ----

// An attribute list made canonical: a repeated key keeps its first place
// and takes its last value.
Attributes DedupAttributes(Attributes attrs);

class Instrument {
 public:
  Instrument(std::string name, std::string description, std::string unit)
      : name_(std::move(name)), description_(std::move(description)), unit_(std::move(unit)) {}
  virtual ~Instrument() = default;
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::string& unit() const { return unit_; }

 private:
  std::string name_, description_, unit_;
};

// A monotonic cumulative 64-bit sum per attribute set.
class Int64Counter : public Instrument {
 public:
  using Instrument::Instrument;
  void Add(int64_t value, const Attributes& attrs);
  struct Point {
    Attributes attrs;
    int64_t value = 0;
  };
  std::vector<Point> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Point> points_;  // by canonical attribute key
  std::vector<std::string> order_;       // keys in the order first recorded
};

// A cumulative explicit-bucket histogram per attribute set, with the
// default bucket boundaries.
class Float64Histogram : public Instrument {
 public:
  using Instrument::Instrument;
  void Record(double value, const Attributes& attrs);
  static const std::vector<double>& DefaultBounds();
  struct Point {
    Attributes attrs;
    uint64_t count = 0;
    double sum = 0, min = 0, max = 0;
    std::vector<uint64_t> buckets;
  };
  std::vector<Point> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Point> points_;
  std::vector<std::string> order_;
};

// The fifteen instruments, in creation order.
struct Instruments {
  std::shared_ptr<Int64Counter> sessions, exchanges, messages, tools;
  std::shared_ptr<Float64Histogram> duration;
  std::shared_ptr<Int64Counter> tokens_input, tokens_output, tokens_cache_creation, tokens_cache_read,
      tokens_cached_input, tokens_reasoning_output, tokens_cached, tokens_thought, tokens_tool, tokens_thinking;
};

// One collection of every instrument's points, ready for export.
struct MetricsSnapshot {
  uint64_t start_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  std::vector<std::shared_ptr<const Instrument>> instruments;  // those with points
  std::vector<std::vector<Int64Counter::Point>> counter_points;     // per instrument (empty for histograms)
  std::vector<std::vector<Float64Histogram::Point>> histogram_points;  // per instrument (empty for counters)
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual core::Error Export(const MetricsSnapshot& snapshot, const core::Context& cancel) = 0;
};

core::Result<std::unique_ptr<MetricExporter>> NewOtlpMetricExporter(const std::string& address, bool insecure,
                                                                    Attributes resource);

// The meter provider with its periodic reader: collects every instrument
// and exports the cumulative state on its own thread at every interval, on
// a flush and once more at shutdown.
class MeterProvider {
 public:
  MeterProvider(std::unique_ptr<MetricExporter> exporter, const Options& options);
  ~MeterProvider();
  // Adds an instrument of the meter "vellumark-cli".
  core::Result<std::shared_ptr<Int64Counter>> Int64CounterNamed(std::string name, std::string description,
                                                                std::string unit);
  core::Result<std::shared_ptr<Float64Histogram>> Float64HistogramNamed(std::string name, std::string description,
                                                                        std::string unit);
  core::Error ForceFlush(const core::Context& ctx);
  core::Error Shutdown(const core::Context& ctx);
  MetricsSnapshot Collect() const;

 private:
  void Run();
  // One export at a time; false when ctx ended the wait.
  bool AcquireExport(const core::Context& ctx);
  void ReleaseExport();
  core::Error CollectAndExport(const core::Context& cancel);

  std::unique_ptr<MetricExporter> exporter_;
  Options options_;
  uint64_t start_unix_nano_ = 0;
  core::Context export_ctx_;
  mutable std::mutex mu_;  // instruments list, stop state
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Instrument>> instruments_;
  bool stopping_ = false;
  bool shutdown_called_ = false;
  bool exporting_ = false;
  std::thread worker_;
};

// ---- Process-wide state and recorders ----

// True once both pipelines run.
bool TelemetryActive();
// The instruments while the metric pipeline runs, else null.
std::shared_ptr<const Instruments> CurrentInstruments();

Attributes BuildMetricAttrs(const std::string& agent, const std::string& session_id);
void RecordSessionProcessed(const TraceContext& ctx, const std::string& agent, const std::string& session_id);
void RecordExchanges(const TraceContext& ctx, const std::string& agent, const std::string& session_id, int64_t n);
void RecordMessages(const TraceContext& ctx, const std::string& agent, const std::string& session_id, int64_t n);
void RecordToolUsage(const TraceContext& ctx, const std::string& agent, const std::string& session_id, int64_t n);
void RecordProcessingDuration(const TraceContext& ctx, const std::string& agent, const std::string& session_id,
                              std::chrono::nanoseconds d);
void RecordTokenUsage(const TraceContext& ctx, const std::string& agent, const std::string& session_id,
                      const TokenUsage& tokens);

// ---- Session telemetry pieces ----

struct ToolInfoStats {
  std::string tools_used;
  std::string tool_types;
  int64_t tool_count = 0;
};
ToolInfoStats ExtractToolInfo(const spi::schema::Exchange& exchange);
ExchangeStats ComputeExchangeStats(const spi::schema::Exchange& exchange, int64_t index);
TokenUsage CountSessionTokens(const std::vector<spi::schema::Exchange>& exchanges);
std::pair<TraceContext, Span> StartExchangeSpan(const TraceContext& ctx, const std::string& session_id,
                                                const spi::schema::Exchange& exchange, int64_t index);
void SetExchangeSpanAttributes(Span& span, const ExchangeStats& stats);

TraceID TraceIDFromSessionID(const std::string& session_id);
SpanID SpanIDFromSessionID(const std::string& session_id);

// Installs the pipeline's per-session hook (spans and metrics of each
// processed session).
void InstallPipelineHook();
void UninstallPipelineHook();

// ---- Tests only ----

// Makes the next metric pipeline start fail with `e` (empty: no failure).
void FailMetricsInitForTesting(core::Error e);
// Shuts down whatever runs (briefly bounded), forgets all state, restores
// the default options and removes the pipeline hook, so that Init runs again.
void ResetForTesting();

}  // namespace vellumark::telemetry::internal
