/*
 * Opens gRPC channels to a collector, turns attributes into their OTLP form and runs export calls
 * that a context can cut short. An exporter builds its stub on a channel from NewChannel, fills
 * its request with ToProto and hands the stub call to CallExport. That function blocks until the
 * call ends, sharing the ClientContext with the cancellation callback through a locked box.
 * Failures come back as core::Error values.
 */
#include "pkg/telemetry/otlp.h"

#include <mutex>

namespace vellumark::telemetry::internal {

namespace {

// The spellings follow gRPC's Go library, such as Canceled with one l. Codes outside the list read
// as Unknown.
const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Lets a cancellation callback reach a call's ClientContext only while the
// call runs: the callback may fire on another thread after the call ended.
struct CancelBox {
  std::mutex mu;
  // Guarded by mu; null once the call has ended.
  grpc::ClientContext* cc = nullptr;
};

}  // namespace

// Creating a channel does not connect, so an unreachable collector shows up only in the first
// call.
core::Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& address, bool insecure) {
  std::shared_ptr<grpc::ChannelCredentials> creds =
      insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials(grpc::SslCredentialsOptions());
  if (!creds) return core::Error::New("no channel credentials for " + address);
  std::shared_ptr<grpc::Channel> ch = grpc::CreateChannel(address, creds);
  if (!ch) return core::Error::New("cannot create a channel to " + address);
  return ch;
}

void ToProto(const Attribute& a, otlp_common::KeyValue* kv) {
  kv->set_key(a.key);
  auto* v = kv->mutable_value();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          v->set_string_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v->set_int_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          v->set_bool_value(x);
        } else {
          // Takes whatever type the branches above leave over, so a new variant alternative needs
          // its own branch.
          v->set_double_value(x);
        }
      },
      a.value);
}

void ToProto(const Attributes& attrs, google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* out) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const Attribute& a : attrs) ToProto(a, out->Add());
}

core::Error CallExport(const core::Context& cancel, std::chrono::nanoseconds timeout,
                       const std::function<grpc::Status(grpc::ClientContext*)>& call) {
  if (cancel.Done()) return cancel.Err();
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  auto box = std::make_shared<CancelBox>();
  box->cc = &cc;
  // The callback shares ownership of the box, so a late run still finds it, while cc is a local
  // that is gone by then.
  uint64_t id = cancel.OnCancel([box] {
    std::lock_guard lk(box->mu);
    if (box->cc) box->cc->TryCancel();
  });
  grpc::Status st = call(&cc);
  cancel.RemoveCallback(id);
  {
    // Waits for a callback that is inside TryCancel, so that cc is not destroyed under it.
    std::lock_guard lk(box->mu);
    box->cc = nullptr;
  }
  if (st.ok()) return {};
  // Tested after st.ok(): a call that finished despite the cancellation counts as a success, while
  // a failed one returns the context's error instead of the RPC's.
  if (cancel.Done()) return cancel.Err();
  return core::Error::New(std::string("rpc error: code = ") + CodeName(st.error_code()) +
                          " desc = " + st.error_message());
}

}  // namespace vellumark::telemetry::internal
