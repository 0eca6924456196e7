// What is Copilot CLI's own in its launch and check: the version text, a
// failed probe of a custom command (its arguments before "--", the version
// flag after them) and a watch ended by its context. Its command lines, the
// states of its check and its run are a row of the terminal-agent kit's
// table (src/main/kit_launch_test.cpp).
#include "pkg/providers/copilotcli/launch.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/providers/copilotcli/check.h"
#include "pkg/providers/copilotcli/provider.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotcli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestEnv;

TEST(CopilotCheckTest, VersionText) {
  struct Case {
    std::string out, want;
  } cases[] = {{"GitHub Copilot CLI 1.0.34.\nCommit: abc\n", "1.0.34"},
               {"1.0.34\n", "1.0.34"},
               {"", "unknown"},
               {"  \n\n", "unknown"},
               {"v1..", "v1."}};
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.out), c.want) << c.out;
}

// A failing probe of a custom command: the version flag goes after its
// arguments but before a "--", and the help text names what ran.
TEST(CopilotCheckTest, FailedProbeOfACustomCommand) {
  struct Case {
    std::string custom;
    std::string probe_args;  // what the probe was given
    std::string message;     // in the help text, after "`<program>"
  } cases[] = {
      {"copilot --flag", "--flag --version",
       " --flag --version` failed.\n\nError output:\nbroken install\n\n• Try running `"},
      {"copilot --flag -- tail", "--flag --version -- tail", " --flag -- tail --version` failed.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.custom);
    TestEnv env;
    const fs::path bin = env.root() / "bin", args = env.root() / "args";
    testing::WriteScript(bin / "copilot", "#!/bin/sh\necho \"$*\" > '" + args.string() +
                                              "'\necho 'broken install' >&2\nexit 1\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
    Provider copilot;
    copilot.probe.Timeout = std::chrono::milliseconds(3000);
    auto r = copilot.Check(c.custom);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorType, "unknown");
    EXPECT_NE(r.ErrorMessage.find("`" + (bin / "copilot").string() + c.message), std::string::npos) << r.ErrorMessage;
    EXPECT_EQ(testing::ReadFile(args), c.probe_args + "\n");
  }
}

TEST(CopilotCheckTest, ProbeThatCannotStartIsUnknown) {
  TestEnv env;
  fs::create_directories(env.root() / "bin");
  testing::WriteScript(env.root() / "bin/copilot", "#!/nonexistent/interpreter\n");
  Provider copilot;
  copilot.probe.Timeout = std::chrono::milliseconds(2000);
  auto r = copilot.Check((env.root() / "bin/copilot").string());
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ErrorType, "unknown");
}

TEST(CopilotLaunchTest, WatchAgentEndsWithTheContext) {
  TestEnv env;
  testing::RecordedLog log;
  auto ctx = core::Context::Background().WithCancel();
  // Cancels only once the watcher runs: a cancel before that would pass
  // without a running watch ever being stopped.
  bool started = false;
  std::thread stopper([&] {
    started = log.WaitFor("Copilot CLI watcher started");
    ctx.Cancel();
  });
  auto err = Provider().WatchAgent(ctx, env.project().string(), false, [](const spi::AgentChatSession&) {});
  stopper.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(err.Is(core::ErrCanceled()));
  EXPECT_EQ(log.Count("Copilot CLI watcher stopped"), 1u);
}

}  // namespace
}  // namespace vellumark::providers::copilotcli
