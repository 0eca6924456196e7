// The live watcher on real inotify: it waits for Gemini to create its
// directories, delivers each written chat the way a listing reads it, ends
// a running watch when watching again, and still delivers after it has
// stopped (the final sweep of a run).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pkg/log/capture.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/providers/geminicli/watcher.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::geminicli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using testing::WriteFile;

// Collects deliveries; waits with a deadline.
class Inbox {
 public:
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard lk(mu_);
      got_.push_back(s);
      cv_.notify_all();
    };
  }
  // The first delivery of the session, or none within the limit.
  std::optional<spi::AgentChatSession> WaitFor(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    std::optional<spi::AgentChatSession> out;
    cv_.wait_for(lk, limit, [&] {
      for (auto& s : got_) {
        if (s.SessionID == id) {
          out = s;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  size_t CountOf(const std::string& id) {
    std::lock_guard lk(mu_);
    return std::count_if(got_.begin(), got_.end(), [&](auto& s) { return s.SessionID == id; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<spi::AgentChatSession> got_;
};

// The chats watch is in place once the artifacts are followed: a chat
// written from then on is seen.
bool WaitForChatsWatch(testing::RecordedLog& rec) { return rec.WaitFor("Gemini watcher: monitoring artifact"); }

std::string Chat(const std::string& id, const std::string& first_user) {
  // Stored out of order, opened by warm-up input: the live path must read it
  // as a listing does.
  return R"({"sessionId":")" + id + R"(","startTime":"2025-01-01T10:00:00Z","lastUpdated":"2025-01-01T10:09:00Z",)"
         R"("messages":[{"id":"g","timestamp":"2025-01-01T10:00:03Z","type":"gemini","content":"ok"},)"
         R"({"id":"w","timestamp":"2025-01-01T10:00:01Z","type":"user","content":"/about"},)"
         R"({"id":"u","timestamp":"2025-01-01T10:00:02Z","type":"user","content":")" + first_user + R"("}]})";
}

TEST(WatcherTest, WaitsForGeminiThenDeliversAsAListingReads) {
  TestEnv env;
  testing::RecordedLog rec;
  Inbox inbox;
  const std::string project = fs::canonical(env.project()).string();
  GeminiWatcher w;
  ASSERT_FALSE(w.Watch(project, inbox.Callback()));
  // Gemini creates its directories only now, level by level; the project's
  // basename directory is claimed by a .project_root written after it.
  ASSERT_TRUE(rec.WaitFor("Gemini watcher: watching for directory creation"));
  const fs::path dir = env.home() / ".gemini/tmp/project";
  fs::create_directories(dir);
  WriteFile(dir / ".project_root", project + "\n");
  fs::create_directories(dir / "chats");
  ASSERT_TRUE(WaitForChatsWatch(rec));
  WriteFile(dir / "chats/session-2025-01-01T10-00-aaaa1111.json", Chat("aaaa1111-live", "fix the parser"));
  auto live = inbox.WaitFor("aaaa1111-live");
  if (!live) for (auto& r : rec.Records()) std::fprintf(stderr, "%s\n", log::FormatLine(r).c_str());
  ASSERT_TRUE(live.has_value()) << "no delivery";
  // A .json file that is no chat file, and the logs, deliver nothing.
  WriteFile(dir / "chats/notes.json", "{}");
  WriteFile(dir / "logs.json", "[]");
  WriteFile(dir / "chats/session-2025-01-01T10-00-ffff6666.json", Chat("ffff6666-next", "next"));
  ASSERT_TRUE(inbox.WaitFor("ffff6666-next").has_value());
  EXPECT_FALSE(rec.Find("processSessionChange: Could not extract session ID from filename").empty());
  Provider p;
  auto listed = p.GetAgentChatSession(project, "aaaa1111-live", false);
  ASSERT_TRUE(listed.ok() && *listed);
  EXPECT_EQ(live->RawData, (*listed)->RawData);
  EXPECT_TRUE(*live->SessionData == *(*listed)->SessionData);
  EXPECT_EQ(live->Slug, "fix-the-parser");

  // After the stop no task runs, but a change handed over by the caller is
  // still delivered through the callback.
  w.Stop();
  WriteFile(dir / "chats/session-2025-01-01T10-05-bbbb2222.json", Chat("bbbb2222-after", "later"));
  EXPECT_EQ(inbox.CountOf("bbbb2222-after"), 0u);
  w.ProcessSessionChange((dir / "chats/session-2025-01-01T10-05-bbbb2222.json").string());
  EXPECT_EQ(inbox.CountOf("bbbb2222-after"), 1u);
}

TEST(WatcherTest, BasenameDirectoryClaimedAfterTheWatchStarted) {
  TestEnv env;
  testing::RecordedLog rec;
  const std::string project = fs::canonical(env.project()).string();
  // Gemini made the directory but had not yet written its .project_root
  // when the watch began.
  const fs::path dir = env.home() / ".gemini/tmp/project";
  fs::create_directories(dir);
  Inbox inbox;
  GeminiWatcher w;
  ASSERT_FALSE(w.Watch(project, inbox.Callback()));
  ASSERT_TRUE(rec.WaitFor("Gemini watcher: watching for project directory creation"));
  WriteFile(dir / ".project_root", project);
  fs::create_directories(dir / "chats");
  ASSERT_TRUE(WaitForChatsWatch(rec));
  WriteFile(dir / "chats/session-2025-01-01T10-00-abab1212.json", Chat("abab1212-late", "late claim"));
  EXPECT_TRUE(inbox.WaitFor("abab1212-late").has_value());
  w.Stop();
}

TEST(WatcherTest, WatchingAgainEndsTheFirstWatchAndFailingCallbacks) {
  TestEnv env;
  testing::RecordedLog rec;
  testing::TempDir second_parent;
  fs::create_directories(second_parent.path() / "second");
  const std::string first = fs::canonical(env.project()).string();
  const std::string second = fs::canonical(second_parent.path() / "second").string();
  const fs::path first_chats = env.home() / ".gemini/tmp" / *HashProjectPath(first) / "chats";
  const fs::path second_chats = env.home() / ".gemini/tmp" / *HashProjectPath(second) / "chats";
  fs::create_directories(first_chats);
  fs::create_directories(second_chats);

  Inbox a, b;
  GeminiWatcher w;
  ASSERT_FALSE(w.Watch(first, a.Callback()));
  ASSERT_TRUE(WaitForChatsWatch(rec));
  WriteFile(first_chats / "session-2025-01-01T10-00-cccc3333.json", Chat("cccc3333-first", "one"));
  ASSERT_TRUE(a.WaitFor("cccc3333-first").has_value());

  // Watching again ends the first watch: a change in the first project
  // reaches nobody, while the second project's changes are delivered, also
  // after a callback that failed.
  rec.Clear();
  bool thrown = false;
  auto cb = b.Callback();
  ASSERT_FALSE(w.Watch(second, [&, cb](const spi::AgentChatSession& s) {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("callback failed");
    }
    cb(s);
  }));
  ASSERT_TRUE(WaitForChatsWatch(rec));
  WriteFile(first_chats / "session-2025-01-01T10-01-dddd4444.json", Chat("dddd4444-first", "two"));
  const fs::path third = second_chats / "session-2025-01-01T10-02-eeee5555.json";
  WriteFile(third, Chat("eeee5555-second", "three"));
  ASSERT_TRUE(rec.WaitFor("gemini: session callback panicked"));
  WriteFile(third, Chat("eeee5555-second", "three"));
  EXPECT_TRUE(b.WaitFor("eeee5555-second").has_value());
  EXPECT_TRUE(thrown);
  w.Stop();
  EXPECT_EQ(a.CountOf("dddd4444-first") + b.CountOf("dddd4444-first"), 0u);
}

}  // namespace
}  // namespace vellumark::providers::geminicli
