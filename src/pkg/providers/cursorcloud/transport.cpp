#include "pkg/providers/cursorcloud/transport.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/core.h>

namespace vellumark::providers::cursorcloud::transport {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

std::string opName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) out += i == 0 ? method[i] : lower(method[i]);
  return out;
}

// Buffered body bytes above which the transfer waits for the reader.
constexpr size_t kMaxBuffered = 4u << 20;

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
  CURL* h = nullptr;
};

size_t onBody(char* ptr, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Shared*>(ud);
  std::unique_lock<std::mutex> lk(s->mu);
  s->cv.wait(lk, [&] { return s->aborted || s->buffered < kMaxBuffered; });
  if (s->aborted) return 0;
  if (!s->headers_done) {
    s->headers_done = true;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->status);
  }
  s->chunks.emplace_back(ptr, size * n);
  s->buffered += size * n;
  s->cv.notify_all();
  return size * n;
}

size_t onHeader(char* ptr, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Shared*>(ud);
  std::string_view line(ptr, size * n);
  std::lock_guard<std::mutex> lk(s->mu);
  if (line.substr(0, 5) == "HTTP/") {
    s->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      s->status = code;
      s->headers_done = true;
      s->cv.notify_all();
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    s->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Shared*>(ud);
  std::lock_guard<std::mutex> lk(s->mu);
  return s->aborted ? 1 : 0;
}

std::string noProxyList() {
  std::string v;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* e = std::getenv(name); e && *e) {
      v = e;
      break;
    }
  }
  if (v != "*") v += std::string(v.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  return v;
}

class CurlResponse : public Response {
 public:
  CurlResponse(core::Context ctx, std::string url) : ctx_(std::move(ctx)), url_(std::move(url)) {}
  ~CurlResponse() override { Close(); }

  core::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lk(s_.mu);
    s_.cv.wait(lk, [&] { return !s_.chunks.empty() || s_.finished || s_.aborted; });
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
    if (!s_.fail.empty()) return core::Error::New(s_.fail);
    return size_t{0};
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lk(s_.mu);
      if (!s_.finished) s_.aborted = true;
      s_.cv.notify_all();
    }
    if (cancel_id_) {
      ctx_.RemoveCallback(cancel_id_);
      cancel_id_ = 0;
    }
    if (th_.joinable()) th_.join();
  }

  core::Context ctx_;
  std::string url_;
  Shared s_;
  std::thread th_;
  uint64_t cancel_id_ = 0;
  size_t offset_ = 0;
  curl_slist* list_ = nullptr;
  std::string body_, no_proxy_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

bool isLoopbackHost(std::string host) {
  for (auto& c : host) c = lower(c);
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool SafeForCredentials(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host && *host) {
      std::string sc = scheme;
      for (auto& c : sc) c = lower(c);
      ok = sc == "https" || (sc == "http" && isLoopbackHost(host));
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

core::Result<std::unique_ptr<Response>> Open(const core::Context& ctx, const Request& req) {
  if (!SafeForCredentials(req.url)) {
    return core::Error::Format("{} \"{}\": refusing to send the API key: only https, or http to a loopback address",
                               opName(req.method), req.url);
  }
  if (ctx.Done()) return ctx.Err();
  auto r = std::make_unique<CurlResponse>(ctx, req.url);
  CURL* h = curl_easy_init();
  if (!h) return core::Error::Format("{} \"{}\": could not create HTTP client", opName(req.method), req.url);
  r->s_.h = h;
  r->no_proxy_ = noProxyList();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, r->no_proxy_.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r->errbuf_);
  if (req.total > core::Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.total).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r->s_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r->s_);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &r->s_);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    r->body_ = req.body.value_or("");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->body_.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r->body_.data());
  }
  bool has_accept = false, has_type = false;
  for (const auto& [k, v] : req.headers) {
    if (equalFold(k, "Accept")) has_accept = true;
    if (equalFold(k, "Content-Type")) has_type = true;
    r->list_ = curl_slist_append(r->list_, (k + ": " + v).c_str());
  }
  // Only the headers the request names: no default Accept, no form type.
  if (!has_accept) r->list_ = curl_slist_append(r->list_, "Accept:");
  if (!has_type) r->list_ = curl_slist_append(r->list_, "Content-Type:");
  r->list_ = curl_slist_append(r->list_, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, r->list_);

  CurlResponse* raw = r.get();
  std::string op = opName(req.method);
  // The request thread takes no process signal (see the signal thread).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  raw->th_ = std::thread([raw, h, op] {
    CURLcode rc = curl_easy_perform(h);
    std::lock_guard<std::mutex> lk(raw->s_.mu);
    if (rc != CURLE_OK && !raw->s_.aborted) {
      std::string reason = raw->errbuf_[0] ? std::string(raw->errbuf_) : std::string(curl_easy_strerror(rc));
      raw->s_.fail = fmt::format("{} \"{}\": {}", op, raw->url_, reason);
    }
    if (rc == CURLE_OK && !raw->s_.headers_done) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &raw->s_.status);
      raw->s_.headers_done = true;
    }
    raw->s_.finished = true;
    curl_slist_free_all(raw->list_);
    raw->list_ = nullptr;
    curl_easy_cleanup(h);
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
  if (raw->s_.headers_done && !raw->s_.aborted) {
    r->status = static_cast<int>(raw->s_.status);
    r->headers = raw->s_.headers;
    lk.unlock();
    return std::unique_ptr<Response>(std::move(r));
  }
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
