/*
 * Talks to the Cursor HTTP API for agents, runs, conversations, usage and live run streams. The
 * calls all pass through DoRequest, which waits on a throttle, adds the key, and retries what may
 * be repeated. Clients given no throttle of their own share one per process, so a delay earned by
 * one request also holds back the others. GetJSON reads a capped body and checks that it is JSON,
 * and the list calls build on it by following page cursors. OpenStream instead hands the caller an
 * open body that is cancelled when no bytes arrive for too long.
 */
#include "pkg/providers/cursorcloud/client.h"

#include <condition_variable>
#include <cstdlib>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcloud/transport.h"

namespace vellumark::providers::cursorcloud {

using namespace std::chrono_literals;

// The code is shown only together with a message; an error body that could not be decoded leaves
// just the status.
std::string ApiError::Text() const {
  if (!Message.empty()) return fmt::format("cursor api: HTTP {} {}: {}", Status, Code, Message);
  return fmt::format("cursor api: HTTP {}", Status);
}

// A single shared value, which OpenStream wraps when the server answers 410.
const core::Error& ErrRunStreamExpired() {
  static const core::Error e = core::Error::New("run stream expired");
  return e;
}

const ApiError* AsAPIError(const core::Error& err) { return err.As<ApiError>(); }

// True for 4xx answers other than 429, which are not expected to change on a repeat. Transport
// failures carry no ApiError and so give false, as do 5xx answers.
bool PermanentAPIError(const core::Error& err) {
  const ApiError* a = AsAPIError(err);
  return a && a->Status >= 400 && a->Status <= 499 && a->Status != 429;
}

// Waits for the duration or for cancellation, whichever comes first. A context that is already
// cancelled is reported even when the duration is zero or negative.
core::Error SleepContext(const core::Context& ctx, core::Duration d, core::Clock* clock) {
  if (ctx.Done()) return ctx.Err();
  if (d <= core::Duration::zero()) return {};
  if (!clock) clock = core::RealClock();
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false, cancelled = false;
  };
  // Both callbacks hold a share of this state, so one that runs late, after the function has
  // returned, still finds a live mutex. The flags also keep a signal sent before the wait begins
  // from being lost.
  auto st = std::make_shared<State>();
  auto timer = clock->AfterFunc(d, [st] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->fired = true;
    st->cv.notify_all();
  });
  uint64_t id = ctx.OnCancel([st] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->cancelled = true;
    st->cv.notify_all();
  });
  bool cancelled;
  {
    std::unique_lock<std::mutex> lk(st->mu);
    st->cv.wait(lk, [&] { return st->fired || st->cancelled; });
    // If the timer fired as well, the sleep counts as complete and the cancellation is not
    // reported here.
    cancelled = st->cancelled && !st->fired;
  }
  timer->Stop();
  ctx.RemoveCallback(id);
  if (cancelled) return ctx.Err();
  return {};
}

Throttle::Throttle(core::Clock* clock) : clock_(clock ? clock : core::RealClock()) {
  // The function keeps a pointer to this object, so the throttle must stay at its address for as
  // long as sleep can be called.
  sleep = [this](const core::Context& ctx, core::Duration d) { return SleepContext(ctx, d, clock_); };
}

core::Error Throttle::Wait(const core::Context& ctx) {
  core::Duration remaining;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The hold is read under the lock, but the sleep happens after it is released, so other
    // threads can still read or extend the hold.
    remaining = until_ - clock_->Now();
  }
  // With no hold in force, a cancelled context still stops the caller before it sends anything.
  if (remaining <= core::Duration::zero()) return ctx.Err();
  return sleep(ctx, remaining);
}

void Throttle::HoldUntil(core::SysTime t) {
  std::lock_guard<std::mutex> lk(mu_);
  // The hold only moves later. If one request sets it 30 seconds ahead, another asking for 5
  // seconds cannot shorten it.
  if (t > until_) until_ = t;
}

Throttle& ProcessThrottle() {
  // Allocated once and never freed, so it stays usable by threads that are still running while the
  // process shuts down.
  static Throttle* t = new Throttle(nullptr);
  return *t;
}

namespace {

// Header names compare without regard to case, and the first match wins. A missing header and an
// empty one look the same to the caller.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::ASCIIEqualFold(k, name)) return v;
  }
  return {};
}

// Takes an optional sign and decimal digits and nothing else, not even spaces. On failure the
// output is left as it was.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Tests for overflow before multiplying. With v at 922337203685477580 a final 7 still fits, as
    // it gives INT64_MAX, but an 8 is refused.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Form-style escaping for query values, where a space becomes a plus: "a b/c" gives "a+b%2Fc".
// Path segments need PathEscape, since a plus there is a literal plus.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Drops the query so that page cursors stay out of the log.
std::string PathOnly(const std::string& path) { return path.substr(0, path.find('?')); }

// Reads the whole body, refusing more than `cap` bytes.
core::Result<std::string> ReadAll(Body& body, size_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Checked before appending, so the buffer never grows past the cap; a body of exactly that
    // size is accepted.
    if (out.size() + *n > cap) return core::Error::Format("response body exceeds {} bytes", cap);
    out.append(buf, *n);
  }
}

core::Error ReadAPIError(transport::Response& resp) {
  int status = resp.status;
  std::string body;
  char buf[8192];
  while (body.size() < 65536) {
    // At most 64 KiB of an error body is kept, and a failed read just ends the loop. The status
    // alone is enough to build the error, so a cut or unreadable body only costs the code and
    // message.
    auto n = resp.Read(buf, std::min(sizeof buf, 65536 - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  resp.Close();
  std::string code, message;
  if (auto v = encoding::Parse(body); v && v->IsObject()) {
    if (const auto* e = v->Find("error"); e && e->IsObject()) {
      const auto* c = e->Find("code");
      const auto* m = e->Find("message");
      // Code and message are taken together: if either has the wrong type, both stay empty.
      bool ok = (!c || c->IsNull() || c->IsString()) && (!m || m->IsNull() || m->IsString());
      if (ok) {
        if (c && c->IsString()) code = c->AsString();
        if (m && m->IsString()) message = m->AsString();
      }
    }
  }
  return core::Error::Make<ApiError>(status, code, message);
}

// The stream handed to callers: fails a read after `idle` without a byte.
class IdleReader : public Body {
 public:
  IdleReader(std::unique_ptr<Body> body, core::Context ctx, core::Duration idle, core::Clock* clock)
      : body_(std::move(body)), ctx_(std::move(ctx)), idle_(idle), clock_(clock) {
    // Started at once, so the wait for the first byte is limited too.
    Arm();
  }
  ~IdleReader() override { Close(); }
  core::Result<size_t> Read(char* buf, size_t n) override {
    auto r = body_->Read(buf, n);
    // Only real bytes restart the timer. End of stream and errors leave it as it is until Close
    // stops it.
    if (r && *r > 0) Arm();
    return r;
  }
  void Close() override {
    // Callers may close explicitly and the destructor closes again, so a second call must do
    // nothing.
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->Stop();
    ctx_.Cancel();
    body_->Close();
  }

 private:
  void Arm() {
    if (timer_) timer_->Stop();
    // The timer captures a copy of the context and not this reader, so a callback that runs late
    // does not touch a destroyed object. Cancelling the copy cancels the request behind the body.
    core::Context ctx = ctx_;
    timer_ = clock_->AfterFunc(idle_, [ctx] { ctx.Cancel(); });
  }
  std::unique_ptr<Body> body_;
  core::Context ctx_;
  core::Duration idle_;
  core::Clock* clock_;
  std::unique_ptr<core::Timer> timer_;
  bool closed_ = false;
};

}  // namespace

// Finds how long the server asks to wait, at most 60 seconds. Retry-After takes precedence: if it
// is present but unreadable, the rate limit header is not consulted. A date in the past gives a
// negative result, which DoRequest treats as no request from the server.
core::Duration RetryAfter(const Headers& headers, core::SysTime now) {
  core::Duration d{0};
  std::string ra = HeaderValue(headers, "Retry-After");
  if (!ra.empty()) {
    int64_t secs = 0;
    core::SysTime t;
    if (ParseInt(ra, secs) && secs > 0) {
      // Limited to an hour before conversion so that a huge count cannot overflow the duration;
      // the 60 second limit follows below.
      d = secs > 3600 ? std::chrono::duration_cast<core::Duration>(std::chrono::hours(1))
                      : std::chrono::duration_cast<core::Duration>(std::chrono::seconds(secs));
    } else if (encoding::ParseHTTPDate(ra, t)) {
      d = t - now;
    }
  } else {
    int64_t reset = 0;
    if (ParseInt(HeaderValue(headers, "X-RateLimit-Reset"), reset) && reset > 0) {
      // The header may hold a moment or a delay. A value such as 1767225600 is read as seconds
      // since the Unix epoch, while 30 means 30 seconds from now.
      if (reset > 1000000000) {
        d = core::SysTime(std::chrono::seconds(reset)) - now;
      } else {
        d = std::chrono::duration_cast<core::Duration>(std::chrono::seconds(std::min<int64_t>(reset, 3600)));
      }
    }
  }
  if (d > std::chrono::seconds(60)) d = std::chrono::seconds(60);
  return d;
}

// Slashes and question marks are escaped as well, so an id stays a single path segment: "a/b c"
// becomes "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ApiBaseURL() {
  const char* v = std::getenv(kAPIBaseEnv);
  if (v && *v) {
    // Request paths begin with a slash, so trailing ones are removed here to avoid doubling them.
    std::string url(core::TrimRightBytes(v, "/"));
    // The API key is sent to this address, so an override that fails the check is logged and the
    // default is used.
    if (transport::SafeForCredentials(url)) return url;
    log::Warn("Ignoring the Cursor API address override: only https, or http to a loopback address",
              {{"url", url}});
  }
  return kDefaultAPIBase;
}

ApiClient::ApiClient(std::string key, ClientOptions opts) : key_(std::move(key)), opts_(std::move(opts)) {
  if (opts_.baseURL.empty()) opts_.baseURL = ApiBaseURL();
  // Sharing the process throttle is the default; a client with its own throttle neither sees nor
  // causes delays elsewhere.
  if (!opts_.thr) opts_.thr = &ProcessThrottle();
  if (!opts_.clock) opts_.clock = core::RealClock();
}

// Sends a request until it succeeds, fails for good or runs out of attempts. GET is retried after
// transport errors, 5xx and 429. Other methods are retried only after 429, because after any other
// failure the server may already have acted, and a repeated launch could start a second agent.
core::Result<std::unique_ptr<Body>> ApiClient::DoRequest(const core::Context& ctx, const Request& req) {
  Throttle& thr = *opts_.thr;
  core::Duration backoff = opts_.firstBackoff;
  for (int attempt = 1;; ++attempt) {
    // The delays set at the end of a failed attempt are slept here, at the start of the next one.
    if (auto e = thr.Wait(ctx)) return e;
    transport::Request tr;
    tr.method = req.method;
    tr.url = opts_.baseURL + req.path;
    tr.headers = req.headers;
    tr.headers.emplace_back("Authorization", "Bearer " + key_);
    tr.body = req.body;
    if (req.stream) {
      // A stream may stay open indefinitely, so only the wait for its headers is limited. Other
      // requests also get a limit on their total time.
      tr.headerTimeout = opts_.headerTimeout;
    } else {
      tr.total = opts_.jsonTimeout;
      tr.headerTimeout = opts_.jsonTimeout;
    }
    auto resp = transport::Open(ctx, tr);
    if (!resp) {
      if (ctx.Done() || req.method != "GET" || attempt >= opts_.attempts) return resp.error();
      log::Warn("Cursor API request failed, retrying",
                {{"path", PathOnly(req.path)}, {"error", resp.error()}, {"delay", backoff}, {"attempt", attempt}});
      thr.HoldUntil(thr.clock()->Now() + backoff);
      // Doubles up to the maximum: starting from 1 second, the delays run 1, 2, 4 and so on.
      backoff = std::min(backoff * 2, opts_.maxDelay);
      continue;
    }
    auto& r = **resp;
    // The open response passes to the caller, who has to read and close it.
    if (r.status >= 200 && r.status <= 299) return std::unique_ptr<Body>(std::move(*resp));
    // Copied before ReadAPIError drains and closes the response, since the retry delay is worked
    // out from them afterwards.
    Headers headers = r.headers;
    core::Error err = ReadAPIError(r);
    int status = r.status;
    bool retry = (status == 429 || (req.method == "GET" && status >= 500)) && attempt < opts_.attempts;
    if (!retry) return err;
    core::Duration server = RetryAfter(headers, thr.clock()->Now());
    core::Duration wait = server > core::Duration::zero() ? server : backoff;
    log::Warn("Cursor API request throttled or failed, retrying",
              {{"path", PathOnly(req.path)}, {"status", status}, {"delay", wait}, {"attempt", attempt}});
    thr.HoldUntil(thr.clock()->Now() + wait);
    // The backoff grows only when it was actually used. If the server asked for 5 seconds while
    // the backoff stood at 1, the next failure without such a request waits 1 second.
    if (server <= core::Duration::zero()) backoff = std::min(backoff * 2, opts_.maxDelay);
  }
}

// Returns the response bytes unchanged, so callers can store or decode exactly what was sent. The
// body is closed before the read result is examined, which covers the failure path too.
core::Result<std::string> ApiClient::GetJSON(const core::Context& ctx, const std::string& path) {
  Request req{"GET", path, {{"Accept", "application/json"}}, std::nullopt, false};
  auto body = DoRequest(ctx, req);
  if (!body) return body.error();
  auto bytes = ReadAll(**body, opts_.maxJSONBytes);
  (*body)->Close();
  if (!bytes) return bytes.error().Wrap(fmt::format("read {}", path));
  if (!ValidJSON(*bytes)) return core::Error::Format("read {}: response is not JSON", path);
  return bytes;
}

core::Result<std::string> ApiClient::Me(const core::Context& ctx) {
  auto body = GetJSON(ctx, "/v1/me");
  if (!body) return body.error();
  auto v = encoding::Parse(*body);
  if (!v) return v.error().Wrap("decode /v1/me");
  if (!v->IsObject()) return core::Error::New("decode /v1/me: json: cannot unmarshal non-object into apiMe");
  std::string label;
  encoding::Decoder d(*v);
  d.Str("apiKeyName", label);
  // The decoder records a type mismatch and carries on, so the label must not be used before this
  // check.
  if (!d.ok()) return core::Error::New("decode /v1/me: " + d.error());
  return label;
}

namespace {

// A list page: each item's bytes exactly as sent, and the next cursor.
core::Error DecodePage(const std::string& body, std::vector<std::string>& items, std::string& next) {
  auto members = RawMembers(body);
  if (!members) return core::Error::New("json: cannot unmarshal non-object into Go value of type listPage");
  for (const auto& [key, raw] : *members) {
    if (key == "items") {
      // Cleared first, so a repeated key replaces the earlier list; a null list counts as an empty
      // one.
      items.clear();
      if (raw == "null") continue;
      if (raw.empty() || raw[0] != '[') {
        return core::Error::New("json: cannot unmarshal non-array into Go struct field listPage.items");
      }
      for (auto item : RawItems(raw)) items.emplace_back(item);
    } else if (key == "nextCursor") {
      if (raw == "null") {
        next.clear();
        continue;
      }
      // The raw member still has its quotes and escapes, so it is parsed to get the plain cursor.
      // An empty cursor means there are no more pages.
      auto v = encoding::Parse(raw);
      if (!v || !v->IsString()) {
        return core::Error::New("json: cannot unmarshal non-string into Go struct field listPage.nextCursor");
      }
      next = v->AsString();
    }
  }
  return {};
}

}  // namespace

// A malformed page fails the call, but a single agent that cannot be decoded is logged and skipped
// so the rest stay usable.
core::Result<AgentPage> ApiClient::ListAgentPage(const core::Context& ctx, const std::string& cursor) {
  std::string path = "/v1/agents?";
  if (!cursor.empty()) path += "cursor=" + QueryEscape(cursor) + "&";
  path += "limit=100";
  auto body = GetJSON(ctx, path);
  if (!body) return body.error();
  std::vector<std::string> items;
  AgentPage page;
  if (auto e = DecodePage(*body, items, page.nextCursor)) return e.Wrap("decode agent list");
  for (auto& raw : items) {
    auto rec = DecodeAgent(raw);
    if (!rec) {
      log::Warn("Skipping undecodable agent in list", {{"error", rec.error()}});
      continue;
    }
    page.agents.push_back(std::move(*rec));
  }
  return page;
}

core::Result<std::vector<AgentRecord>> ApiClient::ListAgents(const core::Context& ctx, int page_limit) {
  std::vector<AgentRecord> all;
  std::string cursor;
  // A limit of 0 means no limit. With a limit of 2 the loop stops after two pages even if a cursor
  // remains. An error on a later page discards the agents gathered so far.
  for (int pages = 0; page_limit == 0 || pages < page_limit; ++pages) {
    auto page = ListAgentPage(ctx, cursor);
    if (!page) return page.error();
    for (auto& a : page->agents) all.push_back(std::move(a));
    if (page->nextCursor.empty()) break;
    cursor = page->nextCursor;
  }
  return all;
}

core::Result<AgentRecord> ApiClient::GetAgent(const core::Context& ctx, const std::string& agent_id) {
  auto body = GetJSON(ctx, "/v1/agents/" + PathEscape(agent_id));
  if (!body) return body.error();
  return DecodeAgent(*body);
}

// Follows cursors until the server sends none, skipping runs that cannot be decoded. As with
// agents, a failed page fails the whole list.
core::Result<std::vector<RunRecord>> ApiClient::ListRuns(const core::Context& ctx, const std::string& agent_id) {
  std::vector<RunRecord> all;
  std::string cursor;
  const std::string base = "/v1/agents/" + PathEscape(agent_id) + "/runs";
  for (;;) {
    auto body = GetJSON(ctx, cursor.empty() ? base : base + "?cursor=" + QueryEscape(cursor));
    if (!body) return body.error();
    std::vector<std::string> items;
    std::string next;
    if (auto e = DecodePage(*body, items, next)) return e.Wrap("decode run list");
    for (auto& raw : items) {
      auto rec = DecodeRun(raw);
      if (!rec) {
        log::Warn("Skipping undecodable run in list", {{"agentId", agent_id}, {"error", rec.error()}});
        continue;
      }
      all.push_back(std::move(*rec));
    }
    if (next.empty()) return all;
    cursor = next;
  }
}

// Uses the v0 API, unlike the other calls here, and returns the undecoded JSON.
core::Result<std::string> ApiClient::Conversation(const core::Context& ctx, const std::string& agent_id) {
  return GetJSON(ctx, "/v0/agents/" + PathEscape(agent_id) + "/conversation");
}

core::Result<std::string> ApiClient::Usage(const core::Context& ctx, const std::string& agent_id) {
  return GetJSON(ctx, "/v1/agents/" + PathEscape(agent_id) + "/usage");
}

core::Result<ApiAgent> ApiClient::LaunchAgent(const core::Context& ctx, const std::string& name,
                                              const std::string& prompt, const std::vector<LaunchRepo>& repos) {
  std::string out;
  encoding::Writer w(out);
  w.BeginObject();
  // An empty name is left out, not sent as an empty string, and the same goes for a repository's
  // starting ref. One repository and no name gives {"prompt":{"text":"hi"},"repos":[{"url":"u"}]}.
  if (!name.empty()) w.Key("name").String(name);
  w.Key("prompt").BeginObject().Key("text").String(prompt).EndObject();
  w.Key("repos").BeginArray();
  for (const auto& r : repos) {
    w.BeginObject().Key("url").String(r.URL);
    if (!r.StartingRef.empty()) w.Key("startingRef").String(r.StartingRef);
    w.EndObject();
  }
  w.EndArray().EndObject();
  Request req{"POST", "/v1/agents", {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, out, false};
  auto body = DoRequest(ctx, req);
  if (!body) return body.error();
  auto bytes = ReadAll(**body, opts_.maxJSONBytes);
  (*body)->Close();
  if (!bytes) return bytes.error().Wrap("read launch response");
  auto v = encoding::Parse(*bytes);
  if (!v) return v.error().Wrap("decode launch response");
  if (!v->IsObject()) return core::Error::New("decode launch response: json: cannot unmarshal non-object");
  ApiAgent agent;
  // A missing or null agent is not an error yet; the default agent goes on to the id check below,
  // so one test covers both cases.
  if (const auto* a = v->Find("agent"); a && !a->IsNull()) {
    auto dec = DecodeAPIAgent(encoding::Encode(*a));
    if (!dec) return dec.error().Wrap("decode launch response");
    agent = std::move(*dec);
  }
  if (!ValidAgentID(agent.ID)) {
    return core::Error::Format("launch response has no valid agent id ({})", encoding::Quote(agent.ID));
  }
  return agent;
}

// A success status is all that matters here, so the body is closed unread.
core::Error ApiClient::UnarchiveAgent(const core::Context& ctx, const std::string& agent_id) {
  Request req{"POST", "/v1/agents/" + PathEscape(agent_id) + "/unarchive", {}, std::nullopt, false};
  auto body = DoRequest(ctx, req);
  if (!body) return body.error();
  (*body)->Close();
  return {};
}

core::Result<std::unique_ptr<Body>> ApiClient::OpenStream(const core::Context& ctx, const std::string& agent_id,
                                                          const std::string& run_id,
                                                          const std::string& last_event_id) {
  // A context of its own lets the idle timer cancel this stream without cancelling the caller's
  // context.
  core::Context sctx = ctx.WithCancel();
  Request req{"GET", "/v1/agents/" + PathEscape(agent_id) + "/runs/" + PathEscape(run_id) + "/stream",
              {{"Accept", "text/event-stream"}}, std::nullopt, true};
  // An id with a line break would end the header early.
  if (!last_event_id.empty() && last_event_id.find_first_of("\r\n") == std::string::npos) {
    // Asks the server to resume after this event. Without the header, the request carries no
    // resume position.
    req.headers.emplace_back("Last-Event-ID", last_event_id);
  }
  auto body = DoRequest(sctx, req);
  if (!body) {
    sctx.Cancel();
    // Status 410 means the stream is no longer available, so it becomes the shared expiry error
    // and can be told apart from other failures.
    if (const ApiError* a = AsAPIError(body.error()); a && a->Status == 410) {
      return ErrRunStreamExpired().WrapAs("run stream expired: " + a->Message);
    }
    return body.error();
  }
  // From here the reader owns both the body and the context, and closing or destroying it ends the
  // request.
  return std::unique_ptr<Body>(std::make_unique<IdleReader>(std::move(*body), sctx, opts_.idle, opts_.clock));
}

}  // namespace vellumark::providers::cursorcloud
