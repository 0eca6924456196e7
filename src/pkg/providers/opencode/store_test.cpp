/*
 * Runs path resolution, opening, the schema check, both listings and the connection pool against
 * real SQLite files. Most tests build a database with TestDB at the default path below TestEnv's
 * home, often in an inner block so that the writing connection is closed first, and then read it
 * through WithDatabase. Where a writer stays open, the test is about what a reader meets while
 * another connection holds or changes the file. The busy time-out is shared by the whole process,
 * so the test that shortens it sets it back.
 */
#include "pkg/providers/opencode/store.h"
#include "pkg/providers/opencode/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/providers/opencode/testutil_test.h"
#include "testing/cli.h"

namespace vellumark::providers::opencode {
namespace {

using testing::TestEnv;
using testutil::TestDB;

using testing::Contains;

TEST(OpenCodeStore, DatabasePathResolution) {
  // A null xdg or db unsets the variable, while "" sets it to an empty value; the second case
  // shows that an empty OPENCODE_DB still gives the default file name.
  struct Case {
    const char* xdg;
    const char* db;
    std::string want;  // "" when an error is expected
    const char* error;
  };
  TestEnv env;
  const std::string home = env.home().string();
  const Case cases[] = {
      {"/x", nullptr, "/x/opencode/opencode.db", nullptr},
      {"  /x  ", "", "/x/opencode/opencode.db", nullptr},
      {nullptr, nullptr, home + "/.local/share/opencode/opencode.db", nullptr},
      {"/x", "work/oc.db", "/x/opencode/work/oc.db", nullptr},
      {"/x", " /abs/o.db ", "/abs/o.db", nullptr},
      {"/x", "../up.db", "/x/up.db", nullptr},
      {"/x", " :memory: ", "", "OPENCODE_DB=:memory: keeps OpenCode sessions in memory only"},
  };
  for (const Case& c : cases) {
    env.SetEnv("XDG_DATA_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    env.SetEnv("OPENCODE_DB", c.db ? std::optional<std::string>(c.db) : std::nullopt);
    auto p = GetDatabasePath();
    if (c.error) {
      ASSERT_FALSE(p.ok()) << c.db;
      // Only the start of the message is compared, since the text goes on after it.
      EXPECT_TRUE(Contains(p.error().Text(), c.error)) << p.error().Text();
    } else {
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ(*p, c.want) << (c.db ? c.db : "");
    }
  }
  // Without a home the data directory fails first, whatever OPENCODE_DB says.
  env.SetEnv("XDG_DATA_HOME", std::nullopt);
  env.SetEnv("HOME", std::nullopt);
  env.SetEnv("OPENCODE_DB", "/abs/o.db");
  auto p = GetDatabasePath();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "failed to resolve home directory: $HOME is not defined");
}

TEST(OpenCodeStore, OpeningFailuresNameThePathAndNeverCallTheFunction) {
  TestEnv env;
  bool called = false;
  // Shared by every opening below; called is checked once at the end and so covers them all.
  auto fn = [&](Database&, const std::string&) {
    called = true;
    return core::Error();
  };
  // Missing: the shared sentinel itself.
  core::Error err = WithDatabase(fn);
  EXPECT_TRUE(err.Is(ErrDatabaseNotFound())) << err.Text();

  const auto path = testutil::DefaultDBPath(env);
  {
    // No schema, then one of the two tables: the check counts 1 instead of 2, and the message
    // names both.
    TestDB db(path, false);
    db.Exec("CREATE TABLE session_v2 (id TEXT)");
  }
  err = WithDatabase(fn);
  EXPECT_EQ(err.Text(), path.string() +
                            ": unsupported OpenCode database: missing session_v2/session_message tables (OpenCode "
                            "2.0.14 or newer is required)");

  std::filesystem::remove(path);
  // The file exists and is regular, so it passes the stat checks, but it has no SQLite header. The
  // rest of the text comes from SQLite, hence only the path is looked for.
  testing::WriteFile(path, std::string(4096, 'x'));
  err = WithDatabase(fn);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Text(), path.string())) << err.Text();

  // SQLite opens a leftover journal without O_NONBLOCK on every read.
  std::filesystem::remove(path);
  { TestDB db(path, false); }
  // The database has no tables, yet the error expected is about the pipe: it must be refused
  // before the schema check gets its say.
  ASSERT_EQ(mkfifo((path.string() + "-journal").c_str(), 0644), 0);
  alarm(60);  // a regression blocks: fail instead of hanging the suite
  err = WithDatabase(fn);
  alarm(0);
  EXPECT_TRUE(Contains(err.Text(), "-journal is not a regular file (named pipe)")) << err.Text();
  EXPECT_FALSE(called);
}

TEST(OpenCodeStore, PathsWithURICharactersOpenAsPlainFiles) {
  TestEnv env;
  // Read as a URI, this path would end at "odd", with the rest taken as query and fragment and %41
  // as "A". The last check looks for that shorter name.
  const std::string odd = (env.root() / "odd?mode=rw#x%41" / "oc.db").string();
  {
    TestDB db(odd);
    db.Session("ses_a", "/p", 1, 2);
    db.Message("ses_a", "m1", "user", 0, R"({"text":"hi"})");
  }
  env.SetEnv("OPENCODE_DB", odd);
  SummaryList list;
  core::Error err = WithDatabase([&](Database& db, const std::string& path) {
    EXPECT_EQ(path, odd);
    auto l = ListSessionSummaries(db, "/p");
    if (!l) return l.error();
    // Copied out because the connection is closed once WithDatabase returns.
    list = *l;
    return core::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.Summaries.size(), 1u);
  // A read-only opening never creates anything beside the database.
  EXPECT_FALSE(std::filesystem::exists(env.root() / "odd"));
}

TEST(OpenCodeStore, SummaryQuery) {
  TestEnv env;
  {
    TestDB db(testutil::DefaultDBPath(env));
    // Created in the same millisecond: ordered by ID.
    db.Session("ses_b", "/p", 100, 150, TestDB::kNull, "Title B");
    db.Session("ses_a", "/p", 100, 110);
    db.Session("ses_old", "/p", 50, 60);
    // Created at 10, before the sessions of /p that are expected, so it would head that list if
    // the parent filter were lost.
    db.Session("ses_child", "/p", 10, 10, "ses_a");
    db.Session("ses_other", "/p/sub", 5, 5);
    // Pasted into the SQL instead of bound, this directory would match every row; bound, it
    // matches only its own session.
    db.Session("ses_inject", "/p' OR '1'='1", 7, 7);
    // ses_a: blank text skipped, invalid JSON skipped, the third qualifies.
    db.Message("ses_a", "a1", "user", 0, R"({"text":" \t\n\r"})", 100, 120);
    // The JSON is cut short. It still counts as a message, but cannot be the first prompt.
    db.Message("ses_a", "a2", "user", 1, R"({"text":"not json)", 100, 300);
    db.Message("ses_a", "a3", "user", 2, R"({"text":"real prompt"})", 100, 130);
    db.Message("ses_a", "a4", "shell", 3, R"({"command":"  "})");
    db.Message("ses_a", "a5", "shell", 4, R"({"command":"ls -la"})");
    // ses_b: files only qualify.
    db.Message("ses_b", "b1", "user", 0, R"({"files":[{"name":"a.png"}]})", 100, 140);
    // A NULL directory is unreadable: skipped and counted, not fatal.
    db.Run("INSERT INTO session_v2 (id, parent_id, directory, time_created, time_updated) VALUES ('ses_null', NULL, NULL, 1, 1)", {});
  }
  std::vector<SummaryList> lists;
  core::Error err = WithDatabase([&](Database& db, const std::string&) {
    // The results are checked by index: 0 is /p, 1 is every directory, 2 is the one with quotes.
    for (const char* dir : {"/p", "", "/p' OR '1'='1"}) {
      auto l = ListSessionSummaries(db, dir);
      if (!l) return l.error();
      lists.push_back(*l);
    }
    return core::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  auto ids = [](const SummaryList& l) {
    std::vector<std::string> out;
    for (const auto& s : l.Summaries) out.push_back(s.ID);
    return out;
  };
  // ses_old was created at 50; the other two tie at 100, so the ID decides, although ses_b was
  // inserted first.
  EXPECT_EQ(ids(lists[0]), (std::vector<std::string>{"ses_old", "ses_a", "ses_b"}));
  // Creation times 5, 7, 50, 100 and 100. ses_child is filtered out as a child and ses_null is
  // skipped as unreadable.
  EXPECT_EQ(ids(lists[1]), (std::vector<std::string>{"ses_other", "ses_inject", "ses_old", "ses_a", "ses_b"}));
  // Shows only without a directory filter: in SQL a NULL directory equals no value, so the /p
  // listing does not even meet that row.
  EXPECT_EQ(lists[1].Skipped, 1);
  EXPECT_EQ(ids(lists[2]), (std::vector<std::string>{"ses_inject"}));

  const SessionSummary& a = lists[0].Summaries[1];
  EXPECT_EQ(a.MessageCount, 5);
  // a4 and a5 were given no times and take the default of Message, which is above the 300 of a2.
  EXPECT_EQ(a.LastMessageUpdate, 1700000000000);
  EXPECT_EQ(a.FirstUserData, R"({"text":"real prompt"})");
  EXPECT_EQ(a.FirstShellData, R"({"command":"ls -la"})");
  const SessionSummary& b = lists[0].Summaries[2];
  EXPECT_EQ(b.Title, "Title B");
  EXPECT_EQ(b.FirstUserData, R"({"files":[{"name":"a.png"}]})");
  const SessionSummary& old = lists[0].Summaries[0];
  // No messages at all: the session is still listed, with zeros and empty strings from the
  // COALESCE calls.
  EXPECT_EQ(old.MessageCount, 0);
  EXPECT_EQ(old.LastMessageUpdate, 0);
  EXPECT_EQ(old.FirstUserData, "");
  EXPECT_EQ(old.FirstShellData, "");
}

// The ID listing, with the sessions whose records the row reader finds
// unreadable taken out, must keep exactly the sessions the summary listing
// keeps, in the same order, whatever the rows hold.
TEST(OpenCodeStore, IDListingSkipsAndOrdersAsTheSummaryListing) {
  TestEnv env;
  {
    TestDB db(testutil::DefaultDBPath(env));
    db.Session("ses_b", "/p", 100, 150);
    db.Session("ses_a", "/p", 100, 110);
    db.Session("ses_child", "/p", 10, 10, "ses_a");
    db.Session("ses_other", "/q", 5, 5);
    db.Message("ses_a", "a1", "user", 0, R"({"text":"x"})");
    // ses_null_dir, the row without an ID, ses_text_time, ses_null_time and ses_blob_time are each
    // unreadable for one reason. ses_real_time is kept, as 4.75 and 5.5 truncate to 4 and 5. The
    // last two rows are sound in themselves and get their odd record times below.
    db.Run("INSERT INTO session_v2 (id, parent_id, directory, time_created, time_updated) VALUES"
           " ('ses_null_dir', NULL, NULL, 1, 1), (NULL, NULL, '/p', 2, 2), ('ses_text_time', NULL, '/p', 'soon', 3),"
           " ('ses_real_time', NULL, '/p', 4.75, 5.5), ('ses_null_time', NULL, '/p', 6, NULL),"
           " ('ses_blob_time', NULL, '/p', x'01', 7), ('ses_text_msg_time', NULL, '/p', 8, 8),"
           " ('ses_real_msg_time', NULL, '/p', 9, 9)",
           {});
    // SQLite sorts text above numbers, so MAX over 'later' and 5 gives 'later' and the summary
    // skips that session despite its good record. The 2.5 is a real, truncates to 2 and skips
    // nothing.
    db.Run("INSERT INTO session_message (id, session_id, type, seq, time_created, time_updated, data) VALUES"
           " ('t1', 'ses_text_msg_time', 'user', 0, 1, 'later', '{}'), ('t2', 'ses_text_msg_time', 'user', 1, 1, 5, '{}'),"
           " ('r1', 'ses_real_msg_time', 'user', 0, 1, 2.5, '{}')",
           {});
  }
  core::Error err = WithDatabase([&](Database& db, const std::string&) {
    // /none matches no session, so both listings must come back empty with nothing skipped.
    for (const char* dir : {"/p", "", "/q", "/none"}) {
      auto want = ListSessionSummaries(db, dir);
      auto got = ListSessionIDs(db, dir);
      if (!want) return want.error();
      if (!got) return got.error();
      std::vector<std::string> a, b;
      for (const auto& s : want->Summaries) a.push_back(s.ID);
      for (const auto& s : got->Summaries) {
        // The callbacks are empty because only the verdict matters: it stands in for the record
        // time that the ID listing does not check.
        auto read = ReadSessionRows(db, s.ID, [](const SessionRecord&) {}, [](MessageRecord&, const RawRow&) {});
        if (!read) return read.error();
        if (*read == RowsRead::kRead) b.push_back(s.ID);
      }
      EXPECT_EQ(b, a) << dir;
      // For /p the summary skips 5: the missing ID, three bad session times and ses_text_msg_time.
      // The ID listing skips the first 4 and lists 5 sessions, of which 4 read well, so 4 + (5 -
      // 4) = 5.
      EXPECT_EQ(got->Skipped + (got->Summaries.size() - b.size()), static_cast<size_t>(want->Skipped)) << dir;
    }
    return core::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  // A message table without a column the summary reads fails both alike.
  TestDB(testutil::DefaultDBPath(env)).Exec("ALTER TABLE session_message DROP COLUMN time_updated");
  err = WithDatabase([&](Database& db, const std::string&) {
    auto want = ListSessionSummaries(db, "/p");
    // Its own query never touches session_message; it fails only because it also prepares the
    // summary statement. Equal texts show that both stop at the same place.
    auto got = ListSessionIDs(db, "/p");
    EXPECT_FALSE(want.ok());
    EXPECT_FALSE(got.ok());
    if (!want.ok() && !got.ok()) { EXPECT_EQ(got.error().Text(), want.error().Text()); }
    return core::Error();
  });
  ASSERT_FALSE(err) << err.Text();
}

TEST(OpenCodeStore, LockedDatabaseFailsAfterTheBusyTimeoutThenReadsAgain) {
  TestEnv env;
  TestDB writer(testutil::DefaultDBPath(env));
  writer.Session("ses_a", "/p", 1, 1);
  // Short, so that the expected failure does not take the default 5000 ms. It must be set before
  // list() opens its connection.
  SetBusyTimeoutForTest(std::chrono::milliseconds(50));
  // In rollback-journal mode an exclusive transaction keeps other connections from reading too,
  // not just from writing.
  writer.Exec("BEGIN EXCLUSIVE");
  // Each call opens a new connection, so the second attempt carries nothing over from the failed
  // one.
  auto list = [] {
    return WithDatabase([](Database& db, const std::string&) {
      auto l = ListSessionSummaries(db, "/p");
      return l ? core::Error() : l.error();
    });
  };
  core::Error err = list();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Text(), "locked")) << err.Text();
  writer.Exec("COMMIT");
  err = list();
  // 5000 is the value g_busy_ms starts with; later tests in the process rely on it.
  SetBusyTimeoutForTest(std::chrono::milliseconds(5000));
  EXPECT_FALSE(err) << err.Text();
}

TEST(OpenCodeStore, ConnectionPoolReusesCheckedConnectionsAndDropsFailedOnes) {
  TestEnv env;
  const std::filesystem::path path = testutil::DefaultDBPath(env);
  {
    // Constructing a pool opens nothing, so the missing file is reported only by With.
    ConnectionPool missing(path.string());
    core::Error err = missing.With([](Database&) { return core::Error(); });
    EXPECT_TRUE(err.Is(ErrDatabaseNotFound())) << err.Text();
  }
  TestDB writer(path);
  writer.Session("ses_a", "/p", 1, 1);
  ConnectionPool pool(path.string());
  // Handles are kept only to be compared as pointers, not to be used after the job.
  sqlite3* first = nullptr;
  ASSERT_FALSE(pool.With([&](Database& db) {
    first = db.handle();
    return core::Error();
  }));
  // Work that succeeded returns its connection; the next job gets it back.
  EXPECT_EQ(pool.Idle(), 1u);
  sqlite3* second = nullptr;
  core::Error failed = pool.With([&](Database& db) {
    second = db.handle();
    return core::Error::New("boom");
  });
  EXPECT_EQ(failed.Text(), "boom");
  // The same handle proves that the second job got the pooled connection and did not open another.
  EXPECT_EQ(second, first);
  // A failure drops the connection, so the next job sees the file afresh:
  // here a database replaced by one without the tables.
  EXPECT_EQ(pool.Idle(), 0u);
  writer.Exec("DROP TABLE session_message");
  // This job does nothing, so the error can come only from the schema check of a fresh opening. A
  // connection left in the pool would have skipped that check and succeeded.
  core::Error err = pool.With([](Database&) { return core::Error(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Text(), path.string())) << err.Text();
  EXPECT_TRUE(Contains(err.Text(), "missing session_v2/session_message tables")) << err.Text();
}

TEST(OpenCodeStore, ReadOnlyDirectoryWithWriteAheadLogGivesAClearError) {
  // Root may write to the directory whatever its mode, and the case would not arise.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TestEnv env;
  const auto path = testutil::DefaultDBPath(env);
  {
    TestDB db(path);
    // WAL mode is recorded in the database file, so it still holds for a reader after this
    // connection is closed.
    db.Exec("PRAGMA journal_mode=WAL");
    db.Session("ses_a", "/p", 1, 1);
  }
  // Closing the last connection normally removes both files already; removing a missing file is no
  // error here. A reader then finds neither and cannot create them in a directory without write
  // permission.
  std::filesystem::remove(path.string() + "-shm");
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  core::Error err = WithDatabase([](Database& db, const std::string&) {
    auto l = ListSessionSummaries(db, "/p");
    return l ? core::Error() : l.error();
  });
  // Write permission is given back before the check, so that the directory can be cleaned up
  // whatever the outcome.
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
  // Either readable or a clear error; never a hang.
  if (err) { EXPECT_TRUE(Contains(err.Text(), "OpenCode")) << err.Text(); }
}

}  // namespace
}  // namespace vellumark::providers::opencode
