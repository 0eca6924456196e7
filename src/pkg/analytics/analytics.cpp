/*
 * Turns named events into JSON and posts them from a background thread, so that callers do not
 * wait for the network. InitState fills one process-wide State and, given a key, creates the
 * Client. TrackEvent merges the caller's properties with the common ones under the state's lock
 * and hands the event to Client::Enqueue; the client's worker then takes it from the queue,
 * encodes it and sends it. Close detaches the client from the state before draining it against a
 * deadline. The state and each client have separate locks, and delivery failures are logged, not
 * reported to the caller.
 */
#include "pkg/analytics/analytics.h"

#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "pkg/curl/request.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/core/strings.h"

#ifndef VELLUMARK_ANALYTICS_KEY
#define VELLUMARK_ANALYTICS_KEY ""
#endif
#ifndef VELLUMARK_ANALYTICS_URL
#define VELLUMARK_ANALYTICS_URL ""
#endif

namespace vellumark::analytics {

namespace {

constexpr std::string_view kCloudTokenFlag = "--cloud-token";
constexpr std::string_view kServiceName = "posthog";

// Each byte gives two lower-case digits, high half first: 0xa3 becomes "a3". The 32-byte digest
// thus yields 64 characters.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Runs a fixed command line (no user input) and returns its standard output,
// or nullopt when it cannot be run or exits non-zero.
std::optional<std::string> RunCommand(const char* cmd) {
  FILE* f = popen(cmd, "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The output is read to its end first, because pclose closes the pipe and then waits for the
  // child.
  int status = pclose(f);
  if (status != 0) return std::nullopt;
  return out;
}

// Diagnostics of the client go to the default logger at debug level.
void ClientLog(std::string_view kind, std::string_view msg) {
  if (!log::Enabled(log::Level::Debug)) return;
  // Kind "WARN" and message "queue full" give "WARN: queue full" after the bracketed service name;
  // an empty kind leaves out its colon too.
  std::string line = "[" + std::string(kServiceName) + "] ";
  if (!kind.empty()) {
    line += kind;
    line += ": ";
  }
  line += msg;
  log::Debug(line);
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // The text form has 36 characters, plus the terminating NUL.
  char s[37];
  uuid_unparse_lower(u, s);
  return s;
}

// ---- Process-wide state ----

struct State {
  std::shared_mutex mu;
  std::string command_line;
  std::string version;
  std::string distinct_id;
  std::string os_name;
  std::string os_version;
  std::optional<std::vector<std::string>> providers;
  std::shared_ptr<Client> client;
};

State& S() {
  static State* s = new State();  // never destroyed: usable from any thread at exit
  return *s;
}

void InitState(const std::string& command_line, const std::string& version, const ClientOptions* opts) {
  // The host facts and the distinct ID only reach events, so they are made
  // only when a client will send some: this keeps start-up free of child
  // processes, and of the hash library's set-up (about 4 ms), otherwise.
  const bool enabled = opts && !opts->key.empty();
  std::string distinct = enabled ? DistinctID() : std::string();
  std::string os_name = enabled ? DetectOSName() : "Linux";
  std::string os_version = enabled ? DetectOSVersion() : "unknown";
  std::shared_ptr<Client> client;
  if (enabled) {
    ClientOptions o = *opts;
    // The version is known here but not to Client, whose own fallback is the bare "vellumark".
    if (o.user_agent.empty()) o.user_agent = "vellumark/" + version;
    client = std::make_shared<Client>(std::move(o));
  }
  // The new client is swapped in under the lock and the old one closed after it. Close joins a
  // worker that may need up to close_timeout to drain, and holding the lock that long would block
  // other threads in TrackEvent. The provider list is not touched, so it survives a second
  // initialisation.
  std::shared_ptr<Client> old;
  {
    std::unique_lock lk(S().mu);
    State& s = S();
    s.command_line = command_line;
    s.version = version;
    s.distinct_id = std::move(distinct);
    s.os_name = std::move(os_name);
    s.os_version = std::move(os_version);
    old = std::move(s.client);
    s.client = std::move(client);
  }
  if (old) old->Close();
}

// The caller must hold State::mu, shared or exclusive. The caller's properties go in first and the
// common ones follow through Set, so a caller's os_name "mine" gives way to the detected name.
encoding::Value BuildPropertiesLocked(const State& s, const Properties& props) {
  encoding::Value out = encoding::Value::NewObject();
  auto& obj = out.AsObject();
  // Room for the caller's properties plus the 11 common ones. Appending directly cannot create
  // duplicates here, because the keys of a map are unique.
  obj.reserve(props.size() + 11);
  for (const auto& [k, v] : props) obj.emplace_back(k, v);
  out.Set("cli_command", s.command_line);
  out.Set("$device_id", s.distinct_id);
  // The directory is read anew for each event. If it no longer exists, the error code reports that
  // instead of an exception, and project_path is not set.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) out.Set("project_path", cwd.string());
  if (s.providers) {
    encoding::Value list = encoding::Value::NewArray();
    for (const auto& p : *s.providers) list.Push(p);
    out.Set("agent_provider", std::move(list));
  } else {
    out.Set("agent_provider", nullptr);
  }
  out.Set("editor_name", "Vellumark CLI");
  out.Set("editor_type", "CLI");
  out.Set("extension_version", s.version);
  out.Set("os_arch", "amd64");
  out.Set("os_name", s.os_name);
  out.Set("os_platform", "linux");
  out.Set("os_version", s.os_version);
  return out;
}

void AddAttemptProps(Properties& p, const CheckAttempt& a) {
  p["provider"] = a.provider;
  p["custom_command"] = a.custom_command;
  p["command_path"] = a.command_path;
  p["resolved_path"] = a.resolved_path;
  p["version_flag"] = a.version_flag;
  // An empty location is left out altogether, while the other fields are sent even when empty.
  if (!a.location.empty()) p["location"] = a.location;
}

}  // namespace

// ---- Command line ----

std::string MaskedCommandLine(const std::vector<std::string>& args) {
  std::string out;
  // Carries the decision to the next round: after a bare --cloud-token the following argument is
  // masked whatever it is, even another flag. When the flag comes last, nothing is masked.
  bool mask_next = false;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    if (mask_next) {
      out += kTokenMask;
      mask_next = false;
      continue;
    }
    if (a == kCloudTokenFlag) {
      out += a;
      mask_next = true;
    } else if (a.size() > kCloudTokenFlag.size() && a.compare(0, kCloudTokenFlag.size(), kCloudTokenFlag) == 0 &&
               a[kCloudTokenFlag.size()] == '=') {
      // Reached only when the character at index 13, just after the flag's name, is '='; the size
      // test before it keeps that index in range. "--cloud-tokens" has an 's' there and is copied
      // as it is.
      out += kCloudTokenFlag;
      out += '=';
      out += kTokenMask;
    } else {
      out += a;
    }
  }
  return out;
}

std::string MaskedCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A negative argc would turn into a huge size here; with 0 the loop does not run and the result
  // is empty.
  args.reserve(argc > 0 ? argc : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return MaskedCommandLine(args);
}

// ---- Host probes ----

std::string DistinctID() {
  // The zeroed buffer and the length reduced by one keep the name NUL-terminated even when it is
  // cut off.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  const char* user = std::getenv("USER");
  // Without $USER the text is "<host>-", so processes on that host without the variable share one
  // identity.
  std::string text = std::string(host) + "-" + (user ? user : "");
  return Sha256Hex(text);
}

std::string DetectOSName() {
  if (auto out = RunCommand("uname -s 2>/dev/null")) {
    std::string t = core::TrimSpace(*out);
    if (!t.empty()) return t;
  }
  return "Linux";
}

std::string DetectOSVersion(const std::string& os_release_path) {
  std::ifstream in(os_release_path);
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      // 11 is the length of "VERSION_ID=". For VERSION_ID="22.04" the quoted text remains, and one
      // quote is then taken off each end. A lone quote is used up by the first step, hence the
      // second test for emptiness.
      std::string v = core::TrimSpace(std::string_view(line).substr(11));
      if (v.size() >= 1 && v.front() == '"') v.erase(0, 1);
      if (!v.empty() && v.back() == '"') v.pop_back();
      return v;
    }
  }
  if (auto out = RunCommand("uname -r 2>/dev/null")) {
    std::string t = core::TrimSpace(*out);
    if (!t.empty()) return t;
  }
  return "unknown";
}

// ---- Public operations ----

core::Error Init(const std::string& command_line, const std::string& version) {
  ClientOptions opts;
  opts.key = VELLUMARK_ANALYTICS_KEY;
  opts.url = VELLUMARK_ANALYTICS_URL;
  InitState(command_line, version, &opts);
  return {};
}

void SetAgentProviders(std::vector<std::string> names) {
  std::unique_lock lk(S().mu);
  S().providers = std::move(names);
}

void TrackEvent(std::string_view event, const Properties& props) {
  Event ev;
  std::shared_ptr<Client> client;
  {
    std::shared_lock lk(S().mu);
    const State& s = S();
    if (!s.client) return;
    // This copy keeps the client alive once the lock is released, even if Close or a new Init
    // detaches it meanwhile. Enqueue then returns false if closing has begun.
    client = s.client;
    ev.properties = BuildPropertiesLocked(s, props);
    ev.distinct_id = s.distinct_id;
  }
  ev.name = std::string(event);
  ev.timestamp = std::chrono::system_clock::now();
  client->Enqueue(std::move(ev));  // failures are dropped
}

bool IsEnabled() {
  std::shared_lock lk(S().mu);
  return S().client != nullptr;
}

void Close() {
  std::shared_ptr<Client> client;
  {
    std::unique_lock lk(S().mu);
    // Moving the pointer out makes IsEnabled false at once and turns later TrackEvent calls into
    // no-ops while the old client still drains. A second Close finds null and does nothing.
    client = std::move(S().client);
  }
  if (client) client->Close();
}

void TrackCheckSuccess(std::string_view version, const CheckAttempt& attempt) {
  // Saves building the properties when there is no client. TrackEvent checks again, since the
  // client may go away in between.
  if (!IsEnabled()) return;
  Properties p;
  AddAttemptProps(p, attempt);
  p["version"] = std::string(version);
  TrackEvent("ext_check_install_success", p);
}

void TrackCheckFailure(std::string_view error_type, std::string_view error_message, std::string_view stderr_text,
                       const CheckAttempt& attempt) {
  if (!IsEnabled()) return;
  Properties p;
  AddAttemptProps(p, attempt);
  p["error_type"] = std::string(error_type);
  p["error_message"] = std::string(error_message);
  if (!stderr_text.empty()) p["stderr"] = std::string(stderr_text);
  TrackEvent("ext_check_install_failed", p);
}

// ---- Client ----

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> queue;
  bool closing = false;
  bool closed = false;
  std::chrono::steady_clock::time_point close_deadline{};
  std::thread worker;
  std::string endpoint;

  void Run();
  void SendBatch(std::vector<Event> batch);
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  // A batch size of 0 would make the worker take no events per round and never empty its queue,
  // and an interval of zero or less would make it spin without waiting. max_queue is taken as
  // given: 0 drops every event.
  if (opts.batch_size == 0) opts.batch_size = 1;
  if (opts.flush_interval.count() <= 0) opts.flush_interval = std::chrono::milliseconds(100);
  if (opts.user_agent.empty()) opts.user_agent = "vellumark";
  impl_->opts = std::move(opts);
  std::string base = impl_->opts.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  impl_->endpoint = base + "/batch/";
  // Started last, since the thread reads opts and endpoint without a lock. Its bare pointer to
  // Impl stays valid because the destructor joins the thread through Close before impl_ is freed.
  impl_->worker = std::thread([impl = impl_.get()] {
    // Process signals are for the main task and the shared signal thread; a
    // signal taken here would end the process without its clean-up (such as
    // restoring the terminal).
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    impl->Run();
  });
}

Client::~Client() { Close(); }

bool Client::Enqueue(Event ev) {
  std::lock_guard lk(impl_->mu);
  if (impl_->closing) {
    ClientLog("ERROR", "enqueue after close: event dropped");
    return false;
  }
  if (impl_->queue.size() >= impl_->opts.max_queue) {
    ClientLog("WARN", "queue full: event dropped");
    return false;
  }
  impl_->queue.push_back(std::move(ev));
  // Below batch_size no wake-up is sent, and the event waits until the worker's flush_interval
  // runs out. With a size of 1 each event wakes the worker.
  if (impl_->queue.size() >= impl_->opts.batch_size) impl_->cv.notify_one();
  return true;
}

void Client::Close() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    // Flags and deadline change in one locked step, so the worker cannot see closing without its
    // deadline. A second call returns above without waiting, even while the first is still
    // joining.
    impl_->closed = true;
    impl_->closing = true;
    impl_->close_deadline = std::chrono::steady_clock::now() + impl_->opts.close_timeout;
  }
  // The mutex must be free by now: the worker needs it to wake up and finish, so joining while
  // holding it would deadlock.
  impl_->cv.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
  ClientLog("", "client closed");
}

void Client::Impl::Run() {
  std::unique_lock lk(mu);
  for (;;) {
    // Wakes on closing, on a full batch or after flush_interval, so partial batches go out too.
    // The loop below then drains the queue, including events added during a send.
    cv.wait_for(lk, opts.flush_interval, [&] { return closing || queue.size() >= opts.batch_size; });
    while (!queue.empty()) {
      // Checked before each batch. Enqueue refuses events once closing is set, so from then on the
      // queue can only shrink.
      if (closing && std::chrono::steady_clock::now() >= close_deadline) {
        ClientLog("WARN", std::to_string(queue.size()) + " queued events dropped at close");
        queue.clear();
        break;
      }
      std::vector<Event> batch;
      // With 5 events queued and a batch size of 2, the rounds take 2, 2 and 1.
      size_t n = std::min(queue.size(), opts.batch_size);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      // SendBatch locks mu itself and may spend seconds on the network, so it must run unlocked;
      // Enqueue keeps working meanwhile.
      lk.unlock();
      SendBatch(std::move(batch));
      lk.lock();
    }
    if (closing) return;
  }
}

std::string Client::EncodeBatch(const std::string& key, const std::vector<Event>& events, bool disable_geoip) {
  encoding::Value body = encoding::Value::NewObject();
  body.Set("api_key", key);
  encoding::Value batch = encoding::Value::NewArray();
  for (const auto& ev : events) {
    encoding::Value e = encoding::Value::NewObject();
    e.Set("type", "capture");
    e.Set("uuid", NewUUID());
    e.Set("event", ev.name);
    e.Set("distinct_id", ev.distinct_id);
    // Works on a copy; a value that is not an object is replaced by an empty one, so that Set can
    // add to it.
    encoding::Value props = ev.properties.IsObject() ? ev.properties : encoding::Value::NewObject();
    props.Set("$lib", "vellumark");
    if (disable_geoip) props.Set("$geoip_disable", true);
    e.Set("properties", std::move(props));
    e.Set("timestamp", encoding::FormatRFC3339Milli(ev.timestamp));
    batch.Push(std::move(e));
  }
  body.Set("batch", std::move(batch));
  body.Set("sent_at", encoding::FormatRFC3339Milli(std::chrono::system_clock::now()));
  encoding::EncodeOptions eo;
  eo.sort_keys = true;
  return encoding::Encode(body, eo);
}

void Client::Impl::SendBatch(std::vector<Event> batch) {
  if (batch.empty()) return;
  std::string body = Client::EncodeBatch(opts.key, batch, opts.disable_geoip);
  long timeout_ms = static_cast<long>(opts.request_timeout.count());
  {
    // While closing, a request gets only the time left: with a 10000 ms request timeout and 1200
    // ms to the deadline it gets 1200. The floor of 1 covers a deadline already passed, where the
    // difference is zero or negative.
    std::lock_guard lk(mu);
    if (closing) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(close_deadline - std::chrono::steady_clock::now());
      timeout_ms = std::max<long>(1, std::min<long>(timeout_ms, static_cast<long>(left.count())));
    }
  }
  curl::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", opts.user_agent}};
  req.body = body;
  req.timeout = std::chrono::milliseconds(timeout_ms);
  // Connecting may take 5000 ms of a 10000 ms limit, but no more than the whole when 1200 ms are
  // left.
  req.connect_timeout = std::chrono::milliseconds(std::min<long>(timeout_ms, 5000L));
  curl::Transfer t;
  // A request already in flight when Close starts must not outlive the
  // close deadline: the progress callback aborts it then.
  t.keep_going = [this] {
    std::lock_guard lk(mu);
    return !(closing && std::chrono::steady_clock::now() >= close_deadline);
  };
  curl::Outcome out = t.Perform(req);
  // Every outcome is merely logged. The batch is not queued again, so a failed send loses its
  // events.
  if (!out.started) {
    ClientLog("ERROR", "cannot create HTTP handle; batch dropped");
  } else if (!out.ok()) {
    ClientLog("ERROR", "sending batch failed: " + out.code_text);
  } else {
    long status = t.Status();
    if (status < 200 || status >= 300) {
      ClientLog("ERROR", "sending batch failed: HTTP status " + std::to_string(status));
    } else {
      ClientLog("DEBUG", "sent " + std::to_string(batch.size()) + " event(s)");
    }
  }
}

// ---- Test hooks ----

namespace testing {

void InitWithClient(const std::string& command_line, const std::string& version, ClientOptions opts) {
  InitState(command_line, version, &opts);
}

void Reset() {
  // Close takes the state's lock itself, so it has to come before the lock below; a shared_mutex
  // cannot be locked twice by one thread.
  Close();
  std::unique_lock lk(S().mu);
  State& s = S();
  s.command_line.clear();
  s.version.clear();
  s.distinct_id.clear();
  s.os_name.clear();
  s.os_version.clear();
  // InitState leaves the providers alone, so without this a list set by one test would show up in
  // the next.
  s.providers.reset();
}

encoding::Value BuildProperties(const Properties& props) {
  std::shared_lock lk(S().mu);
  return BuildPropertiesLocked(S(), props);
}

}  // namespace testing

}  // namespace vellumark::analytics
