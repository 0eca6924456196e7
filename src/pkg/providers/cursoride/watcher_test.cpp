// The watcher on a fake clock: existing composers are not delivered, a
// composer whose headers name bubbles that never arrive is delivered once the
// bounded wait ends, and a trailing user message waits for the reply.
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "pkg/log/capture.h"
#include "pkg/providers/cursoride/testutil_test.h"
#include "pkg/providers/cursoride/watcher.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursoride {
namespace {

using testutil::EditorStore;

TEST(Watcher, HoldsIncompleteComposersForABoundedTime) {
  testing::TestEnv env;
  EditorStore store(env.home());
  const std::string project = std::filesystem::canonical(env.project()).string();
  const std::string ws = store.AddFolder("ws", project);
  store.AddHeaders("old", {{"u", 1, "q"}, {"a", 2, "r"}});
  store.List(ws, {"old", "partial", "asking"});
  testing::RecordedLog rec{log::Level::Warn};

  core::FakeClock clock;
  WatcherOptions opts;
  opts.CheckInterval = std::chrono::seconds(30);
  opts.Clock = &clock;
  std::mutex mu;
  std::vector<std::string> delivered;
  auto w = NewCursorIDEWatcher(project, false, [&](const spi::AgentChatSession& s) {
    std::lock_guard<std::mutex> l(mu);
    delivered.push_back(s.SessionID);
  }, opts);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // Start returns with the databases watched; the loop runs once it has
  // armed the first check and the poll.
  (*w)->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Waiters() >= 2; }));
  // Headers name three bubbles, two are stored; another ends with a question.
  // The bubbles go first and the headers last, so that no check can find the
  // composer complete in between.
  for (const testutil::Bubble& b : {testutil::Bubble{"u", 1, "q"}, testutil::Bubble{"a", 2, "r"}}) {
    store.Global("bubbleId:partial:" + b.id, b.Json());
  }
  store.Global("composerData:partial",
               "{\"composerId\":\"partial\",\"createdAt\":5,\"fullConversationHeadersOnly\":[{\"bubbleId\":\"u\"},"
               "{\"bubbleId\":\"a\"},{\"bubbleId\":\"lost\"}]}");
  store.AddHeaders("asking", {{"u", 1, "still there?"}});
  auto total = [&] {
    int n = 0;
    for (const char* t : {"initial", "file-change", "poll", "throttled"}) n += (*w)->Checks(t);
    return n;
  };
  auto got = [&] {
    std::lock_guard<std::mutex> l(mu);
    return delivered;
  };
  // The writes above are seen through the notifier (time 0): held.
  ASSERT_TRUE(testing::WaitUntil([&] { return (*w)->Checks("file-change") >= 1; }));
  const int before = total();
  clock.Advance(std::chrono::seconds(31));  // the delayed re-run and a poll
  ASSERT_TRUE(testing::WaitUntil([&] { return total() >= before + 1; }));
  EXPECT_TRUE(got().empty());
  // Past the 60 s bound, a later check delivers both as they are.
  for (int i = 0; i < 12 && got().size() < 2; ++i) {
    clock.Advance(std::chrono::seconds(10));
    testing::WaitUntil([&] { return got().size() == 2; }, std::chrono::milliseconds(300));
  }
  ASSERT_EQ(got().size(), 2u);
  auto d = got();
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{"asking", "partial"}));
  EXPECT_EQ(rec.Find("Timed out waiting for bubble records, processing incomplete session").size(), 1u);
  EXPECT_EQ(rec.Find("Timed out waiting for agent response, processing incomplete session").size(), 1u);
  (*w)->Stop();
  EXPECT_EQ(got().size(), 2u);  // the unchanged "old" never
}

TEST(Watcher, DeliversThroughItsQueueWhileChecksGoOn) {
  testing::TestEnv env;
  EditorStore store(env.home());
  const std::string project = std::filesystem::canonical(env.project()).string();
  const std::string ws = store.AddFolder("ws", project);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back("c" + std::to_string(i));
    store.AddHeaders(ids.back(), {{"u", 1, "question " + ids.back()}, {"a", 2, "answer"}});
  }
  testing::RecordedLog rec{log::Level::Info};

  core::FakeClock clock;
  WatcherOptions opts;
  opts.Clock = &clock;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> delivered;
  auto w = NewCursorIDEWatcher(project, false, [&](const spi::AgentChatSession& s) {
    std::unique_lock<std::mutex> l(mu);
    delivered.push_back(s.SessionID);
    // The first callback holds on until the test lets it go; another one fails.
    if (delivered.size() == 1) cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
    if (s.SessionID == "c3") throw std::runtime_error("callback failed");
  }, opts);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  (*w)->Start();
  // One write makes all ten composers the project's; past the throttle a
  // check surely reads it.
  store.List(ws, ids);
  clock.Advance(opts.Throttle);
  // Only a check that loaded composers logs its completion.
  auto checks = [&] { return rec.Find("Completed check for changes").size(); };
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu);
    return delivered.size();
  };
  // The check ends while its first session's callback still runs.
  ASSERT_TRUE(testing::WaitUntil([&] { return checks() >= 1 && count() == 1; }));
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::WaitUntil([&] { return count() == ids.size(); }));
  (*w)->Stop();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(delivered, ids);  // one at a time, in the order found; a failure stops nothing
  ASSERT_EQ(rec.Find("Session callback panicked").size(), 1u);
}

}  // namespace
}  // namespace vellumark::providers::cursoride
