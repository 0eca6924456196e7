/*
 * Serves the OTLP trace and metrics services over gRPC and stores the requests as protobuf
 * messages, turned into plain values only when a test asks for them. An export is first counted as
 * arrived, then waits while the collector is held, and is stored last. gRPC's threads and the test
 * share the hold flag, the count and the stored requests, all under one mutex. Stopping ends the
 * server but keeps what was stored.
 */
#include "testing/otlpcollector.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace vellumark::testing::otlp {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;
namespace otlp_ctrace = opentelemetry::proto::collector::trace::v1;
namespace otlp_cmetrics = opentelemetry::proto::collector::metrics::v1;

namespace {

template <typename KeyValues>
Attrs ToAttrs(const KeyValues& kvs) {
  Attrs out;
  for (const auto& kv : kvs) {
    const auto& v = kv.value();
    std::string text;
    // The prefixes keep types apart: the integer 5 becomes "i:5", the string "5" stays "5".
    // Doubles get std::to_string's six decimals, so 0.5 is "d:0.500000". Arrays, maps, bytes and
    // unset values all become "?".
    switch (v.value_case()) {
      case otlp_common::AnyValue::kStringValue: text = v.string_value(); break;
      case otlp_common::AnyValue::kIntValue: text = "i:" + std::to_string(v.int_value()); break;
      case otlp_common::AnyValue::kBoolValue: text = v.bool_value() ? "b:true" : "b:false"; break;
      case otlp_common::AnyValue::kDoubleValue: text = "d:" + std::to_string(v.double_value()); break;
      default: text = "?"; break;
    }
    out.emplace_back(kv.key(), text);
  }
  return out;
}

Metric ToMetric(const otlp_metrics::Metric& m) {
  Metric out;
  out.unit = m.unit();
  out.description = m.description();
  out.has_sum = m.has_sum();
  out.has_histogram = m.has_histogram();
  // Other kinds, such as a gauge, leave both flags false and points empty. A sum's point that
  // carries a double reads as 0 here, since as_int() is then the unset side of a oneof.
  if (m.has_sum()) {
    out.monotonic = m.sum().is_monotonic();
    out.cumulative = m.sum().aggregation_temporality() == otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;
    for (const auto& p : m.sum().data_points()) {
      DataPoint d;
      d.as_int = p.as_int();
      d.attributes = ToAttrs(p.attributes());
      out.points.push_back(std::move(d));
    }
  } else if (m.has_histogram()) {
    for (const auto& p : m.histogram().data_points()) {
      DataPoint d;
      d.count = p.count();
      d.explicit_bounds = static_cast<size_t>(p.explicit_bounds_size());
      d.bucket_counts = static_cast<size_t>(p.bucket_counts_size());
      d.attributes = ToAttrs(p.attributes());
      out.points.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> AttrMap(const Attrs& attrs) {
  std::map<std::string, std::string> out;
  // When a key occurs twice the last value wins; Attrs itself keeps both.
  for (const auto& [k, v] : attrs) out[k] = v;
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte from 0x80 up does not turn into a negative index: 0x9c gives 9 and
  // 12, "9c".
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

struct Collector::Impl {
  // Returns with mu free again, which the callers need because they lock it themselves afterwards.
  // A client's cancellation does not signal cv, so the wait wakes every 20 ms to look for it.
  void WaitWhileHeld(grpc::ServerContext* ctx) {
    std::unique_lock lk(mu);
    // Counted before the wait, so a test can see that an export is being held: one held trace
    // export gives ExportsArrived() 1 and TraceRequestCount() 0.
    ++arrived;
    while (hold && !ctx->IsCancelled()) cv.wait_for(lk, std::chrono::milliseconds(20));
  }

  class TraceSvc : public otlp_ctrace::TraceService::Service {
   public:
    explicit TraceSvc(Impl* c) : c_(c) {}
    grpc::Status Export(grpc::ServerContext* ctx, const otlp_ctrace::ExportTraceServiceRequest* req,
                        otlp_ctrace::ExportTraceServiceResponse*) override {
      c_->WaitWhileHeld(ctx);
      std::lock_guard lk(c_->mu);
      c_->trace_requests.push_back(*req);
      return grpc::Status::OK;
    }

   private:
    Impl* c_;
  };

  class MetricsSvc : public otlp_cmetrics::MetricsService::Service {
   public:
    explicit MetricsSvc(Impl* c) : c_(c) {}
    grpc::Status Export(grpc::ServerContext* ctx, const otlp_cmetrics::ExportMetricsServiceRequest* req,
                        otlp_cmetrics::ExportMetricsServiceResponse*) override {
      c_->WaitWhileHeld(ctx);
      std::lock_guard lk(c_->mu);
      c_->metric_requests.push_back(*req);
      return grpc::Status::OK;
    }

   private:
    Impl* c_;
  };

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  size_t arrived = 0;
  std::vector<otlp_ctrace::ExportTraceServiceRequest> trace_requests;
  std::vector<otlp_cmetrics::ExportMetricsServiceRequest> metric_requests;
  TraceSvc trace{this};
  MetricsSvc metrics{this};
  int port = 0;
  // Declared last and so destroyed first, before the services it calls. Null once stopped.
  std::unique_ptr<grpc::Server> server;
};

Collector::Collector() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder b;
  // Port 0 lets the system choose a free port, which BuildAndStart() writes to impl_->port. The
  // builder takes only pointers to the services, so they must outlive the server.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  b.RegisterService(&impl_->trace);
  b.RegisterService(&impl_->metrics);
  impl_->server = b.BuildAndStart();
}

Collector::~Collector() { Stop(); }

int Collector::port() const { return impl_->port; }
std::string Collector::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void Collector::Hold() {
  std::lock_guard lk(impl_->mu);
  impl_->hold = true;
}

void Collector::Release() {
  {
    // Changed under the lock, so that an export between its check of hold and its sleep cannot
    // miss the change. The notify comes after the unlock, when a woken export can take mu at once.
    std::lock_guard lk(impl_->mu);
    impl_->hold = false;
  }
  impl_->cv.notify_all();
}

void Collector::Stop() {
  // Held exports must be let go first, or Shutdown() would wait for them until its two-second
  // deadline and then cancel them. With the server reset, a second call, such as the destructor's
  // after a test's own Stop(), finds nothing to shut down.
  Release();
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

std::vector<Span> Collector::Spans() {
  std::lock_guard lk(impl_->mu);
  std::vector<Span> out;
  for (const auto& req : impl_->trace_requests) {
    for (const auto& rs : req.resource_spans()) {
      // Converted once per resource and copied into each of its spans, so that a span can be
      // checked without its request.
      Attrs resource = ToAttrs(rs.resource().attributes());
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& sp : ss.spans()) {
          out.push_back({sp.name(), sp.trace_id(), sp.span_id(), sp.parent_span_id(), sp.flags(),
                         ToAttrs(sp.attributes()), resource, ss.scope().name()});
        }
      }
    }
  }
  return out;
}

Metrics Collector::LatestMetrics() {
  std::lock_guard lk(impl_->mu);
  Metrics out;
  if (impl_->metric_requests.empty()) return out;
  // Only the request stored last is read. If it has several resources or scopes, the last one's
  // attributes and name remain, and a later metric replaces an earlier one of the same name.
  for (const auto& rm : impl_->metric_requests.back().resource_metrics()) {
    out.resource = ToAttrs(rm.resource().attributes());
    for (const auto& sm : rm.scope_metrics()) {
      out.scope = sm.scope().name();
      for (const auto& m : sm.metrics()) out.by_name[m.name()] = ToMetric(m);
    }
  }
  return out;
}

size_t Collector::TraceRequestCount() {
  std::lock_guard lk(impl_->mu);
  return impl_->trace_requests.size();
}

size_t Collector::MetricRequestCount() {
  std::lock_guard lk(impl_->mu);
  return impl_->metric_requests.size();
}

size_t Collector::ExportsArrived() {
  std::lock_guard lk(impl_->mu);
  return impl_->arrived;
}

}  // namespace vellumark::testing::otlp
