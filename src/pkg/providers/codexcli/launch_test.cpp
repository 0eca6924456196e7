// The codex executable as this provider uses it: the command choice and
// default search (with time-limited brew and npm look-ups) and the install
// check's two version flags and custom help text. Its command lines, the
// states of its check and its run are a row of the terminal-agent kit's
// table (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/providers/codexcli/check.h"
#include "pkg/providers/codexcli/launch.h"
#include "pkg/providers/codexcli/provider.h"
#include "testing/testenv.h"

namespace vellumark::providers::codexcli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// A bin directory first on PATH, with scripts in it; brew and npm there
// fail at once so that the machine's own never answer the default search.
struct Bin {
  fs::path dir;
  explicit Bin(TestEnv& env) : dir(env.root() / "bin") {
    fs::create_directories(dir);
    env.SetEnv("PATH", dir.string() + ":/usr/bin:/bin");
    Script("brew", "exit 1");
    Script("npm", "exit 1");
  }
  fs::path Script(const std::string& name, const std::string& body) {
    testing::WriteScript(dir / name, "#!/bin/sh\n" + body + "\n");
    return dir / name;
  }
};

TEST(CodexLaunch, CommandChoiceAndDefaultSearch) {
  TestEnv env;
  Bin bin(env);
  auto tilde = ParseCodexCommand("~/tools/codex --a 'b c'");
  EXPECT_EQ(tilde.program, (env.home() / "tools/codex").string());
  EXPECT_EQ(tilde.args, (std::vector<std::string>{"--a", "b c"}));
  EXPECT_EQ(ExpandTilde("~other/x"), "~other/x");
  EXPECT_EQ(ExpandTilde("~"), env.home().string());
  EXPECT_EQ(ParseCodexCommand("   ").program, "codex");

  // brew answers, npm hangs: the hang is cut off by the probe time limit.
  fs::create_directories(env.root() / "brew/bin");
  testing::WriteScript(env.root() / "brew/bin/codex", "#!/bin/sh\n");
  bin.Script("brew", "echo " + (env.root() / "brew").string());
  bin.Script("npm", "sleep 30");
  SetProbeOptionsForTest({std::chrono::milliseconds(300)});
  EXPECT_EQ(GetDefaultCodexCommand(), (env.root() / "brew/bin/codex").string());
  fs::remove(env.root() / "brew/bin/codex");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetDefaultCodexCommand(), "codex");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "a hung npm must not hang the search";

  fs::create_directories(env.root() / "nvm/versions/node/current/bin");
  testing::WriteScript(env.root() / "nvm/versions/node/current/bin/codex", "#!/bin/sh\n");
  env.SetEnv("NVM_DIR", (env.root() / "nvm").string());
  EXPECT_EQ(GetDefaultCodexCommand(), (env.root() / "nvm/versions/node/current/bin/codex").string());
  fs::create_directories(env.root() / "hb/bin");
  testing::WriteScript(env.root() / "hb/bin/codex", "#!/bin/sh\n");
  env.SetEnv("HOMEBREW_PREFIX", " " + (env.root() / "hb").string() + " ");
  EXPECT_EQ(GetDefaultCodexCommand(), (env.root() / "hb/bin/codex").string());
  SetProbeOptionsForTest({});
}

// npm's global bin directory comes from `npm prefix -g` (npm 9 has no
// `npm bin`); `npm bin -g` is asked only when the prefix cannot be, and
// never after a hang.
TEST(CodexLaunch, NpmGlobalBinDirectory) {
  struct Case {
    const char* name;
    std::string npm;        // body after the call is recorded; $R is the test root
    std::string found;      // under $R, or "" for the bare name
    std::string calls;
  } cases[] = {
      {"prefix with spaces", "[ \"$1\" = prefix ] && { echo \"$R/npm global\"; echo 'npm WARN config x' >&2; exit 0; }; exit 1",
       "npm global/bin/codex", "prefix -g --logs-max=0\n"},
      {"prefix without codex", "echo \"$R/empty\"", "", "prefix -g --logs-max=0\n"},
      {"fails", "echo 'Unknown command' >&2; exit 1", "", "prefix -g --logs-max=0\nbin -g\n"},
      {"hangs", "sleep 30", "", "prefix -g --logs-max=0\n"},
      {"only bin", "[ \"$1\" = bin ] && { echo \"$R/old/bin\"; exit 0; }; exit 1", "old/bin/codex", "prefix -g --logs-max=0\nbin -g\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    Bin bin(env);
    const std::string root = env.root().string();
    for (const char* dir : {"npm global/bin", "old/bin", "empty"}) fs::create_directories(env.root() / dir);
    testing::WriteScript(env.root() / "npm global/bin/codex", "#!/bin/sh\n");
    testing::WriteScript(env.root() / "old/bin/codex", "#!/bin/sh\n");
    bin.Script("npm", "R='" + root + "'\necho \"$@\" >> \"$R/calls\"\n" + c.npm);
    SetProbeOptionsForTest({std::chrono::milliseconds(300)});
    EXPECT_EQ(GetDefaultCodexCommand(), c.found.empty() ? "codex" : (env.root() / c.found).string());
    SetProbeOptionsForTest({});
    EXPECT_EQ(testing::ReadFile(env.root() / "calls"), c.calls);
  }
}

TEST(CodexLaunch, InstallCheck) {
  struct Case {
    const char* name;
    std::string script;  // "" = no codex on PATH
    std::string custom;
    bool success;
    std::string type;
    std::string message_start;
    std::string flag;
  } cases[] = {
      {"only -V", "case \"$1\" in -V) echo 'codex 1.0';; *) echo 'unknown option' >&2; exit 2;; esac", "", true, "",
       "", "-V"},
      {"silent", "exit 0", "", false, "no_output", "  ⚠️  No version information from codex\n\n", "--version"},
      {"both flags fail", "echo broken >&2; exit 1", "", false, "unknown",
       "  ⚠️  Error running 'codex --version'\n  📋 Error details: broken\n", "-V"},
      {"custom missing", "", "/nowhere/codex --x", false, "not_found",
       "  🔍 Could not find Codex CLI at: /nowhere/codex\n\n  💡 Here's how to fix this:\n\n     • Double-check", ""},
      {"hangs", "sleep 30", "", false, "unknown", "  ⚠️  Error running 'codex --version'\n", "-V"},
  };
  for (const auto& c : cases) {
    TestEnv env;
    Bin bin(env);
    if (!c.script.empty()) bin.Script("codex", "echo \"$@\" >> '" + (env.root() / "args").string() + "'\n" + c.script);
    Provider codex;
    codex.probe.Timeout = std::chrono::milliseconds(500);
    spi::CheckResult r = codex.Check(c.custom);
    EXPECT_EQ(r.Success, c.success) << c.name << ": " << r.ErrorMessage;
    EXPECT_EQ(r.ErrorType, c.type) << c.name;
    EXPECT_EQ(r.ErrorMessage.substr(0, c.message_start.size()), c.message_start) << c.name;
    if (c.success) { EXPECT_EQ(r.Location, (bin.dir / "codex").string()) << c.name; }
    if (!c.flag.empty() && !c.script.empty()) {
      // The flags tried, one a line: the last one gave the outcome.
      std::string tried = testing::ReadFile(env.root() / "args");
      tried.pop_back();
      EXPECT_EQ(tried.substr(tried.rfind('\n') + 1), c.flag) << c.name;
    }
    if (std::string(c.name) == "silent") {
      EXPECT_EQ(testing::ReadFile(env.root() / "args"), "--version\n") << "-V is not tried after no output";
    }
  }
  std::string defaults = BuildCheckErrorMessage("not_found", "codex", false, "");
  EXPECT_EQ(defaults.substr(defaults.rfind('\n') + 1), "        • Example: vellumark check codex -c \"/opt/local/bin/codex\"");
}

}  // namespace
}  // namespace vellumark::providers::codexcli
