// Launching Claude Code: a fake `claude` script on a temporary PATH writes
// a real transcript into its store a few records at a time while the
// watcher delivers the session.
#include "pkg/providers/claudecode/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/testutil_test.h"
#include "pkg/providers/claudecode/watcher.h"
#include "pkg/providers/claudecode/watchtest_test.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TestEnv;
using watchtest::LogCapture;
using watchtest::Recorder;

const std::string kHeavyID = "d6e0bada-1959-4eec-a9d2-0bfade768d8f";  // marot_spotter__tool_heavy
const std::string kU = "0a1b2c3d-0000-4000-8000-00000000abcd";

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// A test environment with the fake agent first on PATH.
struct FakeAgent {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  fs::path dir = env.root() / "fake";  // what the agent records

  FakeAgent() {
    fs::create_directories(dir);
    watchtest::WriteFakeClaude(bin / "claude");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
    env.SetEnv("FAKE_DIR", dir.string());
    env.SetEnv("FAKE_FIXTURE", (testing::FixturesDir() / "claude-code" / "marot_spotter__tool_heavy.jsonl").string());
    env.SetEnv("FAKE_SESSION", kHeavyID);
    env.SetEnv("FAKE_CHUNKS", "");
  }
  std::vector<std::string> Argv() { return Split(ReadFile(dir / "argv")); }
  std::string Folder() {
    auto f = ResolveClaudeProjectDir(env.project().string());
    EXPECT_TRUE(f.ok());
    return *f;
  }
  fs::path Ack() const { return dir / "ack"; }
  fs::path Exited() const { return dir / "exited"; }
};

WatcherOptions Fast() {
  WatcherOptions o;
  o.ListInterval = 50ms;
  o.SetupSettle = 20ms;
  return o;
}

TEST(ClaudeCodeLaunch, DefaultCommand) {
  enum Where { LocalBin = 1, OnPath = 2, Legacy = 4 };
  struct Case {
    int present;
    std::string want;  // "~" stands for the home directory
  } cases[] = {
      {LocalBin | OnPath | Legacy, "~/.local/bin/claude"},
      {OnPath | Legacy, "claude"},
      {Legacy, "~/.claude/local/claude"},
      {0, "claude"},
  };
  for (const auto& c : cases) {
    TestEnv env;
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    env.SetEnv("PATH", bin.string());
    // Only existence counts for the files in the home directory.
    if (c.present & LocalBin) testing::WriteFile(env.home() / ".local/bin/claude", "");
    if (c.present & Legacy) testing::WriteFile(env.home() / ".claude/local/claude", "");
    if (c.present & OnPath) watchtest::WriteFakeClaude(bin / "claude");
    std::string want = c.want[0] == '~' ? env.home().string() + c.want.substr(1) : c.want;
    EXPECT_EQ(GetDefaultClaudeCommand(), want) << c.present;
  }
}

TEST(ClaudeCodeLaunch, ResumeIDIsCheckedBeforeAnythingStarts) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"  " + kU + "\n", true},
      {std::string(36, 'a'), false},                    // no dash
      {kU.substr(1), false},                            // 35 characters
      {"-" + kU.substr(1), false},                      // would be read as an option
      {"--model=x-0000-4000-8000-000000000001", false},  // likewise
      {"../../etc/x-0000-4000-8000-0000000001", false},  // a path
  };
  for (const auto& c : cases) {
    FakeAgent fa;
    LogCapture logs;
    auto w = std::make_shared<Watcher>(Fast());
    Recorder rec;
    core::Error err = ExecAgentAndWatch(w, fa.env.project().string(), "", c.id, false, rec.Callback());
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      auto argv = fa.Argv();
      EXPECT_EQ(argv, (std::vector<std::string>{"--resume", kU})) << c.id;
      continue;
    }
    ASSERT_TRUE(err) << c.id;
    std::string trimmed = c.id;
    EXPECT_EQ(err.Text(), "invalid session ID format for Claude Code: " + trimmed + " (must be a UUID)");
    EXPECT_FALSE(fs::exists(fa.dir / "argv")) << c.id;
    EXPECT_EQ(logs.Count("SetWatcherCallback: Callback set"), 0u);
  }
}

// The run itself (arguments, directory, exit status, a relative store made
// absolute) is a row of the terminal-agent kit's table, through
// ExecAgentAndWatch; ExecuteClaude alone reports the exit unwrapped, under
// the agent's name.
TEST(ClaudeCodeLaunch, ExecuteClaudeReportsTheExitUnderTheAgentsName) {
  FakeAgent fa;
  fa.env.SetEnv("FAKE_EXIT", "3");
  core::Error err = ExecuteClaude(fa.env.project().string(), "", "");
  ASSERT_TRUE(err);
  const auto* exit = err.As<spi::AgentExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  EXPECT_EQ(exit->Code, 3);
  EXPECT_EQ(exit->Agent, "Claude Code");
  EXPECT_EQ(err.Text(), "Claude Code exited with status 3");
}

// The agent writes its transcript in four parts and waits after each until
// the test has seen that many deliveries (or 15 s have passed).
void RunLive(FakeAgent& fa, const std::function<core::Error(spi::SessionCallback)>& run, int exit_code) {
  fa.env.SetEnv("FAKE_CHUNKS", "1,4 5,11 12,17 18,39");
  fa.env.SetEnv("FAKE_ACK", "1");
  fa.env.SetEnv("FAKE_EXIT", std::to_string(exit_code));
  Recorder rec(fa.Ack(), fa.Exited());
  core::Error err = run(rec.Callback());
  if (exit_code == 0) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "claude Code execution failed: Claude Code exited with status " + std::to_string(exit_code));
    const auto* exit = err.As<spi::AgentExitError>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->Code, exit_code);
  }

  auto all = rec.All();
  std::set<size_t> live_sizes;
  for (const auto& d : all) {
    EXPECT_EQ(d.sessionID, kHeavyID);
    if (!d.agentExited) live_sizes.insert(d.records);
  }
  // Delivered while the agent ran, growing with the transcript.
  EXPECT_GE(live_sizes.size(), 2u);
  // The last delivery, made after the exit, is the complete session.
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back().agentExited);
  auto fresh = GetFolderSession(fa.Folder(), kHeavyID, fa.env.project().string(), false);
  ASSERT_TRUE(fresh.ok() && *fresh);
  EXPECT_EQ(all.back().rawData, (*fresh)->RawData);
  EXPECT_GT(all.back().records, *live_sizes.begin());
}

TEST(ClaudeCodeLaunch, ExecAgentAndWatchDeliversLiveAndAfterTheExit) {
  for (int exit_code : {0, 3}) {
    SCOPED_TRACE(exit_code);
    FakeAgent fa;
    fs::create_directories(fa.env.home() / ".claude" / "projects");
    auto w = std::make_shared<Watcher>();
    RunLive(
        fa,
        [&](spi::SessionCallback cb) {
          return ExecAgentAndWatch(w, fa.env.project().string(), "", "", false, std::move(cb));
        },
        exit_code);
    EXPECT_EQ(w->RunningTasks(), 0u);
  }
}

TEST(ClaudeCodeLaunch, ExecAgentAndWatchWhenClaudeCodeWasNeverSetUp) {
  // The agent creates its configuration directory itself.
  FakeAgent fa;
  ASSERT_FALSE(fs::exists(fa.env.home() / ".claude"));
  LogCapture logs;
  auto w = std::make_shared<Watcher>(Fast());
  RunLive(
      fa,
      [&](spi::SessionCallback cb) {
        return ExecAgentAndWatch(w, fa.env.project().string(), "", "", false, std::move(cb));
      },
      0);
  EXPECT_EQ(logs.Count("WatchForClaudeSetup: Successfully started project watcher"), 1u);
}

TEST(ClaudeCodeLaunch, QuitDuringAShellCommandStillSavesTheSession) {
  FakeAgent fa;
  fs::create_directories(fa.env.home() / ".claude" / "projects");
  // Ends right after a Bash call, before its result.
  fa.env.SetEnv("FAKE_CHUNKS", "1,5");
  fa.env.SetEnv("FAKE_GAP", "0.5");
  auto w = std::make_shared<Watcher>(Fast());
  Recorder rec({}, fa.Exited());
  core::Error err = ExecAgentAndWatch(w, fa.env.project().string(), "", "", false, rec.Callback());
  EXPECT_FALSE(err) << err.Text();
  auto all = rec.All();
  ASSERT_FALSE(all.empty());
  for (const auto& d : all) EXPECT_TRUE(d.agentExited) << "held back while the command ran";
  EXPECT_NE(all.back().rawData.find("toolu_018GZVh9ymkrdx1TnR8reg5Y"), std::string::npos);
  EXPECT_EQ(w->Gate().Size(), 0u);
}

TEST(ClaudeCodeLaunch, WatchAgentUntilCancelled) {
  TestEnv env;
  LogCapture logs;
  auto w = std::make_shared<Watcher>();
  core::Context ctx = core::Context::Background().WithCancel();

  // Started before Claude Code's first run: without its projects directory
  // the watch waits for it instead of failing.
  Recorder rec;
  core::Error result;
  std::thread t([&] { result = kit::WatchAgent(ClaudeAgent(w), ctx, env.project().string(), false, rec.Callback()); });
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Count("WatchForClaudeSetup: Successfully started watching"); }));
  fs::create_directories(env.home() / ".claude" / "projects");
  auto folder = GetClaudeCodeProjectDir(env.project().string());
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("startProjectWatcher: Now watching for events in parent directory"); }));

  using namespace testutil;
  const std::string done = "cccccccc-0000-4000-8000-000000000001";
  const std::string held = "cccccccc-0000-4000-8000-000000000002";
  auto session = [](const std::string& sid, bool open_bash) {
    std::string s = Line("user", sid + "-1", "", "2025-06-01T10:00:00.000Z", sid, UserMsg("run the tests"));
    if (open_bash) {
      s += Line("assistant", sid + "-2", sid + "-1", "2025-06-01T10:00:01.000Z", sid,
                AgentMsg(R"({"type":"tool_use","id":"T1","name":"Bash","input":{"command":"make test"}})"));
    }
    return s;
  };
  fs::create_directories(*folder);
  // Transcripts already there when monitoring begins would only be read at
  // their next change.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("startProjectWatcher: Successfully monitoring project directory for future changes"); }));
  testing::WriteFile(fs::path(*folder) / (done + ".jsonl"), session(done, false));
  testing::WriteFile(fs::path(*folder) / (held + ".jsonl"), session(held, true));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(done) >= 1; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return w->Gate().Size() == 1; }));
  EXPECT_EQ(rec.CountFor(held), 0u);

  ctx.Cancel();
  t.join();
  EXPECT_TRUE(result.Is(core::ErrCanceled())) << result.Text();
  // Watching stopped: the held session is saved as it stands.
  EXPECT_EQ(rec.CountFor(held), 1u);
  EXPECT_EQ(w->RunningTasks(), 0u);
  EXPECT_EQ(logs.Count("WatchAgent: Received AgentChatSession"), rec.Size());
}

}  // namespace
}  // namespace vellumark::providers::claudecode
