// The store watcher on real inotify and real SQLite commits (made by the
// test helper the fake agent uses), and the launch around a fake
// cursor-agent: arguments, environment, exit status and interrupt
// forwarding.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "pkg/providers/cursorcli/launch.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcli/testutil_test.h"
#include "pkg/providers/cursorcli/watcher.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcli {
namespace {

using namespace testutil;
using testing::TestEnv;

// Commits from a separate process, so the watcher sees the change as one made by another
// connection. A failed ASSERT leaves just this helper; the calling test carries on.
void Commit(const fs::path& store, const std::vector<std::string>& messages) {
  fs::create_directories(store.parent_path());
  std::vector<std::string> argv = {(vellumark::testing::BinaryDir() / "vm_cursor_commit").string(), store.string()};
  argv.insert(argv.end(), messages.begin(), messages.end());
  auto r = testing::RunProcess(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Deliveries collected from the watcher's thread.
struct Inbox {
  // Guards got, which the watcher's thread fills while the test thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<spi::AgentChatSession> got;
  spi::SessionCallback Callback() {
    // Captures this, so an Inbox has to outlive its watcher; the tests declare it first for that
    // reason.
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(s);
      cv.notify_all();
    };
  }
  // Waits for a delivery of the session with at least n exchanges.
  bool WaitFor(const std::string& id, size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(mu);
    // Looks through past deliveries as well, so one that came before the call counts. A delivery
    // carries the whole chat, so n is the total number of exchanges, not the number added since
    // the last one.
    return cv.wait_for(lk, limit, [&] {
      for (const auto& s : got) {
        if (s.SessionID == id && s.SessionData && s.SessionData->Exchanges->size() >= n) return true;
      }
      return false;
    });
  }
  size_t Count(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    return std::count_if(got.begin(), got.end(), [&](const auto& s) { return s.SessionID == id; });
  }
};

// Rescan stays at its default of 60 s, longer than the 20 s WaitFor allows, so events and polls
// have to bring the deliveries.
WatcherOptions Fast() {
  WatcherOptions o;
  o.Debounce = std::chrono::milliseconds(10);
  o.Poll = std::chrono::milliseconds(20);
  return o;
}

TEST(CursorWatcherTest, DeliversCommitsAfterTheStartOnly) {
  TestEnv env;
  const fs::path old_store = HashDir(env) / "old" / "store.db";
  // Committed before the watcher exists, so this chat becomes part of the baseline.
  Commit(old_store, {User("before the start")});
  Inbox inbox;
  auto w = WatchCursorProject(env.project().string(), false, inbox.Callback(), Fast());
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // A second Start is refused and leaves the running watcher as it is, which the deliveries below
  // depend on.
  EXPECT_EQ((*w)->Start().Text(), "cursor watcher already started");

  const fs::path fresh = HashDir(env) / "fresh" / "store.db";
  Commit(fresh, {User("new chat")});
  ASSERT_TRUE(inbox.WaitFor("fresh", 1));
  // The reply joins the first exchange and the new prompt opens the second, hence the wait for 2.
  Commit(fresh, {Assistant("reply"), User("second prompt")});
  ASSERT_TRUE(inbox.WaitFor("fresh", 2));
  // The delivery must hold the prompt from before the start as well as this one, which makes 2
  // exchanges.
  Commit(old_store, {User("the old chat moves")});
  ASSERT_TRUE(inbox.WaitFor("old", 2));
  (*w)->Stop();
  std::lock_guard<std::mutex> lk(inbox.mu);
  for (const auto& s : inbox.got) {
    // Built as sync builds it: no message times the store does not hold;
    // raw data with every blob.
    EXPECT_TRUE((*s.SessionData->Exchanges)[0].StartTime.empty());
    EXPECT_EQ(s.RawData.front(), '[');
  }
}

TEST(CursorWatcherTest, ProjectDirectoryCreatedLaterAndTheFinalScan) {
  TestEnv env;
  Inbox inbox;
  WatcherOptions slow;
  slow.Poll = std::chrono::hours(1);  // only events and the final scan deliver
  auto w = WatchCursorProject(env.project().string(), false, inbox.Callback(), slow);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // The chat directory does not exist when the watcher starts, so the watch begins on a parent and
  // has to move down as directories appear.
  Commit(HashDir(env) / "late" / "store.db", {User("hello")});
  ASSERT_TRUE(inbox.WaitFor("late", 1));
  Commit(HashDir(env) / "late" / "store.db", {Assistant("a"), User("last words")});
  (*w)->Stop();  // the final scan delivers the last commit
  // With a limit of zero nothing is waited for: the delivery must already be in the inbox when
  // Stop returns.
  EXPECT_TRUE(inbox.WaitFor("late", 2, std::chrono::seconds(0)));
}

TEST(CursorWatcherTest, StartFailsOnAFileAsRoot) {
  TestEnv env;
  fs::create_directories(env.home() / ".cursor");
  // Puts a plain file where the directory of chats belongs, so the nearest existing level is not a
  // directory.
  testing::WriteFile(env.home() / ".cursor" / "chats", "a file");
  Inbox inbox;
  auto w = NewCursorWatcher(env.project().string(), false, inbox.Callback());
  // Creation succeeds because the level is examined in Start.
  ASSERT_TRUE(w.ok());
  core::Error e = (*w)->Start();
  EXPECT_NE(e.Text().find("not a directory: "), std::string::npos) << e.Text();
  fs::remove(env.home() / ".cursor" / "chats");
  // With the file gone, .cursor is the nearest existing directory and can be watched.
  EXPECT_FALSE((*w)->Start());  // may be started again
  (*w)->Stop();
}

TEST(CursorLaunchTest, ArgumentsEnvironmentAndExit) {
  TestEnv env;
  const fs::path bin = env.root() / "bin";
  const fs::path rec = env.root() / "record";
  // The fake agent records its arguments one per line, its working directory and its view of
  // FORCE_COLOR, then exits with AGENT_EXIT or 0.
  testing::WriteScript(bin / "agent",
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > " + rec.string() + ".args\n"
                       "pwd > " + rec.string() + ".cwd\n"
                       "env | grep -c '^FORCE_COLOR=' > " + rec.string() + ".count\n"
                       "echo \"$FORCE_COLOR\" > " + rec.string() + ".color\n"
                       "exit ${AGENT_EXIT:-0}\n");
  // The launch must replace this value, not add a second entry: the script has to count one
  // FORCE_COLOR line and read 1 from it.
  env.SetEnv("FORCE_COLOR", "0");
  Inbox inbox;
  // The session id carries spaces on purpose; the agent must receive it trimmed, as a separate
  // argument after --resume.
  core::Error err = ExecAgentAndWatch(env.project().string(), bin.string() + "/agent --model fast", " 1234 ", false,
                                      inbox.Callback());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(testing::ReadFile(rec.string() + ".args"), "--model\nfast\n--resume\n1234\n");
  EXPECT_EQ(testing::ReadFile(rec.string() + ".cwd"), env.project().string() + "\n");
  EXPECT_EQ(testing::ReadFile(rec.string() + ".count"), "1\n");
  EXPECT_EQ(testing::ReadFile(rec.string() + ".color"), "1\n");

  env.SetEnv("AGENT_EXIT", "7");
  // The command already has a --resume=old, whose value must be replaced instead of a second flag
  // being added. The null callback shows that a launch works without one.
  err = ExecAgentAndWatch(env.project().string(), bin.string() + "/agent --resume=old", "new-id", false, nullptr);
  const auto* exit = err.As<spi::AgentExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  // The agent's own exit status has to reach the caller unchanged.
  EXPECT_EQ(exit->Code, 7);
  EXPECT_EQ(testing::ReadFile(rec.string() + ".args"), "--resume=new-id\n");
  // An id that looks like a path must produce an error.
  EXPECT_FALSE(ExecAgentAndWatch(env.project().string(), "", "../x", false, nullptr).Text().empty());
  EXPECT_NE(ExecuteCursorCLI(env.project().string(), (bin / "missing").string(), "").Text().find(
                "failed to start cursor-agent"),
            std::string::npos);
}

TEST(CursorLaunchTest, InterruptIsForwardedThenKilled) {
  TestEnv env;
  const fs::path bin = env.root() / "bin";
  const fs::path ready = env.root() / "ready";
  // One agent exits 130 on SIGINT, the other ignores it.
  testing::WriteScript(bin / "polite", "#!/bin/sh\ntrap 'exit 130' INT\ntouch " + ready.string() +
                                           "\nwhile :; do sleep 0.05; done\n");
  testing::WriteScript(bin / "stubborn", "#!/bin/sh\ntrap '' INT\ntouch " + ready.string() +
                                             "\nwhile :; do sleep 0.05; done\n");
  // The polite agent gets all the time a loaded machine may need to run its
  // trap; the stubborn one is killed soon after the interrupt.
  struct Case {
    std::string name;
    int code;
    std::chrono::milliseconds kill_after;
  };
  // The polite agent must end with the 130 from its own trap. The stubborn one never exits by
  // itself, so -1 is the code expected for an agent that had to be killed.
  for (const auto& [name, code, kill_after] :
       std::vector<Case>{{"polite", 130, std::chrono::seconds(60)}, {"stubborn", -1, std::chrono::milliseconds(200)}}) {
    SCOPED_TRACE(name);
    // Otherwise the marker of the previous agent would trigger the interrupt before this one has
    // set its trap.
    fs::remove(ready);
    LaunchOptions opts;
    opts.KillAfter = kill_after;
    core::Context interrupt = core::Context::Background().WithCancel();
    opts.Interrupt = interrupt;
    std::thread canceller([&] {
      // Waits up to 400 times 25 ms, or 10 s, for the agent to be ready, then cancels in any case
      // so the launch cannot wait forever.
      for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      interrupt.Cancel();
    });
    core::Error err = ExecuteCursorCLI(env.project().string(), (bin / name).string(), "", opts);
    // Joined before the ASSERT below can return: destroying a joinable std::thread ends the
    // process, and the thread uses locals of this loop.
    canceller.join();
    const auto* exit = err.As<spi::AgentExitError>();
    ASSERT_NE(exit, nullptr) << err.Text();
    EXPECT_EQ(exit->Code, code);
  }
}

}  // namespace
}  // namespace vellumark::providers::cursorcli
