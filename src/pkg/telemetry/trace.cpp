// Spans: the tracer, span handles, the session-derived trace context, the
// batching span processor and the OTLP/gRPC trace exporter.
#include <openssl/evp.h>

#include <random>

#include "pkg/telemetry/internal.h"
#include "pkg/telemetry/otlp.h"

namespace vellumark::telemetry {

namespace {

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Each thread keeps its own generator, seeded once from four random_device words, so drawing needs
// no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return rng;
}

// Each draw fills eight bytes, low byte first: N = 16 takes two draws and N = 8 takes one. An
// all-zero result is drawn again, because IsValid reads a zero ID as no ID.
template <size_t N>
std::array<uint8_t, N> RandomID() {
  std::array<uint8_t, N> id{};
  bool zero = true;
  while (zero) {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = Rng()();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
    for (uint8_t b : id) zero = zero && b == 0;
  }
  return id;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b) return false;
  }
  return true;
}

std::array<uint8_t, 32> Sha256(const std::string& s) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A later value for a key replaces the earlier one but keeps its place: a=1, b=2 and then a=3
// gives a=3, b=2. The search is linear, which suits short attribute lists.
void SetOrReplace(Attributes& into, Attribute a) {
  for (auto& x : into) {
    if (x.key == a.key) {
      x.value = std::move(a.value);
      return;
    }
  }
  into.push_back(std::move(a));
}

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }

Attribute StringAttr(std::string key, std::string value) { return Attribute{std::move(key), std::move(value)}; }
Attribute IntAttr(std::string key, int64_t value) { return Attribute{std::move(key), value}; }

// The recording part of a sampled span. mu guards ended and data; provider is set in Start before
// the span is handed out.
struct Span::State {
  std::mutex mu;
  bool ended = false;
  internal::SpanData data;
  std::shared_ptr<SpanTracer::Provider> provider;
};

void Span::SetAttributes(Attributes attrs) {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  // End has moved data away by the time ended is set, so late attributes are dropped here.
  if (state_->ended) return;
  for (auto& a : attrs) SetOrReplace(state_->data.attributes, std::move(a));
}

// Only the first call has an effect. It stamps the end time and moves the data out under the
// span's lock, then hands it over with that lock released, so the span's and the processor's locks
// are not nested.
void Span::End() {
  if (!state_) return;
  internal::SpanData data;
  {
    std::lock_guard lk(state_->mu);
    if (state_->ended) return;
    state_->ended = true;
    state_->data.end_unix_nano = NowUnixNano();
    data = std::move(state_->data);
  }
  state_->provider->processor.OnEnd(std::move(data));
}

// There are three outcomes. Without a provider the parent context is passed on unchanged. An
// unsampled span gets fresh IDs but no state, so SetAttributes and End return at once. A sampled
// span gets a state that records until End.
std::pair<TraceContext, Span> SpanTracer::Start(const TraceContext& ctx, std::string name, Attributes attrs) const {
  const SpanContext& parent = ctx.Parent();
  Span span;
  if (!provider_) {
    // A no-op span carries its parent's context on, like any pass-through.
    span.context_ = parent;
    return {TraceContext(ctx.Ctx(), parent), span};
  }
  const bool has_parent = parent.IsValid();
  SpanContext sc;
  sc.trace_id = has_parent ? parent.trace_id : RandomID<16>();
  sc.span_id = RandomID<8>();
  // Follow a parent's sampling decision; sample every root.
  const bool sampled = has_parent ? parent.IsSampled() : true;
  sc.trace_flags = sampled ? 0x01 : 0x00;
  span.context_ = sc;
  if (sampled) {
    auto st = std::make_shared<Span::State>();
    st->provider = provider_;
    st->data.name = std::move(name);
    st->data.context = sc;
    st->data.has_parent = has_parent;
    // The remote mark counts only for a valid parent; a root span leaves it false.
    st->data.parent_remote = has_parent && parent.remote;
    if (has_parent) st->data.parent_span_id = parent.span_id;
    st->data.start_unix_nano = NowUnixNano();
    // Going through SetOrReplace keeps keys unique even when the caller's list repeats one; the
    // last value stays.
    for (auto& a : attrs) SetOrReplace(st->data.attributes, std::move(a));
    span.state_ = std::move(st);
  }
  return {TraceContext(ctx.Ctx(), sc), span};
}

// The IDs depend on the session ID alone, so spans started under this context for the same session
// share one trace, in different processes too. Flag 0x01 makes Start sample them, and remote makes
// the exporter mark their parent as remote.
TraceContext ContextWithSessionTrace(const core::Context& ctx, const std::string& session_id) {
  SpanContext sc;
  sc.trace_id = internal::TraceIDFromSessionID(session_id);
  sc.span_id = internal::SpanIDFromSessionID(session_id);
  sc.trace_flags = 0x01;
  sc.remote = true;
  return TraceContext(ctx, sc);
}

namespace internal {

TraceID TraceIDFromSessionID(const std::string& session_id) {
  auto d = Sha256(session_id);
  TraceID id{};
  std::copy(d.begin(), d.begin() + 16, id.begin());
  return id;
}

// Takes digest bytes 16 to 23, just past the 16 that TraceIDFromSessionID uses, so the two IDs
// share no bytes of the digest.
SpanID SpanIDFromSessionID(const std::string& session_id) {
  auto d = Sha256(session_id);
  SpanID id{};
  std::copy(d.begin() + 16, d.begin() + 24, id.begin());
  return id;
}

// ---- Batching span processor ----

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, const Options& options)
    : exporter_(std::move(exporter)), options_(options), export_ctx_(core::Context::Background().WithCancel()) {
  // Started in the body, when all members exist, because Run uses the mutex, queue and exporter at
  // once.
  worker_ = std::thread([this] { Run(); });
}

// Unlike Shutdown, this cancels the export context before joining, so an export in flight is told
// to give up. After a Shutdown that did the work the thread is already joined and joinable() is
// false.
BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  export_ctx_.Cancel();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Wakes the worker only once a full batch is queued; fewer spans wait for the batch time-out, a
// flush or a stop. Spans that end after stopping began are dropped.
void BatchSpanProcessor::OnEnd(SpanData span) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (queue_.size() >= options_.max_queue_size) return;  // a stuck collector must not grow memory
    queue_.push_back(std::move(span));
    if (queue_.size() < options_.max_export_batch_size) return;
  }
  cv_.notify_all();
}

// The worker holds mu_ except while it exports, so OnEnd and new flush requests are not held up by
// a slow collector.
void BatchSpanProcessor::Run() {
  std::unique_lock lk(mu_);
  // Needs mu_ held. With 700 spans queued and a batch limit of 512, two calls return 512 and 188.
  auto take_batch = [&] {
    std::vector<SpanData> batch;
    size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  };
  for (;;) {
    // The result is ignored because a time-out is also a reason to export. The predicate is tested
    // before sleeping, so a notification sent during an export is not lost.
    cv_.wait_for(lk, options_.batch_timeout, [&] {
      return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= options_.max_export_batch_size;
    });
    const bool stop = stopping_;
    // Requests are numbered, and one round answers all up to this snapshot: with 1 done and 3
    // requested, it settles 2 and 3 together. A request made during the exports below gets a
    // higher number and waits for a later round.
    const uint64_t flush_target = flush_requested_;
    if (stop || flush_target > flush_done_) {
      // Everything queued now leaves before the flush or stop is answered.
      core::Error first;
      while (!queue_.empty()) {
        std::vector<SpanData> batch = take_batch();
        lk.unlock();
        core::Error e = exporter_->Export(batch, export_ctx_);
        lk.lock();
        if (e) {
          // A flush answers with the failure; a plain stop reports it.
          if (!first) first = e;
          if (flush_target <= flush_done_) HandleError(e);
        }
      }
      if (flush_target > flush_done_) {
        flush_done_ = flush_target;
        flush_error_ = first;
      }
      if (stop) {
        // Set only once the queue is drained; Shutdown and waiting flushes both test it.
        stopped_ = true;
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
      continue;
    }
    // Batch full or the time-out passed: send what there is.
    if (!queue_.empty()) {
      std::vector<SpanData> batch = take_batch();
      lk.unlock();
      core::Error e = exporter_->Export(batch, export_ctx_);
      if (e) HandleError(e);
      lk.lock();
    }
  }
}

// Enters and returns with lk held. The lock is released around OnCancel and RemoveCallback because
// the callback takes mu_ itself. The result is pred() and not the reason for waking, so work that
// finished just as ctx ended counts as done.
bool BatchSpanProcessor::WaitOrDone(std::unique_lock<std::mutex>& lk, const core::Context& ctx,
                                    const std::function<bool()>& pred) {
  lk.unlock();
  // Passing through mu_ before notifying closes a gap: cancellation does not happen under mu_, so
  // the notification could otherwise fall between the waiter's test and its sleep and be lost.
  uint64_t id = ctx.OnCancel([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return pred() || ctx.Done(); });
  lk.unlock();
  ctx.RemoveCallback(id);
  lk.lock();
  return pred();
}

// Takes the next request number and waits until flush_done_ reaches it. The error returned is the
// first one met in the latest flush round.
core::Error BatchSpanProcessor::ForceFlush(const core::Context& ctx) {
  std::unique_lock lk(mu_);
  if (shutdown_called_) return {};
  const uint64_t mine = ++flush_requested_;
  cv_.notify_all();
  if (!WaitOrDone(lk, ctx, [&] { return flush_done_ >= mine || stopped_; })) return ctx.Err();
  return flush_done_ >= mine ? flush_error_ : core::Error();
}

// Only the first call stops the worker; later calls return success at once, even if the first is
// still waiting.
core::Error BatchSpanProcessor::Shutdown(const core::Context& ctx) {
  std::unique_lock lk(mu_);
  if (shutdown_called_) return {};
  shutdown_called_ = true;
  stopping_ = true;
  cv_.notify_all();
  const bool in_time = WaitOrDone(lk, ctx, [&] { return stopped_; });
  // Run needs mu_ to finish, so joining with it held would deadlock.
  lk.unlock();
  // Out of time: abort the export in flight so that the worker ends now.
  if (!in_time) export_ctx_.Cancel();
  if (worker_.joinable()) worker_.join();
  return in_time ? core::Error() : ctx.Err();
}

// ---- OTLP/gRPC trace exporter ----

namespace {

namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

class OtlpSpanExporter : public SpanExporter {
 public:
  OtlpSpanExporter(std::shared_ptr<grpc::Channel> ch, Attributes resource)
      : stub_(otlp_collector::TraceService::NewStub(ch)), resource_(std::move(resource)) {}

  core::Error Export(const std::vector<SpanData>& batch, const core::Context& cancel) override {
    if (batch.empty()) return {};
    otlp_collector::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    ToProto(resource_, rs->mutable_resource()->mutable_attributes());
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(kTracerName);
    for (const SpanData& d : batch) {
      auto* sp = ss->add_spans();
      sp->set_trace_id(d.context.trace_id.data(), d.context.trace_id.size());
      sp->set_span_id(d.context.span_id.data(), d.context.span_id.size());
      if (d.has_parent) sp->set_parent_span_id(d.parent_span_id.data(), d.parent_span_id.size());
      // Trace flags, plus the known remote mark of the parent.
      uint32_t flags = d.context.trace_flags | 0x100u;
      if (d.parent_remote) flags |= 0x200u;
      sp->set_flags(flags);
      sp->set_name(d.name);
      sp->set_kind(otlp_trace::Span::SPAN_KIND_INTERNAL);
      sp->set_start_time_unix_nano(d.start_unix_nano);
      sp->set_end_time_unix_nano(d.end_unix_nano);
      ToProto(d.attributes, sp->mutable_attributes());
    }
    otlp_collector::ExportTraceServiceResponse resp;
    core::Error e = CallExport(cancel, GetOptions().export_timeout,
                               [&](grpc::ClientContext* cc) { return stub_->Export(cc, req, &resp); });
    if (e) return e.Wrap("traces export");
    // A partial success is reported through HandleError but returned as success, so it does not
    // make a flush fail.
    if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
      HandleError(core::Error::New("OTLP partial success: " + resp.partial_success().error_message() + " (" +
                                   std::to_string(resp.partial_success().rejected_spans()) + " spans rejected)"));
    }
    return {};
  }

 private:
  std::unique_ptr<otlp_collector::TraceService::Stub> stub_;
  Attributes resource_;
};

}  // namespace

core::Result<std::unique_ptr<SpanExporter>> NewOtlpSpanExporter(const std::string& address, bool insecure,
                                                                Attributes resource) {
  auto ch = NewChannel(address, insecure);
  if (!ch.ok()) return ch.error();
  return std::unique_ptr<SpanExporter>(std::make_unique<OtlpSpanExporter>(std::move(ch).value(), std::move(resource)));
}

}  // namespace internal

}  // namespace vellumark::telemetry
