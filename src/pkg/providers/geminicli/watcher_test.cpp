// The live watcher on real inotify: it waits for Gemini to create its
// directories, delivers each written chat the way a listing reads it, keeps
// one watcher per process, and still delivers after it has stopped (the
// final sweep of a run).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/providers/geminicli/watcher.h"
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

// Until the watcher's chats task has added its watch, a write may pass
// unseen (as with Gemini, the next write is then delivered): the file is
// written again until it is delivered or the deadline passes.
std::optional<spi::AgentChatSession> WriteUntilDelivered(Inbox& inbox, const fs::path& file, const std::string& text,
                                                         const std::string& id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    WriteFile(file, text);
    if (auto got = inbox.WaitFor(id, std::chrono::seconds(1))) return got;
  }
  return std::nullopt;
}

// Waits until the watcher has logged msg.
bool WaitForLog(log::RecordingHandler& rec, std::string_view msg) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!rec.Find(msg).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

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
  auto rec = std::make_shared<log::RecordingHandler>();
  auto previous = log::SetDefault(rec);
  Inbox inbox;
  const std::string project = fs::canonical(env.project()).string();
  SetWatcherDebugRaw(false);
  ASSERT_FALSE(WatchGeminiProject(project, inbox.Callback()));
  // Gemini creates its directories only now, level by level; the project's
  // basename directory is claimed by a .project_root written after it.
  ASSERT_TRUE(WaitForLog(*rec, "Gemini watcher: watching for directory creation"));
  const fs::path dir = env.home() / ".gemini/tmp/project";
  fs::create_directories(dir);
  WriteFile(dir / ".project_root", project + "\n");
  fs::create_directories(dir / "chats");
  auto live = WriteUntilDelivered(inbox, dir / "chats/session-2025-01-01T10-00-aaaa1111.json",
                                  Chat("aaaa1111-live", "fix the parser"), "aaaa1111-live");
  if (!live) for (auto& r : rec->Records()) std::fprintf(stderr, "%s\n", log::FormatLine(r).c_str());
  ASSERT_TRUE(live.has_value()) << "no delivery";
  // A .json file that is no chat file, and the logs, deliver nothing.
  WriteFile(dir / "chats/notes.json", "{}");
  WriteFile(dir / "logs.json", "[]");
  WriteFile(dir / "chats/session-2025-01-01T10-00-ffff6666.json", Chat("ffff6666-next", "next"));
  ASSERT_TRUE(inbox.WaitFor("ffff6666-next").has_value());
  EXPECT_FALSE(rec->Find("processSessionChange: Could not extract session ID from filename").empty());
  Provider p;
  auto listed = p.GetAgentChatSession(project, "aaaa1111-live", false);
  ASSERT_TRUE(listed.ok() && *listed);
  EXPECT_EQ(live->RawData, (*listed)->RawData);
  EXPECT_TRUE(*live->SessionData == *(*listed)->SessionData);
  EXPECT_EQ(live->Slug, "fix-the-parser");

  // After the stop no task runs, but a change handed over by the caller is
  // still delivered through the callback.
  StopWatcher();
  WriteFile(dir / "chats/session-2025-01-01T10-05-bbbb2222.json", Chat("bbbb2222-after", "later"));
  EXPECT_EQ(inbox.CountOf("bbbb2222-after"), 0u);
  ProcessSessionChange((dir / "chats/session-2025-01-01T10-05-bbbb2222.json").string());
  EXPECT_EQ(inbox.CountOf("bbbb2222-after"), 1u);
  SetWatcherCallback(nullptr);
  log::SetDefault(previous);
}

TEST(WatcherTest, BasenameDirectoryClaimedAfterTheWatchStarted) {
  TestEnv env;
  auto rec = std::make_shared<log::RecordingHandler>();
  auto previous = log::SetDefault(rec);
  const std::string project = fs::canonical(env.project()).string();
  // Gemini made the directory but had not yet written its .project_root
  // when the watch began.
  const fs::path dir = env.home() / ".gemini/tmp/project";
  fs::create_directories(dir);
  Inbox inbox;
  ASSERT_FALSE(WatchGeminiProject(project, inbox.Callback()));
  ASSERT_TRUE(WaitForLog(*rec, "Gemini watcher: watching for project directory creation"));
  WriteFile(dir / ".project_root", project);
  fs::create_directories(dir / "chats");
  EXPECT_TRUE(WriteUntilDelivered(inbox, dir / "chats/session-2025-01-01T10-00-abab1212.json",
                                  Chat("abab1212-late", "late claim"), "abab1212-late"));
  StopWatcher();
  SetWatcherCallback(nullptr);
  log::SetDefault(previous);
}

TEST(WatcherTest, OneWatcherPerProcessAndFailingCallbacks) {
  TestEnv env;
  log::SetDefault(nullptr);
  testing::TempDir second_parent;
  fs::create_directories(second_parent.path() / "second");
  const std::string first = fs::canonical(env.project()).string();
  const std::string second = fs::canonical(second_parent.path() / "second").string();
  const fs::path first_chats = env.home() / ".gemini/tmp" / *HashProjectPath(first) / "chats";
  const fs::path second_chats = env.home() / ".gemini/tmp" / *HashProjectPath(second) / "chats";
  fs::create_directories(first_chats);
  fs::create_directories(second_chats);

  Inbox a, b;
  ASSERT_FALSE(WatchGeminiProject(first, a.Callback()));
  ASSERT_TRUE(WriteUntilDelivered(a, first_chats / "session-2025-01-01T10-00-cccc3333.json", Chat("cccc3333-first", "one"),
                                  "cccc3333-first"));

  // Starting again ends the first watcher: a change in the first project
  // reaches nobody, while the second project's changes are delivered, also
  // after a callback that failed.
  bool thrown = false;
  Inbox& inbox = b;
  auto cb = inbox.Callback();
  ASSERT_FALSE(WatchGeminiProject(second, [&, cb](const spi::AgentChatSession& s) {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("callback failed");
    }
    cb(s);
  }));
  WriteFile(first_chats / "session-2025-01-01T10-01-dddd4444.json", Chat("dddd4444-first", "two"));
  auto got = WriteUntilDelivered(b, second_chats / "session-2025-01-01T10-02-eeee5555.json",
                                 Chat("eeee5555-second", "three"), "eeee5555-second");
  EXPECT_TRUE(thrown);
  ASSERT_TRUE(got.has_value());
  StopWatcher();
  EXPECT_EQ(a.CountOf("dddd4444-first") + b.CountOf("dddd4444-first"), 0u);
  SetWatcherCallback(nullptr);
}

}  // namespace
}  // namespace vellumark::providers::geminicli
