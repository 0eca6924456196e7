/*
 * Tests the read side of a Store against real SQLite files in temporary directories. A typical
 * case writes rows through Put, runs one or more queries, and compares the rows or counts that
 * come back, so order and filtering are checked together. Where a state cannot be reached through
 * the store, such as a missing rowid, a second raw connection edits the same file while the store
 * stays open. The last test works one level lower and checks on a bare connection that a cancelled
 * context stops a statement that is already running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pkg/sessionindex/db.h"
#include "pkg/sessionindex/match.h"
#include "pkg/sessionindex/store.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

using testutil::MustOpen;
using testutil::RawDb;
using testutil::Row;

// Reduces rows to "agent/session" strings and keeps their order, so comparing the result also
// checks the sort order. A test that does not care about order has to sort it first.
std::vector<std::string> Ids(const std::vector<Session>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Agent + "/" + r.SessionID);
  return out;
}

// Gives each test a fresh store on its own file. dir_ is declared before store_, and members are
// destroyed in reverse, so the store closes its database before the directory goes.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "sessions.db").string();
    store_ = MustOpen(path_, true);
    ASSERT_TRUE(store_);
  }
  // UpsertBatch returns an error that tests true on failure. The assertion is fatal only inside
  // this helper: it returns from Put, and the calling test goes on.
  void Put(std::vector<Session> rows) { ASSERT_FALSE(store_->UpsertBatch(rows)); }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

TEST_F(QueriesTest, TombstonesAreInvisibleToEveryRead) {
  // The three rows hold the same text, so only the tombstone can keep a row out of a search. One
  // row stays, one is deleted by its own key, and one goes with its whole project.
  Session live = Row("claude", "live", "p1", "2025-01-02T00:00:00Z", "shared needle");
  live.OriginCwd = "/live";
  Session gone = Row("claude", "gone", "p1", "2025-01-03T00:00:00Z", "shared needle");
  gone.OriginCwd = "/gone";
  Session other = Row("codex", "gone2", "p2", "2025-01-04T00:00:00Z", "shared needle");
  Put({live, gone, other});
  // The call yields the number of rows marked. A failure becomes -1, which no real count can
  // equal, so errors and wrong counts both fail here.
  ASSERT_EQ(store_->SoftDeleteSession("claude", "gone").value_or(-1), 1);
  ASSERT_EQ(store_->SoftDeleteProject("p2").value_or(-1), 1);

  EXPECT_EQ(store_->Count().value_or(-1), 1);
  // The argument is the project id to leave out of the count. No project is called "x", so p1 is
  // counted and the deleted p2 is not.
  EXPECT_EQ(store_->ProjectCount("x").value_or(-1), 1);
  EXPECT_EQ(store_->UnattributedCount("p1").value_or(-1), 1);
  EXPECT_EQ(store_->KnownCwds().value_or({}), std::vector<std::string>{"/live"});
  EXPECT_FALSE(store_->GetSession("claude", "gone").value().has_value());
  EXPECT_FALSE(store_->GetSessionByID("gone").value().has_value());
  EXPECT_EQ(Ids(store_->ListByProject("p1").value_or({})), std::vector<std::string>{"claude/live"});
  auto projects = store_->ListProjects();
  ASSERT_TRUE(projects.ok());
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].Sessions, 1);
  auto keys = store_->ListAllSessionKeysByProject();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at("p1"), (std::vector<ProjectSessionKey>{{"claude", "live"}}));
  EXPECT_EQ(Ids(store_->Search(FtsQuery("needle"), "").value_or({})), std::vector<std::string>{"claude/live"});
  // The deleted sessions are asked for by name here, and they must still be missing from the
  // result.
  auto snips = store_->Snippets(FtsQuery("needle"), {live, gone, other});
  ASSERT_TRUE(snips.ok());
  EXPECT_EQ(snips->size(), 1u);
  EXPECT_TRUE(snips->count(FingerprintKey("claude", "live")));
  // The "?" fallback keeps a failed read apart from a successful one that returns empty text.
  EXPECT_EQ(store_->SessionBody("claude", "gone").value_or("?"), "");
}

TEST_F(QueriesTest, GetSessionByIDPrefersLatestUpdateThenCreation) {
  struct Case {
    const char* name;
    std::string upd_a, cre_a, upd_b, cre_b;
    const char* want_agent;
  };
  // Both agents use the session id "dup". In the first case claude's update of 2025-01-02 beats
  // 2025-01-01 although codex was created later. In the second the updates tie, and codex wins
  // with creation 2024-06-01 over 2024-01-01.
  const Case cases[] = {
      {"later update wins", "2025-01-02", "2024-01-01", "2025-01-01", "2024-06-01", "claude"},
      {"equal update: later creation wins", "2025-01-01", "2024-01-01", "2025-01-01", "2024-06-01", "codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case keeps the rows of the previous case, which have the same keys, out
    // of this one.
    testing::TempDir d;
    auto s = MustOpen((d.path() / "x.db").string());
    Session a = Row("claude", "dup", "p", c.upd_a);
    a.CreatedAt = c.cre_a;
    Session b = Row("codex", "dup", "p", c.upd_b);
    b.CreatedAt = c.cre_b;
    ASSERT_FALSE(s->UpsertBatch({a, b}));
    auto got = s->GetSessionByID("dup");
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Agent, c.want_agent);
    EXPECT_FALSE(s->GetSessionByID("none").value().has_value());
  }
}

TEST_F(QueriesTest, ListByProjectOrdersByUpdateThenCreation) {
  Session a = Row("claude", "a", "p", "2025-01-01");
  Session b = Row("claude", "b", "p", "2025-01-03");
  Session c = Row("claude", "c", "p", "2025-01-01");
  c.CreatedAt = "2025-01-01";  // later creation than a's
  // The newest row of all, but in another project: it would come first if the project filter
  // failed.
  Session elsewhere = Row("claude", "z", "q", "2026-01-01");
  Put({a, b, c, elsewhere});
  EXPECT_EQ(Ids(store_->ListByProject("p").value_or({})),
            (std::vector<std::string>{"claude/b", "claude/c", "claude/a"}));
}

TEST_F(QueriesTest, ProjectSummariesMergeAgents) {
  // The most recent session of p1 has no name, yet the summary must show "Named", so an empty name
  // may not hide one set by another agent's rows. Activity is the maximum over agents, here
  // claude's 2025-01-05.
  Session a1 = Row("claude", "a1", "p1", "2025-01-01");
  a1.ProjectName = "";
  Session a2 = Row("claude", "a2", "p1", "2025-01-05");
  a2.ProjectName = "";
  Session b1 = Row("codex", "b1", "p1", "2025-01-02");
  b1.ProjectName = "Named";
  Session c1 = Row("gemini", "c1", "p1", "2025-01-03");
  c1.ProjectName = "Named";
  Session q = Row("claude", "q", "p2", "2025-02-01");
  q.ProjectName = "Other";
  Put({a1, a2, b1, c1, q});
  auto got = store_->ListProjects();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  // Projects come latest activity first: 2025-02-01 for p2 is after 2025-01-05 for p1.
  EXPECT_EQ((*got)[0].ProjectID, "p2");
  const ProjectSummary& p1 = (*got)[1];
  EXPECT_EQ(p1.ProjectName, "Named");
  EXPECT_EQ(p1.LastActivity, "2025-01-05");
  EXPECT_EQ(p1.Sessions, 4);
  EXPECT_EQ(p1.AgentCounts, (std::map<std::string, int64_t>{{"claude", 2}, {"codex", 1}, {"gemini", 1}}));
  EXPECT_FALSE(p1.IsCloud);
}

TEST_F(QueriesTest, CountsAndCwds) {
  Session a = Row("claude", "a", "unknown");
  Session b = Row("claude", "b", "p1");
  b.OriginCwd = "/w";
  Session c = Row("codex", "c", "p2");
  c.OriginCwd = "/w";
  Put({a, b, c});
  EXPECT_EQ(store_->Count().value_or(-1), 3);
  // Three project ids are stored and "unknown" is left out, which gives 2. UnattributedCount takes
  // the same id but counts the sessions that carry it.
  EXPECT_EQ(store_->ProjectCount("unknown").value_or(-1), 2);
  EXPECT_EQ(store_->UnattributedCount("unknown").value_or(-1), 1);
  // Two sessions share "/w", which is reported once, and the session without a directory adds no
  // entry.
  EXPECT_EQ(store_->KnownCwds().value_or({}), std::vector<std::string>{"/w"});
}

TEST_F(QueriesTest, SearchScopesAndRanks) {
  Put({Row("claude", "old", "p1", "2025-01-01", "deploy the widget"),
       Row("claude", "new", "p1", "2025-01-09", "widget deploy done"),
       Row("codex", "other", "p2", "2025-01-05", "deploy elsewhere"),
       Row("codex", "miss", "p2", "2025-01-06", "nothing here")});
  // The body is empty, so this row can match only through its name, and "deploy" has to match the
  // longer word "Deployment".
  Session named = Row("claude", "named", "p2", "2025-01-07", "");
  named.Name = "Deployment checklist";
  Put({named});
  // Hits are ordered by update time, newest first: January 9, 7, 5 and 1.
  EXPECT_EQ(Ids(store_->Search(FtsQuery("deploy"), "").value_or({})),
            (std::vector<std::string>{"claude/new", "claude/named", "codex/other", "claude/old"}));
  EXPECT_EQ(Ids(store_->Search(FtsQuery("deploy"), "p1").value_or({})),
            (std::vector<std::string>{"claude/new", "claude/old"}));
  // Quotes ask for a phrase. Both p1 rows contain "widget", but only "old" has "the" directly
  // before it.
  EXPECT_EQ(Ids(store_->Search(FtsQuery("\"the widget\""), "").value_or({})), std::vector<std::string>{"claude/old"});
  auto hit = store_->Search(FtsQuery("widget"), "p1");
  ASSERT_TRUE(hit.ok());
  ASSERT_FALSE(hit->empty());
  // Search leaves Body empty in its hits; the text is read through SessionBody or Snippets.
  EXPECT_TRUE((*hit)[0].Body.empty());
}

TEST_F(QueriesTest, SearchReturnsTheLatest500) {
  std::vector<Session> rows;
  for (int i = 0; i < 600; ++i) {
    char upd[32];
    // Zero padding makes text order equal time order: i = 599 gives 00:09:59 and i = 100 gives
    // 00:01:40. The newest 500 of 600 are therefore s599 down to s100.
    snprintf(upd, sizeof upd, "2025-01-01T00:%02d:%02dZ", i / 60, i % 60);
    rows.push_back(Row("claude", "s" + std::to_string(i), "p", upd, "common word"));
  }
  Put(rows);
  auto got = store_->Search(FtsQuery("common"), "");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 500u);
  EXPECT_EQ(got->front().SessionID, "s599");
  EXPECT_EQ(got->back().SessionID, "s100");
}

TEST_F(QueriesTest, SnippetsHighlightMatchesOncePerSession) {
  // The match sits far from the start and more words follow it, so the snippet must be cut and
  // show an ellipsis.
  std::string body = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                     "needle fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo";
  Session a = Row("claude", "a", "p", "2025", body);
  Session b = Row("claude", "b", "p", "2025", "no match in here");
  Put({a, b});
  // Passing the same session twice yields one entry, and a session that does not match yields
  // none.
  auto got = store_->Snippets(FtsQuery("needle"), {a, a, b});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const std::string& s = got->at(FingerprintKey("claude", "a"));
  // The bytes 2 and 3 mark the start and end of a match. A hex escape takes in every hex digit
  // after it, so a term starting with a to f would need a split literal.
  EXPECT_NE(s.find("\x02needle\x03"), std::string::npos) << s;
  EXPECT_NE(s.find("…"), std::string::npos) << s;

  // An empty query or an empty session list is a success with no entries, not an error.
  EXPECT_TRUE(store_->Snippets("", {a}).value().empty());
  EXPECT_TRUE(store_->Snippets(FtsQuery("needle"), {}).value().empty());
}

TEST_F(QueriesTest, SnippetsForManySessions) {
  // More sessions than one statement takes, and more than are cached.
  std::vector<Session> rows;
  for (int i = 0; i < 900; ++i) rows.push_back(Row("claude", "s" + std::to_string(i), "p", "2025", "alpha"));
  Put(rows);
  for (size_t n : {size_t(1), size_t(129), size_t(900)}) {
    // Rows past n match "alpha" too, so a result of exactly n also shows that sessions not asked
    // for stay out.
    std::vector<Session> ask(rows.begin(), rows.begin() + static_cast<long>(n));
    auto got = store_->Snippets(FtsQuery("alpha"), ask);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), n);
  }
}

TEST_F(QueriesTest, RowsWithoutAStoredRowidStillGetSnippetsAndBodies) {
  Session old = Row("claude", "old", "p", "2025", "legacy needle text");
  Session cur = Row("claude", "cur", "p", "2025", "current needle text");
  Put({old, cur});
  RawDb raw(path_);
  // As a release that did not keep the rowid left it.
  ASSERT_EQ(raw.Exec("UPDATE sessions SET fts_rowid = NULL WHERE session_id = 'old'"), "");
  // One call mixes a row without a rowid and a row with one, so both ways of finding the text must
  // work side by side.
  auto got = store_->Snippets(FtsQuery("needle"), {old, cur});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_NE(got->at(FingerprintKey("claude", "old")).find("\x02needle\x03"), std::string::npos);
  EXPECT_EQ(store_->SessionBody("claude", "old").value_or("?"), "legacy needle text");
  auto found = Ids(store_->Search(FtsQuery("needle"), "p").value_or({}));
  // Both rows have the update time "2025", so the test sorts them instead of relying on the order
  // of a tie.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"claude/cur", "claude/old"}));
  EXPECT_EQ(Ids(store_->Search(FtsQuery("legacy"), "").value_or({})), std::vector<std::string>{"claude/old"});
}

TEST_F(QueriesTest, BodyWithoutFullTextRowIsEmpty) {
  EXPECT_EQ(store_->SessionBody("claude", "none").value_or("?"), "");
  Put({Row("claude", "x", "p", "2025", "")});
  RawDb raw(path_);
  // Removes the full-text rows only; the session row stays, and reading its body must succeed with
  // empty text.
  raw.Exec("DELETE FROM sessions_fts");
  auto b = store_->SessionBody("claude", "x");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, "");
}

TEST_F(QueriesTest, CancelledSearchFailsWithTheContextError) {
  Put({Row("claude", "a", "p", "2025", "alpha")});
  auto ctx = core::Context::Background().WithCancel();
  // Cancelled before the calls start, so both must report the context's error without needing a
  // running statement to interrupt.
  ctx.Cancel();
  auto r = store_->SearchContext(ctx, FtsQuery("alpha"), "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrCanceled()));
  auto s = store_->SnippetsContext(ctx, FtsQuery("alpha"), {Row("claude", "a")});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(core::ErrCanceled()));
  // The store stays usable.
  EXPECT_EQ(store_->Search(FtsQuery("alpha"), "").value_or({}).size(), 1u);
}

TEST(CancelGuardTest, CancellingInterruptsARunningStatement) {
  testing::TempDir dir;
  auto conn = detail::Conn::Open((dir.path() / "c.db").string());
  ASSERT_TRUE(conn.ok());
  // A function that reports that the statement runs, then waits for the
  // cancellation; the never-ending query can only stop by interruption.
  struct Sync {
    // Atomic because the thread running the statement sets it while the cancelling thread polls
    // it.
    std::atomic<bool> started{false};
    core::Context ctx = core::Context::Background().WithCancel();
  } sync;
  sqlite3_create_function(
      (*conn)->db(), "wait_cancel", 0, SQLITE_UTF8, &sync,
      [](sqlite3_context* c, int, sqlite3_value**) {
        auto* s = static_cast<Sync*>(sqlite3_user_data(c));
        // Set before the wait, because the other thread cancels only once it has seen this flag.
        s->started = true;
        s->ctx.Wait();
        sqlite3_result_int(c, 1);
      },
      nullptr, nullptr);
  std::thread canceller([&] {
    ASSERT_TRUE(testing::WaitUntil([&] { return sync.started.load(); })) << "the sync never started";
    sync.ctx.Cancel();
  });
  core::Error err;
  {
    // The guard ties the context to the connection for this block only. It has to exist before the
    // statement runs, and it must be gone before the connection is used again, since the context
    // stays cancelled.
    detail::CancelGuard guard(sync.ctx, **conn);
    auto st = detail::Query(**conn,
                            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                            "SELECT wait_cancel() FROM c",
                            false);
    ASSERT_TRUE(st.ok());
    err = st->Run();
  }
  // The thread uses sync by reference, so it must end before sync goes out of scope.
  canceller.join();
  // CancelAware turns the error of the interrupted statement into the context's own error, which
  // is what callers test for.
  EXPECT_TRUE(detail::CancelAware(sync.ctx, err).Is(core::ErrCanceled())) << err.Text();
  // The next statement on the connection is not affected.
  EXPECT_FALSE((*conn)->Exec("SELECT 1"));
}

}  // namespace
}  // namespace vellumark::sessionindex
