// The sync manager and one session upload: the up-to-date check, the
// preloaded server-side sizes, the HTTP slots, the outcome counters, and the
// device identifier, machine name and project identity that uploads carry.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/core.h>

#include "pkg/cloud/internal.h"
#include "pkg/cloud/syncmgr.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"
#include "pkg/kit/oserror.h"

namespace vellumark::cloud {
namespace {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

// ---- Process-wide state ----

struct Globals {
  // Guards the mgr pointer, not the manager behind it. Readers take it shared, copy the shared_ptr
  // and let go, so an upload never holds this lock while it runs.
  std::shared_mutex mgr_mu;
  std::shared_ptr<SyncManager> mgr;
  std::mutex dir_mu;
  // Guarded by dir_mu. Empty means that ReadProjectConfig uses ".vellumark" relative to the
  // working directory.
  std::string vellumark_dir;
  // Lets device_id be written exactly once. After that the string does not change, which is why
  // DeviceID can return it without a mutex.
  std::once_flag device_once;
  std::string device_id;
  std::mutex machine_mu;
  // Guarded by machine_mu. Empty means not known yet, so a failed lookup is tried again by the
  // next upload.
  std::string machine_name;
};

Globals& G() {
  static Globals* g = new Globals();  // never destroyed: uploads may outlive main
  return *g;
}

// Gives 64 lower-case hex digits, two for each of the 32 digest bytes, high half first: the byte
// 0xAF indexes 10 and then 15 and appends "af".
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Hashes the hardware address of the first suitable network interface, so the raw address itself
// is not sent. Without one it hashes the host name behind a fixed prefix. The two fallbacks use
// different prefixes, so the same host gets a different ID depending on which of them is reached.
std::string ComputeDeviceID() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    log::Warn("Failed to get network interfaces", {{"error", kit::NewOSError("route", "ip+net", errno)}});
    return Sha256Hex("vellumark-" + internal::Hostname());
  }
  std::string id;
  for (ifaddrs* p = list; p && id.empty(); p = p->ifa_next) {
    // getifaddrs lists an interface once per address family and may leave the address null. The
    // AF_PACKET entry is the one that carries the hardware address, and the cast below is valid
    // only for that family.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
    if (p->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    // Interfaces without a hardware address report length 0. Hashing the empty string would give
    // such machines one and the same ID.
    if (ll->sll_halen == 0) continue;
    id = Sha256Hex(std::string_view(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen));
    log::Debug("Generated device ID from interface", {{"interface", p->ifa_name ? p->ifa_name : ""}});
  }
  // The entries and their names live in this list, so it is freed only after the loop. The ID is a
  // string of its own and stays valid.
  freeifaddrs(list);
  if (!id.empty()) return id;
  log::Debug("Using fallback device ID based on hostname");
  return Sha256Hex("vellumark-fallback-" + internal::Hostname());
}

// Returns the cached host name or looks it up. The lock is not held during the lookup, so two
// tasks may both do it and store their result in turn. An empty return makes EncodeBody leave the
// machine name out.
std::string MachineName() {
  auto& g = G();
  {
    std::lock_guard<std::mutex> lk(g.machine_mu);
    if (!g.machine_name.empty()) return g.machine_name;
  }
  core::Error err;
  std::string name = internal::Hostname(&err);
  if (name.empty()) {
    log::Warn("Failed to get hostname for machine name", {{"error", err ? err : core::Error::New("empty host name")}});
    return {};
  }
  std::lock_guard<std::mutex> lk(g.machine_mu);
  g.machine_name = name;
  return name;
}

struct ProjectData {
  std::string ProjectName;
  std::string GitID;
  std::string WorkspaceID;
};

// Reads the identity file afresh for every upload, so an edit takes effect with the next one. The
// directory is copied under its lock and the file is read outside it. Each failure comes back as
// an error that PerformSync counts as "errored".
core::Result<ProjectData> ReadProjectConfig() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(G().dir_mu);
    dir = G().vellumark_dir;
  }
  if (dir.empty()) dir = ".vellumark";
  std::string path = dir + "/.project.json";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return kit::NewOSError("open", path, errno).Wrap("failed to read project config");
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on a failure. ferror tells them apart and has
  // to be asked before fclose ends the stream. It carries no error number, so EIO is reported.
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return kit::NewOSError("read", path, EIO).Wrap("failed to read project config");
  auto v = encoding::Parse(text);
  if (!v.ok()) return v.error().Wrap("failed to parse project config");
  if (!v->IsObject()) {
    return core::Error::New("json: cannot unmarshal non-object into value of type cloud.ProjectData")
        .Wrap("failed to parse project config");
  }
  ProjectData pd;
  Decoder d(*v, true);
  d.Str("project_name", pd.ProjectName);
  d.Str("git_id", pd.GitID);
  d.Str("workspace_id", pd.WorkspaceID);
  if (!d.ok()) return core::Error::New(d.error()).Wrap("failed to parse project config");
  return pd;
}

// Directory and base name of a path, for the project-name fallback.
std::string GoDir(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string d = p.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "/" : d;
}

// Trailing slashes are dropped before the last one is searched, so "/p/demo/" gives "demo" and not
// an empty name. The size check keeps a lone "/" from being emptied.
std::string GoBase(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A strict base-10 signed 64-bit parse.
bool ParseInt64(const std::string& s, int64_t& out, std::string& err) {
  std::string_view v = s;
  bool neg = false;
  // The sign is taken off here because from_chars on an unsigned type accepts none. A second sign,
  // as in "+-5", therefore fails as invalid syntax.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) {
    err = fmt::format("strconv.ParseInt: parsing {}: invalid syntax", encoding::Quote(s));
    return false;
  }
  uint64_t u = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), u);
  // The limit depends on the sign, since the negative range reaches one further:
  // 9223372036854775808 is out of range, but with a minus in front it is the smallest int64_t.
  if (r.ec == std::errc::result_out_of_range ||
      (r.ec == std::errc() && r.ptr == v.data() + v.size() && u > (neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1))) {
    err = fmt::format("strconv.ParseInt: parsing {}: value out of range", encoding::Quote(s));
    return false;
  }
  // from_chars stops quietly at the first character that is not a digit. For "12x" it reports
  // success with 12, and only the pointer comparison reveals the rest.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
    err = fmt::format("strconv.ParseInt: parsing {}: invalid syntax", encoding::Quote(s));
    return false;
  }
  // Negation is done on the unsigned value, where it wraps. Negating a signed value would overflow
  // for the smallest int64_t.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// Both IDs are escaped separately, so a slash inside one cannot add a path segment. HEAD and PUT
// share this address, which makes the check look at the same session the upload writes.
std::string SessionURL(const std::string& project_id, const std::string& session_id) {
  return GetAPIBaseURL() + "/api/v1/projects/" + PathEscape(project_id) + "/sessions/" + PathEscape(session_id);
}

// The up-to-date check: true when the session must be uploaded.
core::Result<bool> RequiresSync(SyncManager& mgr, const std::string& session_id, const std::string& md_content,
                                const std::string& project_id, bool skip_check) {
  // The answer comes from the first source that applies: the caller's skip flag, then the
  // preloaded sizes, then a HEAD request. Only byte counts are compared, never content. Wherever
  // the server's state stays unknown after a request was tried, the answer is true, so doubt costs
  // an extra upload rather than a missing one.
  auto& I = mgr.impl();
  const auto local = static_cast<long long>(md_content.size());
  if (skip_check) {
    log::Debug("Skipping HEAD check (skipHeadCheck=true)");
    return true;
  }
  {
    std::shared_lock<std::shared_mutex> lk(I.bulk_mu);
    // An unset map means nothing was preloaded and leads on to HEAD. A map that is set is taken as
    // complete: a session it lacks is uploaded without asking the server.
    if (I.bulk) {
      auto it = I.bulk->find(session_id);
      if (it != I.bulk->end()) {
        // One map holds both sizes of a session, the markdown under the ID and the session data
        // under the ID plus ":sessionData". A missing second entry counts as 0.
        auto sd = I.bulk->find(session_id + ":sessionData");
        long long server = it->second;
        long long server_sd = sd == I.bulk->end() ? 0 : sd->second;
        // Equal sizes count as up to date, but only if the server also has session data. With 500
        // bytes here and 800 there, a session data size of 0 still forces an upload, and a size of
        // 40 does not.
        bool needed = local > server || server_sd == 0;
        log::Attrs attrs = {{"sessionId", session_id},
                            {"localSize", local},
                            {"serverSize", server},
                            {"serverSessionDataSize", server_sd}};
        if (needed) {
          log::LogAttrs(log::Level::Debug, "Using preloaded size for sync check: local is larger or no SessionData blob",
                        attrs);
        } else {
          log::LogAttrs(log::Level::Info, "Session already up-to-date on server (using preloaded sizes), skipping sync",
                        attrs);
        }
        return needed;
      }
      log::Debug("Using preloaded size for sync check: session not on server",
                 {{"sessionId", session_id}, {"localSize", local}});
      return true;
    }
  }
  log::Debug("Using HEAD request for sync check (no bulk sizes)");
  // Waits while every HTTP slot is taken. Each path from here must call release, or the slot is
  // lost to later requests.
  auto release = I.AcquireHTTPSemaphore(session_id, "HEAD");
  std::string url = SessionURL(project_id, session_id);
  if (auto e = internal::ValidateURL(url)) {
    log::Error("Failed to create HEAD request", {{"sessionId", session_id}, {"error", e}});
    release();
    return e;
  }
  internal::HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.timeout = I.opts.head_timeout;
  auto token = internal::RequestToken();
  if (!token) {
    release();
    log::Debug("HEAD request failed, will attempt sync",
               {{"sessionId", session_id}, {"error", internal::NotAuthenticated()}});
    return true;
  }
  req.headers = {{"Authorization", "Bearer " + *token}, {"User-Agent", GetUserAgent()}};
  log::Debug("Cloud sync HEAD request", {{"sessionId", session_id}, {"url", url}, {"localMarkdownSize", local}});
  auto resp = internal::Do(req);
  // The slot covers just the request. Freeing it before the response is examined spares the many
  // returns below from doing so.
  release();
  if (!resp.ok()) {
    log::Debug("HEAD request failed, will attempt sync", {{"sessionId", session_id}, {"error", resp.error()}});
    return true;
  }
  log::Debug("Cloud sync HEAD response",
             {{"sessionId", session_id}, {"status", static_cast<long long>(resp->status)}, {"headers", resp->HeadersText()}});
  if (resp->status == 404) {
    log::Debug("Session not found on server, will sync", {{"sessionId", session_id}});
    return true;
  }
  if (resp->status != 200) {
    log::Debug("Unexpected HEAD response status, will sync",
               {{"sessionId", session_id}, {"status", static_cast<long long>(resp->status)}});
    return true;
  }
  std::string md_header = resp->Header("X-Markdown-Size");
  if (md_header.empty()) {
    log::Debug("No X-Markdown-Size header, will sync", {{"sessionId", session_id}});
    return true;
  }
  int64_t server = 0;
  std::string perr;
  if (!ParseInt64(md_header, server, perr)) {
    log::Debug("Invalid X-Markdown-Size header, will sync",
               {{"sessionId", session_id}, {"headerValue", md_header}, {"error", perr}});
    return true;
  }
  if (server < local) {
    log::Debug("Local markdown larger than server, will sync",
               {{"sessionId", session_id}, {"localSize", local}, {"serverSize", static_cast<long long>(server)}});
    return true;
  }
  int64_t server_sd = 0;
  // A missing or malformed header counts as 0, the same as no session data, and so ends in an
  // upload that fills it in.
  if (!ParseInt64(resp->Header("X-Session-Data-Size"), server_sd, perr)) server_sd = 0;
  if (server_sd != 0) {
    log::Info("Session already up-to-date on server, skipping sync",
              {{"sessionId", session_id},
               {"localSize", local},
               {"serverSize", static_cast<long long>(server)},
               {"serverSessionDataSize", static_cast<long long>(server_sd)}});
    return false;
  }
  log::Debug("Server has no SessionData blob, will sync to backfill", {{"sessionId", session_id}});
  return true;
}

using SizeMap = std::optional<std::map<std::string, int64_t>>;

// One GET of the project's session sizes, retried (3 attempts, 1 s apart).
core::Result<SizeMap> FetchBulkSessionSizes(SyncManager& mgr, const std::string& project_id) {
  auto& I = mgr.impl();
  std::string url = GetAPIBaseURL() + "/api/v1/projects/" + PathEscape(project_id) + "/sessions/sizes";
  // At least one attempt is made even if the option is 0 or negative, so last is set whenever the
  // loop runs out.
  int attempts = I.opts.sizes_attempts > 0 ? I.opts.sizes_attempts : 1;
  core::Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) I.clock->Sleep(I.opts.sizes_retry_delay);
    log::Debug(attempt == 1 ? "Fetching bulk session sizes" : "Retrying bulk session sizes fetch",
               {{"projectId", project_id}, {"url", url}, {"attempt", attempt}});
    if (auto e = internal::ValidateURL(url)) {
      log::Error("Failed to create GET request for bulk sizes", {{"projectId", project_id}, {"error", e}});
      last = e.Wrap(fmt::format("failed to create request after {} attempts", attempts));
      continue;
    }
    internal::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout = I.opts.sizes_timeout;
    auto token = internal::RequestToken();
    if (!token) {
      // Another attempt would find no token either.
      log::Debug("Bulk sizes GET request failed",
                 {{"projectId", project_id}, {"error", internal::NotAuthenticated()}});
      return internal::NotAuthenticated().Wrap(fmt::format("GET request failed after {} attempts", attempt));
    }
    req.headers = {{"Authorization", "Bearer " + *token}, {"User-Agent", GetUserAgent()}};
    auto resp = internal::Do(req);
    if (!resp.ok()) {
      log::Debug("Bulk sizes GET request failed", {{"projectId", project_id}, {"error", resp.error()}});
      last = resp.error().Wrap(fmt::format("GET request failed after {} attempts", attempts));
      continue;
    }
    if (resp->status != 200) {
      log::Debug("Bulk sizes GET returned non-200 status",
                 {{"projectId", project_id}, {"status", static_cast<long long>(resp->status)}, {"responseBody", resp->body}});
      last = core::Error::Format("GET request returned status {} after {} attempts", resp->status, attempts);
      continue;
    }
    auto v = encoding::Parse(resp->body);
    core::Error perr;
    bool success = false;
    // Stays unset when the response has no sessions object, which is different from an empty one.
    // Unset makes RequiresSync fall back to HEAD, while an empty map makes it treat each session
    // as absent from the server.
    SizeMap sizes;
    if (!v.ok()) {
      perr = v.error();
    } else if (!v->IsObject()) {
      perr = core::Error::New("json: cannot unmarshal non-object into value of type cloud.BulkSizesResponse");
    } else {
      Decoder d(*v, true);
      d.Bool("success", success);
      if (const Value* data = d.Nested("data", Type::Object)) {
        Decoder dd(*data, true);
        if (const Value* s = dd.Nested("sessions", Type::Object)) {
          sizes.emplace();
          for (const auto& [k, val] : s->AsObject()) {
            Value one = Value::NewObject();
            // The session IDs are not known in advance, so each value is put into a small object
            // under the fixed key "n". That lets the decoder's own integer check run on it.
            one.Set("n", val);
            Decoder vd(one);
            int64_t n = 0;
            vd.Int("n", n);
            if (!vd.ok()) {
              dd.Fail("json: cannot unmarshal " + std::string(val.IsString() ? "string" : "value") +
                      " into field .data.sessions of type int64");
              break;
            }
            (*sizes)[k] = n;
          }
        }
        // An error found inside data is handed up to the outer decoder, whose state alone decides
        // whether the response is accepted. One bad size thus rejects the whole map, not just its
        // entry.
        if (!dd.ok()) d.Fail(dd.error());
      }
      if (!d.ok()) perr = core::Error::New(d.error());
    }
    if (perr) {
      log::Error("Failed to parse bulk sizes JSON response", {{"projectId", project_id}, {"responseBody", resp->body}});
      last = perr.Wrap(fmt::format("failed to parse JSON after {} attempts", attempts));
      continue;
    }
    if (!success) {
      log::Warn("Bulk sizes response indicated failure", {{"projectId", project_id}});
      last = core::Error::Format("API returned success=false after {} attempts", attempts);
      continue;
    }
    log::Info("Fetched bulk session sizes",
              {{"projectId", project_id}, {"sessionCount", static_cast<unsigned long>(sizes ? sizes->size() : 0)}});
    return sizes;
  }
  return last;
}

// raw and sd are passed beside the request because PerformSync may have redacted them. Taking
// r.raw_data or r.session_data here would send the unredacted text. Session data, machine name and
// title are left out when empty rather than sent as empty strings.
void EncodeBody(std::string& out, const std::string& project_id, const std::string& project_name,
                const std::string& name, const UploadRequest& r, const std::string& raw, const std::string& sd,
                const std::string& device_id, const std::string& machine) {
  encoding::Writer w(out);
  w.BeginObject();
  w.Key("projectId").String(project_id);
  w.Key("projectName").String(project_name);
  w.Key("name").String(name);
  w.Key("markdown").String(r.md_content);
  w.Key("rawData").String(raw);
  if (!sd.empty()) w.Key("sessionData").String(sd);
  w.Key("metadata").BeginObject();
  w.Key("clientName").String(kClientName);
  w.Key("clientVersion").String(internal::ClientVersion());
  w.Key("agentName").String(r.agent_name);
  w.Key("deviceId").String(device_id);
  if (!machine.empty()) w.Key("machineName").String(machine);
  if (!r.title.empty()) w.Key("title").String(r.title);
  w.EndObject();
  w.EndObject();
}

// Orders the outcomes for TrackSessionInCategory, where a session only moves upwards. A success
// outranks an error, so a failed upload followed by a good one ends as a success, and a later
// failure does not take that back.
int Rank(const std::string& category) {
  if (category == "created") return 4;
  if (category == "updated") return 3;
  if (category == "errored") return 2;
  return 1;  // skipped
}

}  // namespace

// ---- The manager ----

SyncManager::SyncManager(bool enabled, SyncOptions opts) : enabled_(enabled), impl_(std::make_unique<Impl>()) {
  // Read before opts is moved away below. The manager keeps the plain pointer and does not own the
  // clock, so a clock passed in must outlive it.
  impl_->clock = opts.clock ? opts.clock : core::RealClock();
  // With a limit below 1 the condition in AcquireHTTPSemaphore could never hold, and the first
  // request would wait forever.
  if (opts.max_concurrent_http < 1) opts.max_concurrent_http = 1;
  impl_->opts = std::move(opts);
}

SyncManager::~SyncManager() = default;

void SyncManager::Impl::WgAdd() {
  std::lock_guard<std::mutex> lk(wg_mu);
  wg_count++;
}

// The count changes under the mutex, so a waiter cannot miss the change between testing it and
// going to sleep. All waiters are woken, since each of them may be waiting for zero.
void SyncManager::Impl::WgDone() {
  {
    std::lock_guard<std::mutex> lk(wg_mu);
    wg_count--;
  }
  wg_cv.notify_all();
}

bool SyncManager::Impl::WgIdle() {
  std::lock_guard<std::mutex> lk(wg_mu);
  return wg_count == 0;
}

// Blocks without a time limit until every counted upload task has finished. Called from an upload
// task it would wait for itself.
void SyncManager::WaitIdle() {
  std::unique_lock<std::mutex> lk(impl_->wg_mu);
  impl_->wg_cv.wait(lk, [&] { return impl_->wg_count == 0; });
}

// The slot is returned through a function so that each exit path can free it explicitly. That
// function refers to this object by plain pointer, so it must not be called after the manager is
// gone.
std::function<void()> SyncManager::Impl::AcquireHTTPSemaphore(const std::string& session_id,
                                                              const std::string& request_type) {
  int now;
  {
    std::unique_lock<std::mutex> lk(sem_mu);
    sem_cv.wait(lk, [&] { return sem_taken < opts.max_concurrent_http; });
    now = ++sem_taken;
  }
  log::Debug("Acquired HTTP semaphore",
             {{"sessionId", session_id}, {"requestType", request_type}, {"currentConcurrency", now}});
  // Copies of the returned function share this flag. The first call through any of them frees the
  // slot and later calls do nothing, so sem_taken cannot drop twice for one slot.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, session_id, request_type, released] {
    if (released->exchange(true)) return;
    int left;
    {
      std::lock_guard<std::mutex> lk(sem_mu);
      left = --sem_taken;
    }
    // One freed slot can serve one waiter, and the waiters share the same condition, so waking a
    // single one is enough.
    sem_cv.notify_one();
    log::Debug("Released HTTP semaphore",
               {{"sessionId", session_id}, {"requestType", request_type}, {"currentConcurrency", left}});
  };
}

bool SyncManager::Impl::IsCounted(const std::string& session_id) {
  std::lock_guard<std::mutex> lk(counted_mu);
  return counted.count(session_id) > 0;
}

void SyncManager::Impl::TrackSessionInCategory(const std::string& session_id, const std::string& category) {
  auto counter = [this](const std::string& c) -> std::atomic<int32_t>& {
    if (c == "created") return created;
    if (c == "updated") return updated;
    if (c == "errored") return errored;
    return skipped;
  };
  // Each session counts once, in the highest category it reached.
  std::lock_guard<std::mutex> lk(counted_mu);
  auto it = counted.find(session_id);
  if (it == counted.end()) {
    counted.emplace(session_id, category);
    counter(category)++;
    return;
  }
  // A repeated or lower outcome changes nothing. A session first skipped and then updated goes
  // from rank 1 to 3: updated rises by one, skipped falls by one, and the total stays one per
  // session.
  if (Rank(category) <= Rank(it->second)) return;
  counter(category)++;
  counter(it->second)--;
  it->second = category;
}

CloudSyncStats SyncManager::GetStats() {
  auto& I = *impl_;
  CloudSyncStats s;
  s.SessionsAttempted = I.attempted.load();
  s.SessionsSkipped = I.skipped.load();
  s.SessionsUpdated = I.updated.load();
  s.SessionsCreated = I.created.load();
  s.SessionsErrored = I.errored.load();
  // What was attempted but has no outcome yet is reported as timed out: 5 attempted with 1
  // skipped, 2 updated and 1 created leaves 1. Uploads still running are included, so the figure
  // is final only once the manager is idle.
  int32_t finished = s.SessionsSkipped + s.SessionsUpdated + s.SessionsCreated + s.SessionsErrored;
  if (s.SessionsAttempted >= finished) {
    s.SessionsTimedOut = s.SessionsAttempted - finished;
  } else {
    s.SessionsTimedOut = 0;
    log::Error("CloudSyncStats counter inconsistency detected",
               {{"attempted", s.SessionsAttempted},
                {"finished", finished},
                {"skipped", s.SessionsSkipped},
                {"updated", s.SessionsUpdated},
                {"created", s.SessionsCreated},
                {"errored", s.SessionsErrored}});
  }
  return s;
}

void SyncManager::PreloadSessionSizes(const std::string& project_id) {
  log::Debug("Preloading session sizes for batch sync", {{"projectId", project_id}});
  // The requests run without bulk_mu held, so uploads can go on checking meanwhile. On failure an
  // earlier map stays in place, and with none the checks use HEAD.
  auto sizes = FetchBulkSessionSizes(*this, project_id);
  if (!sizes.ok()) {
    log::Error("Failed to fetch bulk session sizes, will fall back to HEAD requests",
               {{"projectId", project_id}, {"error", sizes.error()}});
    return;
  }
  size_t count = *sizes ? (*sizes)->size() : 0;
  {
    std::unique_lock<std::shared_mutex> lk(impl_->bulk_mu);
    impl_->bulk = std::move(sizes).value();
  }
  log::Info("Preloaded session sizes from server",
            {{"projectId", project_id}, {"sessionCount", static_cast<unsigned long>(count)}});
}

void PreloadSessionSizes(const std::shared_ptr<SyncManager>& mgr, const std::string& project_id) {
  if (!mgr) {
    log::Warn("PreloadSessionSizes called with nil sync manager");
    return;
  }
  mgr->PreloadSessionSizes(project_id);
}

// ---- Process-wide entry points ----

void InitSyncManager(bool enabled) { InitSyncManagerWithOptions(enabled, SyncOptions{}); }

void InitSyncManagerWithOptions(bool enabled, SyncOptions opts) {
  // Copied first because opts is moved into the manager on the next line.
  int slots = opts.max_concurrent_http;
  auto mgr = std::make_shared<SyncManager>(enabled, std::move(opts));
  {
    std::unique_lock<std::shared_mutex> lk(G().mgr_mu);
    // Replaces an earlier manager. Its running tasks hold their own shared_ptr and finish on the
    // old one, with its slots and counters, but WaitIdle on the new one does not wait for them.
    G().mgr = std::move(mgr);
  }
  log::Debug("Cloud sync manager initialized", {{"enabled", enabled}, {"maxConcurrentHTTPRequests", slots}});
}

void SetSilent(bool silent) {
  std::unique_lock<std::shared_mutex> lk(G().mgr_mu);
  if (G().mgr) G().mgr->impl().silent = silent;
}

std::shared_ptr<SyncManager> GetSyncManager() {
  std::shared_lock<std::shared_mutex> lk(G().mgr_mu);
  return G().mgr;
}

void SetVellumarkDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(G().dir_mu);
  G().vellumark_dir = dir;
}

// The first caller computes the ID while others arriving at the same time wait for it. It then
// stays fixed for the process, even if the network interfaces change.
std::string DeviceID() {
  std::call_once(G().device_once, [] { G().device_id = ComputeDeviceID(); });
  return G().device_id;
}

// ---- One upload ----

void StartUploadTask(const std::shared_ptr<SyncManager>& mgr, UploadRequest req, bool skip_check) {
  auto& I = mgr->impl();
  // Counted on the calling task, before the thread exists. Counting inside the thread would let
  // WaitIdle see zero and return while the upload is about to start.
  I.WgAdd();
  try {
    // The detached thread owns the request and a share in the manager, so neither depends on the
    // caller or on the process-wide pointer staying as it is.
    std::thread([mgr, req = std::move(req), skip_check] {
      PerformSync(*mgr, req, skip_check);
      mgr->impl().WgDone();
    }).detach();
  } catch (const std::exception& e) {
    log::Error("Cloud sync could not start upload task", {{"sessionId", req.session_id}, {"error", e.what()}});
    I.WgDone();
  }
}

void PerformSync(SyncManager& mgr, const UploadRequest& r, bool skip_check) {
  auto& I = mgr.impl();
  const std::string& sid = r.session_id;
  std::string raw = r.raw_data;
  std::string sd = r.session_data;
  // Done on copies before anything uses them, so the request body and the logged sizes both come
  // from the redacted text.
  if (r.redact) {
    raw = redact::RedactContent(raw).text;
    sd = redact::RedactContent(sd).text;
  }
  log::Info("Cloud sync initiated", {{"sessionId", sid},
                                     {"mdPath", r.md_path},
                                     {"agentName", r.agent_name},
                                     {"timestamp", encoding::FormatRFC3339(I.clock->Now(), false)}});
  // A session that already has an outcome is not attempted anew. Watching one session through ten
  // uploads thus counts as one attempt, matching the single category it is kept in.
  if (!I.IsCounted(sid)) I.attempted++;

  auto project = ReadProjectConfig();
  if (!project.ok()) {
    log::Warn("Cannot sync session to cloud: failed to read project config",
              {{"error", project.error()}, {"sessionId", sid}});
    I.TrackSessionInCategory(sid, "errored");
    return;
  }
  // The Git ID wins when both are present, and the workspace ID serves projects without one.
  std::string project_id = !project->GitID.empty() ? project->GitID : project->WorkspaceID;
  if (project_id.empty()) {
    log::Warn("Cannot sync session to cloud: no project ID available", {{"sessionId", sid}});
    I.TrackSessionInCategory(sid, "errored");
    return;
  }
  std::string project_name = project->ProjectName;
  if (project_name.empty()) {
    // Goes up from the file through the history and settings directories to the project:
    // "/work/demo/.vellumark/history/a.md" becomes "/work/demo" after three steps, and its base
    // name "demo" is used.
    project_name = GoBase(GoDir(GoDir(GoDir(r.md_path))));
    log::Debug("No project name in config, using directory name", {{"projectName", project_name}});
  }

  auto needed = RequiresSync(mgr, sid, r.md_content, project_id, skip_check);
  if (!needed.ok()) {
    log::Error("Failed to check if sync needed", {{"sessionId", sid}, {"error", needed.error()}});
  } else if (!*needed) {
    I.TrackSessionInCategory(sid, "skipped");
    log::Info("Skipping cloud sync, already up-to-date", {{"sessionId", sid}});
    return;
  }

  // Without an access token the upload would be refused: it fails here, as
  // a refused one does, without a request.
  auto token = internal::RequestToken();
  if (!token) {
    I.TrackSessionInCategory(sid, "errored");
    log::Error("Cloud sync API error", {{"sessionId", sid}, {"error", internal::NotAuthenticated()}});
    return;
  }
  std::string name = internal::NameWithoutExtension(r.md_path);
  std::string device_id = DeviceID();
  std::string machine = MachineName();
  std::string body;
  EncodeBody(body, project_id, project_name, name, r, raw, sd, device_id, machine);
  // Compression happens before a slot is taken, so this work does not keep other requests waiting.
  auto gz = internal::GzipBytes(body);
  if (!gz.ok()) {
    log::Error("Cloud sync error gzipping body", {{"sessionId", sid}, {"error", gz.error()}});
    return;
  }

  auto release = I.AcquireHTTPSemaphore(sid, "PUT");
  std::string url = SessionURL(project_id, sid);
  if (auto e = internal::ValidateURL(url)) {
    log::Error("Cloud sync error creating request", {{"sessionId", sid}, {"error", e}});
    release();
    return;
  }
  internal::HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.body = std::move(gz).value();
  req.timeout = I.opts.put_timeout;
  req.headers = {{"Authorization", "Bearer " + *token},
                 {"Content-Type", "application/json"},
                 {"Content-Encoding", "gzip"},
                 {"Accept", "application/json"},
                 {"User-Agent", GetUserAgent()}};
  // The doubled braces at both ends are the format library's escape and print as single ones. The
  // text is for the log line only; the server gets its metadata from EncodeBody.
  std::string metadata = fmt::format("{{ClientName:{} ClientVersion:{} AgentName:{} DeviceID:{} MachineName:{} Title:{}}}",
                                     kClientName, internal::ClientVersion(), r.agent_name, device_id, machine, r.title);
  log::Debug("Cloud sync making API call", {{"sessionId", sid},
                                            {"url", url},
                                            {"projectId", project_id},
                                            {"projectName", project_name},
                                            {"name", name},
                                            {"metadata", metadata},
                                            {"jsonlSize", static_cast<unsigned long>(raw.size())},
                                            {"mdSize", static_cast<unsigned long>(r.md_content.size())},
                                            {"sessionDataSize", static_cast<unsigned long>(sd.size())},
                                            {"compressedSize", static_cast<unsigned long>(req.body->size())},
                                            {"deviceId", device_id}});
  auto resp = internal::Do(req);
  if (!resp.ok()) {
    I.TrackSessionInCategory(sid, "errored");
    log::Error("Cloud sync API error", {{"sessionId", sid}, {"error", resp.error()}});
    release();
    return;
  }
  if (resp->status >= 200 && resp->status <= 299) {
    log::Info("Cloud sync completed successfully",
              {{"sessionId", sid}, {"status", static_cast<long long>(resp->status)}, {"etag", resp->Header("ETag")}});
    // Status 201 means the server made a new session. The other 2xx codes count as an update of an
    // existing one.
    I.TrackSessionInCategory(sid, resp->status == 201 ? "created" : "updated");
  } else {
    I.TrackSessionInCategory(sid, "errored");
    log::Error("Cloud sync API returned error",
               {{"sessionId", sid}, {"status", static_cast<long long>(resp->status)}, {"responseBody", resp->body}});
  }
  release();
}

}  // namespace vellumark::cloud
