// The chat watcher on real inotify with a fake clock: sessions present at
// start wait for a change, a change is delivered once, rapid writes get one
// trailing re-read, a chatSessions directory created later is read at once,
// and a failing callback does not stop the next delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/providers/copilotide/watcher.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotide {
namespace {

namespace fs = std::filesystem;
using testutil::Storage;

std::string Chat(const std::string& id, const std::string& text) {
  return testutil::SessionJSON(id, testutil::Request("r", text, R"({"value":"ok"})"));
}

struct CopilotIDEWatcherTest : ::testing::Test {
  vellumark::testing::TestEnv env;
  Storage storage{env.home()};
  vellumark::testing::RecordedLog rec;
  core::FakeClock clock;
  core::Context ctx = core::Context::Background().WithCancel();
  std::mutex mu;
  std::vector<std::string> delivered;  // session ID and first user text
  std::thread th;
  core::Error result;

  ~CopilotIDEWatcherTest() override {
    ctx.Cancel();
    if (th.joinable()) th.join();
  }
  std::string Project() { return fs::canonical(env.project()).string(); }
  void Start(const fs::path& ws, std::function<void(const spi::AgentChatSession&)> extra = nullptr) {
    WatcherOptions opts;
    opts.Clock = &clock;
    th = std::thread([this, ws, extra, opts] {
      result = WatchChatSessions(ctx, VariantVSCode(), ws.string(), Project(), false,
                                 [this, extra](const spi::AgentChatSession& s) {
                                   {
                                     std::lock_guard<std::mutex> l(mu);
                                     delivered.push_back(s.SessionID + ":" +
                                                         (*s.SessionData->Exchanges)[0].Messages->at(0).Content[0].Text);
                                   }
                                   if (extra) extra(s);
                                 },
                                 opts);
    });
  }
  std::vector<std::string> Delivered() {
    std::lock_guard<std::mutex> l(mu);
    return delivered;
  }
  bool Logged(const char* msg) { return rec.Count(msg) > 0; }
};

TEST_F(CopilotIDEWatcherTest, ChangesAreDeliveredOnceWithATrailingReread) {
  fs::path ws = storage.AddFolder("w1", Project());
  Storage::WriteSession(ws, "old.json", Chat("old", "before"));
  Start(ws);
  ASSERT_TRUE(testing::WaitUntil([&] { return Logged("Tracked existing session file") && clock.Waiters() >= 2; }));
  EXPECT_TRUE(Delivered().empty());  // present at start: waits for a change

  Storage::WriteSession(ws, "old.json", Chat("old", "changed"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Delivered().size() == 1; }));
  EXPECT_EQ(Delivered()[0], "old:changed");

  // A second write inside the debounce window waits for the trailing tick
  // (the event that logs the debounce reads nothing).
  Storage::WriteSession(ws, "old.json", Chat("old", "changed again"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Logged("Debouncing rapid event, scheduled trailing re-read"); }));
  EXPECT_EQ(Delivered().size(), 1u);
  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(testing::WaitUntil([&] { return Delivered().size() == 2; }));
  EXPECT_EQ(Delivered()[1], "old:changed again");

  // Other names, empty sessions and unchanged files deliver nothing.
  clock.Advance(std::chrono::seconds(1));
  Storage::WriteSession(ws, "notes.txt", Chat("txt", "x"));
  Storage::WriteSession(ws, "empty.json", testutil::SessionJSON("empty", ""));
  ASSERT_TRUE(testing::WaitUntil([&] { return Logged("Skipping empty session (no chat or editing activity)"); }));
  // A new log file is delivered, then its appended update.
  Storage::WriteSession(ws, "new.jsonl", "{\"kind\":0,\"v\":" + Chat("new", "first") + "}\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return Delivered().size() >= 3; }));
  EXPECT_EQ(Delivered()[2], "new:first");
  clock.Advance(std::chrono::seconds(1));
  {
    std::ofstream f(ws / "chatSessions" / "new.jsonl", std::ios::app);
    f << R"({"kind":1,"k":["requests",0,"message","text"],"v":"edited"})" << "\n";
  }
  // The append may fall in the debounce window of the new file's own late
  // events: then it waits for the trailing re-read on the test clock.
  ASSERT_TRUE(testing::WaitUntil([&] {
    if (Delivered().back() == "new:edited") return true;
    if (Logged("Debouncing rapid event, scheduled trailing re-read")) clock.Advance(std::chrono::milliseconds(500));
    return false;
  }));
  clock.Advance(std::chrono::seconds(121));  // the safety net finds nothing new
  ASSERT_TRUE(testing::WaitUntil([&] { return Logged("Safety-net scan"); }));
  // The scan ends before the cancellation is taken, and the watch returns
  // once every queued session is delivered.
  ctx.Cancel();
  th.join();
  EXPECT_FALSE(result) << result.Text();
  // A file's signature is taken before it is read, so a write that lands in
  // between (the new file's own, or the append) is read once more, never
  // missed: each text of the new file at most twice, in the order written.
  auto after = Delivered();
  ASSERT_GE(after.size(), 4u);
  const std::vector<std::string> tail(after.begin() + 2, after.end());
  const auto firsts = std::count(tail.begin(), tail.end(), "new:first");
  const auto edits = std::count(tail.begin(), tail.end(), "new:edited");
  EXPECT_EQ(static_cast<size_t>(firsts + edits), tail.size()) << ::testing::PrintToString(after);
  EXPECT_TRUE(firsts >= 1 && firsts <= 2 && edits >= 1 && edits <= 2) << ::testing::PrintToString(after);
  EXPECT_TRUE(std::is_partitioned(tail.begin(), tail.end(), [](const std::string& d) { return d == "new:first"; }))
      << ::testing::PrintToString(after);
}

TEST_F(CopilotIDEWatcherTest, DirectoryCreatedLaterIsReadAtOnce) {
  fs::path ws = storage.AddFolder("w1", Project());
  int calls = 0;
  Start(ws, [&](const spi::AgentChatSession&) {
    if (++calls == 1) throw std::runtime_error("callback failed");
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return Logged("chatSessions directory does not exist yet; waiting for the first Copilot chat"); }));
  // Written aside and moved in, as one event for the directory.
  fs::path staging = env.root() / "staging";
  fs::create_directories(staging);
  vellumark::testing::WriteFile(staging / "a.json", Chat("a", "one"));
  vellumark::testing::WriteFile(staging / "b.json", Chat("b", "two"));
  fs::rename(staging, ws / "chatSessions");
  ASSERT_TRUE(testing::WaitUntil([&] { return Delivered().size() == 2; }));
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"a:one", "b:two"}));
  EXPECT_TRUE(Logged("Copilot watcher: session callback panicked"));
  ctx.Cancel();
  th.join();
  EXPECT_FALSE(result);
}

TEST_F(CopilotIDEWatcherTest, StopWhileWaitingForTheDirectory) {
  fs::path ws = storage.AddFolder("w1", Project());
  Start(ws);
  ASSERT_TRUE(testing::WaitUntil([&] { return Logged("chatSessions directory does not exist yet; waiting for the first Copilot chat"); }));
  ctx.Cancel();
  th.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(Delivered().empty());
}

}  // namespace
}  // namespace vellumark::providers::copilotide
