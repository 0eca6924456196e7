// Credentials and device login: the credentials file, the token life-cycle
// (expiry margin, lazy refresh under a lock with a cool-down), the login
// state, the device login and the logout.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "pkg/cloud/internal.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/utils/output.h"

namespace vellumark::cloud {
namespace {

using internal::HttpRequest;

// The process-wide login state behind the functions below, reached through A(). The answer of
// IsAuthenticated is kept in checked and cached, a login that lives in memory alone in the
// session_ fields, and the pacing of lazy refreshes in refresh_mu and last_attempt_ns.
// ResetAuthCache returns all of it except the options to the initial values, and WriteAuthData
// calls that after each successful write, so the answers kept here do not outlive the file content
// they came from.
struct AuthState {
  // Guards opts, which is copied out whole by GetAuthOptions so that no caller holds the lock
  // while it works with the values.
  std::mutex opts_mu;
  AuthOptions opts;
  std::mutex check_mu;  // one computation of the cached answer at a time
  // True once cached holds an answer, a negative one included; without it "not logged in" could
  // not be told from "not looked yet".
  std::atomic<bool> checked{false};
  std::atomic<bool> cached{false};
  // Set when the service answers 401 to a refresh of the stored login; other failures leave it as
  // it was.
  std::atomic<bool> rejected{false};
  // While set, IsAuthenticated answers true without looking at the file and GetCloudToken prefers
  // session_access.
  std::atomic<bool> session_mode{false};
  std::mutex session_mu;
  std::string session_refresh;
  std::string session_access;
  std::mutex refresh_mu;  // serialises lazy refreshes
  std::atomic<int64_t> last_attempt_ns{0};  // clock time of the last lazy attempt; 0: none
  std::atomic<bool> expiry_told{false};     // the user was told the login expired
};

AuthState& A() {
  static AuthState* a = new AuthState();  // never destroyed: uploads may outlive main
  return *a;
}

// GetAuthOptions already puts the real clock in place of a null one; the test here keeps the
// result non-null on its own account too.
core::Clock* Clock() {
  core::Clock* c = internal::GetAuthOptions().clock;
  return c ? c : core::RealClock();
}

// Nanoseconds since the clock's epoch, the unit in which last_attempt_ns is kept. It follows the
// configured clock, so a fake clock moves the cool-down as well.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock()->Now().time_since_epoch()).count();
}

struct DeviceRefreshResponse {
  std::string AccessToken;
  std::string CreatedAt;
  std::string ExpiresAt;
};

// Parses a body that must be a JSON object. Well-formed JSON of another kind, such as [1], is an
// error here, so the decoders built on the result start from an object.
core::Result<encoding::Value> ParseObject(std::string_view body) {
  auto v = encoding::Parse(body);
  if (!v.ok()) return v.error();
  if (!v->IsObject()) return core::Error::New("json: cannot unmarshal non-object into value");
  return std::move(v).value();
}

// The fields are read one after the other and the decoder is asked once at the end, so a failed
// field yields an error and not a half-filled record.
core::Result<DeviceRefreshResponse> DecodeRefreshResponse(std::string_view body) {
  auto v = ParseObject(body);
  if (!v.ok()) return v.error();
  DeviceRefreshResponse r;
  encoding::Decoder d(*v, true);
  d.Str("accessToken", r.AccessToken);
  d.Str("createdAt", r.CreatedAt);
  d.Str("expiresAt", r.ExpiresAt);
  if (!d.ok()) return core::Error::New(d.error());
  return r;
}

// An empty token is invalid whatever its expiry says, and an empty or unparsable expiry makes a
// token invalid too, since IsTokenExpired answers true for both.
bool ValidToken(const std::string& token, const std::string& expires_at) {
  return !token.empty() && !IsTokenExpired(expires_at);
}

core::Error OpenError(const std::string& path, int code) { return kit::NewOSError("open", path, code); }

// Reads a file to its end in 64 KiB pieces; an empty file gives an empty string, not an error. The
// descriptor is closed on both ways out of the loop.
core::Result<std::string> ReadWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError(path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read has consumed nothing, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the code is saved before it.
      int code = errno;
      close(fd);
      return kit::NewOSError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The token refresh request: the refresh token as the bearer, no body.
core::Result<DeviceRefreshResponse> ExchangeRefreshTokenForAccess(const std::string& refresh_token) {
  std::string url = GetAPIBaseURL() + "/api/v1/device-refresh";
  if (auto e = internal::ValidateURL(url)) return e.Wrap("failed to create request");
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + refresh_token},
                 {"Accept", "application/json"},
                 {"User-Agent", GetUserAgent()}};
  req.timeout = internal::GetAuthOptions().refresh_timeout;
  log::Debug("Exchanging refresh token for access token", {{"url", url}});
  auto resp = internal::Do(req);
  if (!resp.ok()) return resp.error().Wrap("request failed");
  // The 401 gets its own error type because RefreshAccessToken decides by it whether the login was
  // refused. A 503 or a lost connection must stay an ordinary error, or an outage would look like
  // a revoked login.
  if (resp->status == 401) return NewAuthenticationFailed("invalid or expired refresh token");
  if (resp->status >= 200 && resp->status <= 299) {
    auto r = DecodeRefreshResponse(resp->body);
    if (!r.ok()) return r.error().Wrap("failed to decode response");
    return r;
  }
  log::Error("Token exchange failed", {{"status", static_cast<long long>(resp->status)}, {"responseBody", resp->body}});
  return core::Error::Format("token exchange failed with status {}", resp->status);
}

// Gets a new access token and stores it beside the refresh record. It neither takes refresh_mu nor
// looks at the cool-down: LazyRefreshAccessToken does both around it, while LoginWithDeviceCode
// calls it directly for the first token.
core::Error RefreshAccessToken(const std::string& refresh_token) {
  auto exchanged = ExchangeRefreshTokenForAccess(refresh_token);
  if (!exchanged.ok()) {
    // The mark stays until ResetAuthCache runs. This path returns before WriteAuthData, whose
    // reset would clear it at once.
    if (IsAuthenticationFailed(exchanged.error())) A().rejected = true;
    return exchanged.error();
  }
  auto path = utils::GetAuthPath();
  if (!path.ok()) return path.error().Wrap("failed to get auth path");
  // The file is read again and changed, not built anew, so the refresh record with its user and
  // dates survives the write.
  auto data = ReadAuthData(*path);
  if (!data.ok()) return data.error().Wrap("failed to read auth data");
  // The access record is replaced as a whole; the createdAt of the response becomes the updatedAt
  // of the file.
  data->CloudAccess = CloudAccessData{exchanged->AccessToken, exchanged->CreatedAt, exchanged->ExpiresAt};
  // The service has just accepted the refresh token, so this moment is the latest at which it was
  // known to be valid.
  if (data->CloudRefresh) data->CloudRefresh->LastValidAt = encoding::FormatRFC3339(Clock()->Now(), true);
  if (auto e = WriteAuthData(*path, *data)) return e.Wrap("failed to save access token");
  log::Info("Successfully refreshed access token");
  return {};
}

// Returns a usable access token, or an empty string when the refresh failed or is still cooling
// down. The lock is held across the network request on purpose: callers that arrive meanwhile
// wait, then take the stored token from the file instead of sending a request of their own.
std::string LazyRefreshAccessToken(const std::string& path, const std::string& refresh_token) {
  auto& a = A();
  std::lock_guard<std::mutex> lk(a.refresh_mu);
  // A task that waited here finds the token the previous holder stored.
  if (auto data = ReadAuthData(path); data.ok() && data->CloudAccess &&
                                      ValidToken(data->CloudAccess->Token, data->CloudAccess->ExpiresAt)) {
    log::Debug("Access token was refreshed by another task");
    return data->CloudAccess->Token;
  }
  int64_t last = a.last_attempt_ns.load();
  auto cooldown = internal::GetAuthOptions().refresh_cooldown;
  // Zero means no attempt so far, so it must not be compared as a time. With a cool-down of 120 s
  // and a failed attempt at T, a call at T+119 s is skipped and one at T+121 s tries again.
  if (last != 0 && NowNs() - last < cooldown.count()) {
    core::SysTime at{std::chrono::duration_cast<core::SysTime::duration>(std::chrono::nanoseconds(last))};
    log::Debug("Skipping lazy token refresh (cooldown active)",
               {{"lastAttempt", encoding::FormatRFC3339(at, true)}, {"cooldown", cooldown}});
    return {};
  }
  log::Info("Lazily refreshing access token");
  // Recorded before the request, so a failed attempt starts the cool-down. A successful one ends
  // in WriteAuthData, which resets this to 0; setting it afterwards would undo that reset.
  a.last_attempt_ns = NowNs();
  if (auto e = RefreshAccessToken(refresh_token)) {
    log::Error("Lazy access token refresh failed", {{"error", e}});
    return {};
  }
  // RefreshAccessToken reports only an error, so the new token is picked up from the file it
  // wrote.
  auto data = ReadAuthData(path);
  if (data.ok() && data->CloudAccess) {
    log::Info("Lazy access token refresh successful");
    return data->CloudAccess->Token;
  }
  return {};
}

// Writes one flat object with its keys in the order of the list. Empty values are written too, so
// a record in the file has the same keys each time.
void WriteRecord(encoding::Writer& w, std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  w.BeginObject();
  for (const auto& [k, v] : fields) w.Key(k).String(*v);
  w.EndObject();
}

// Chosen at compile time, so it names the architecture the program was built for, which can differ
// from that of the kernel. A 32-bit RISC-V build fails the __riscv_xlen test and gives "unknown".
std::string Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Looks the user up in the password database and falls back to a non-empty USER variable. *err is
// set only when both fail, and the result is then empty.
std::string CurrentUsername(core::Error* err) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the 16384 bytes as a substitute.
  std::string buf(static_cast<size_t>(size > 0 ? size : 16384), '\0');
  passwd pw{};
  passwd* result = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
  // pw_name points into buf, so the name must be copied into the returned string before buf goes
  // away.
  if (rc == 0 && result && result->pw_name) return result->pw_name;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  *err = core::Error::Format("user: unknown userid {}", getuid());
  return {};
}

}  // namespace

// ---- Errors ----

core::Error NewAuthenticationFailed(std::string message) {
  return core::Error::Make<ErrAuthenticationFailed>(std::move(message));
}

// Tests the type of the error, not its text, so callers can reword messages freely.
bool IsAuthenticationFailed(const core::Error& e) { return e.As<ErrAuthenticationFailed>() != nullptr; }

// ---- Options ----

void SetAuthOptions(const AuthOptions& opts) {
  std::lock_guard<std::mutex> lk(A().opts_mu);
  A().opts = opts;
}

namespace internal {
// Returns a copy whose clock is never null. Values set later do not reach a copy already taken.
AuthOptions GetAuthOptions() {
  std::lock_guard<std::mutex> lk(A().opts_mu);
  AuthOptions o = A().opts;
  if (!o.clock) o.clock = core::RealClock();
  return o;
}
}  // namespace internal

// ---- The credentials file ----

std::string EncodeAuthData(const AuthData& d) {
  // A record that is absent is left out altogether, so an AuthData with neither record becomes
  // "{}". The key order is fixed by the code below and forms part of the file format.
  std::string out;
  encoding::EncodeOptions eo;
  eo.indent = 2;
  encoding::Writer w(out, eo);
  w.BeginObject();
  if (d.CloudRefresh) {
    const auto& r = *d.CloudRefresh;
    w.Key("cloud_refresh");
    WriteRecord(w, {{"token", &r.Token},
                    {"as", &r.As},
                    {"createdAt", &r.CreatedAt},
                    {"expiresAt", &r.ExpiresAt},
                    {"lastValidAt", &r.LastValidAt}});
  }
  if (d.CloudAccess) {
    const auto& c = *d.CloudAccess;
    w.Key("cloud_access");
    WriteRecord(w, {{"token", &c.Token}, {"updatedAt", &c.UpdatedAt}, {"expiresAt", &c.ExpiresAt}});
  }
  w.EndObject();
  return out;
}

// The reverse of EncodeAuthData. Either record may be missing and then stays unset. A failure
// inside one record fails the whole decoding, so a caller does not get one good record and one
// broken one.
core::Result<AuthData> DecodeAuthData(std::string_view text) {
  auto v = ParseObject(text);
  if (!v.ok()) return v.error();
  AuthData out;
  encoding::Decoder d(*v, true);
  if (const auto* r = d.Nested("cloud_refresh", encoding::Type::Object)) {
    CloudRefreshData rec;
    encoding::Decoder rd(*r, true);
    rd.Str("token", rec.Token);
    rd.Str("as", rec.As);
    rd.Str("createdAt", rec.CreatedAt);
    rd.Str("expiresAt", rec.ExpiresAt);
    rd.Str("lastValidAt", rec.LastValidAt);
    if (!rd.ok()) return core::Error::New(rd.error());
    out.CloudRefresh = rec;
  }
  if (const auto* c = d.Nested("cloud_access", encoding::Type::Object)) {
    CloudAccessData rec;
    encoding::Decoder cd(*c, true);
    cd.Str("token", rec.Token);
    cd.Str("updatedAt", rec.UpdatedAt);
    cd.Str("expiresAt", rec.ExpiresAt);
    if (!cd.ok()) return core::Error::New(cd.error());
    out.CloudAccess = rec;
  }
  // The outer decoder is asked last, after both lookups have gone through it.
  if (!d.ok()) return core::Error::New(d.error());
  return out;
}

core::Result<AuthData> ReadAuthData(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text.ok()) return text.error().Wrap("failed to read auth file");
  auto d = DecodeAuthData(*text);
  if (!d.ok()) return d.error().Wrap("failed to parse auth JSON");
  return d;
}

// Replaces the whole file with the given records: a caller that wants to keep one must read it
// first, as RefreshAccessToken does. On success the cached login state is dropped, which also ends
// a session-only login.
core::Error WriteAuthData(const std::string& path, const AuthData& d) {
  std::string text = EncodeAuthData(d);
  size_t slash = path.rfind('/');
  // "/a/auth.json" gives "/a", "auth.json" gives "." and "/auth.json" gives "/"; without the
  // middle test the last one would give an empty directory name.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto e = kit::MkdirAll(dir, 0700)) return e.Wrap("failed to create auth directory");
  // An existing file keeps its mode; a new one is owner read-write only.
  struct stat st{};
  // Looked up before the write, because afterwards a file exists in either case and its earlier
  // mode could be lost.
  bool existed = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  mode_t mode = existed ? (st.st_mode & 07777) : 0600;
  if (auto e = kit::WriteFileAtomic(path, text, mode)) return e.Wrap("failed to write auth file");
  // chmod is not subject to the umask, so an existing file of mode 0640 gets exactly 0640 back.
  if (existed) chmod(path.c_str(), mode);
  // The answer of IsAuthenticated was computed from the old content and would otherwise stay in
  // force.
  ResetAuthCache();
  log::Debug("Updated auth.json", {{"path", path}});
  return {};
}

// Treats a token as expired once less than expiry_margin is left, so that it does not run out
// between this check and its use. An empty or unparsable time counts as expired, which leads to a
// refresh or a new login rather than to a doubtful token.
bool IsTokenExpired(const std::string& expires_at) {
  if (expires_at.empty()) return true;
  encoding::SysTime t;
  if (!encoding::ParseRFC3339(expires_at, t)) {
    log::Error("Failed to parse expiry time",
               {{"expiresAt", expires_at},
                {"error", fmt::format("parsing time {}: not an RFC 3339 time", encoding::Quote(expires_at))}});
    return true;
  }
  auto o = internal::GetAuthOptions();
  // With a margin of 5 minutes at 12:00:00, an expiry of 12:04:00 is expired, while 12:05:00 is
  // not, as the comparison is strict.
  return o.clock->Now() + o.expiry_margin > t;
}

// ---- Login state ----

void ResetAuthCache() {
  auto& a = A();
  a.checked = false;
  a.cached = false;
  a.rejected = false;
  {
    std::lock_guard<std::mutex> lk(a.session_mu);
    a.session_refresh.clear();
    a.session_access.clear();
  }
  a.session_mode = false;
  a.last_attempt_ns = 0;
  a.expiry_told = false;
}

bool AuthenticationFailed() { return A().rejected.load(); }

// Answers from the file alone and sends no request. The first call computes the answer under
// check_mu and later calls repeat it until ResetAuthCache, even if a token expires or the file
// vanishes in between.
bool IsAuthenticated() {
  auto& a = A();
  if (a.session_mode) return true;
  std::lock_guard<std::mutex> lk(a.check_mu);
  if (a.checked) return a.cached;
  // Set before the checks with a negative answer, so each early return below leaves "false" cached
  // and an error is logged once, not on every call.
  a.checked = true;
  a.cached = false;
  auto path = utils::GetAuthPath();
  if (!path.ok()) {
    log::Error("Failed to get auth path", {{"error", path.error()}});
    return false;
  }
  log::Info("Checking authentication", {{"path", *path}});
  struct stat st{};
  if (stat(path->c_str(), &st) != 0) {
    int code = errno;
    if (code == ENOENT) {
      log::Info("Auth file does not exist", {{"path", *path}});
    } else {
      log::Error("Error accessing auth file", {{"error", kit::NewOSError("stat", *path, code)}});
    }
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    log::Error("Auth path is not a regular file", {{"path", *path}});
    return false;
  }
  auto data = ReadAuthData(*path);
  if (!data.ok()) {
    log::Error("Failed to read auth data", {{"error", data.error()}});
    return false;
  }
  if (data->CloudAccess && ValidToken(data->CloudAccess->Token, data->CloudAccess->ExpiresAt)) {
    log::Info("Authentication successful (access token valid)");
    a.cached = true;
    return true;
  }
  // A valid refresh token is enough to count as logged in; the access token is fetched when
  // GetCloudToken first needs it.
  if (data->CloudRefresh && ValidToken(data->CloudRefresh->Token, data->CloudRefresh->ExpiresAt)) {
    log::Info("Authentication successful (refresh token valid, access token refresh deferred)");
    a.cached = true;
    return true;
  }
  log::Warn("No valid authentication tokens found");
  return false;
}

// The identity comes from the refresh record, where the login stored it. An empty result can mean
// not logged in, a session-only login or a file that cannot be read.
AuthIdentity AuthenticatedAs() {
  if (!IsAuthenticated()) return {};
  if (A().session_mode) {
    log::Debug("Session token in use; no user identity available");
    return {};
  }
  auto path = utils::GetAuthPath();
  if (!path.ok()) {
    log::Error("Failed to get auth path for authenticated user info", {{"error", path.error()}});
    return {};
  }
  auto data = ReadAuthData(*path);
  if (!data.ok()) {
    log::Debug("Could not read auth data for authenticated user info", {{"path", *path}, {"error", data.error()}});
    return {};
  }
  if (!data->CloudRefresh) {
    log::Debug("Auth data has no cloud refresh token; no user identity available", {{"path", *path}});
    return {};
  }
  return {data->CloudRefresh->As, data->CloudRefresh->CreatedAt};
}

// Returns the bearer for a request, or an empty string if none can be had. The order is session
// token, stored access token, then a lazy refresh, so the network is used only when nothing at
// hand will do.
std::string GetCloudToken() {
  auto& a = A();
  if (a.session_mode) {
    std::lock_guard<std::mutex> lk(a.session_mu);
    if (!a.session_access.empty()) return a.session_access;
  }
  // The file is read on each call, so a token stored by another process is noticed too.
  auto path = utils::GetAuthPath();
  if (!path.ok()) {
    log::Error("Failed to get auth path for token retrieval", {{"error", path.error()}});
    return {};
  }
  auto data = ReadAuthData(*path);
  if (!data.ok()) {
    log::Error("Failed to read auth data for token retrieval", {{"error", data.error()}});
    return {};
  }
  if (data->CloudAccess && ValidToken(data->CloudAccess->Token, data->CloudAccess->ExpiresAt)) {
    return data->CloudAccess->Token;
  }
  if (data->CloudRefresh && ValidToken(data->CloudRefresh->Token, data->CloudRefresh->ExpiresAt)) {
    return LazyRefreshAccessToken(*path, data->CloudRefresh->Token);
  }
  return {};
}

std::optional<std::string> internal::RequestToken() {
  std::string token = GetCloudToken();
  if (!token.empty()) return token;
  // A login whose access token cannot be had (its refresh was refused or
  // failed) would send an empty bearer to every endpoint; nothing is sent,
  // and the user learns once why uploads fail.
  if (IsAuthenticated() && !A().expiry_told.exchange(true)) {
    log::Warn("Cloud login expired; no request sent without an access token",
              {{"refreshRejected", A().rejected.load()}});
    log::UserMessageText("⚠️ Your Vellumark Cloud login has expired: run `vellumark login` to sign in again.\n");
  }
  return std::nullopt;
}

core::Error internal::NotAuthenticated() {
  return NewAuthenticationFailed("not authenticated to Vellumark Cloud");
}

// Logs in for this process alone: the token is proved by an exchange and kept in memory, and the
// credentials file is not written. The exchange is called directly, so a refusal does not set the
// rejection mark.
core::Error SetSessionRefreshToken(const std::string& token) {
  log::Info("Setting session-only refresh token");
  auto r = ExchangeRefreshTokenForAccess(token);
  if (!r.ok()) {
    log::Error("Failed to verify session refresh token", {{"error", r.error()}});
    return r.error().Wrap("failed to verify refresh token");
  }
  auto& a = A();
  {
    std::lock_guard<std::mutex> lk(a.session_mu);
    a.session_refresh = token;
    a.session_access = r->AccessToken;
  }
  // Set after the tokens are in place, so that a reader who sees session mode finds the access
  // token already there.
  a.session_mode = true;
  {
    std::lock_guard<std::mutex> lk(a.check_mu);
    a.checked = true;
    a.cached = true;
  }
  log::Info("Session refresh token verified successfully");
  return {};
}

// ---- Device login and logout ----

std::string GetLinuxVersion(const std::string& os_release_path) {
  if (auto text = ReadWhole(os_release_path); text.ok()) {
    std::string_view rest = *text;
    while (true) {
      size_t nl = rest.find('\n');
      // On a last line without a newline nl is npos, and substr then takes all that remains.
      std::string_view line = rest.substr(0, nl);
      // The "=" is part of the test, so VERSION_ID="12" does not match; the 8 below is the length
      // of this prefix.
      if (line.starts_with("VERSION=")) {
        std::string_view v = line.substr(8);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        return std::string(v);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // The kernel release, as `uname -r` prints it.
  utsname u{};
  if (uname(&u) != 0) {
    log::Debug("Failed to get Linux version from uname", {{"error", kit::NewOSError("uname", "", errno)}});
    return "unknown";
  }
  return std::string(core::TrimRightBytes(std::string_view(u.release), " \n\t\r"));
}

// Collects what the login request says about this machine. Failed lookups are logged at debug
// level and do not stop the login; LoginWithDeviceCode leaves empty values out.
DeviceMetadata GetDeviceMetadata() {
  DeviceMetadata m;
  core::Error herr;
  m.Hostname = internal::Hostname(&herr);
  if (herr) log::Debug("Failed to get hostname", {{"error", herr}});
  core::Error uerr;
  m.Username = CurrentUsername(&uerr);
  if (uerr) log::Debug("Failed to get username", {{"error", uerr}});
  m.OS = "linux";
  m.OSVersion = GetLinuxVersion();
  m.OSDisplayName = "Linux";
  m.Architecture = Architecture();
  m.Client = std::string(kClientName);
  m.ClientVersion = internal::ClientVersion();
  return m;
}

// Trades a one-time device code for a refresh token, stores it, then tries for a first access
// token. The credentials file is untouched until the response has been decoded in full.
core::Error LoginWithDeviceCode(const std::string& device_code) {
  DeviceMetadata m = GetDeviceMetadata();
  std::string body;
  {
    encoding::Writer w(body);
    w.BeginObject().Key("device_code").String(device_code);
    const std::pair<const char*, const std::string*> opt[] = {
        {"hostname", &m.Hostname},     {"os", &m.OS},
        {"os_version", &m.OSVersion},  {"os_display_name", &m.OSDisplayName},
        {"architecture", &m.Architecture}, {"username", &m.Username},
        {"client", &m.Client},         {"client_version", &m.ClientVersion}};
    for (const auto& [k, v] : opt) {
      if (!v->empty()) w.Key(k).String(*v);
    }
    w.EndObject();
  }
  std::string url = GetAPIBaseURL() + "/api/v1/device-login";
  if (auto e = internal::ValidateURL(url)) return e.Wrap("failed to create request");
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", GetUserAgent()}};
  req.timeout = internal::GetAuthOptions().login_timeout;
  log::Debug("Exchanging device code for refresh token", {{"url", url}});
  auto resp = internal::Do(req);
  if (!resp.ok()) return resp.error().Wrap("request failed");
  // A refused code is a plain error, not ErrAuthenticationFailed, as it says nothing about a
  // stored login. The service's own text is used when the body is an object with a non-empty
  // "error"; otherwise the fixed message is.
  if (resp->status == 401) {
    std::string text;
    if (auto v = ParseObject(resp->body); v.ok()) {
      encoding::Decoder d(*v, true);
      d.Str("error", text);
      if (!d.ok()) text.clear();
    }
    if (text.empty()) return core::Error::New("invalid or expired device code");
    return core::Error::New(text);
  }
  if (resp->status < 200 || resp->status > 299) {
    log::Error("Device login failed", {{"status", static_cast<long long>(resp->status)}, {"responseBody", resp->body}});
    return core::Error::Format("device login failed with status {}", resp->status);
  }
  CloudRefreshData rec;
  {
    auto v = ParseObject(resp->body);
    if (!v.ok()) return v.error().Wrap("failed to decode response");
    encoding::Decoder d(*v, true);
    d.Str("refreshToken", rec.Token);
    d.Str("createdAt", rec.CreatedAt);
    d.Str("expiresAt", rec.ExpiresAt);
    if (const auto* user = d.Nested("user", encoding::Type::Object)) {
      encoding::Decoder ud(*user, true);
      ud.Str("email", rec.As);
      if (!ud.ok()) return core::Error::New(ud.error()).Wrap("failed to decode response");
    }
    if (!d.ok()) return core::Error::New(d.error()).Wrap("failed to decode response");
  }
  // A token just issued was last known to be valid when it was created.
  rec.LastValidAt = rec.CreatedAt;
  // Starts from empty records, so an access token left over from an earlier login is dropped.
  AuthData data;
  data.CloudRefresh = rec;
  auto path = utils::GetAuthPath();
  if (!path.ok()) return path.error().Wrap("failed to get auth path");
  if (auto e = WriteAuthData(*path, data)) return e.Wrap("failed to save authentication");
  // Must follow the write above, because RefreshAccessToken reads the file and adds to it. A
  // failure is only a warning: the refresh token is stored, and GetCloudToken can try again later.
  if (auto e = RefreshAccessToken(rec.Token)) log::Warn("Failed to get initial access token", {{"error", e}});
  log::Info("Successfully authenticated with device code", {{"user", rec.As}});
  return {};
}

// Asks the service to revoke the refresh token, deletes the file and clears the state. A missing
// file counts as success, and the state is still cleared, which ends a session-only login as well.
core::Error Logout() {
  auto path = utils::GetAuthPath();
  if (!path.ok()) {
    log::Error("Failed to get auth path for logout", {{"error", path.error()}});
    return path.error().Wrap("failed to get auth path");
  }
  log::Info("Logging out", {{"path", *path}});
  struct stat st{};
  if (stat(path->c_str(), &st) != 0) {
    int code = errno;
    if (code != ENOENT) {
      auto e = kit::NewOSError("stat", *path, code);
      log::Error("Error checking auth file", {{"error", e}, {"path", *path}});
      return e.Wrap("error checking auth file");
    }
    log::Info("Auth file does not exist, already logged out", {{"path", *path}});
  } else {
    // Read before the file is deleted, since the revocation needs the token. An unparsable file
    // skips the revocation but is deleted all the same.
    auto data = ReadAuthData(*path);
    if (!data.ok()) log::Warn("Could not read auth data, but will still delete file", {{"error", data.error()}});
    if (data.ok() && data->CloudRefresh && !data->CloudRefresh->Token.empty()) {
      std::string url = GetAPIBaseURL() + "/api/v1/device-logout";
      if (auto e = internal::ValidateURL(url)) {
        log::Warn("Failed to create logout request", {{"error", e}});
      } else {
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Authorization", "Bearer " + data->CloudRefresh->Token}, {"User-Agent", GetUserAgent()}};
        req.timeout = internal::GetAuthOptions().logout_timeout;
        log::Debug("Revoking refresh token on server", {{"url", url}});
        // A request that fails is logged and the deletion goes ahead, so a user without a network
        // can still log out locally.
        auto resp = internal::Do(req);
        if (!resp.ok()) {
          log::Warn("Failed to revoke token on server", {{"error", resp.error()}});
        } else {
          log::Info("Revoked refresh token on server");
        }
      }
    }
    if (unlink(path->c_str()) != 0) {
      auto e = kit::NewOSError("remove", *path, errno);
      log::Error("Failed to delete auth file", {{"error", e}, {"path", *path}});
      // Gets a message of its own that names the path, as the user has to change permissions there
      // before logging out can work.
      if (kit::IsPermission(e)) return core::Error::Format("permission denied: cannot delete auth file at {}", *path);
      return e.Wrap("failed to delete auth file");
    }
    log::Info("Successfully deleted auth file");
  }
  ResetAuthCache();
  log::Info("Successfully logged out");
  return {};
}

}  // namespace vellumark::cloud
