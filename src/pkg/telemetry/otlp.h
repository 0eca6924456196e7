// gRPC plumbing shared by the trace and metric exporters. Included only by
// this package's .cpp files: it pulls in the generated OTLP code.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "pkg/telemetry/internal.h"

namespace vellumark::telemetry::internal {

namespace otlp_common = opentelemetry::proto::common::v1;

// A channel to the collector: plain text when insecure, else TLS with the
// system's trusted roots.
core::Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& address, bool insecure);

void ToProto(const Attribute& a, otlp_common::KeyValue* kv);
void ToProto(const Attributes& attrs, google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* out);

// Runs one unary call with a deadline of `timeout`; cancelling `cancel`
// aborts it. A failed call comes back as "rpc error: code = ... desc = ...".
core::Error CallExport(const core::Context& cancel, std::chrono::nanoseconds timeout,
                       const std::function<grpc::Status(grpc::ClientContext*)>& call);

}  // namespace vellumark::telemetry::internal
