// An OTLP collector for tests: a real gRPC server on 127.0.0.1 serving the
// trace and metrics export services of our .proto subset, keeping every
// request it receives. It can be told to hold exports until released.
// What it received is handed out as plain values, so that tests never
// parse the gRPC and protobuf headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vellumark::testing::otlp {

// Attributes as (key, value text) pairs in order; integers as "i:<n>",
// booleans as "b:true"/"b:false", doubles as "d:<n>", strings as they are.
using Attrs = std::vector<std::pair<std::string, std::string>>;

std::map<std::string, std::string> AttrMap(const Attrs& attrs);
std::string Hex(const std::string& bytes);

// One span, with the resource and scope of its request. IDs are raw bytes.
struct Span {
  std::string name, trace_id, span_id, parent_span_id;
  uint32_t flags = 0;
  Attrs attributes;
  Attrs resource;
  std::string scope;
};

struct DataPoint {
  int64_t as_int = 0;             // a sum's point
  uint64_t count = 0;             // a histogram's point
  size_t explicit_bounds = 0;     // how many bounds
  size_t bucket_counts = 0;       // how many buckets
  Attrs attributes;
};

struct Metric {
  std::string unit, description;
  bool has_sum = false, monotonic = false, cumulative = false;
  bool has_histogram = false;
  std::vector<DataPoint> points;  // of the sum or the histogram
};

// The metrics of one export by name, with its resource and scope.
struct Metrics {
  std::map<std::string, Metric> by_name;
  Attrs resource;
  std::string scope;
};

class Collector {
 public:
  Collector();
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int port() const;
  std::string address() const;

  // While held, exports wait until Release (or Stop).
  void Hold();
  void Release();
  // Stops serving; later connections are refused.
  void Stop();

  // Every span received.
  std::vector<Span> Spans();
  // The latest metrics export (cumulative, so it holds everything recorded).
  Metrics LatestMetrics();
  size_t TraceRequestCount();
  size_t MetricRequestCount();
  // Exports that arrived, answered or still held.
  size_t ExportsArrived();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::testing::otlp
