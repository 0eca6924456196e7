// The cloud watcher against the stand-in, with its poll interval and flush
// delay on a fake clock: baselines, deliveries, live runs and their streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pkg/providers/cursorcloud/provider.h"
#include "pkg/providers/cursorcloud/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cursorstandin::Answer;
using cursorstandin::Event;
using testutil::AgentJSON;
using testutil::API;
using testutil::kKey;
using testutil::RunJSON;

// The agents' baseline time and event ids before and after it.
const std::string kUpdated = "2026-01-02T03:05:00.000Z";
const std::string kBefore = "1767323000000-0";  // 2026-01-02T03:03:20Z
// The base is 03:06:40Z, later than the 03:05:00Z of kUpdated, so these events count as news; n
// adds milliseconds and keeps the ids distinct. After(1) is 1767323200001-0.
std::string After(int n) { return std::to_string(1767323200000LL + n) + "-0"; }

class CloudWatcherTest : public ::testing::Test {
 protected:
  testing::TestEnv env;
  API api;
  std::string project;
  std::mutex mu;
  std::vector<std::string> delivered;  // agent id and message count
  std::unique_ptr<CloudWatcher> w;

  void SetUp() override {
    ResetSettingsForTest();
    project = fs::canonical(env.project()).string();
    testutil::GitRepo(project);
  }
  void TearDown() override {
    // Stopping here joins the threads while the server, the clock and the delivered list they use
    // still exist.
    if (w) w->Stop();
  }
  void Start() {
    WatcherOptions o;
    o.clock = &api.clock;
    // Stream idle timers stay on the real clock, so the fake clock's waiters
    // are the poll's pause and the followers' flush timers.
    auto co = api.Options();
    co.clock = core::RealClock();
    w = std::make_unique<CloudWatcher>(project, testutil::kOrigin, ApiClient(kKey, co), false,
                                       [this](const spi::AgentChatSession& s) {
                                         // The callback runs on the watcher's emitter thread,
                                         // while the test reads the list from its own.
                                         std::lock_guard<std::mutex> lk(mu);
                                         size_t n = 0;
                                         for (const auto& ex : *s.SessionData->Exchanges) n += ex.Messages->size();
                                         delivered.push_back(s.SessionID + ":" + std::to_string(n));
                                       },
                                       o);
    w->Start(core::Context::Background());
  }
  std::vector<std::string> Delivered() {
    std::lock_guard<std::mutex> lk(mu);
    return delivered;
  }
  // An agent whose single run carries a prompt (finished with "done", or
  // still running without it).
  void Agent(const std::string& id, const std::string& updated, const std::string& status = "FINISHED") {
    api.server.PutAgent(AgentJSON(id, updated));
    // The run takes its name from the agent: bc-a1 gets run-a1.
    std::string run = "run-" + id.substr(3);
    api.server.PutRun(id, RunJSON(run, id, status, "2026-01-02T03:00:00.000Z", encoding::FormatRFC3339Milli(api.clock.Now())));
    api.server.AddEvents(run, {{kBefore, "interaction_update",
                                R"({"type":"user-message-appended","userMessage":{"text":"build it"}})"}});
    if (status == "FINISHED") api.server.AddEvents(run, {{After(1), "done", ""}});
  }
  std::string MirrorDir() { return project + "/.vellumark/cursorcloud"; }
  // The poll task has finished a poll and sleeps (plus `extra` other timers).
  bool Idle(size_t waiters = 1) {
    // The sleeping poller is one waiter and each follower with an armed flush timer is one more,
    // so four followers that have received events make five.
    return testing::WaitUntil([&] { return api.clock.Waiters() >= waiters; });
  }
};

// Agents present at startup are mirrored silently; a new agent and one with a later update time
// are each delivered once.
TEST_F(CloudWatcherTest, StartupAgentsAreBaselineLaterChangesAreDelivered) {
  Agent("bc-a1", kUpdated);
  Start();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(fs::exists(MirrorDir() + "/agents/bc-a1/agent.json"));
  EXPECT_TRUE(Delivered().empty());

  Agent("bc-b2", kUpdated);
  // The time moves from 03:05 to 04:00 and so differs from the startup value, while bc-b2 has no
  // startup value at all.
  api.server.PutAgent(AgentJSON("bc-a1", "2026-01-02T04:00:00.000Z"));
  api.clock.Advance(15s);
  ASSERT_TRUE(testing::WaitUntil([&] { return Delivered().size() == 2; }));
  auto d = Delivered();
  // Sorted so that the check does not depend on the order in which the listing returns the agents.
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{"bc-a1:1", "bc-b2:1"}));

  // Nothing new: a poll costs the listing only.
  ASSERT_TRUE(Idle());
  // Clearing the log leaves just the next poll to count. Both agents keep their times, so neither
  // is refreshed and the listing is the one request.
  api.server.ClearRequests();
  api.clock.Advance(15s);
  ASSERT_TRUE(testing::WaitUntil([&] { return !api.server.Requests().empty(); }));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(api.server.Requests().size(), 1u);
  EXPECT_EQ(api.server.Requests()[0].target, "/v1/agents?limit=100");
}

// Takes one run through its stages: replayed events that are only mirrored, a live event that is
// delivered after a pause, and an end that is delivered at once.
TEST_F(CloudWatcherTest, FollowsALiveRunAndDeliversAfterEachBurst) {
  Agent("bc-c3", kUpdated, "RUNNING");
  api.server.AddEvents("run-c3", {{kBefore, "assistant", R"({"text":"replayed"})"}});
  Start();
  std::string file = MirrorDir() + "/agents/bc-c3/runs/run-c3.events.jsonl";
  // Each turn lets 2 s pass, the follower's quiet time before it writes.
  auto flushedUntil = [&](auto pred) {
    // The clock moves on every try because the follower may arm its timer after an earlier
    // advance, and a single step could then miss it.
    return testing::WaitUntil([&] {
      api.clock.Advance(2s);
      return pred();
    });
  };
  ASSERT_TRUE(flushedUntil([&] { return ReadEventsFile(file).value().size() == 2; }));
  EXPECT_EQ(api.logs.Find("WatchAgent: following live run").size(), 1u);
  EXPECT_TRUE(Delivered().empty()) << "events from before the watcher started";

  // After(2) lies past the startup time, so this event makes the follower queue the agent. The
  // count is 2 for three stored events: the prompt, and the two assistant pieces together.
  api.server.AddEvents("run-c3", {{After(2), "assistant", R"({"text":" and more"})"}});
  ASSERT_TRUE(flushedUntil([&] { return Delivered().size() == 1; }));
  EXPECT_EQ(Delivered()[0], "bc-c3:2");

  // The end of the run: its record is refreshed and the last flush delivered.
  api.server.PutRun("bc-c3", RunJSON("run-c3", "bc-c3", "FINISHED"));
  // The finished record is put in place before the done event, since done is what makes the
  // follower fetch the run again.
  api.server.AddEvents("run-c3", {{After(3), "assistant", R"({"text":"!"})"}, {After(4), "done", ""}});
  // No clock advance is needed: done ends the follower's loop and the last flush does not wait for
  // a timer.
  ASSERT_TRUE(testing::WaitUntil([&] { return Delivered().size() == 2; }));
  auto events = ReadEventsFile(MirrorDir() + "/agents/bc-c3/runs/run-c3.events.jsonl").value();
  EXPECT_TRUE(EventsAreWhole(events));
  // Two events from before the start, one from the middle and the final two.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_NE(testing::ReadFile(MirrorDir() + "/agents/bc-c3/runs/run-c3.json").find("FINISHED"), std::string::npos);
  EXPECT_EQ(api.logs.Find("WatchAgent: live run finished").size(), 1u);
}

// An event whose quiet period has not passed must still be written and delivered by Stop.
TEST_F(CloudWatcherTest, StopWritesAndDeliversWhatIsQueued) {
  Agent("bc-c3", kUpdated, "RUNNING");
  Start();
  std::string file = MirrorDir() + "/agents/bc-c3/runs/run-c3.events.jsonl";
  ASSERT_TRUE(testing::WaitUntil([&] {
    api.clock.Advance(2s);
    return fs::exists(file);
  }));
  // One waiter means that the earlier flush timer is gone and only the poller sleeps, so a second
  // waiter can only come from the next event.
  ASSERT_TRUE(testing::WaitUntil([&] { return api.clock.Waiters() == 1; }));
  api.server.AddEvents("run-c3", {{After(2), "assistant", R"({"text":"late"})"}});
  // The second waiter shows that the follower has taken the late event and armed its timer. The
  // clock then stands still, which leaves the write to Stop.
  ASSERT_TRUE(Idle(2));
  w->Stop();
  // Checked without waiting, because Stop returns only after the emitter has emptied the queue.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"bc-c3:2"}));
  auto events = ReadEventsFile(file).value();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(CloudWatcherTest, AtMostFourFollowers) {
  for (int i = 1; i <= 5; ++i) Agent("bc-d" + std::to_string(i), kUpdated, "RUNNING");
  Start();
  // One sleeping poller plus four followers with armed timers; the fifth run has no follower yet.
  ASSERT_TRUE(Idle(5));
  EXPECT_EQ(api.logs.Find("WatchAgent: following live run").size(), 4u);
  // One run ends; the next poll attaches the fifth.
  api.server.PutRun("bc-d1", RunJSON("run-d1", "bc-d1", "FINISHED"));
  api.server.AddEvents("run-d1", {{After(1), "done", ""}});
  ASSERT_TRUE(testing::WaitUntil([&] { return api.logs.Find("WatchAgent: live run finished").size() == 1; }));
  // The finished follower leaves the live set just after that; polls repeat.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // Each 15 second step lets another poll run, and the first one after the place is free brings
    // the count from 4 to 5.
    api.clock.Advance(15s);
    return api.logs.Find("WatchAgent: following live run").size() == 5;
  }));
}

// A dropped stream is picked up after the last event received, with no event lost or stored twice.
TEST_F(CloudWatcherTest, DroppedStreamReconnectsFromTheLastEvent) {
  Agent("bc-e5", kUpdated, "RUNNING");
  api.server.AddEvents("run-e5", {{After(1), "assistant", R"({"text":"a"})"}, {After(2), "assistant", R"({"text":"b"})"}});
  // The first connection gives the kBefore event and After(1) and then drops, so After(2) has to
  // come over the second.
  api.server.DropStreamAfter("run-e5", 2);
  Start();
  // The clock is not advanced, since a stream that had opened is reopened without the reconnect
  // delay.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return api.server.RequestsTo("GET", "/v1/agents/bc-e5/runs/run-e5/stream").size() == 2; }));
  auto streams = api.server.RequestsTo("GET", "/v1/agents/bc-e5/runs/run-e5/stream");
  EXPECT_EQ(streams[0].Header("Last-Event-ID"), "");
  EXPECT_EQ(streams[1].Header("Last-Event-ID"), After(1));
  api.server.AddEvents("run-e5", {{After(4), "done", ""}});
  std::string file = MirrorDir() + "/agents/bc-e5/runs/run-e5.events.jsonl";
  ASSERT_TRUE(testing::WaitUntil([&] { return EventsAreWhole(ReadEventsFile(file).value()); }));
  auto events = ReadEventsFile(file).value();
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.ID);
  // Four ids in order: After(2) was not skipped by the resume and After(1) does not appear twice.
  EXPECT_EQ(ids, (std::vector<std::string>{kBefore, After(1), After(2), After(4)}));
  EXPECT_EQ(api.logs.Find("WatchAgent: stream dropped; reconnecting").size(), 1u);
}

// A 401 on the listing counts as permanent, so WatchAgent returns although its context is never
// cancelled.
TEST_F(CloudWatcherTest, ARefusedListingEndsTheWatch) {
  env.SetEnv("CURSOR_API_KEY", kKey);
  api.server.Script("GET", "/v1/agents", {Answer{401, {}, R"({"error":{"code":"unauthorized","message":"bad"}})"}});
  Provider p;
  p.clientOptions = api.Options();
  p.clientOptions.clock = core::RealClock();
  p.watcherOptions.clock = &api.clock;
  auto err = p.WatchAgent(core::Context::Background(), project, false, [](const spi::AgentChatSession&) {});
  // The text before the first colon is added by Poll when it wraps the listing error.
  EXPECT_EQ(err.Text(), "listing cloud agents: cursor api: HTTP 401 unauthorized: bad");
  api.ExpectKeyNotLogged();
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
