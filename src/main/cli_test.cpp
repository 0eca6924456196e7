// Runs the real binary with its own HOME and checks output and exit status.
#include <gtest/gtest.h>

#include "testing/cli.h"
#include "testing/testenv.h"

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
