#include "pkg/providers/opencode/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pkg/providers/opencode/testutil_test.h"

namespace vellumark::providers::opencode {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using testutil::TestDB;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Deliveries collected from the watcher's task.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> l(mu);
      ids.push_back(s.SessionID);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return ids.size() >= n; });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return ids;
  }
};

WatcherOptions Fast() {
  WatcherOptions o;
  o.Debounce = std::chrono::milliseconds(30);
  o.DebounceCap = std::chrono::milliseconds(200);
  o.Reconcile = std::chrono::hours(1);
  return o;
}

std::string JournalMode(const fs::path& db) {
  TestDB t(db, false);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(t.handle(), "PRAGMA journal_mode", -1, &s, nullptr);
  sqlite3_step(s);
  std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  return mode;
}

TEST(OpenCodeWatcher, AdoptsWhatPredatesTheStartAndDeliversChanges) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  const fs::path dbp = testutil::DefaultDBPath(env);
  TestDB db(dbp);
  db.Session("ses_old", project, 1000, 1000);
  db.Message("ses_old", "o1", "user", 0, R"({"text":"old"})", 1000);
  db.Session("ses_other", "/elsewhere", 1000, 1000);

  Sink sink;
  std::vector<std::string> checks;
  WatcherOptions opts = Fast();
  opts.OnCheck = [&](const std::string& t) { checks.push_back(t); };
  auto w = SessionWatcher::Start(project, false, sink.Callback(), opts);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ((*w)->watched_dir(), dbp.parent_path().string());
  EXPECT_EQ(JournalMode(dbp), "wal");

  // A new prompt in the old session, and a new session without a prompt yet.
  const int64_t now = NowMs();
  db.Message("ses_old", "o2", "user", 1, R"({"text":"after start"})", now);
  db.Session("ses_new", project, now, now);
  ASSERT_TRUE(sink.WaitFor(1));
  db.Message("ses_new", "n1", "assistant", 0, R"({"content":[{"type":"text","text":"no prompt"}]})", now);
  db.Message("ses_other", "x1", "user", 0, R"({"text":"not this project"})", now);
  // The last change before the stop is delivered by the final check.
  db.Message("ses_new", "n2", "shell", 1, R"({"command":"ls"})", now + 1);
  (*w)->Stop();
  (*w)->Stop();
  EXPECT_EQ(sink.Snapshot(), (std::vector<std::string>{"ses_old", "ses_new"}));
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.front(), "startup");
  EXPECT_EQ(checks.back(), "shutdown");
}

TEST(OpenCodeWatcher, FollowsTheStoreIntoExistence) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  const fs::path dbp = testutil::DefaultDBPath(env);
  Sink sink;
  // A check after a change seen in the store's directory: the first delivery
  // may come from the check at start-up, before the watcher has handled the
  // directories' events.
  std::atomic<bool> change_seen{false};
  WatcherOptions opts = Fast();
  opts.OnCheck = [&](const std::string& t) {
    if (t == "file-change") change_seen = true;
  };
  auto w = SessionWatcher::Start(project, false, sink.Callback(), opts);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // ~/.local/share does not exist yet: the home is watched.
  EXPECT_EQ((*w)->watched_dir(), env.home().string());
  fs::create_directories(dbp.parent_path().parent_path());
  fs::create_directories(dbp.parent_path());
  {
    TestDB db(dbp);
    // Sessions of a store that appears after the start are all new.
    db.Session("ses_a", project, 1000, 1000);
    db.Message("ses_a", "a1", "user", 0, R"({"text":"first"})", 1000);
  }
  // The nested directories may appear faster than the watch moves: keep
  // touching the database until the watcher sees it.
  bool got = false;
  for (int i = 0; i < 50 && !(got && change_seen); ++i) {
    TestDB db(dbp);
    db.Exec("UPDATE session_v2 SET title = 't" + std::to_string(i) + "'");
    got = sink.WaitFor(1, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(got);
  (*w)->Stop();
  EXPECT_EQ((*w)->watched_dir(), dbp.parent_path().string());
  // A database created after the start is OpenCode's to set up.
  EXPECT_NE(JournalMode(dbp), "wal");
}

TEST(OpenCodeWatcher, StartRequiresACallbackAndAResolvableStore) {
  TestEnv env;
  EXPECT_FALSE(SessionWatcher::Start(env.project().string(), false, nullptr, Fast()).ok());
  env.SetEnv("OPENCODE_DB", ":memory:");
  Sink sink;
  EXPECT_FALSE(SessionWatcher::Start(env.project().string(), false, sink.Callback(), Fast()).ok());
}

}  // namespace
}  // namespace vellumark::providers::opencode
