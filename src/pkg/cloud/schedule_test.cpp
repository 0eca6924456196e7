// Debounce and shutdown on a fake clock: the 10 s debounce, the 100 ms
// first wait and the countdown run in milliseconds of real time.
#include <future>
#include <thread>

#include "pkg/cloud/syncmgr.h"
#include "pkg/cloud/testutil_test.h"

namespace vellumark::cloud {
namespace {

using namespace std::chrono_literals;
constexpr const char* kScheduledProject = "1111-2222-3333-4444";

class ScheduleTest : public CloudTest {
 protected:
  // The login must be in place before any change is sent, because SyncSessionToCloud skips uploads
  // without it.
  void SetUp() override {
    CloudTest::SetUp();
    LogIn();
    WriteProject();
    Init(false);
  }

  void Init(bool silent) {
    SyncOptions o;
    o.clock = &clock;
    // Collects the output in memory. Shutdown writes from its own task while the test reads, hence
    // the lock.
    o.write_output = [this](std::string_view s) {
      std::lock_guard<std::mutex> lk(out_mu);
      out += s;
    };
    InitSyncManagerWithOptions(true, o);
    SetSilent(silent);
  }

  void Change(const std::string& content, const std::string& sid = "deb") {
    SyncSessionToCloud(sid, HistoryPath(sid), content, "{}\n", R"({"v":1})", "Claude Code", "t", false, true);
  }

  // Markdown of every PUT of a session, in arrival order.
  std::vector<std::string> Puts(const std::string& sid = "deb") {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests("PUT", std::string("/api/v1/projects/") + kScheduledProject + "/sessions/" + sid)) {
      // Takes the text up to the next quote, so test contents must not contain quotes or escapes.
      // The 12 is the length of the searched text, from the opening quote of the key to that of
      // the value.
      size_t at = r.body.find("\"markdown\":\"");
      size_t end = r.body.find('"', at + 12);
      out.push_back(r.body.substr(at + 12, end - at - 12));
    }
    return out;
  }

  // Waits for uploads already started; a held request is not one of them and stays held.
  void Settle() { GetSyncManager()->WaitIdle(); }

  std::string Out() {
    std::lock_guard<std::mutex> lk(out_mu);
    return out;
  }

  core::FakeClock clock;
  std::mutex out_mu;
  std::string out;
};

TEST_F(ScheduleTest, FirstChangeUploadsAtOnceAndLaterOnesWaitForTheInterval) {
  Change("v1");
  Settle();
  EXPECT_EQ(Puts(), std::vector<std::string>{"v1"});
  EXPECT_TRUE(srv.Requests("HEAD").empty()) << "debounced uploads make no up-to-date check";

  clock.Advance(3s);
  Change("v2");
  Settle();
  EXPECT_EQ(Puts().size(), 1u);
  // The change at 3 s was held for the remaining 7 s, so this stops at 9.999 s, one millisecond
  // short.
  clock.Advance(6999ms);
  Settle();
  EXPECT_EQ(Puts().size(), 1u);
  clock.Advance(1ms);  // 10 s after the first start
  Settle();
  EXPECT_EQ(Puts(), (std::vector<std::string>{"v1", "v2"}));

  // The held upload's start removed the state: a change at 11 s goes at once.
  clock.Advance(1s);
  Change("v3");
  Settle();
  EXPECT_EQ(Puts(), (std::vector<std::string>{"v1", "v2", "v3"}));
}

TEST_F(ScheduleTest, HeldRequestsAreReplacedByTheNewest) {
  Change("c0");
  Settle();
  clock.Advance(2s);
  // Held at 2 s with a timer for the remaining 8 s; the change at 5 s only swaps the request, and
  // c2 is never sent.
  Change("c2");
  clock.Advance(3s);
  Change("c5");
  Settle();
  EXPECT_EQ(Puts(), std::vector<std::string>{"c0"});
  clock.Advance(5s);
  Settle();
  EXPECT_EQ(Puts(), (std::vector<std::string>{"c0", "c5"}));
  // A second timer set by c5 would still be waiting here.
  EXPECT_EQ(clock.Waiters(), 0u) << "one timer for the whole hold";
}

TEST_F(ScheduleTest, AChangeAfterTheIntervalWithNothingHeldGoesAtOnce) {
  Change("a");
  Settle();
  // Past the 10 s interval with no timer armed, so the change takes the immediate path although
  // the session's state still exists.
  clock.Advance(12s);
  Change("b");
  Settle();
  EXPECT_EQ(Puts(), (std::vector<std::string>{"a", "b"}));
  // Sessions debounce independently.
  Change("other", "deb2");
  Settle();
  EXPECT_EQ(Puts("deb2"), std::vector<std::string>{"other"});
}

TEST_F(ScheduleTest, ShutdownStartsHeldUploadsAtOnce) {
  Change("first");
  Settle();
  clock.Advance(3s);
  Change("held");
  auto result = std::async(std::launch::async, [] { return Shutdown(180s); });
  // Must come before the look at the waiters: until the flush, the one waiter could be the
  // debounce timer, and advancing then would not step Shutdown.
  ASSERT_TRUE(testing::WaitUntil([&] { return Puts().size() == 2; }));
  // The upload has to be finished before the first wait ends, or Shutdown would go on to the
  // countdown and print.
  Settle();
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Waiters() == 1; }));  // the first 100 ms
  clock.Advance(100ms);
  auto stats = result.get();
  ASSERT_TRUE(stats);
  EXPECT_EQ(Puts(), (std::vector<std::string>{"first", "held"}));
  // Two uploads of the same session count as one session.
  EXPECT_EQ(stats->SessionsAttempted, 1);
  EXPECT_EQ(stats->SessionsCreated, 1);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(logs.Find("Flushing pending sync on shutdown").size(), 1u);
}

TEST_F(ScheduleTest, ShutdownWhenDisabledReturnsAtOnce) {
  SyncOptions o;
  o.clock = &clock;
  InitSyncManagerWithOptions(false, o);
  auto result = std::async(std::launch::async, [] { return Shutdown(180s); });
  // Nobody advances the fake clock here, so a Shutdown that waited on it would not become ready.
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST_F(ScheduleTest, ShutdownWithoutUploadsWaitsTheFirstWaitAndPrintsNothing) {
  auto result = std::async(std::launch::async, [] { return Shutdown(180s); });
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Waiters() == 1; }));
  // The 50 ms are real time; the fake clock stands still, so only the next step can end the wait.
  EXPECT_NE(result.wait_for(50ms), std::future_status::ready) << "at least 100 ms, also with nothing to wait for";
  clock.Advance(100ms);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(Out(), "");
}

// Starts one upload whose PUT the stand-in holds, then Shutdown with `limit`
// on another task, stepping the fake clock through the first wait.
class CountdownTest : public ScheduleTest {
 protected:
  // Starts the upload without debounce and makes sure the server holds it before Shutdown begins;
  // otherwise the idle check could find nothing running. Callers must release the requests
  // themselves.
  std::future<std::optional<CloudSyncStats>> StartHeldShutdown(std::chrono::seconds limit) {
    srv.HoldRequests("PUT");
    SyncSessionToCloud("slow", HistoryPath("slow"), "md", "{}\n", "{}", "Claude Code", "t", false, false);
    EXPECT_TRUE(srv.WaitForInFlight(1, 20s));
    auto f = std::async(std::launch::async, [limit] { return Shutdown(limit); });
    EXPECT_TRUE(testing::WaitUntil([&] { return clock.Waiters() == 1; }));
    clock.Advance(100ms);
    // Both conditions are needed: the line is printed before the tick is armed, so output alone
    // would be too early to advance the clock.
    EXPECT_TRUE(testing::WaitUntil([&] { return clock.Waiters() == 1 && !Out().empty(); }));  // first tick armed
    return f;
  }

  // One tick of the countdown, then wait until the next is armed or the
  // shutdown ended.
  void Tick(std::future<std::optional<CloudSyncStats>>& f) {
    // Measured before the clock moves, so that the line printed by this tick counts as new.
    size_t before = Out().size();
    clock.Advance(1s);
    EXPECT_TRUE(testing::WaitUntil([&] {
      return (clock.Waiters() == 1 && Out().size() > before) || f.wait_for(0s) == std::future_status::ready;
    }));
  }

  const std::string line = "Waiting for cloud sync to complete... ";
  const std::string clear = "\r\x1b[2K";
};

// The ticks at 1 s and 2 s print what remains of the 3 s; the third leaves zero and gives the
// timeout message instead of another count.
TEST_F(CountdownTest, TimeOutLeavesTheUploadCountedAsTimedOut) {
  auto f = StartHeldShutdown(3s);
  Tick(f);
  Tick(f);
  Tick(f);
  auto stats = f.get();
  ASSERT_TRUE(stats);
  EXPECT_EQ(Out(), line + "3s until timeout\r" + line + "2s until timeout\r" + line + "1s until timeout" + clear +
                       "Cloud sync timeout. Some syncs may not have completed.\n");
  EXPECT_EQ(stats->SessionsAttempted, 1);
  EXPECT_EQ(stats->SessionsTimedOut, 1);
  EXPECT_EQ(logs.Find("Cloud sync shutdown timeout").size(), 1u);
  // Lets the upload still held at the server come to its end once the checks are made.
  srv.ReleaseRequests();
}

TEST_F(CountdownTest, CountdownEndsWhenUploadsFinish) {
  auto f = StartHeldShutdown(180s);
  Tick(f);
  // The clock is not advanced again: the finished upload wakes the shutdown by itself, and the
  // second already shown satisfies the minimum display time.
  srv.ReleaseRequests();
  auto stats = f.get();
  ASSERT_TRUE(stats);
  EXPECT_EQ(Out(), line + "180s until timeout\r" + line + "179s until timeout" + clear);
  EXPECT_EQ(stats->SessionsCreated, 1);
  EXPECT_EQ(stats->SessionsTimedOut, 0);
}

TEST_F(CountdownTest, ShownCountdownStaysAtLeastOneSecond) {
  auto f = StartHeldShutdown(180s);
  srv.ReleaseRequests();
  // The uploads are done, yet the line stays until 1 s has passed.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return !logs.Find("Cloud sync uploads finished during shutdown").empty() && clock.Waiters() == 1;
  }));
  EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
  clock.Advance(1s);
  auto stats = f.get();
  ASSERT_TRUE(stats);
  EXPECT_EQ(Out(), line + "180s until timeout" + clear);
}

TEST_F(CountdownTest, SilentWaitsTheSameWayWithoutOutput) {
  // Replaces the manager from SetUp with a silent one.
  Init(true);
  srv.HoldRequests("PUT");
  SyncSessionToCloud("slow", HistoryPath("slow"), "md", "{}\n", "{}", "Claude Code", "t", false, false);
  ASSERT_TRUE(srv.WaitForInFlight(1, 20s));
  auto f = std::async(std::launch::async, [] { return Shutdown(2s); });
  // Step the clock whenever the shutdown waits on it, until it gives up.
  ASSERT_TRUE(testing::WaitUntil([&] {
    if (f.wait_for(0s) == std::future_status::ready) return true;
    if (clock.Waiters() > 0) clock.Advance(100ms);
    return false;
  }));
  auto stats = f.get();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->SessionsTimedOut, 1);
  EXPECT_EQ(Out(), "");
  srv.ReleaseRequests();
}

}  // namespace
}  // namespace vellumark::cloud
