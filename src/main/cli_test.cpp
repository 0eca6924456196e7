// Runs the real binary with its own HOME and checks output and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "main/claudesession_test.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark {
namespace {

using testing::RunProcess;
using testing::TestEnv;
using testing::RunCLI;

TEST(BinaryTest, VersionForms) {
  TestEnv env;
  for (std::string v : {"version", "v", "ver", "--version"}) {
    auto r = RunCLI(env, {v});
    EXPECT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.out, "2.17.0 (Vellumark)\n") << v;
  }
}

TEST(BinaryTest, HelpShowsBannerAndHelp) {
  TestEnv env;
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"h"}, {"help", "nope"}, {"help", "version"}}) {
    auto r = RunCLI(env, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\x1b[38;5;"), std::string::npos) << "banner missing";
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
  }
  auto unknown = RunCLI(env, {"help", "nope"});
  EXPECT_NE(unknown.out.find("Unknown command: nope"), std::string::npos);
  auto plain = RunCLI(env, {"--help"});
  EXPECT_EQ(plain.out.find("\x1b[38;5;"), std::string::npos) << "--help shows no banner";
}

// The hidden man command prints roff manual pages of the root and of each
// command, without hidden flags, and is not listed in the help.
TEST(BinaryTest, ManPrintsManualPages) {
  TestEnv env;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"man"}, {".TH \"VELLUMARK\" \"1\"", ".SH NAME\nvellumark \\- ", "\\fBvellumark\\-sync(1)\\fP"}},
      {{"man", "sync"},
       {".TH \"VELLUMARK\\-SYNC\" \"1\"", ".SH NAME\nvellumark\\-sync \\- Sync markdown files",
        "\\fB\\-s\\fP, \\fB\\-\\-session\\fP", ".SH OPTIONS INHERITED FROM PARENT COMMANDS", "\\fBvellumark(1)\\fP"}},
  };
  for (const auto& c : cases) {
    auto r = RunCLI(env, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    EXPECT_EQ(r.out.find("debug\\-raw"), std::string::npos) << "hidden flag shown";
  }
  EXPECT_EQ(RunCLI(env, {"man", "nope"}).status, 1);
  EXPECT_EQ(RunCLI(env, {"--help"}).out.find("  man "), std::string::npos);
}

TEST(BinaryTest, ParserErrorsPrintUsageAndExitOne) {
  TestEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"vellumark\""},
      {{"version", "--bogus"}, "unknown flag: --bogus"},
  };
  for (auto& c : cases) {
    auto r = RunCLI(env, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
}

// Every file under the test's HOME and project, with its size.
std::map<std::string, uintmax_t> FilesUnder(TestEnv& env) {
  std::map<std::string, uintmax_t> out;
  for (const auto& top : {env.home(), env.project()}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
    }
  }
  return out;
}

// A value-taking flag followed by another flag takes it as no value: the
// command fails before it writes or sends anything, whichever the flag and
// wherever it stands. Logged in, with a session to sync, so that a flag
// read as a value would show as files written or sessions uploaded.
TEST(BinaryTest, ValueFlagNeverTakesTheNextFlag) {
  TestEnv env;
  testing::WriteClaudeSession(env.home(), std::filesystem::canonical(env.project()).string(),
                              "aaaaaaaa-0000-4000-8000-000000000001");
  cloudstandin::Server cloud;
  ASSERT_TRUE(cloud.Start());
  env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
  const std::string token = cloud.IssueTokens().refresh;
  ASSERT_EQ(RunCLI(env, {"version"}).status, 0);  // the configuration files exist from here on
  const auto before = FilesUnder(env);

  struct Case {
    std::vector<std::string> args;  // the flag needing a value is last
    std::string error;
    int status = 1;  // `check` ends every failure of its command line with 2
  } cases[] = {
      {{"sync", "--output-dir"}, "--output-dir"},
      {{"sync", "--debug-dir"}, "--debug-dir"},
      {{"sync", "--config-dir"}, "--config-dir"},
      {{"sync", "-s"}, "'s' in -s"},
      {{"sync", "--session"}, "--session"},
      {{"sync", "--user-data-dir"}, "--user-data-dir"},
      {{"sync", "--providers"}, "--providers"},
      {{"sync", "--telemetry-endpoint"}, "--telemetry-endpoint"},
      {{"sync", "--telemetry-service-name"}, "--telemetry-service-name"},
      {{"sync", "--cloud-url"}, "--cloud-url"},
      {{"sync", "--cloud-token"}, "--cloud-token"},
      {{"sync", "--project-path"}, "--project-path"},
      {{"sync", "--git-origin"}, "--git-origin"},
      {{"--output-dir"}, "--output-dir"},  // before the command's name
      {{"run", "-c"}, "'c' in -c"},
      {{"run", "--command"}, "--command"},
      {{"run", "--resume"}, "--resume"},
      {{"run", "--output-dir"}, "--output-dir"},
      {{"run", "--debug-dir"}, "--debug-dir"},
      {{"run", "--config-dir"}, "--config-dir"},
      {{"run", "--telemetry-endpoint"}, "--telemetry-endpoint"},
      {{"run", "--cloud-url"}, "--cloud-url"},
      {{"watch", "--config-dir"}, "--config-dir"},
      {{"watch", "--output-dir"}, "--output-dir"},
      {{"watch", "--user-data-dir"}, "--user-data-dir"},
      {{"watch", "--telemetry-service-name"}, "--telemetry-service-name"},
      {{"resume", "--session"}, "--session"},
      {{"resume", "--debug-dir"}, "--debug-dir"},
      {{"search", "--output-dir"}, "--output-dir"},
      {{"list", "--user-data-dir"}, "--user-data-dir"},
      {{"check", "-c"}, "'c' in -c", 2},
      {{"check", "--user-data-dir"}, "--user-data-dir", 2},
      {{"login", "--cloud-url"}, "--cloud-url"},
      {{"logout", "--cloud-url"}, "--cloud-url"},
      {{"skills", "--cloud-url"}, "--cloud-url"},
      {{"skills", "install", "--agents"}, "--agents"},
      {{"skills", "reject", "x", "--note"}, "--note"},
  };
  // What follows the flag takes turns: a switch, a global switch, the end
  // of the flags, a lone dash.
  const std::string follows[] = {"--no-cloud-sync", "--silent", "--", "-"};
  size_t turn = 0;
  for (const auto& c : cases) {
    {
      const std::string& next = follows[turn++ % std::size(follows)];
      std::vector<std::string> args = {"--cloud-token", token};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(next);
      if (c.args.size() == 1) args.push_back("sync");
      std::string line;
      for (size_t i = 2; i < args.size(); ++i) line += args[i] + " ";
      SCOPED_TRACE(line);
      auto r = RunCLI(env, args, 30);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_TRUE(testing::Contains(r.err, "flag needs an argument: " + c.error)) << r.err;
      if (c.status == 1) {
        EXPECT_TRUE(testing::Contains(r.err, "Usage:")) << r.err;
      }
    }
  }
  EXPECT_EQ(FilesUnder(env), before);
  EXPECT_TRUE(cloud.Requests().empty()) << cloud.Requests().front().method << " " << cloud.Requests().front().path;

  // A value that begins with "-" is given attached, and the switch after it
  // still counts.
  auto attached = RunCLI(env, {"--cloud-token", token, "sync", "--output-dir=-out", "--no-cloud-sync"});
  EXPECT_EQ(attached.status, 0) << attached.err;
  EXPECT_EQ(testing::ProjectHistoryFileCount(env), 0u);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::is_empty(env.project() / "-out", ec) || ec);
  EXPECT_TRUE(cloud.Requests("PUT").empty());
}

TEST(BinaryTest, ConfiguredConsoleWithSilentFailsEveryCommand) {
  TestEnv env;
  testing::WriteFile(env.home() / ".vellumark/cli/config.toml", "[logging]\nconsole = true\n");
  auto r = RunCLI(env, {"version", "--silent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot use `console` and `silent` together. These are mutually exclusive"), std::string::npos);
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
}

TEST(BinaryTest, UserConfigCreatedOwnerOnly) {
  TestEnv env;
  auto r = RunCLI(env, {"version"});
  ASSERT_EQ(r.status, 0);
  auto p = env.home() / ".vellumark/cli/config.toml";
  ASSERT_TRUE(std::filesystem::exists(p));
  auto perms = std::filesystem::status(p).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace vellumark
