// `login` and `logout` end to end: the real binary against the cloud service
// stand-in started in the test, with a recording xdg-open on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/cmd/login.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark::cmd {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::ReadFile;
using vellumark::testing::RunResult;

// Counts matches that don't overlap, as the search goes on past the end of each hit: "aa" occurs
// once in "aaa". The needle must not be empty, since the position would then never advance.
size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) n++;
  return n;
}

class LoginTest : public ::testing::Test {
 protected:
  // The service has to be running before its URL can go into the environment. The test's bin
  // directory is put in front of PATH, so the recording script is found before an installed
  // xdg-open, while the rest of PATH stays usable.
  void SetUp() override {
    ASSERT_TRUE(srv.Start());
    auto bin = env.root() / "bin";
    // The script appends one line for each argument, so an extra argument or a second start would
    // show up as an extra line in the file.
    vellumark::testing::WriteScript(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + Opened().string() + "\"\n");
    const char* path = std::getenv("PATH");
    env.SetEnv("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.SetEnv("VELLUMARK_CLOUD_URL", srv.URL());
  }

  fs::path Opened() { return env.root() / "opened.txt"; }
  fs::path AuthPath() { return env.home() / ".vellumark/cli/auth.json"; }

  // With the default empty input a command that prompts meets the end of input at once and fails
  // instead of waiting, so runs without input also show that nothing was asked.
  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    return vellumark::testing::RunProcess(vellumark::testing::CLIArgv(args), input, env.project());
  }

  // Logs in through the binary with a fresh code.
  void LogIn() {
    std::string code = srv.NewDeviceCode();
    auto r = Run({"login"}, code + "\n");
    // A failed ASSERT here returns from LogIn only; the test that called it goes on.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(AuthPath()));
  }

  vellumark::testing::TestEnv env;
  cloudstandin::Server srv;
};

TEST_F(LoginTest, DeviceCodeLogin) {
  // Registered in upper case but typed and sent in lower case: the login succeeds only because the
  // service matches codes regardless of case.
  srv.AddDeviceCode("ABC123");
  auto r = Run({"login", "--log", "--debug"}, "abc-123\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("🌐 Opening your browser to log in to Vellumark Cloud...\n   ↳ cloud: " + srv.URL() + "\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("📋 If your browser didn't open, please visit:\n   " + srv.URL() + "/cli-login\n\n"),
            std::string::npos);
  // Piped input isn't echoed, so the line break after the prompt and the code shown as received
  // are the command's own output.
  EXPECT_NE(r.out.find("   Code: \n✅ Code received: abc-123\n🔄 Authenticating...\n\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("🎉 Success! You're now logged in to Vellumark Cloud!\n👤 Logged in as: dev@example.com\n\n"),
            std::string::npos);
  EXPECT_EQ(r.err, "");

  // The code went out without its dash, in the case typed.
  auto login = srv.Requests("POST", "/api/v1/device-login");
  ASSERT_EQ(login.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix check:
  // device_code must be the first field of the body.
  EXPECT_EQ(login[0].body.rfind("{\"device_code\":\"abc123\"", 0), 0u) << login[0].body;
  EXPECT_NE(login[0].body.find("\"client_version\":\"2.17.0\""), std::string::npos);
  EXPECT_EQ(login[0].Header("User-Agent"), "vellumark-cli/2.17.0 Vellumark, Inc.");
  EXPECT_EQ(srv.RefreshCount(), 1) << "the first access token is fetched at login";

  struct stat st{};
  ASSERT_EQ(stat(AuthPath().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The file holds the refresh token,
  // so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string auth = ReadFile(AuthPath());
  EXPECT_NE(auth.find("\"as\": \"dev@example.com\""), std::string::npos);

  // The debug log holds neither the code nor a token.
  std::string logged = ReadFile(env.project() / ".vellumark/debug/debug.log");
  EXPECT_NE(logged.find("Successfully authenticated with device code"), std::string::npos);
  // Both forms of the code are looked for, as typed and as sent, since either could have been
  // logged on its way.
  for (std::string secret : {"abc-123", "abc123", "vmrt_", "vmat_"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }

  // The opener got the login page as its only argument.
  for (int i = 0; i < 2000 && !fs::exists(Opened()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The command doesn't wait for the opener, so the file may appear after the command has ended;
  // the loop above allows 2000 waits of 5 ms, about ten seconds.
  EXPECT_EQ(ReadFile(Opened()), srv.URL() + "/cli-login\n");

  // Logged in: a report, no prompt, nothing sent, no browser.
  fs::remove(Opened());
  // Forgets the first login's requests, so that the check for an empty list below speaks of the
  // second run alone.
  srv.ClearRequests();
  auto again = Run({"login"});
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("\n🔐 You're already logged in!\n\n👤 Logged in as: dev@example.com\n🕐 Logged in at: "),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find(" (UTC)\n\n🚀 Ready to sync with Vellumark Cloud! 💪\n\n"), std::string::npos);
  EXPECT_EQ(again.out.find("Code:"), std::string::npos);
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_FALSE(fs::exists(Opened()));
}

// Bad formats and refused codes both use up attempts, five in all, while a quit word ends the
// command with status 0 and a closed input with status 1. A last line without its line break
// counts as closed input, not as a code.
TEST_F(LoginTest, AttemptsAndQuitWords) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    // Counts the messages that invite another try. Five bad inputs print four of them, because the
    // fifth ends the command with the limit message instead.
    size_t format_errors;
    size_t auth_errors;
    // Texts that must occur in the output. An empty one is found in every string, so it checks
    // nothing for that row.
    std::string out, err;
  } cases[] = {
      {"four bad formats then a good code", "bad\nAB-C12\nABCDEFG\nab!123\nGOOD01\n", 0, 4, 0,
       "🎉 Success! You're now logged in", ""},
      {"five bad formats", "1\n2\n3\n4\n5\n", 1, 4, 0, "", "maximum login attempts exceeded"},
      {"five refused codes", "ZZZ999\nZZZ999\nZZZ999\nZZZ999\nZZZ999\n", 1, 0, 4,
       "❌ Authentication failed: invalid or expired device code\n\nPlease try entering the code again.\n\n",
       "maximum login attempts exceeded"},
      {"q", "q\n", 0, 0, 0, "\n👋 Login cancelled.\n\n", ""},
      {"Quit", "Quit\n", 0, 0, 0, "\n👋 Login cancelled.\n\n", ""},
      {"exit with blanks", " exit \n", 0, 0, 0, "\n👋 Login cancelled.\n\n", ""},
      {"input closed", "", 1, 0, 0, "", "failed to read authentication code: EOF"},
      {"line without end", "ABC", 1, 0, 0, "", "failed to read authentication code: EOF"},
  };
  for (const auto& c : cases) {
    // The cases share one home: a login left by an earlier case would make this run report it and
    // never prompt.
    fs::remove(AuthPath());
    srv.AddDeviceCode("GOOD01");
    auto r = Run({"login"}, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(Occurrences(r.out, "❌ Invalid code format. The code should be 6 alphanumeric characters.\n   Examples: "),
              c.format_errors)
        << c.name;
    EXPECT_EQ(Occurrences(r.out, "❌ Authentication failed: "), c.auth_errors) << c.name;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    // Cancelling also exits with 0, so the status alone can't tell whether a login was stored; the
    // expected success message decides.
    EXPECT_EQ(fs::exists(AuthPath()), c.status == 0 && c.out.find("Success") != std::string::npos) << c.name;
  }
}

TEST_F(LoginTest, OtherServiceErrorsEndAtOnce) {
  srv.Script("POST", "/api/v1/device-login", {500, "boom"});
  // The second code is there for a retry to consume. A single request shows that this kind of
  // failure, unlike a refused code, doesn't lead to another prompt.
  auto r = Run({"login"}, "ABC123\nABC123\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("authentication failed: device login failed with status 500"), std::string::npos) << r.err;
  EXPECT_EQ(srv.Requests("POST", "/api/v1/device-login").size(), 1u);
}

TEST_F(LoginTest, CloudURLFlagWinsOverTheEnvironment) {
  // Were the environment's address taken, the login would fail at once.
  vellumark::testing::RefusingPort refusing;
  env.SetEnv("VELLUMARK_CLOUD_URL", "http://" + refusing.address());
  srv.AddDeviceCode("ABC123");
  // The two trailing slashes must be gone from the address that the command prints.
  auto r = Run({"login", "--cloud-url", srv.URL() + "//"}, "ABC123\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("   ↳ cloud: " + srv.URL() + "\n"), std::string::npos) << r.out;
}

TEST_F(LoginTest, RejectedCommandLineToken) {
  auto r = Run({"login", "--cloud-token", "bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("❌ Failed to authenticate with the provided token:\n   failed to verify refresh token: invalid or "
                       "expired refresh token\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("authentication failed with provided token"), std::string::npos);

  // A valid one counts as logged in, without a user to show.
  auto t = srv.IssueTokens();
  auto ok = Run({"login", "--cloud-token", t.refresh});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("🔐 You're already logged in!"), std::string::npos);
  EXPECT_EQ(ok.out.find("👤 Logged in as"), std::string::npos);
  // A token from the command line serves that run only and is not written to the login file.
  EXPECT_FALSE(fs::exists(AuthPath()));
}

// The steps build on each other: each refused or failed logout must leave the login in place for
// the next one.
TEST_F(LoginTest, Logout) {
  auto none = Run({"logout"});
  ASSERT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "\n🎉 Good news! You're not logged in!\n✨ Nothing to log out from - All is well in the universe! 💫\n\n");

  LogIn();
  // Only the whole word confirms; "y" keeps the login. Further down "YES " with a blank passes, so
  // case and surrounding blanks don't matter.
  auto keep = Run({"logout"}, "y\n");
  ASSERT_EQ(keep.status, 0);
  EXPECT_NE(keep.out.find("Type 'yes' to confirm logout, or anything else to stay connected: \n🎊 Awesome! You're "
                          "staying connected!"),
            std::string::npos)
      << keep.out;
  EXPECT_TRUE(fs::exists(AuthPath()));

  // The end of input is an error rather than a "no", but the login survives it as well.
  auto closed = Run({"logout"}, "");
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("failed to read confirmation: EOF"), std::string::npos) << closed.err;
  EXPECT_TRUE(fs::exists(AuthPath()));

  // Read before the logout removes the file; the stored token is needed afterwards to compare it
  // with the revoked one.
  std::string refresh = ReadFile(AuthPath());
  auto yes = Run({"logout"}, "YES \n");
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_NE(yes.out.find("\n👋 Successfully logged out from Vellumark Cloud.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(AuthPath()));
  auto revoked = srv.Requests("POST", "/api/v1/device-logout");
  ASSERT_EQ(revoked.size(), 1u);
  // What follows the first seven characters of the header must occur in the saved file, so the
  // token revoked is the one that was stored.
  EXPECT_NE(refresh.find(revoked[0].Header("Authorization").substr(7)), std::string::npos);

  LogIn();
  // No input is given: had --force still prompted, the run would have failed at the end of input.
  auto forced = Run({"logout", "--force"});
  ASSERT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out.find("Type 'yes'"), std::string::npos);
  EXPECT_FALSE(fs::exists(AuthPath()));
}

// A dash is dropped only at index 3, so "ab-c123" keeps its dash and is refused, and the case of
// letters is kept. "ÄBC12" is six bytes long in UTF-8 and would pass a mere length check; it fails
// because its first bytes aren't ASCII letters or digits.
TEST(DeviceCodeTest, Normalization) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"abc123", "abc123"}, {"abc-123", "abc123"}, {"ABC-1x3", "ABC1x3"}, {"abc1234", std::nullopt},
      {"ab-c123", std::nullopt}, {"abc_12", std::nullopt}, {"abc12", std::nullopt}, {"ABC 12", std::nullopt},
      {"ÄBC12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDeviceCode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vellumark::cmd
