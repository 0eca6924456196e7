// Credentials file, token life-cycle, device login and logout against the
// stand-in service.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "pkg/cloud/testutil_test.h"
#include "pkg/encoding/text.h"

namespace vellumark::cloud {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::ReadFile;
using vellumark::testing::WriteFile;

// The mask drops the file type bits, so the result compares directly with modes such as 0600.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Cuts the time to whole seconds because the expiry strings have no fraction. From 12:00:00.3 an
// expiry 5 minutes ahead would be written as 12:05:00, while the check would compare it with
// 12:05:00.3 and call it expired.
core::SysTime WholeNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The time d from the clock's now as an expiry string; a negative d gives one that has already
// passed.
std::string In(core::Clock& c, std::chrono::seconds d) { return encoding::FormatRFC3339(c.Now() + d, true); }

class AuthTest : public CloudTest {};

// Pins the exact bytes of the file, so a change of key order, indentation or escaping shows up
// here. It also covers the modes of a new file and its directories, and reading back.
TEST_F(AuthTest, CredentialsFileFormatAndModes) {
  AuthData d;
  d.CloudRefresh = CloudRefreshData{"r<1>", "me@example.com", "2025-06-01T10:00:00Z", "2025-07-01T10:00:00Z",
                                    "2025-06-01T10:00:00Z"};
  d.CloudAccess = CloudAccessData{"a", "2025-06-01T10:00:01Z", ""};
  // WriteAuthData returns an error that is true when set, so ASSERT_FALSE means success.
  ASSERT_FALSE(WriteAuthData(AuthPath(), d));
  EXPECT_EQ(ReadFile(AuthPath()),
            "{\n"
            "  \"cloud_refresh\": {\n"
            "    \"token\": \"r\\u003c1\\u003e\",\n"
            "    \"as\": \"me@example.com\",\n"
            "    \"createdAt\": \"2025-06-01T10:00:00Z\",\n"
            "    \"expiresAt\": \"2025-07-01T10:00:00Z\",\n"
            "    \"lastValidAt\": \"2025-06-01T10:00:00Z\"\n"
            "  },\n"
            "  \"cloud_access\": {\n"
            "    \"token\": \"a\",\n"
            "    \"updatedAt\": \"2025-06-01T10:00:01Z\",\n"
            "    \"expiresAt\": \"\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(ModeOf(AuthPath()), 0600u);
  EXPECT_EQ(ModeOf(fs::path(AuthPath()).parent_path().string()), 0700u);
  EXPECT_EQ(ModeOf((env.home() / ".vellumark").string()), 0700u);
  // Only the file itself is left behind by the temporary-file write.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fs::path(AuthPath()).parent_path())) entries++;
  EXPECT_EQ(entries, 1u);

  auto back = ReadAuthData(AuthPath());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->CloudRefresh->Token, "r<1>");
  EXPECT_EQ(back->CloudAccess->UpdatedAt, "2025-06-01T10:00:01Z");

  // An existing file keeps its mode; an empty record set is "{}".
  chmod(AuthPath().c_str(), 0640);
  ASSERT_FALSE(WriteAuthData(AuthPath(), AuthData{}));
  EXPECT_EQ(ModeOf(AuthPath()), 0640u);
  EXPECT_EQ(ReadFile(AuthPath()), "{}");

  // Unknown keys are ignored on reading.
  WriteFile(AuthPath(), R"({"other": 1, "cloud_access": {"token": "t", "extra": true}})");
  auto extra = ReadAuthData(AuthPath());
  ASSERT_TRUE(extra.ok());
  // The absent record stays unset, and the missing expiresAt in the other one is no error.
  EXPECT_FALSE(extra->CloudRefresh);
  EXPECT_EQ(extra->CloudAccess->Token, "t");
}

// Eight threads write and read the same path 20 times each, 160 writes in all. Each read must
// parse, whichever thread's content it finds.
TEST_F(AuthTest, ConcurrentWritersNeverCorruptTheFile) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([this, i] {
      for (int k = 0; k < 20; ++k) {
        AuthData d;
        // Token lengths run from 100 to 450 in steps of 50, each thread with its own letter.
        // Overwriting in place would leave the tail of a longer text behind a shorter one, and the
        // parse would fail.
        d.CloudAccess = CloudAccessData{std::string(100 + i * 50, 'a' + i), "x", "y"};
        EXPECT_FALSE(WriteAuthData(AuthPath(), d));
        auto r = ReadAuthData(AuthPath());
        EXPECT_TRUE(r.ok()) << r.error().Text();
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST_F(AuthTest, TokenExpiryMargin) {
  core::FakeClock clock(WholeNow());
  AuthOptions o;
  // The options hold a bare pointer, so the clock has to live as long as anything uses it.
  o.clock = &clock;
  SetAuthOptions(o);
  // The cases lie on both sides of the default 5-minute margin: 4 minutes is expired, 6 is not,
  // and exactly 5 is still valid because the comparison is strict.
  struct Case {
    std::string expires;
    bool expired;
  } cases[] = {
      {"", true},
      {In(clock, std::chrono::seconds(4 * 60)), true},
      {In(clock, std::chrono::seconds(6 * 60)), false},
      {In(clock, std::chrono::seconds(5 * 60)), false},
      {"not a time", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTokenExpired(c.expires), c.expired) << c.expires;
  // One entry, from "not a time": the empty string is answered before any parsing and logs
  // nothing.
  EXPECT_EQ(logs.Find("Failed to parse expiry time").size(), 1u);
}

// Walks through file contents that do and do not count as a login, then checks that the answer is
// cached. The fake clock stands still, so "valid" and "old" keep their meaning throughout.
TEST_F(AuthTest, LoginStateFromTheFile) {
  core::FakeClock clock(WholeNow());
  AuthOptions o;
  o.clock = &clock;
  SetAuthOptions(o);
  std::string valid = In(clock, std::chrono::hours(1));
  std::string old = In(clock, -std::chrono::hours(1));
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool want;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"valid access", R"({"cloud_access": {"token": "a", "expiresAt": ")" + valid + R"("}})", true},
      {"valid refresh only", R"({"cloud_refresh": {"token": "r", "expiresAt": ")" + valid + R"("}})", true},
      {"all expired",
       R"({"cloud_refresh": {"token": "r", "expiresAt": ")" + old + R"("}, "cloud_access": {"token": "a", "expiresAt": ")" +
           old + R"("}})",
       false},
      {"empty token", R"({"cloud_access": {"token": "", "expiresAt": ")" + valid + R"("}})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(AuthPath(), ec);
    if (c.file) WriteFile(AuthPath(), *c.file);
    // Without the reset each case would get the answer of the one before, because IsAuthenticated
    // computes it just once.
    ResetAuthCache();
    EXPECT_EQ(IsAuthenticated(), c.want) << c.name;
  }
  // This includes the case with a valid refresh token alone, whose exchange is put off until a
  // token is asked for.
  EXPECT_TRUE(srv.Requests().empty()) << "the login state never asks the service";

  // A directory in place of the file.
  fs::remove(AuthPath());
  // stat succeeds on a directory, so this reaches the regular-file test and not the branch for a
  // missing file.
  fs::create_directories(AuthPath());
  ResetAuthCache();
  EXPECT_FALSE(IsAuthenticated());
  EXPECT_EQ(logs.Find("Auth path is not a regular file").size(), 1u);
  fs::remove(AuthPath());

  // The answer is kept until the cache is reset.
  WriteFile(AuthPath(), R"({"cloud_access": {"token": "a", "expiresAt": ")" + valid + R"("}})");
  ResetAuthCache();
  EXPECT_TRUE(IsAuthenticated());
  fs::remove(AuthPath());
  // The file is gone but the cached answer still holds; only the reset below brings the change to
  // light.
  EXPECT_TRUE(IsAuthenticated());
  ResetAuthCache();
  EXPECT_FALSE(IsAuthenticated());
}

// Starts with a refresh record and no access record, so the first GetCloudToken has to do the
// exchange and save its result.
TEST_F(AuthTest, LazyRefreshStoresTheAccessToken) {
  auto t = srv.IssueTokens();
  AuthData d;
  // The year 2000 in the last field is a marker: any later value proves that the refresh updated
  // lastValidAt.
  d.CloudRefresh = CloudRefreshData{t.refresh, "dev@example.com", t.created_at, t.refresh_expires_at, "2000-01-01T00:00:00Z"};
  ASSERT_FALSE(WriteAuthData(AuthPath(), d));
  EXPECT_TRUE(IsAuthenticated());
  EXPECT_TRUE(srv.Requests().empty());

  std::string token = GetCloudToken();
  ASSERT_FALSE(token.empty());
  auto reqs = srv.Requests("POST", "/api/v1/device-refresh");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + t.refresh);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "vellumark-cli/dev Vellumark, Inc.");
  // The refresh token travels in the Authorization header alone.
  EXPECT_EQ(reqs[0].body, "");

  auto stored = ReadAuthData(AuthPath());
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->CloudAccess);
  EXPECT_EQ(stored->CloudAccess->Token, token);
  EXPECT_NE(stored->CloudRefresh->LastValidAt, "2000-01-01T00:00:00Z");
  // A time such as 2000-01-01T00:00:00Z has 20 characters; a fraction or a numeric offset would
  // change the length.
  EXPECT_EQ(stored->CloudRefresh->LastValidAt.size(), 20u) << "whole seconds with Z";
  // The stored token now serves without another request.
  EXPECT_EQ(GetCloudToken(), token);
  EXPECT_EQ(srv.RefreshCount(), 1);
  // Neither token may appear in the log, whatever its level.
  std::string logged = AllLogText();
  EXPECT_EQ(logged.find(token), std::string::npos);
  EXPECT_EQ(logged.find(t.refresh), std::string::npos);
}

// Ten threads ask for a token while the stored one is long expired. One performs the exchange and
// the others must end up with its result.
TEST_F(AuthTest, ConcurrentTokenRequestsRefreshOnce) {
  auto t = srv.IssueTokens();
  AuthData d;
  d.CloudRefresh = CloudRefreshData{t.refresh, "dev@example.com", t.created_at, t.refresh_expires_at, t.created_at};
  d.CloudAccess = CloudAccessData{"stale", "2000-01-01T00:00:00Z", "2000-01-01T01:00:00Z"};
  ASSERT_FALSE(WriteAuthData(AuthPath(), d));
  // Holding the response keeps the first exchange open, so the other threads have time to queue on
  // the refresh lock.
  srv.HoldRequests("POST", "/api/v1/device-refresh");
  std::vector<std::string> got(10);
  std::vector<std::thread> ts;
  for (int i = 0; i < 10; ++i) ts.emplace_back([&got, i] { got[i] = GetCloudToken(); });
  // Waits for one request only, because the lock lets no second one start. A thread that comes
  // late finds the new token in the file, so the count below does not depend on timing.
  ASSERT_TRUE(srv.WaitForInFlight(1, std::chrono::seconds(10)));
  srv.ReleaseRequests();
  for (auto& th : ts) th.join();
  EXPECT_EQ(srv.RefreshCount(), 1);
  EXPECT_EQ(srv.Requests("POST", "/api/v1/device-refresh").size(), 1u);
  for (const auto& g : got) {
    EXPECT_FALSE(g.empty());
    EXPECT_EQ(g, got[0]);
  }
}

// Uses the fake clock to step through the default cool-down of 120 s, and tells an outage apart
// from a refusal.
TEST_F(AuthTest, FailedRefreshCoolsDownAndOnly401MarksRejection) {
  core::FakeClock clock(WholeNow());
  AuthOptions o;
  o.clock = &clock;
  SetAuthOptions(o);
  auto t = srv.IssueTokens();
  AuthData d;
  d.CloudRefresh = CloudRefreshData{t.refresh, "dev@example.com", t.created_at, t.refresh_expires_at, t.created_at};
  ASSERT_FALSE(WriteAuthData(AuthPath(), d));

  // A transport failure: nothing for 120 s, and no rejection mark.
  srv.Script("POST", "/api/v1/device-refresh", {503, "down"}, 1);
  EXPECT_EQ(GetCloudToken(), "");
  // The clock has not moved, so 0 s have passed since the attempt and the call is skipped; 119 s
  // later it is skipped again. That is why one request is counted below.
  EXPECT_EQ(GetCloudToken(), "");
  clock.Advance(std::chrono::seconds(119));
  EXPECT_EQ(GetCloudToken(), "");
  EXPECT_EQ(srv.Requests("POST", "/api/v1/device-refresh").size(), 1u);
  EXPECT_FALSE(AuthenticationFailed());
  EXPECT_FALSE(logs.Find("Skipping lazy token refresh (cooldown active)").empty());

  // After the cool-down a 401 refusal sets the mark.
  clock.Advance(std::chrono::seconds(2));
  srv.Script("POST", "/api/v1/device-refresh", {401, R"({"error":"revoked"})"}, 1);
  EXPECT_EQ(GetCloudToken(), "");
  EXPECT_EQ(srv.Requests("POST", "/api/v1/device-refresh").size(), 2u);
  EXPECT_TRUE(AuthenticationFailed());
  ResetAuthCache();
  // The reset clears the mark along with the cached answer.
  EXPECT_FALSE(AuthenticationFailed());
}

// Follows a login from the typed code to the stored credentials, and checks the request, the file,
// the identity and the log.
TEST_F(AuthTest, DeviceLoginStoresCredentials) {
  SetClientVersion("9.9.9");
  std::string code = srv.NewDeviceCode();
  // The code goes out as typed (lower case here).
  std::string typed = code;
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_FALSE(LoginWithDeviceCode(typed));

  auto login = srv.Requests("POST", "/api/v1/device-login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(login[0].Header("Accept"), "application/json");
  EXPECT_FALSE(login[0].HasHeader("Authorization"));
  // rfind with position 0 works as a starts-with test: device_code must be the first key and carry
  // the code unchanged.
  EXPECT_EQ(login[0].body.rfind("{\"device_code\":\"" + typed + "\",", 0), 0u) << login[0].body;
  EXPECT_NE(login[0].body.find("\"os\":\"linux\""), std::string::npos);
  EXPECT_NE(login[0].body.find("\"os_display_name\":\"Linux\""), std::string::npos);
  // The closing brace in the pattern shows that client_version is the last key.
  EXPECT_NE(login[0].body.find("\"client\":\"vellumark-cli\",\"client_version\":\"9.9.9\"}"), std::string::npos);

  auto stored = ReadAuthData(AuthPath());
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->CloudRefresh && stored->CloudAccess);
  EXPECT_EQ(stored->CloudRefresh->As, "dev@example.com");
  EXPECT_TRUE(srv.RefreshTokenValid(stored->CloudRefresh->Token));
  // This one exchange is the login's own, which fetched the first access token.
  EXPECT_EQ(srv.RefreshCount(), 1);
  EXPECT_TRUE(IsAuthenticated());
  auto who = AuthenticatedAs();
  EXPECT_EQ(who.Email, "dev@example.com");
  EXPECT_EQ(who.LoggedInAt, stored->CloudRefresh->CreatedAt);
  std::string logged = AllLogText();
  EXPECT_EQ(logged.find(stored->CloudRefresh->Token), std::string::npos);
  EXPECT_EQ(logged.find(stored->CloudAccess->Token), std::string::npos);
  // The code is single-use.
  auto again = LoginWithDeviceCode(code);
  EXPECT_EQ(again.Text(), "invalid or expired device code");
}

// Each scripted answer must turn into its own message, and none may leave a credentials file
// behind.
TEST_F(AuthTest, DeviceLoginFailures) {
  struct Case {
    ScriptedResponse answer;
    std::string want;
  } cases[] = {
      {{401, R"({"error":"code was already used"})"}, "code was already used"},
      {{401, R"({"error":""})"}, "invalid or expired device code"},
      {{401, "not json"}, "invalid or expired device code"},
      {{500, "boom"}, "device login failed with status 500"},
      {{200, "[1]"}, "failed to decode response: "},
  };
  for (const auto& c : cases) {
    srv.Script("POST", "/api/v1/device-login", c.answer, 1);
    auto e = LoginWithDeviceCode("ABC123");
    // Only the start is compared, so the decoding case need not fix the rest of the message. Its
    // body [1] is valid JSON but not an object.
    EXPECT_EQ(e.Text().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(IsAuthenticationFailed(e)) << "a refused code is an ordinary error";
  }
  // Each failure returns before the credentials are written.
  EXPECT_FALSE(fs::exists(AuthPath()));
}

// The login has succeeded once the refresh token is stored; the access token can follow later.
TEST_F(AuthTest, LoginSucceedsWhenTheFirstExchangeFails) {
  std::string code = srv.NewDeviceCode();
  srv.Script("POST", "/api/v1/device-refresh", {500, "no"}, 1);
  ASSERT_FALSE(LoginWithDeviceCode(code));
  auto stored = ReadAuthData(AuthPath());
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->CloudRefresh);
  EXPECT_FALSE(stored->CloudAccess);
  // lastValidAt still has its first value, because the failed exchange returned before it could be
  // updated.
  EXPECT_EQ(stored->CloudRefresh->LastValidAt, stored->CloudRefresh->CreatedAt);
  EXPECT_EQ(logs.Find("Failed to get initial access token").size(), 1u);
}

// The "request failed" prefix shows that the refusal comes from sending the request, not from the
// URL check before it, which would say "failed to create request".
TEST_F(AuthTest, PlainHTTPToARemoteHostIsRefused) {
  SetAPIBaseURL("http://cloud.example.invalid");
  auto e = LoginWithDeviceCode("ABC123");
  EXPECT_EQ(e.Text().rfind("request failed: Post \"http://cloud.example.invalid/api/v1/device-login\": refusing", 0), 0u)
      << e.Text();
  // The session login goes through the same sending code, so it is refused as well.
  auto s = SetSessionRefreshToken("tok");
  EXPECT_NE(s.Text().find("refusing to send Vellumark Cloud credentials"), std::string::npos) << s.Text();
}

// Covers logging out without a file, the normal case, a failing revocation and a file that does
// not parse.
TEST_F(AuthTest, LogoutRevokesAndDeletes) {
  // Without a file it succeeds.
  EXPECT_FALSE(Logout());
  EXPECT_TRUE(srv.Requests().empty());

  auto t = LogIn();
  EXPECT_TRUE(IsAuthenticated());
  ASSERT_FALSE(Logout());
  EXPECT_FALSE(fs::exists(AuthPath()));
  auto out = srv.Requests("POST", "/api/v1/device-logout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Header("Authorization"), "Bearer " + t.refresh);
  // Deleting the local file alone would not pass here: the service must have dropped the token
  // too.
  EXPECT_FALSE(srv.RefreshTokenValid(t.refresh));
  EXPECT_FALSE(IsAuthenticated());

  // A failing revocation still deletes the file; so does an unreadable one.
  LogIn();
  srv.Script("POST", "/api/v1/device-logout", {500, "down"}, 1);
  EXPECT_FALSE(Logout());
  EXPECT_FALSE(fs::exists(AuthPath()));
  // No token can be read from this file, so there is nothing to revoke, but the file must still
  // go.
  WriteFile(AuthPath(), "garbage");
  EXPECT_FALSE(Logout());
  EXPECT_FALSE(fs::exists(AuthPath()));
  // The garbage file accounts for the single entry; the earlier logouts had a readable file or
  // none.
  EXPECT_EQ(logs.Find("Could not read auth data, but will still delete file").size(), 1u);
}

// A session login works without the credentials file, first with a good token and then with a bad
// one.
TEST_F(AuthTest, SessionRefreshToken) {
  auto t = srv.IssueTokens();
  ASSERT_FALSE(SetSessionRefreshToken(t.refresh));
  EXPECT_TRUE(IsAuthenticated());
  // The session keeps tokens but no user record, so the identity is empty although the login is
  // valid.
  EXPECT_EQ(AuthenticatedAs().Email, "");
  EXPECT_FALSE(fs::exists(AuthPath())) << "the credentials file is not touched";
  std::string tok = GetCloudToken();
  EXPECT_FALSE(tok.empty());
  // The one exchange was the verification itself; GetCloudToken then returns the access token it
  // yielded.
  EXPECT_EQ(srv.RefreshCount(), 1);

  // Ends the first session, since a failed SetSessionRefreshToken changes no state and would leave
  // it active.
  ResetAuthCache();
  auto e = SetSessionRefreshToken("bogus");
  EXPECT_EQ(e.Text(), "failed to verify refresh token: invalid or expired refresh token");
  EXPECT_TRUE(IsAuthenticationFailed(e));
  EXPECT_FALSE(AuthenticationFailed()) << "the session token leaves the rejection mark alone";
  EXPECT_FALSE(IsAuthenticated());
}

// The first case puts VERSION_ID before VERSION, so a looser prefix test would return 12. An empty
// value is returned as it is and does not fall back to the kernel release.
TEST(AuthMetadataTest, LinuxVersionFromOSRelease) {
  vellumark::testing::TempDir dir;
  struct Case {
    std::string content, want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "12 (bookworm)"},
      {"VERSION=\n", ""},
      {"VERSION=plain\n", "plain"},
  };
  for (const auto& c : cases) {
    auto p = dir.path() / "os-release";
    WriteFile(p, c.content);
    EXPECT_EQ(GetLinuxVersion(p.string()), c.want);
  }
  // Without a VERSION= line: the kernel release.
  auto p = dir.path() / "none";
  WriteFile(p, "NAME=x\n");
  std::string kernel = GetLinuxVersion(p.string());
  EXPECT_FALSE(kernel.empty());
  // A missing file and one without the line must lead to the same fallback.
  EXPECT_EQ(GetLinuxVersion((dir.path() / "missing").string()), kernel);
}

// Checks the fields that are the same on every Linux machine; the host name just has to be
// non-empty.
TEST(AuthMetadataTest, DeviceMetadataConstants) {
  auto m = GetDeviceMetadata();
  EXPECT_EQ(m.OS, "linux");
  EXPECT_EQ(m.OSDisplayName, "Linux");
  EXPECT_EQ(m.Client, "vellumark-cli");
  EXPECT_FALSE(m.Hostname.empty());
#if defined(__x86_64__)
  // Compiled for x86-64 only, because the expected name depends on the build target.
  EXPECT_EQ(m.Architecture, "amd64");
#endif
}

}  // namespace
}  // namespace vellumark::cloud
