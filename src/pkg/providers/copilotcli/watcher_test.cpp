// The session watcher on real inotify with a fake clock: what predates the
// start, ownership, the debounce, the periodic check and the last check on
// stopping.
#include "pkg/providers/copilotcli/watcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "pkg/providers/copilotcli/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotcli {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using testing::TestEnv;

// Deliveries by session ID.
struct Recorder {
  std::mutex mu;
  std::map<std::string, int> count;
  std::map<std::string, std::string> raw;
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> lock(mu);
      count[s.SessionID]++;
      raw[s.SessionID] = s.RawData;
    };
  }
  int Of(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    return count[id];
  }
};

void Age(const fs::path& p, std::chrono::minutes by) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

void Append(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  f << text;
}

struct Fixture {
  TestEnv env;
  LogCapture logs;
  core::FakeClock clock{std::chrono::system_clock::now()};
  Recorder rec;
  std::string project = fs::canonical(env.project()).string();
  WatcherOptions Opts() {
    WatcherOptions o;
    o.Clock = &clock;
    return o;
  }
  // Waits until the watching task has armed its periodic check.
  void Running() { ASSERT_TRUE(testing::WaitUntil([&] { return clock.Waiters() >= 1; })); }
  size_t Events() { return logs.Find("Copilot CLI watcher: Check scheduled").size(); }
  // Appends and waits until the watcher has scheduled a check for it.
  void Write(const fs::path& p, const std::string& text) {
    size_t before = Events();
    Append(p, text);
    testing::WaitUntil([&] { return Events() > before; }, 2s);
  }
};

TEST(CopilotWatcherTest, StartupBaselineOwnershipAndReconcile) {
  Fixture f;
  fs::path old_mine = PutSession(f.env, "old-mine", Start("old-mine", f.project) + Prompt("u", "t", "before"));
  fs::path resumed = PutSession(f.env, "resumed", Start("resumed", "/other/project") + Prompt("u", "t", "resume me"));
  Age(old_mine, 1min);
  Age(resumed, 1min);
  bool hooked = false;
  auto w = StartWatcherWithHook(f.project, "resumed", false, f.rec.Callback(), [&] { hooked = true; }, f.Opts());
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_TRUE(hooked);
  f.Running();

  // Created after the start: a session of this project with an old time
  // (not among the startup directories), a foreign one, and one whose
  // header is still being written.
  fs::path late = PutSession(f.env, "late", Start("late", f.project) + Prompt("u", "t", "late"));
  Age(late, 10min);
  PutSession(f.env, "foreign", Start("foreign", "/other/project") + Prompt("u", "t", "not mine"));
  fs::path partial = PutSession(f.env, "partial", R"({"type":"session.start","data":{"context":{"cwd":)");
  f.clock.Advance(3s);
  ASSERT_TRUE(testing::WaitUntil([&] { return (*w)->Checks("reconcile") == 1; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return f.rec.Of("late") == 1; }));
  EXPECT_EQ(f.rec.Of("old-mine"), 0);
  EXPECT_EQ(f.rec.Of("resumed"), 0);
  EXPECT_EQ(f.rec.Of("foreign"), 0);
  EXPECT_EQ(f.rec.Of("partial"), 0);
  EXPECT_TRUE(f.logs.Find("Copilot CLI watcher: Failed to read session").empty());

  // Their next writes are delivered: the baselined session of the project,
  // the resumed one from another directory, the completed header.
  f.Write(old_mine, Prompt("u2", "t", "after"));
  f.Write(resumed, Prompt("u2", "t", "continued"));
  testing::WriteFile(partial, Start("partial", f.project) + Prompt("u", "t", "now whole"));
  f.clock.Advance(300ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return f.rec.Of("old-mine") == 1 && f.rec.Of("resumed") == 1; }));
  f.clock.Advance(3s);
  ASSERT_TRUE(testing::WaitUntil([&] { return (*w)->Checks("reconcile") == 2; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return f.rec.Of("partial") == 1; }));
  EXPECT_EQ(f.rec.Of("foreign"), 0);
  EXPECT_EQ(f.rec.Of("late"), 1);  // unchanged: not delivered again
  (*w)->Stop();
  (*w)->Stop();
  EXPECT_EQ(f.logs.Find("Copilot CLI watcher stopped").size(), 1u);
}

TEST(CopilotWatcherTest, StoreMissingAtStart) {
  Fixture f;
  auto w = StartWatcher(f.project, "", false, f.rec.Callback(), f.Opts());
  ASSERT_TRUE(w.ok()) << w.error().Text();
  f.Running();
  fs::path p = PutSession(f.env, "s", Start("s", f.project) + Prompt("u", "t", "hi"));
  Age(p, 30min);
  f.clock.Advance(3s);
  ASSERT_TRUE(testing::WaitUntil([&] { return f.rec.Of("s") == 1; }));
}

TEST(CopilotWatcherTest, DebounceCollapsesBursts) {
  Fixture f;
  fs::path p = PutSession(f.env, "s", Start("s", f.project) + Prompt("u", "t", "hi"));
  Age(p, 1min);
  auto w = StartWatcher(f.project, "", false, f.rec.Callback(), f.Opts());
  ASSERT_TRUE(w.ok());
  f.Running();
  // One write: one check, 300 ms later.
  f.Write(p, Prompt("u1", "t", "one"));
  f.clock.Advance(299ms);
  // The quiet period's timer is still pending beside the periodic check's:
  // the fake clock fires a due timer within Advance.
  EXPECT_EQ(f.clock.Waiters(), 2u);
  EXPECT_EQ((*w)->Checks("file-change"), 0);
  f.clock.Advance(1ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return (*w)->Checks("file-change") == 1; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return f.rec.Of("s") == 1; }));

  // A write every 100 ms for 5 s: a check at most 2 s into each burst.
  for (int i = 0; i < 50; ++i) {
    f.Write(p, Prompt("b" + std::to_string(i), "t", "burst"));
    f.clock.Advance(100ms);
  }
  f.clock.Advance(300ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return f.rec.Of("s") >= 3; }));
  const int checks = (*w)->Checks("file-change") - 1;
  EXPECT_GE(checks, 2);
  EXPECT_LE(checks, 4);
  (*w)->Stop();
}

TEST(CopilotWatcherTest, LastWriteDeliveredOnStop) {
  Fixture f;
  auto w = StartWatcher(f.project, "", false, f.rec.Callback(), f.Opts());
  ASSERT_TRUE(w.ok());
  PutSession(f.env, "s", Start("s", f.project) + Prompt("u", "t", "last words"));
  (*w)->Stop();
  EXPECT_EQ((*w)->Checks("shutdown"), 1);
  EXPECT_EQ(f.rec.Of("s"), 1);
  EXPECT_NE(f.rec.raw["s"].find("last words"), std::string::npos);
}

TEST(CopilotWatcherTest, StartFailures) {
  TestEnv env;
  EXPECT_EQ(StartWatcher("/p", "", false, nullptr).error().Text(), "session callback must not be nil");
  testing::WriteFile(StoreRoot(env), "a file");
  auto w = StartWatcher("/p", "", false, [](const spi::AgentChatSession&) {});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().Text().find("is not a directory"), std::string::npos);
}

}  // namespace
}  // namespace vellumark::providers::copilotcli
