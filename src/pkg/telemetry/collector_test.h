// An OTLP collector for tests: a real gRPC server on 127.0.0.1 serving the
// trace and metrics export services of our .proto subset, keeping every
// request it receives. It can be told to hold exports until released.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace vellumark::telemetry::otlptest {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;
namespace otlp_ctrace = opentelemetry::proto::collector::trace::v1;
namespace otlp_cmetrics = opentelemetry::proto::collector::metrics::v1;

// gRPC's threads add requests while the test's thread reads them, with mu_ between the two. A
// request is stored before its export is answered, so a client that has seen its export succeed
// finds the data here. What was received stays readable after Stop.
class TestCollector {
 public:
  TestCollector() : trace_(this), metrics_(this) {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, so collectors can run side by side. BuildAndStart
    // writes the chosen one to port_.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&trace_);
    b.RegisterService(&metrics_);
    server_ = b.BuildAndStart();
  }
  ~TestCollector() { Stop(); }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // While held, exports wait until Release (or Stop).
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    // Trace and metrics exports can be waiting at once, so all are woken.
    cv_.notify_all();
  }

  // Stops serving; later connections are refused.
  void Stop() {
    // Held exports are let go first; otherwise the shutdown would wait for them until its
    // deadline.
    Release();
    // A second call finds no server, so the destructor may follow an explicit Stop.
    if (server_) {
      // Calls still running after two seconds are cancelled.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      server_->Wait();
      server_.reset();
    }
  }

  // Every span received, with the resource and scope of its request.
  struct ReceivedSpan {
    otlp_trace::Span span;
    std::vector<otlp_common::KeyValue> resource;
    std::string scope;
  };
  // Flattens the requests in the order received and returns copies, so the result stays valid
  // while more arrive. Two requests of three spans each give six entries.
  std::vector<ReceivedSpan> Spans() {
    std::lock_guard lk(mu_);
    std::vector<ReceivedSpan> out;
    for (const auto& req : trace_requests_) {
      for (const auto& rs : req.resource_spans()) {
        std::vector<otlp_common::KeyValue> res(rs.resource().attributes().begin(), rs.resource().attributes().end());
        for (const auto& ss : rs.scope_spans()) {
          for (const auto& sp : ss.spans()) out.push_back({sp, res, ss.scope().name()});
        }
      }
    }
    return out;
  }

  // The metrics of the latest metrics export, by name (cumulative, so the
  // latest holds everything recorded), with that export's resource and scope.
  struct ReceivedMetrics {
    std::map<std::string, otlp_metrics::Metric> by_name;
    std::vector<otlp_common::KeyValue> resource;
    std::string scope;
  };
  ReceivedMetrics LatestMetrics() {
    std::lock_guard lk(mu_);
    ReceivedMetrics out;
    // Before the first export the result is empty, as back() needs an element.
    if (metric_requests_.empty()) return out;
    for (const auto& rm : metric_requests_.back().resource_metrics()) {
      // Each resource group replaces the one before, so the last one's attributes remain; the
      // scope and metrics of equal name behave alike.
      out.resource.assign(rm.resource().attributes().begin(), rm.resource().attributes().end());
      for (const auto& sm : rm.scope_metrics()) {
        out.scope = sm.scope().name();
        for (const auto& m : sm.metrics()) out.by_name[m.name()] = m;
      }
    }
    return out;
  }

  // Counts stored requests only: with one trace export held, this gives 0 while ExportsArrived
  // gives 1.
  size_t TraceRequestCount() {
    std::lock_guard lk(mu_);
    return trace_requests_.size();
  }
  size_t MetricRequestCount() {
    std::lock_guard lk(mu_);
    return metric_requests_.size();
  }
  // Exports that arrived, answered or still held.
  size_t ExportsArrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }

 private:
  // Counts the arrival before waiting, so a test can see that an export has come in while it is
  // held. The wait wakes every 20 ms because a cancelled call doesn't notify cv_. A cancelled
  // export also returns from here, and its request is then stored.
  void WaitWhileHeld(grpc::ServerContext* ctx) {
    std::unique_lock lk(mu_);
    ++arrived_;
    while (hold_ && !ctx->IsCancelled()) cv_.wait_for(lk, std::chrono::milliseconds(20));
  }

  class TraceSvc : public otlp_ctrace::TraceService::Service {
   public:
    explicit TraceSvc(TestCollector* c) : c_(c) {}
    grpc::Status Export(grpc::ServerContext* ctx, const otlp_ctrace::ExportTraceServiceRequest* req,
                        otlp_ctrace::ExportTraceServiceResponse*) override {
      // Must come before the lock below: WaitWhileHeld locks mu_ itself, and a std::mutex can't be
      // locked twice by one thread.
      c_->WaitWhileHeld(ctx);
      std::lock_guard lk(c_->mu_);
      // Copied, since the request belongs to gRPC and is valid only during the call.
      c_->trace_requests_.push_back(*req);
      return grpc::Status::OK;
    }

   private:
    TestCollector* c_;
  };

  class MetricsSvc : public otlp_cmetrics::MetricsService::Service {
   public:
    explicit MetricsSvc(TestCollector* c) : c_(c) {}
    grpc::Status Export(grpc::ServerContext* ctx, const otlp_cmetrics::ExportMetricsServiceRequest* req,
                        otlp_cmetrics::ExportMetricsServiceResponse*) override {
      c_->WaitWhileHeld(ctx);
      std::lock_guard lk(c_->mu_);
      c_->metric_requests_.push_back(*req);
      return grpc::Status::OK;
    }

   private:
    TestCollector* c_;
  };

  // Guards hold_, arrived_ and both request lists. port_ is set in the constructor and only read
  // afterwards.
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  size_t arrived_ = 0;
  std::vector<otlp_ctrace::ExportTraceServiceRequest> trace_requests_;
  std::vector<otlp_cmetrics::ExportMetricsServiceRequest> metric_requests_;
  // The services are declared before server_ and so outlive it, as gRPC requires of registered
  // services.
  TraceSvc trace_;
  MetricsSvc metrics_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Attribute list as (key, value text) pairs in order; integers as "i:<n>",
// strings as they are.
inline std::vector<std::pair<std::string, std::string>> AttrList(
    const google::protobuf::RepeatedPtrField<otlp_common::KeyValue>& kvs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : kvs) {
    const auto& v = kv.value();
    std::string text;
    switch (v.value_case()) {
      case otlp_common::AnyValue::kStringValue: text = v.string_value(); break;
      // The prefix keeps the integer 5 ("i:5") apart from the string "5".
      case otlp_common::AnyValue::kIntValue: text = "i:" + std::to_string(v.int_value()); break;
      case otlp_common::AnyValue::kBoolValue: text = v.bool_value() ? "b:true" : "b:false"; break;
      // std::to_string writes six decimals, so 0.5 becomes "d:0.500000".
      case otlp_common::AnyValue::kDoubleValue: text = "d:" + std::to_string(v.double_value()); break;
      // Arrays, key-value lists, bytes and an unset value all land here.
      default: text = "?"; break;
    }
    out.emplace_back(kv.key(), text);
  }
  return out;
}

// A repeated key keeps its last value, and the order is lost; use AttrList where either matters.
inline std::map<std::string, std::string> AttrMap(const std::vector<otlp_common::KeyValue>& kvs) {
  google::protobuf::RepeatedPtrField<otlp_common::KeyValue> f(kvs.begin(), kvs.end());
  std::map<std::string, std::string> out;
  for (auto& [k, v] : AttrList(f)) out[k] = v;
  return out;
}

// Two lower-case digits per byte, high half first: 0xA7 gives 10 and 7, so "a7". The loop variable
// is unsigned because a negative char would index before the digit table.
inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace vellumark::telemetry::otlptest
