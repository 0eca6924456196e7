// Process-wide telemetry state: start-up (probe, resource, both pipelines,
// rollback), shutdown, the component logger, the error handler and the
// parsing of the endpoint and of OTEL_RESOURCE_ATTRIBUTES.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "pkg/core/strings.h"
#include "pkg/telemetry/internal.h"

namespace vellumark::telemetry {

namespace internal {
namespace {

// Init does its work under init_mu: it parses the endpoint, dials it within a time limit, builds
// the resource, then creates the trace pipeline and after it the metric pipeline, publishing both
// in one heap-allocated GlobalState. Tracer, CurrentInstruments and BuildMetricAttrs copy what
// they need out of that state under mu, so null pointers and an empty list are normal results. A
// disabled or unreachable collector leaves the pipelines unbuilt and still counts as success,
// while a metrics failure undoes tracing and is returned. Shutdown works on copied pointers,
// traces first, so that mu is not held while data is flushed.
struct GlobalState {
  std::mutex init_mu;  // held for the whole of Init: a concurrent caller waits, then does nothing
  // Guarded by init_mu, not mu. Init sets it before doing any work, so a first call that was
  // disabled, found no collector or failed is not retried by a later call.
  bool initialized = false;

  std::mutex mu;  // guards the fields below
  std::shared_ptr<SpanTracer::Provider> tracer_provider;  // kept for shutdown
  std::shared_ptr<SpanTracer::Provider> global_tracer;    // process-wide; null: no-op
  std::shared_ptr<MeterProvider> meter_provider;
  std::shared_ptr<const Instruments> instruments;
  // Filled at the end of Init from OTEL_RESOURCE_ATTRIBUTES and appended to the metric attributes
  // by BuildMetricAttrs.
  Attributes metric_resource_attrs;
  // A set value makes InitMetrics fail before it creates an exporter, which drives Init into its
  // rollback.
  core::Error fail_metrics;  // tests only

  // Atomic so that TelemetryActive can read it without mu. Init sets it after both pipelines
  // exist.
  std::atomic<bool> active{false};
  // Opens HandleError. Init sets it before the probe, so errors raised while the pipelines are
  // being built already reach the log.
  std::atomic<bool> error_handler{false};
};

// Never destroyed: export threads and gRPC objects must not be torn down by
// static destruction at exit.
GlobalState& G() {
  static GlobalState* g = new GlobalState();
  return *g;
}

// No lock guards the options, so change them before Init, which reads the probe timeout from them
// and passes them to both providers.
Options& OptionsRef() {
  static Options* o = new Options();
  return *o;
}

// An unset variable and an empty one both give an empty string, so callers cannot tell them apart.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Accepts a letter followed by letters, digits, '+', '-' or '.'. The casts matter because passing
// a negative char to isalpha or isalnum is undefined.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The host part (host and optional port) of a URL with an authority, or ""
// when the text is not such a URL or its host part is not well formed.
std::string UrlHost(const std::string& text, std::string& scheme) {
  size_t sep = text.find("//");
  if (sep == std::string::npos) return {};
  if (sep == 0) {
    scheme.clear();
  } else {
    if (sep < 1 || text[sep - 1] != ':') return {};
    scheme = text.substr(0, sep - 1);
    if (!ValidScheme(scheme)) return {};
  }
  std::string_view rest(text);
  rest.remove_prefix(sep + 2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information ends at the last '@' and is dropped, because the result serves as a dial
  // address.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Rejects spaces and control characters. The cast makes bytes from 0x80 up compare as large
  // values, so they pass.
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return {};
  }
  // An optional port must be digits; a bracketed IPv6 literal may hold colons.
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  // An absent or empty port has no characters to check and passes, so "col" and "col:" are
  // accepted while "col:43x" is not.
  for (char c : port) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(authority);
}

// Splits host:port as a dialer does: a port is required, and a host with
// colons must be bracketed.
core::Error SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  // For "[::1]:4317" the bracket closes at index 4 and index 5 holds the colon, giving host "::1"
  // and port "4317". The brackets are stripped because getaddrinfo expects the bare address.
  auto missing = [&] { return core::Error::New("address " + address + ": missing port in address"); };
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return core::Error::New("address " + address + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return missing();
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return {};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return missing();
  host = address.substr(0, colon);
  // "::1:4317" splits at its last colon into "::1" and "4317". A colon left in the host means the
  // split is ambiguous, so it is refused.
  if (host.find(':') != std::string::npos) return core::Error::New("address " + address + ": too many colons in address");
  port = address.substr(colon + 1);
  return {};
}

// Connects one socket to `ai` until `deadline`.
core::Error ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so connect returns at once and poll can bound the wait. Close-on-exec keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return core::Error::New(std::string("socket: ") + std::strerror(errno));
  core::Error err;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = core::Error::New(std::string("connect: ") + std::strerror(errno));
    } else {
      for (;;) {
        // Worked out again on each pass, since an interrupted poll has used up part of the time.
        // The cast truncates, so 0.6 ms left becomes 0 and counts as a timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = core::Error::New("i/o timeout");
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = core::Error::New(std::string("poll: ") + std::strerror(errno));
          break;
        }
        if (n == 0) continue;  // the deadline check above ends the wait
        int so = 0;
        socklen_t len = sizeof so;
        // A writable socket shows that the connect has finished, not that it succeeded. SO_ERROR
        // holds the outcome, for example ECONNREFUSED.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
        if (so != 0) err = core::Error::New(std::string("connect: ") + std::strerror(so));
        break;
      }
    }
  }
  ::close(fd);
  // Empty on success. The socket is closed in either case, because the probe asks whether a
  // connection opens and sends no data.
  return err;
}

}  // namespace

Options& GetOptions() { return OptionsRef(); }

// ---- Logger and error handler ----

void ComponentLogger::Log(log::Level level, std::string_view msg, log::Attrs attrs) const {
  // Tested first, so a suppressed level does not pay for the insertion below.
  if (!log::Enabled(level)) return;
  // Added per record rather than derived once, so that the logger set up
  // again by the command's pre-run step is the one written to.
  attrs.insert(attrs.begin(), log::Attr("component", "telemetry"));
  log::LogAttrs(level, msg, std::move(attrs));
}

const ComponentLogger& TelemetryLogger() {
  static const ComponentLogger logger;
  return logger;
}

// Ignores an empty error, and ignores errors altogether until Init has found telemetry enabled and
// set the flag.
void HandleError(const core::Error& e) {
  if (!e || !G().error_handler.load()) return;
  TelemetryLogger().Warn("OTel SDK error", {{"error", e}});
}

// ---- Endpoint, probe, resource ----

Endpoint ParseEndpoint(const std::string& endpoint) {
  std::string scheme;
  std::string host = UrlHost(endpoint, scheme);
  if (!host.empty()) {
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Endpoint{host, scheme != "https"};
  }
  // Text without a usable URL host goes through unchanged and is marked insecure. If it is not
  // host:port either, EndpointReachable fails while splitting it.
  return Endpoint{endpoint, true};
}

// Opens and drops a TCP connection to learn whether something listens at the address. One deadline
// covers the lookup and the connection attempts together, so a host with many addresses gets no
// extra time.
core::Error EndpointReachable(const std::string& address, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string host, port;
  if (core::Error e = SplitHostPort(address, host, port)) return e;
  // Name resolution runs on its own thread so that a slow resolver cannot
  // stretch the probe beyond its time limit.
  struct Lookup {
    int rc = 0;
    addrinfo* res = nullptr;
    // Runs when the last owner lets go. After a timeout that is the lookup thread's side, so the
    // list is freed even though the caller has left.
    ~Lookup() {
      if (res) freeaddrinfo(res);
    }
  };
  // Host and port are copied and the task is shared with its thread, because after a timeout the
  // thread outlives this call and its locals.
  auto task = std::make_shared<std::packaged_task<std::shared_ptr<Lookup>()>>([host, port] {
    auto l = std::make_shared<Lookup>();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An empty host, as in ":4317", is passed as null, which getaddrinfo resolves to the loopback
    // address when AI_PASSIVE is not set.
    l->rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &l->res);
    return l;
  });
  auto fut = task->get_future();
  // Detached because getaddrinfo cannot be cancelled. The future of a packaged_task does not block
  // in its destructor, as one from std::async would, so the timeout return is immediate.
  std::thread([task] { (*task)(); }).detach();
  if (fut.wait_until(deadline) != std::future_status::ready) {
    return core::Error::New("dial tcp " + address + ": i/o timeout");
  }
  std::shared_ptr<Lookup> l = fut.get();
  if (l->rc != 0) return core::Error::New("dial tcp " + address + ": lookup " + host + ": " + gai_strerror(l->rc));
  // Returned as it is if the list is empty; otherwise the latest connection failure replaces it.
  core::Error last = core::Error::New("dial tcp " + address + ": no address");
  for (const addrinfo* ai = l->res; ai; ai = ai->ai_next) {
    core::Error e = ConnectOne(ai, deadline);
    if (!e) return {};
    last = e.Wrap("dial tcp " + address);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return last;
}

// Keeps order, duplicates and percent escapes. " a = 1 ,b,=x,c=" gives a with "1" and c with an
// empty value: "b" has no '=' and "=x" has no key, so both are skipped.
Attributes ParseResourceAttributes() {
  Attributes out;
  const std::string raw = Getenv("OTEL_RESOURCE_ATTRIBUTES");
  if (raw.empty()) return out;
  std::string_view rest(raw);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = core::TrimASCIISpace(rest.substr(0, comma));
    if (!piece.empty()) {
      // The first '=' separates, so a value may contain more of them: "k=a=b" gives k the value
      // "a=b".
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = core::TrimASCIISpace(piece.substr(0, eq));
        std::string_view value = core::TrimASCIISpace(piece.substr(eq + 1));
        if (!key.empty()) out.push_back(StringAttr(std::string(key), std::string(value)));
      }
    }
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// Percent-decodes a resource value; malformed escapes stay as written.
std::string PercentDecode(std::string_view s) {
  // Returns -1 for a character that is no hex digit, so one helper both tests and converts.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. For "%2C", i is 0 and 2 < 3 holds, so the result is 2
    // * 16 + 12 = 44, a comma. The '%' of "100%" has nothing after it and is copied.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps keys unique: a repeated key takes the new value but stays at its first position.
void MergeInto(Attributes& into, const Attribute& a) {
  for (auto& x : into) {
    if (x.key == a.key) {
      x.value = a.value;
      return;
    }
  }
  into.push_back(a);
}

}  // namespace

// The order of the merges is the order of precedence, since a later one replaces the value of an
// earlier one. Moving a merge therefore changes which source wins.
Attributes BuildResource(const std::string& service_name) {
  Attributes res;
  // Environment: OTEL_RESOURCE_ATTRIBUTES (values percent-decoded), then
  // OTEL_SERVICE_NAME.
  for (const Attribute& a : ParseResourceAttributes()) {
    // Decoding follows the split at commas, so an escaped comma can be part of a value.
    MergeInto(res, StringAttr(a.key, PercentDecode(std::get<std::string>(a.value))));
  }
  // Replaces a service.name from the attribute list. The last merge in this function then replaces
  // either one with the argument, or with the default if the argument is empty.
  if (std::string svc = Getenv("OTEL_SERVICE_NAME"); !svc.empty()) MergeInto(res, StringAttr("service.name", svc));
  // Identity of this exporter.
  MergeInto(res, StringAttr("telemetry.sdk.language", "cpp"));
  MergeInto(res, StringAttr("telemetry.sdk.name", "vellumark-otlp"));
  MergeInto(res, StringAttr("telemetry.sdk.version", "1.0.0"));
  // Host.
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so a name that fills it still ends in a null.
  // If the call fails, a host.name from the environment stays.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') MergeInto(res, StringAttr("host.name", host));
  MergeInto(res, StringAttr("service.name", service_name.empty() ? kDefaultServiceName : service_name));
  return res;
}

// Produces text such as "[a=x, n=3, ok=true]" for the debug log. Values are not quoted or escaped,
// so it is not meant to be parsed back.
std::string FormatAttributes(const Attributes& attrs) {
  std::string out = "[";
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i) out += ", ";
    out += attrs[i].key;
    out += '=';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += v;
          } else if constexpr (std::is_same_v<T, bool>) {
            // Handled apart from the numbers because std::to_string would print a bool as 1 or 0.
            out += v ? "true" : "false";
          } else {
            out += std::to_string(v);
          }
        },
        attrs[i].value);
  }
  out += ']';
  return out;
}

// ---- State accessors ----

bool TelemetryActive() { return G().active.load(); }

// The returned copy shares ownership, so a caller can go on using the instruments after
// ResetForTesting has cleared the state. It is null until InitMetrics has succeeded.
std::shared_ptr<const Instruments> CurrentInstruments() {
  std::lock_guard lk(G().mu);
  return G().instruments;
}

// The two fixed attributes come first, followed by those from the environment. No duplicates are
// removed, so a key set in both places appears twice.
Attributes BuildMetricAttrs(const std::string& agent, const std::string& session_id) {
  Attributes attrs;
  attrs.push_back(StringAttr("vellumark.agent", agent));
  attrs.push_back(StringAttr("vellumark.session.id", session_id));
  std::lock_guard lk(G().mu);
  attrs.insert(attrs.end(), G().metric_resource_attrs.begin(), G().metric_resource_attrs.end());
  return attrs;
}

void FailMetricsInitForTesting(core::Error e) {
  std::lock_guard lk(G().mu);
  G().fail_metrics = std::move(e);
}

namespace {

// Stores one provider under two pointers, one for Shutdown and one for Tracer, and returns it so
// that Init can stop it if metrics fail.
core::Result<std::shared_ptr<SpanTracer::Provider>> InitTracing(const core::Context&, const std::string& address,
                                                                 bool insecure, const Attributes& resource) {
  auto exporter = NewOtlpSpanExporter(address, insecure, resource);
  if (!exporter.ok()) return exporter.error().Wrap("create OTLP trace exporter");
  auto tp = std::make_shared<SpanTracer::Provider>(resource, std::move(exporter).value(), OptionsRef());
  // Locked after the exporter and provider are built, so their construction does not hold up
  // readers of the state.
  std::lock_guard lk(G().mu);
  G().tracer_provider = tp;
  G().global_tracer = tp;
  return tp;
}

core::Error InitMetrics(const core::Context&, const std::string& address, bool insecure,
                        const Attributes& resource) {
  core::Error injected;
  {
    std::lock_guard lk(G().mu);
    // Copied in a scope of its own, because mu is locked again below and a std::mutex must not be
    // locked twice by one thread.
    injected = G().fail_metrics;
  }
  if (injected) return injected.Wrap("create OTLP metric exporter");
  auto exporter = NewOtlpMetricExporter(address, insecure, resource);
  if (!exporter.ok()) return exporter.error().Wrap("create OTLP metric exporter");
  auto mp = std::make_shared<MeterProvider>(std::move(exporter).value(), OptionsRef());
  {
    std::lock_guard lk(G().mu);
    // Stored before the instruments are created, so Shutdown can reach the provider even if one of
    // them fails.
    G().meter_provider = mp;
  }
  auto inst = std::make_shared<Instruments>();
  core::Error err;
  // Takes the unit before the description, while Int64CounterNamed takes the description first.
  // Both are strings, so the compiler would not notice a swap.
  auto counter = [&](std::shared_ptr<Int64Counter>& out, const char* name, const char* unit, const char* desc) {
    // After the first failure the remaining calls do nothing, which keeps that first error for the
    // check at the end.
    if (err) return;
    auto r = mp->Int64CounterNamed(name, desc, unit);
    if (!r.ok()) {
      err = r.error();
      return;
    }
    out = std::move(r).value();
  };
  counter(inst->sessions, "vellumark.sessions.processed", "{session}", "Number of sessions processed");
  counter(inst->exchanges, "vellumark.exchanges.processed", "{exchange}",
          "Number of exchanges processed across all sessions");
  counter(inst->messages, "vellumark.messages.processed", "{message}",
          "Number of messages processed across all sessions");
  counter(inst->tools, "vellumark.tools.used", "{invocation}", "Number of tool invocations across all sessions");
  if (!err) {
    auto r = mp->Float64HistogramNamed("vellumark.session.duration", "Session processing duration", "s");
    if (r.ok()) {
      inst->duration = std::move(r).value();
    } else {
      err = r.error();
    }
  }
  counter(inst->tokens_input, "vellumark.tokens.input", "{token}", "Total input tokens consumed across all sessions");
  counter(inst->tokens_output, "vellumark.tokens.output", "{token}",
          "Total output tokens generated across all sessions");
  counter(inst->tokens_cache_creation, "vellumark.tokens.cache_creation", "{token}",
          "Total tokens written to cache across all sessions");
  counter(inst->tokens_cache_read, "vellumark.tokens.cache_read", "{token}",
          "Total tokens read from cache across all sessions (Claude)");
  counter(inst->tokens_cached_input, "vellumark.tokens.cached_input", "{token}",
          "Total cached input tokens across all sessions (Codex)");
  counter(inst->tokens_reasoning_output, "vellumark.tokens.reasoning_output", "{token}",
          "Total reasoning output tokens across all sessions (Codex)");
  counter(inst->tokens_cached, "vellumark.tokens.cached", "{token}",
          "Total cached input tokens across all sessions (Gemini)");
  counter(inst->tokens_thought, "vellumark.tokens.thought", "{token}",
          "Total thought/reasoning tokens across all sessions (Gemini)");
  counter(inst->tokens_tool, "vellumark.tokens.tool", "{token}",
          "Total tool-related tokens across all sessions (Gemini)");
  counter(inst->tokens_thinking, "vellumark.tokens.thinking", "{token}",
          "Total thinking/reasoning tokens across all sessions (Droid)");
  if (err) return err.Wrap("create metric instruments");
  std::lock_guard lk(G().mu);
  // Published last, so CurrentInstruments yields either null or a complete set.
  G().instruments = std::move(inst);
  return {};
}

}  // namespace

void ResetForTesting() {
  core::Context ctx = core::Context::Background().WithTimeout(std::chrono::seconds(2));
  std::shared_ptr<SpanTracer::Provider> tp;
  std::shared_ptr<MeterProvider> mp;
  {
    std::lock_guard lk(G().mu);
    // Moving the pointers out under the lock leaves the state null, and the shutdowns then run
    // unlocked. Both share the two-second context created above.
    tp = std::move(G().tracer_provider);
    mp = std::move(G().meter_provider);
    G().global_tracer.reset();
    G().instruments.reset();
    G().metric_resource_attrs.clear();
    G().fail_metrics = {};
  }
  if (tp) (void)tp->Shutdown(ctx);
  if (mp) (void)mp->Shutdown(ctx);
  G().active = false;
  G().error_handler = false;
  {
    // Taken after mu has been released. Init locks mu while holding init_mu, so nesting them the
    // other way round here could deadlock.
    std::lock_guard lk(G().init_mu);
    G().initialized = false;
  }
  OptionsRef() = Options();
  UninstallPipelineHook();
}

}  // namespace internal

using internal::G;

bool Active() { return internal::TelemetryActive(); }

// Gives an empty error for a repeated call, disabled telemetry or an unreachable collector.
// Failures to create an exporter or an instrument are returned.
core::Error Init(const core::Context& ctx, const std::string& service_name, const std::string& endpoint,
                 bool enabled) {
  auto& g = G();
  std::lock_guard init_lk(g.init_mu);
  if (g.initialized) return {};
  g.initialized = true;
  const auto& logger = internal::TelemetryLogger();
  // The pipeline always describes its sessions; without a trace pipeline
  // the spans go to the no-op tracer and no metric is recorded.
  internal::InstallPipelineHook();

  if (!enabled) {
    logger.Info("Telemetry disabled, using no-op provider");
    return {};
  }
  g.error_handler = true;

  const internal::Endpoint ep = internal::ParseEndpoint(endpoint);
  // Runs before an exporter exists, so a missing collector costs about the probe timeout at most
  // and leaves Tracer with a null provider.
  if (core::Error e = internal::EndpointReachable(ep.address, internal::OptionsRef().probe_timeout)) {
    logger.Warn("Telemetry collector unreachable, using no-op provider", {{"endpoint", ep.address}});
    return {};
  }

  const Attributes resource = internal::BuildResource(service_name);
  logger.Debug("Resource attributes created", {{"attributes", internal::FormatAttributes(resource)},
                                               {"OTEL_RESOURCE_ATTRIBUTES", internal::Getenv("OTEL_RESOURCE_ATTRIBUTES")}});

  auto tp = internal::InitTracing(ctx, ep.address, ep.insecure, resource);
  if (!tp.ok()) return tp.error();

  if (core::Error e = internal::InitMetrics(ctx, ep.address, ep.insecure, resource)) {
    logger.Warn("Metrics init failed, rolling back tracing", {{"error", e}});
    // The provider is stopped while its pointer is still at hand. A failure here is logged, and
    // the caller gets the metrics error that started the rollback.
    if (core::Error se = (*tp)->Shutdown(ctx)) {
      logger.Warn("Failed to shutdown trace provider during rollback", {{"error", se}});
    }
    std::lock_guard lk(g.mu);
    // Without these resets Tracer would go on handing out the stopped provider and Shutdown would
    // stop it a second time.
    g.tracer_provider.reset();
    g.global_tracer.reset();
    return e;
  }
  g.active = true;

  // Parsed again rather than taken from the resource, which also holds identity and host entries
  // and has its values decoded.
  Attributes parsed = internal::ParseResourceAttributes();
  if (!parsed.empty()) {
    logger.Debug("Parsed OTEL_RESOURCE_ATTRIBUTES for metrics",
                 {{"count", static_cast<int>(parsed.size())}, {"attributes", internal::FormatAttributes(parsed)}});
  }
  {
    std::lock_guard lk(g.mu);
    g.metric_resource_attrs = std::move(parsed);
  }
  logger.Info("Telemetry initialised", {{"endpoint", ep.address},
                                        {"insecure", ep.insecure},
                                        {"serviceName", service_name.empty() ? internal::kDefaultServiceName
                                                                              : service_name}});
  return {};
}

core::Error Shutdown(const core::Context& ctx) {
  auto& g = G();
  std::shared_ptr<SpanTracer::Provider> tp;
  std::shared_ptr<internal::MeterProvider> mp;
  {
    std::lock_guard lk(g.mu);
    // Copied, not moved, so the state keeps its pointers and mu is free during the flushes below.
    tp = g.tracer_provider;
    mp = g.meter_provider;
  }
  const auto& logger = internal::TelemetryLogger();
  std::vector<core::Error> errs;
  if (tp) {
    logger.Info("Flushing and shutting down trace provider");
    // A failed flush is logged and does not prevent the shutdown. Errors from the shutdown itself
    // go to the caller.
    if (core::Error e = tp->ForceFlush(ctx)) logger.Warn("Failed to flush trace provider", {{"error", e}});
    if (core::Error e = tp->Shutdown(ctx)) errs.push_back(e.Wrap("shutdown trace provider"));
  }
  if (mp) {
    logger.Info("Flushing and shutting down meter provider");
    if (core::Error e = mp->ForceFlush(ctx)) logger.Warn("Failed to flush meter provider", {{"error", e}});
    if (core::Error e = mp->Shutdown(ctx)) errs.push_back(e.Wrap("shutdown meter provider"));
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  // At most two errors can be here, one for each provider, so with none and one handled above,
  // indexes 0 and 1 both exist.
  return core::Error::New(errs[0].Text() + "\n" + errs[1].Text());
}

core::Error Shutdown(std::chrono::nanoseconds limit) {
  {
    // Nothing to flush: no time limit, whose timer would start a thread.
    auto& g = G();
    std::lock_guard lk(g.mu);
    if (!g.tracer_provider && !g.meter_provider) return {};
  }
  // The limit is one budget for both providers: time spent on traces is no longer there for
  // metrics.
  return Shutdown(core::Context::Background().WithTimeout(limit));
}

SpanTracer Tracer() {
  SpanTracer t;
  std::lock_guard lk(G().mu);
  // Copied under mu, so the tracer keeps its provider alive on its own. It is null before Init and
  // after a rollback.
  t.provider_ = G().global_tracer;
  return t;
}

}  // namespace vellumark::telemetry
