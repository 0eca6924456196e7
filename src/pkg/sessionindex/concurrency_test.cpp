// Two writers in different processes (a reindex and a live indexer) and two
// more in threads of one process, all writing the same sessions while one of
// them is deleted: no full-text row may be duplicated or orphaned, and the
// deleted session must stay deleted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pkg/sessionindex/store.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

using testutil::CheckFts;
using testutil::MustOpen;
using testutil::RawDb;
using testutil::Row;

constexpr int kKeys = 10;
constexpr int kRounds = 60;

// One round of a writer: every shared key plus the session that gets
// deleted, in one batch. `stale_new` mimics a writer that decided from an
// earlier look that the rows do not exist yet.
core::Error WriteRound(Store& s, const std::string& who, int round, bool stale_new) {
  std::vector<Session> batch;
  for (int k = 0; k < kKeys; ++k) {
    Session r = Row("claude", "k" + std::to_string(k), "p", "2025", who + " round " + std::to_string(round));
    r.IsNew = stale_new || (round + k) % 2 == 0;
    batch.push_back(std::move(r));
  }
  Session victim = Row("claude", "victim", "p", "2025", who + " victim text " + std::to_string(round));
  victim.IsNew = stale_new;
  batch.push_back(victim);
  return s.UpsertBatch(batch);
}

// Writes kRounds rounds; returns the number of failed rounds.
int WritePhase(Store& s, const std::string& who, bool stale_new) {
  int failed = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (WriteRound(s, who, i, stale_new)) ++failed;
    // A live indexer also looks rows up between its writes.
    if (!s.Exists("claude", "victim").ok()) ++failed;
  }
  return failed;
}

TEST(ConcurrencyTest, WritersInTwoProcessesKeepOneRowPerSessionAndTheTombstone) {
  testing::TempDir dir;
  std::string path = (dir.path() / "sessions.db").string();
  { MustOpen(path); }

  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  // Forked before this process opens any store or starts any thread.
  pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    auto s = Store::Open(path);
    if (!s.ok()) _exit(20);
    Store* store = s->release();
    int failed = WritePhase(*store, "child", false);
    char b = 'a';
    if (write(up[1], &b, 1) != 1) _exit(21);
    if (read(down[0], &b, 1) != 1) _exit(22);
    failed += WritePhase(*store, "child", true);
    store->Close();
    _exit(failed == 0 ? 0 : 1);
  }
  close(up[1]);
  close(down[0]);

  auto run_threads = [&](bool stale_new) {
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t) {
      ts.emplace_back([&, t] {
        auto s = Store::Open(path);
        if (!s.ok()) {
          ++failed;
          return;
        }
        failed += WritePhase(**s, "thread" + std::to_string(t), stale_new);
      });
    }
    for (auto& t : ts) t.join();
    return failed.load();
  };

  EXPECT_EQ(run_threads(false), 0);
  char b;
  ASSERT_EQ(read(up[0], &b, 1), 1);  // the child finished its first phase

  {
    auto s = MustOpen(path);
    ASSERT_EQ(s->SoftDeleteSession("claude", "victim").value_or(-1), 1);
  }
  ASSERT_EQ(write(down[1], "g", 1), 1);
  EXPECT_EQ(run_threads(true), 0);

  int status = 0;
  waitpid(pid, &status, 0);
  close(up[0]);
  close(down[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  RawDb raw(path);
  auto h = CheckFts(raw);
  EXPECT_EQ(h.duplicate_keys, 0);
  EXPECT_EQ(h.orphans, 0);
  EXPECT_EQ(h.dangling, 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions_fts"), kKeys);
  EXPECT_EQ(raw.One("SELECT deleted FROM sessions WHERE session_id = 'victim'"), "1");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions_fts WHERE session_id = 'victim'"), 0);
  auto s = MustOpen(path);
  EXPECT_EQ(s->Count().value_or(-1), kKeys);
  EXPECT_TRUE(s->Search("\"victim\"", "").value_or({Session{}}).empty());
}

}  // namespace
}  // namespace vellumark::sessionindex
