/*
 * Passes an HTTP answer from a libcurl request thread to a caller that reads at its own pace. Open
 * checks the URL, starts the thread and blocks until the final headers are in or the attempt has
 * failed; after that the transfer's callbacks queue body pieces in Shared and Read drains them.
 * One mutex and one condition variable serve both directions: data wakes the reader, while freed
 * room or an abort wakes the transfer. Close raises the abort and joins the thread, and the
 * destructor runs it so that the thread never outlives the object it writes to.
 */
#include "pkg/providers/cursorcloud/transport.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "pkg/curl/request.h"

namespace vellumark::providers::cursorcloud::transport {

namespace {

// Buffered body bytes above which the transfer waits for the reader.
constexpr size_t kMaxBuffered = 4u << 20;

// Shared by the request thread and the caller, with mu held for access. Once finished is set,
// Close and cancellation no longer raise aborted, so a complete answer stays readable.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool headers_done = false;
  bool finished = false;
  bool aborted = false;  // by us: cancellation, time-out or close
  std::string fail;      // transport failure text
  long status = 0;
  Headers headers;
  std::deque<std::string> chunks;
  size_t buffered = 0;
};

class CurlResponse : public Response {
 public:
  CurlResponse(core::Context ctx, std::string url) : ctx_(std::move(ctx)), url_(std::move(url)) {}
  ~CurlResponse() override { Close(); }

  core::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lk(s_.mu);
    s_.cv.wait(lk, [&] { return !s_.chunks.empty() || s_.finished || s_.aborted; });
    // Queued bytes go out before an abort or failure is reported. A 10-byte piece read with n = 4
    // yields 4, 4 and 2 bytes, and is dropped only after the last.
    if (!s_.chunks.empty()) {
      std::string& front = s_.chunks.front();
      size_t take = std::min(n, front.size() - offset_);
      std::memcpy(buf, front.data() + offset_, take);
      offset_ += take;
      if (offset_ == front.size()) {
        s_.buffered -= front.size();
        s_.chunks.pop_front();
        offset_ = 0;
        s_.cv.notify_all();
      }
      return take;
    }
    if (s_.aborted) {
      if (ctx_.Done()) return ctx_.Err();
      return core::Error::New("read on closed response body");
    }
    // A transport failure surfaces only once the bytes received before it are used up; 0 means the
    // body has ended.
    if (!s_.fail.empty()) return core::Error::New(s_.fail);
    return size_t{0};
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lk(s_.mu);
      if (!s_.finished) s_.aborted = true;
      s_.cv.notify_all();
    }
    // The lock is already released here: the cancel callback takes the same mutex, and the request
    // thread needs it to finish before it can be joined.
    if (cancel_id_) {
      ctx_.RemoveCallback(cancel_id_);
      cancel_id_ = 0;
    }
    if (th_.joinable()) th_.join();
  }

  // The request thread's side: headers, body pieces and the abort check.
  void Wire() {
    t_.on_header = [this](std::string_view line) {
      std::lock_guard<std::mutex> lk(s_.mu);
      s_.headers = t_.ResponseHeaders();
      // A blank line ends one header block. Interim answers below 200, such as 100 Continue, are
      // passed over so that Open waits for the final status.
      if (line == "\r\n" || line == "\n") {
        long code = t_.Status();
        if (code >= 200) {
          s_.status = code;
          s_.headers_done = true;
          s_.cv.notify_all();
        }
      }
    };
    t_.on_body = [this](std::string_view piece) {
      std::unique_lock<std::mutex> lk(s_.mu);
      // The limit is tested before the piece is added, so the queue may exceed it by one piece:
      // with 4194303 bytes queued, a 16384-byte piece still goes in and the next one waits.
      s_.cv.wait(lk, [&] { return s_.aborted || s_.buffered < kMaxBuffered; });
      if (s_.aborted) return false;
      if (!s_.headers_done) {
        s_.headers_done = true;
        s_.status = t_.Status();
      }
      s_.chunks.emplace_back(piece);
      s_.buffered += piece.size();
      s_.cv.notify_all();
      return true;
    };
    // Lets an abort end a transfer that is receiving nothing and so never reaches on_body.
    t_.keep_going = [this] {
      std::lock_guard<std::mutex> lk(s_.mu);
      return !s_.aborted;
    };
  }

  core::Context ctx_;
  std::string url_;
  Shared s_;
  std::thread th_;
  uint64_t cancel_id_ = 0;
  size_t offset_ = 0;
  std::string body_;
  curl::Request req_;
  curl::Transfer t_;
};

}  // namespace

std::string Response::Header(std::string_view name) const { return curl::HeaderValue(headers, name); }

bool SafeForCredentials(const std::string& url) {
  auto p = curl::ParseURL(url, false);
  return p && !p->host.empty() && (p->scheme == "https" || (p->scheme == "http" && curl::IsLoopbackHost(p->host)));
}

core::Result<std::unique_ptr<Response>> Open(const core::Context& ctx, const Request& req) {
  const std::string op = curl::OpName(req.method);
  if (!SafeForCredentials(req.url)) {
    return core::Error::Format("{} \"{}\": refusing to send the API key: only https, or http to a loopback address",
                               op, req.url);
  }
  if (ctx.Done()) return ctx.Err();
  auto r = std::make_unique<CurlResponse>(ctx, req.url);
  curl::Request& cr = r->req_;
  cr.method = req.method;
  cr.url = req.url;
  cr.headers = req.headers;
  if (req.method != "GET") {
    r->body_ = req.body.value_or("");
    cr.body = r->body_;
  }
  // Only the headers the request names: no default Accept, no form type.
  cr.only_named_headers = true;
  cr.web_only = true;
  cr.path_as_is = true;
  cr.loopback_direct = true;
  if (req.total > core::Duration::zero()) {
    // A limit below one millisecond truncates to 0, which would no longer be a positive limit, so
    // it becomes 1.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.total).count();
    cr.timeout = std::chrono::milliseconds(ms > 0 ? ms : 1);
  }
  r->Wire();

  CurlResponse* raw = r.get();
  // The request thread takes no process signal (see the signal thread).
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so signals are blocked just around the
  // creation and the caller's mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  raw->th_ = std::thread([raw, op] {
    curl::Outcome out = raw->t_.Perform(raw->req_);
    std::lock_guard<std::mutex> lk(raw->s_.mu);
    if (!out.started) {
      raw->s_.fail = fmt::format("{} \"{}\": could not create HTTP client", op, raw->url_);
    } else if (!out.ok() && !raw->s_.aborted) {
      raw->s_.fail = fmt::format("{} \"{}\": {}", op, raw->url_, out.reason);
    }
    if (out.ok() && !raw->s_.headers_done) {
      raw->s_.status = raw->t_.Status();
      raw->s_.headers_done = true;
    }
    raw->s_.finished = true;
    raw->s_.cv.notify_all();
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  raw->cancel_id_ = ctx.OnCancel([raw] {
    std::lock_guard<std::mutex> lk(raw->s_.mu);
    if (!raw->s_.finished) raw->s_.aborted = true;
    raw->s_.cv.notify_all();
  });

  // Wait for the headers, the end, cancellation or the header time-out.
  bool timed_out = false;
  {
    std::unique_lock<std::mutex> lk(raw->s_.mu);
    auto ready = [&] { return raw->s_.headers_done || raw->s_.finished || raw->s_.aborted; };
    if (req.headerTimeout > core::Duration::zero()) {
      timed_out = !raw->s_.cv.wait_for(lk, req.headerTimeout, ready);
    } else {
      raw->s_.cv.wait(lk, ready);
    }
  }
  std::unique_lock<std::mutex> lk(raw->s_.mu);
  // The state decides here, not timed_out: headers that arrive just after the deadline still count
  // as an answer.
  if (raw->s_.headers_done && !raw->s_.aborted) {
    r->status = static_cast<int>(raw->s_.status);
    r->headers = raw->s_.headers;
    lk.unlock();
    return std::unique_ptr<Response>(std::move(r));
  }
  // Both values are taken before Close, which may set aborted itself and would blur a time-out
  // with a cancellation.
  std::string fail = raw->s_.fail;
  bool aborted = raw->s_.aborted;
  lk.unlock();
  r->Close();
  if (aborted && ctx.Done()) return ctx.Err();
  if (timed_out && fail.empty()) {
    return core::Error::Format("{} \"{}\": timeout awaiting response headers", op, req.url);
  }
  if (fail.empty()) fail = fmt::format("{} \"{}\": connection closed before the answer", op, req.url);
  return core::Error::New(fail);
}

}  // namespace vellumark::providers::cursorcloud::transport
