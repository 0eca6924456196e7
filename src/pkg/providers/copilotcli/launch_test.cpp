// Launching and checking `copilot`: command lines, resume arguments, the
// version probe, and runs of a fake agent script with the watcher around it.
#include "pkg/providers/copilotcli/launch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/providers/copilotcli/check.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/copilotcli/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotcli {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using testing::TestEnv;
using Args = std::vector<std::string>;

TEST(CopilotLaunchTest, ResumeArguments) {
  struct Case {
    std::string custom;
    std::string id;
    Args want;
  } cases[] = {
      {"copilot", "", {}},
      {"copilot --model x", "S", {"--model", "x", "--resume=S"}},
      {"copilot --resume", "S", {"--resume", "S"}},
      {"copilot -r old --x", "S", {"-r", "S", "--x"}},
      {"copilot --resume=old", "S", {"--resume=S"}},
      {"copilot -a -- --resume", "S", {"-a", "--resume=S", "--", "--resume"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::ParseRunCommand(CopilotAgent(), c.custom, c.id).args, c.want) << c.custom;
}

TEST(CopilotLaunchTest, CommandLines) {
  TestEnv env;
  const std::string home = env.home().string();
  struct Case {
    std::string custom;
    std::string program;
    Args args;
  } cases[] = {
      {"", "copilot", {}},
      {"   ", "copilot", {}},
      {"~/bin/copilot --flag 'two words'", home + "/bin/copilot", {"--flag", "two words"}},
      {"~ x", "~", {"x"}},
      {"~other/copilot", "~other/copilot", {}},
  };
  for (const auto& c : cases) {
    auto cmd = ParseCommand(c.custom);
    EXPECT_EQ(cmd.program, c.program) << c.custom;
    EXPECT_EQ(cmd.args, c.args) << c.custom;
  }
}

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

struct FakeCopilot {
  fs::path bin, log;
  FakeCopilot(TestEnv& env, const std::string& body, bool executable = true) {
    bin = env.root() / "bin";
    log = env.root() / "agent-log";
    fs::create_directories(bin);
    testing::WriteScript(bin / "copilot", "#!/bin/sh\n"
                                          "echo \"args:$*\" >> '" + log.string() + "'\n"
                                          "echo \"cwd:$(pwd)\" >> '" + log.string() + "'\n"
                                          "echo \"home:$COPILOT_HOME\" >> '" + log.string() + "'\n" + body + "\n");
    if (!executable) fs::permissions(bin / "copilot", fs::perms::owner_read | fs::perms::owner_write);
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }
  std::string Log() { return testing::ReadFile(log); }
};

TEST(CopilotCheckTest, InstallStates) {
  struct Case {
    std::string name;
    std::string body;  // empty: no copilot on PATH
    bool executable;
    std::string custom;
    bool success;
    std::string type, version, message;
  } cases[] = {
      {"installed", "echo 'GitHub Copilot CLI 1.0.34.'", true, "", true, "", "1.0.34", ""},
      {"missing", "", true, "", false, "not_found", "",
       "Copilot CLI could not be found.\n\n• Install GitHub Copilot CLI and ensure `copilot` is on your PATH.\n"
       "• Or pass a custom command via `vellumark check copilot -c \"path/to/copilot\"`.\n"},
      {"missing custom", "", true, "/nowhere/copilot -x", false, "not_found", "",
       "Copilot CLI could not be found.\n\n• Verify the path you supplied points to the `copilot` executable.\n"
       "• Provided command: /nowhere/copilot\n"},
      {"not executable", "exit 0", false, "", false, "permission_denied", "", "Copilot CLI exists but isn't executable."},
      {"probe fails", "echo 'broken install' >&2; exit 1", true, "copilot --flag", false, "unknown", "",
       "/bin/copilot --flag --version` failed.\n\nError output:\nbroken install\n\n• Try running `"},
      {"probe fails before a separator", "echo 'broken install' >&2; exit 1", true, "copilot --flag -- tail", false,
       "unknown", "", "/bin/copilot --flag -- tail --version` failed.\n\n"},
      {"probe hangs", "sleep 30", true, "", false, "unknown", "", "--version` failed.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    std::unique_ptr<FakeCopilot> agent;
    if (c.body.empty()) {
      env.SetEnv("PATH", (env.root() / "empty").string());
    } else {
      agent = std::make_unique<FakeCopilot>(env, c.body, c.executable);
    }
    auto r = CheckCopilot(c.custom, kit::ProbeOptions{std::chrono::milliseconds(3000)});
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.ErrorType, c.type);
    EXPECT_EQ(r.Version, c.version);
    EXPECT_NE(r.ErrorMessage.find(c.message), std::string::npos) << r.ErrorMessage;
    if (c.success) {
      EXPECT_EQ(r.Location, (agent->bin / "copilot").string());
      EXPECT_NE(agent->Log().find("args:--version"), std::string::npos);
    }
    if (c.name == "probe fails") EXPECT_NE(agent->Log().find("args:--flag --version"), std::string::npos);
    if (c.name == "probe fails before a separator") {
      EXPECT_NE(agent->Log().find("args:--flag --version -- tail\n"), std::string::npos);
    }
  }
}

TEST(CopilotCheckTest, ProbeThatCannotStartIsUnknown) {
  TestEnv env;
  fs::create_directories(env.root() / "bin");
  testing::WriteScript(env.root() / "bin/copilot", "#!/nonexistent/interpreter\n");
  auto r = CheckCopilot((env.root() / "bin/copilot").string(), kit::ProbeOptions{std::chrono::milliseconds(2000)});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ErrorType, "unknown");
}

TEST(CopilotLaunchTest, RunsInTheProjectWithAnAbsoluteStore) {
  TestEnv env;
  FakeCopilot agent(env, "exit 3");
  env.SetEnv("COPILOT_HOME", "rel-home");
  const std::string cwd = fs::current_path().string();
  auto err = ExecuteCopilot(env.project().string(), "", "abc-1");
  const auto* exit = err.As<spi::AgentExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  EXPECT_EQ(exit->Code, 3);
  EXPECT_EQ(err.Text(), "Copilot CLI exited with status 3");
  std::string log = agent.Log();
  EXPECT_NE(log.find("args:--resume=abc-1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cwd:" + env.project().string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("home:" + cwd + "/rel-home\n"), std::string::npos) << log;

  FakeCopilot killed(env, "kill -9 $$");
  auto sig = ExecuteCopilot(env.project().string(), "", "");
  ASSERT_NE(sig.As<spi::AgentExitError>(), nullptr) << sig.Text();
  EXPECT_EQ(sig.As<spi::AgentExitError>()->Code, -1);

  EXPECT_FALSE(ExecuteCopilot(env.project().string(), "/nowhere/copilot", "").As<spi::AgentExitError>());
}

TEST(CopilotLaunchTest, ExecAgentAndWatchDeliversWhatTheAgentWrote) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  const std::string dir = (StoreRoot(env) / "s-1").string();
  FakeCopilot agent(env, "mkdir -p '" + dir + "'\nprintf '%s' " + "'" + Start("s-1", project) +
                             Prompt("u", "t", "written by the agent") + "' > '" + dir + "/events.jsonl'\nexit 0");
  std::mutex mu;
  std::vector<std::string> delivered;
  Provider provider;
  auto err = provider.ExecAgentAndWatch(env.project().string(), "", "", false, [&](const spi::AgentChatSession& s) {
    std::lock_guard<std::mutex> lock(mu);
    delivered.push_back(s.SessionID);
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(delivered, std::vector<std::string>{"s-1"});

  // An ID that could be read as an option never reaches the agent.
  auto bad = provider.ExecAgentAndWatch(env.project().string(), "", "--yolo", false, nullptr);
  EXPECT_TRUE(bad);
  EXPECT_EQ(agent.Log().find("--yolo"), std::string::npos);
}

TEST(CopilotLaunchTest, WatchAgentEndsWithTheContext) {
  TestEnv env;
  auto ctx = core::Context::Background().WithCancel();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto err = Provider().WatchAgent(ctx, env.project().string(), false, [](const spi::AgentChatSession&) {});
  stopper.join();
  EXPECT_TRUE(err.Is(core::ErrCanceled()));
}

}  // namespace
}  // namespace vellumark::providers::copilotcli
