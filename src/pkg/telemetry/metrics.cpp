// Metrics: cumulative instruments, the meter provider with its periodic
// reader, the OTLP/gRPC metric exporter and the recorders.
#include <algorithm>
#include <cmath>

#include "pkg/telemetry/internal.h"
#include "pkg/telemetry/otlp.h"

namespace vellumark::telemetry::internal {

namespace {

// Wall-clock time, because OTLP timestamps count nanoseconds from the Unix epoch. A clock step can
// make a later call return a smaller value.
uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Identity of an attribute set, independent of order.
std::string CanonicalKey(const Attributes& attrs) {
  // Sorts pointers so that no attribute is copied. Keys must be unique, as std::sort leaves equal
  // keys in no fixed order; Add and Record pass the result of DedupAttributes.
  std::vector<const Attribute*> sorted;
  sorted.reserve(attrs.size());
  for (const auto& a : attrs) sorted.push_back(&a);
  std::sort(sorted.begin(), sorted.end(), [](const Attribute* a, const Attribute* b) { return a->key < b->key; });
  std::string key;
  for (const Attribute* a : sorted) {
    key += a->key;
    key.push_back('\0');
    // The variant index marks the type, so the integer 1 and the string "1" under the same key
    // stay two separate points.
    key.push_back(static_cast<char>('0' + a->value.index()));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            key += v;
          } else if constexpr (std::is_same_v<T, bool>) {
            key += v ? "1" : "0";
          } else if constexpr (std::is_same_v<T, double>) {
            // The raw bytes keep nearby values apart; std::to_string would print both 0.0000001
            // and 0.0000002 as 0.000000.
            key.append(reinterpret_cast<const char*>(&v), sizeof v);
          } else {
            key += std::to_string(v);
          }
        },
        a->value);
    // Ends the value, so that value "x" before key "yz" differs from value "xy" before key "z".
    key.push_back('\0');
  }
  return key;
}

// Instrument names as an SDK accepts them: a letter, then up to 254 of
// letters, digits, "_", ".", "-" and "/".
bool ValidInstrumentName(const std::string& name) {
  // The cast matters where char is signed: a negative argument other than EOF is undefined for
  // isalpha and isalnum. A name of 255 characters passes, one of 256 does not.
  if (name.empty() || name.size() > 255 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-' && c != '/') return false;
  }
  return true;
}

}  // namespace

// The last value of a key wins but keeps the place of the first: {a=1, b=2, a=3} becomes {a=3,
// b=2}. The linear search makes this quadratic, which suits small sets.
Attributes DedupAttributes(Attributes attrs) {
  Attributes out;
  out.reserve(attrs.size());
  for (auto& a : attrs) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Attribute& x) { return x.key == a.key; });
    if (it != out.end()) {
      it->value = std::move(a.value);
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

// ---- Instruments ----

void Int64Counter::Add(int64_t value, const Attributes& attrs) {
  // The set and its key are built before locking, so that mu_ is held only for the map update.
  Attributes set = DedupAttributes(attrs);
  std::string key = CanonicalKey(set);
  std::lock_guard lk(mu_);
  // The key goes in as an lvalue and is copied into the map, so it is still whole when order_
  // takes it below.
  auto [it, inserted] = points_.try_emplace(key);
  if (inserted) {
    it->second.attrs = std::move(set);
    order_.push_back(key);
  }
  it->second.value += value;
}

// Copies the running totals in the order the attribute sets were first seen and resets nothing,
// which is what makes the export cumulative. Add extends points_ and order_ under one lock, so
// at() finds each key.
std::vector<Int64Counter::Point> Int64Counter::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<Point> out;
  out.reserve(order_.size());
  for (const auto& k : order_) out.push_back(points_.at(k));
  return out;
}

// Shared by Record and the exporter, which must agree on the bounds for the bucket counts to mean
// anything. The 15 bounds give 16 buckets, the last for values above 10000.
const std::vector<double>& Float64Histogram::DefaultBounds() {
  static const std::vector<double> bounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

void Float64Histogram::Record(double value, const Attributes& attrs) {
  // The sum is cumulative, so a single NaN or infinity would spoil it for the rest of the
  // provider's life.
  if (std::isnan(value) || std::isinf(value)) return;
  Attributes set = DedupAttributes(attrs);
  std::string key = CanonicalKey(set);
  // lower_bound finds the first bound not below the value: 5 lands in bucket 1, 5.1 in bucket 2, a
  // negative value in bucket 0 and 20000 in bucket 15, one past the last bound.
  const auto& bounds = DefaultBounds();
  // Upper bounds are inclusive.
  size_t bucket = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
  std::lock_guard lk(mu_);
  auto [it, inserted] = points_.try_emplace(key);
  Point& p = it->second;
  if (inserted) {
    p.attrs = std::move(set);
    p.buckets.assign(bounds.size() + 1, 0);
    // Both start from the first value, so that the comparisons below never mix in a default.
    p.min = p.max = value;
    order_.push_back(key);
  }
  p.count++;
  p.sum += value;
  p.min = std::min(p.min, value);
  p.max = std::max(p.max, value);
  p.buckets[bucket]++;
}

// Points are copied whole under the lock, so the count, sum and buckets of a point describe the
// same set of recordings.
std::vector<Float64Histogram::Point> Float64Histogram::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<Point> out;
  out.reserve(order_.size());
  for (const auto& k : order_) out.push_back(points_.at(k));
  return out;
}

// ---- Meter provider and periodic reader ----

MeterProvider::MeterProvider(std::unique_ptr<MetricExporter> exporter, const Options& options)
    : exporter_(std::move(exporter)),
      options_(options),
      start_unix_nano_(NowUnixNano()),
      export_ctx_(core::Context::Background().WithCancel()) {
  // Started in the body, once the initialisers have set exporter_, options_ and export_ctx_, all
  // of which Run uses.
  worker_ = std::thread([this] { Run(); });
}

// Stops the thread without a final export; only Shutdown sends one. After Shutdown the thread is
// already joined, and the joinable check skips it.
MeterProvider::~MeterProvider() {
  {
    // Changed under mu_ so that Run cannot test stopping_, miss the notification and then sleep
    // through a whole interval.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Must come before the join, which would otherwise wait for an export in flight to finish or
  // time out.
  export_ctx_.Cancel();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Registers a new instrument on each call with a valid name, without looking for an earlier one of
// that name. The provider and the caller share ownership; a bad name registers nothing.
core::Result<std::shared_ptr<Int64Counter>> MeterProvider::Int64CounterNamed(std::string name,
                                                                             std::string description,
                                                                             std::string unit) {
  if (!ValidInstrumentName(name)) return core::Error::New("invalid instrument name: " + name);
  auto c = std::make_shared<Int64Counter>(std::move(name), std::move(description), std::move(unit));
  std::lock_guard lk(mu_);
  instruments_.push_back(c);
  return c;
}

core::Result<std::shared_ptr<Float64Histogram>> MeterProvider::Float64HistogramNamed(std::string name,
                                                                                     std::string description,
                                                                                     std::string unit) {
  if (!ValidInstrumentName(name)) return core::Error::New("invalid instrument name: " + name);
  auto h = std::make_shared<Float64Histogram>(std::move(name), std::move(description), std::move(unit));
  std::lock_guard lk(mu_);
  instruments_.push_back(h);
  return h;
}

// Fills three parallel vectors: index i in each belongs to the same instrument, and Export relies
// on that.
MetricsSnapshot MeterProvider::Collect() const {
  MetricsSnapshot snap;
  snap.start_unix_nano = start_unix_nano_;
  snap.time_unix_nano = NowUnixNano();
  std::vector<std::shared_ptr<Instrument>> insts;
  {
    std::lock_guard lk(mu_);
    // Copying the list releases mu_ before the instruments' own locks are taken, and the shared
    // pointers keep the instruments alive meanwhile.
    insts = instruments_;
  }
  for (const auto& inst : insts) {
    if (auto* c = dynamic_cast<const Int64Counter*>(inst.get())) {
      auto pts = c->Snapshot();
      // An instrument without recordings is left out entirely, so each listed one has points in
      // exactly one of the two point vectors.
      if (pts.empty()) continue;
      snap.instruments.push_back(inst);
      snap.counter_points.push_back(std::move(pts));
      // The empty entry keeps the indexes aligned. For a counter followed by a histogram,
      // histogram_points[0] and counter_points[1] are empty.
      snap.histogram_points.emplace_back();
    } else if (auto* h = dynamic_cast<const Float64Histogram*>(inst.get())) {
      auto pts = h->Snapshot();
      if (pts.empty()) continue;
      snap.instruments.push_back(inst);
      snap.counter_points.emplace_back();
      snap.histogram_points.push_back(std::move(pts));
    }
  }
  return snap;
}

// Lets one export run at a time. Returns false only if ctx ends while another export still holds
// the slot; a free slot is taken even when ctx is already done.
bool MeterProvider::AcquireExport(const core::Context& ctx) {
  // Locking and unlocking mu_ before the notification closes the gap between a waiter's test of
  // ctx.Done() and its sleep, where the wakeup would be lost. Registration and removal happen with
  // mu_ free, since the callback takes it.
  uint64_t id = ctx.OnCancel([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !exporting_ || ctx.Done(); });
    if (!exporting_) {
      exporting_ = true;
      got = true;
    }
  }
  ctx.RemoveCallback(id);
  return got;
}

// Wakes all waiters because Run's interval wait shares cv_ with AcquireExport; a single wakeup
// could go to the wrong one.
void MeterProvider::ReleaseExport() {
  {
    std::lock_guard lk(mu_);
    exporting_ = false;
  }
  cv_.notify_all();
}

// The slot is taken before collecting, so that snapshots leave in the order they were made. With
// nothing recorded no request is sent and the result is no error.
core::Error MeterProvider::CollectAndExport(const core::Context& cancel) {
  if (!AcquireExport(cancel)) return cancel.Err();
  MetricsSnapshot snap = Collect();
  core::Error e;
  if (!snap.instruments.empty()) e = exporter_->Export(snap, cancel);
  ReleaseExport();
  return e;
}

void MeterProvider::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // True means stopping, so the loop ends without another export; false means the interval has
    // passed. Notifications meant for AcquireExport only repeat the test and do not shorten the
    // interval.
    if (cv_.wait_for(lk, options_.metric_interval, [&] { return stopping_; })) return;
    // CollectAndExport takes mu_ itself, and other threads need it while the call is on the
    // network.
    lk.unlock();
    // A failure is reported and the loop goes on. The next export carries the full totals, so the
    // counts are not lost.
    if (core::Error e = CollectAndExport(export_ctx_)) HandleError(e);
    lk.lock();
  }
}

// Exports on the caller's thread, after waiting for any export in flight. Once Shutdown has been
// called it does nothing and reports no error.
core::Error MeterProvider::ForceFlush(const core::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (shutdown_called_) return {};
  }
  return CollectAndExport(ctx);
}

core::Error MeterProvider::Shutdown(const core::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // Only the first call does the work; a later one returns at once, even if the first is still
    // running.
    if (shutdown_called_) return {};
    shutdown_called_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  // Out of time: abort the periodic export in flight so that the thread ends.
  uint64_t id = ctx.OnCancel([this] { export_ctx_.Cancel(); });
  // Joined before the final collection, so that no periodic export can follow it.
  if (worker_.joinable()) worker_.join();
  // The callback holds a raw this, and ctx may outlive the provider.
  ctx.RemoveCallback(id);
  // The final collection leaves as the last export.
  return CollectAndExport(ctx);
}

// ---- OTLP/gRPC metric exporter ----

namespace {

namespace otlp_metrics = opentelemetry::proto::metrics::v1;
namespace otlp_collector = opentelemetry::proto::collector::metrics::v1;

// Sends a snapshot as one request with one resource, one scope and one metric per instrument.
class OtlpMetricExporter : public MetricExporter {
 public:
  OtlpMetricExporter(std::shared_ptr<grpc::Channel> ch, Attributes resource)
      : stub_(otlp_collector::MetricsService::NewStub(ch)), resource_(std::move(resource)) {}

  core::Error Export(const MetricsSnapshot& snap, const core::Context& cancel) override {
    otlp_collector::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    ToProto(resource_, rm->mutable_resource()->mutable_attributes());
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name(kMeterName);
    for (size_t i = 0; i < snap.instruments.size(); ++i) {
      const Instrument& inst = *snap.instruments[i];
      auto* m = sm->add_metrics();
      m->set_name(inst.name());
      m->set_description(inst.description());
      m->set_unit(inst.unit());
      // The kind is told by which list has points, which works because Collect skips instruments
      // without any.
      if (!snap.counter_points[i].empty()) {
        auto* sum = m->mutable_sum();
        sum->set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        sum->set_is_monotonic(true);
        for (const auto& p : snap.counter_points[i]) {
          auto* dp = sum->add_data_points();
          ToProto(p.attrs, dp->mutable_attributes());
          // Every point carries the provider's start time, even if its attribute set first
          // appeared later.
          dp->set_start_time_unix_nano(snap.start_unix_nano);
          dp->set_time_unix_nano(snap.time_unix_nano);
          dp->set_as_int(p.value);
        }
      } else {
        auto* hist = m->mutable_histogram();
        hist->set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        for (const auto& p : snap.histogram_points[i]) {
          auto* dp = hist->add_data_points();
          ToProto(p.attrs, dp->mutable_attributes());
          dp->set_start_time_unix_nano(snap.start_unix_nano);
          dp->set_time_unix_nano(snap.time_unix_nano);
          dp->set_count(p.count);
          dp->set_sum(p.sum);
          dp->set_min(p.min);
          dp->set_max(p.max);
          // OTLP expects one more bucket count than bounds, here 16 against 15.
          for (uint64_t b : p.buckets) dp->add_bucket_counts(b);
          for (double b : Float64Histogram::DefaultBounds()) dp->add_explicit_bounds(b);
        }
      }
    }
    otlp_collector::ExportMetricsServiceResponse resp;
    core::Error e = CallExport(cancel, GetOptions().export_timeout,
                               [&](grpc::ClientContext* cc) { return stub_->Export(cc, req, &resp); });
    if (e) return e.Wrap("metrics export");
    // The call itself succeeded, so rejected points are reported through HandleError and Export
    // still returns no error.
    if (resp.has_partial_success() && resp.partial_success().rejected_data_points() > 0) {
      HandleError(core::Error::New("OTLP partial success: " + resp.partial_success().error_message() + " (" +
                                   std::to_string(resp.partial_success().rejected_data_points()) +
                                   " metric data points rejected)"));
    }
    return {};
  }

 private:
  std::unique_ptr<otlp_collector::MetricsService::Stub> stub_;
  Attributes resource_;
};

}  // namespace

core::Result<std::unique_ptr<MetricExporter>> NewOtlpMetricExporter(const std::string& address, bool insecure,
                                                                    Attributes resource) {
  auto ch = NewChannel(address, insecure);
  if (!ch.ok()) return ch.error();
  return std::unique_ptr<MetricExporter>(
      std::make_unique<OtlpMetricExporter>(std::move(ch).value(), std::move(resource)));
}

// ---- Recorders ----

void RecordSessionProcessed(const TraceContext&, const std::string& agent, const std::string& session_id) {
  auto inst = CurrentInstruments();
  // Without instruments the recording is silently dropped; the other recorders do the same.
  if (!inst) return;
  inst->sessions->Add(1, BuildMetricAttrs(agent, session_id));
}

void RecordExchanges(const TraceContext&, const std::string& agent, const std::string& session_id, int64_t n) {
  auto inst = CurrentInstruments();
  if (!inst) return;
  // A count of zero still creates the point, so a session without exchanges shows up with the
  // value 0.
  inst->exchanges->Add(n, BuildMetricAttrs(agent, session_id));
}

void RecordMessages(const TraceContext&, const std::string& agent, const std::string& session_id, int64_t n) {
  auto inst = CurrentInstruments();
  if (!inst) return;
  inst->messages->Add(n, BuildMetricAttrs(agent, session_id));
}

void RecordToolUsage(const TraceContext&, const std::string& agent, const std::string& session_id, int64_t n) {
  auto inst = CurrentInstruments();
  if (!inst) return;
  inst->tools->Add(n, BuildMetricAttrs(agent, session_id));
}

void RecordProcessingDuration(const TraceContext&, const std::string& agent, const std::string& session_id,
                              std::chrono::nanoseconds d) {
  auto inst = CurrentInstruments();
  if (!inst) return;
  const int64_t ns = d.count();
  // Whole seconds and the remainder are converted apart, because a double cannot hold every
  // nanosecond count above 2^53, about 104 days. 1500000000 ns gives 1 + 0.5 = 1.5.
  const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  inst->duration->Record(seconds, BuildMetricAttrs(agent, session_id));
}

void RecordTokenUsage(const TraceContext&, const std::string& agent, const std::string& session_id,
                      const TokenUsage& t) {
  auto inst = CurrentInstruments();
  if (!inst) return;
  const Attributes attrs = BuildMetricAttrs(agent, session_id);
  const std::pair<int64_t, Int64Counter*> counts[] = {
      {t.Input, inst->tokens_input.get()},
      {t.Output, inst->tokens_output.get()},
      {t.CacheCreation, inst->tokens_cache_creation.get()},
      {t.CacheRead, inst->tokens_cache_read.get()},
      {t.CachedInput, inst->tokens_cached_input.get()},
      {t.ReasoningOutput, inst->tokens_reasoning_output.get()},
      {t.Cached, inst->tokens_cached.get()},
      {t.Thought, inst->tokens_thought.get()},
      {t.Tool, inst->tokens_tool.get()},
      {t.Thinking, inst->tokens_thinking.get()},
  };
  for (const auto& [n, counter] : counts) {
    // Unlike the recorders above, this skips zero, so kinds of token a session did not use create
    // no points. Negative counts are skipped too and cannot lower a sum.
    if (n > 0) counter->Add(n, attrs);
  }
}

}  // namespace vellumark::telemetry::internal
