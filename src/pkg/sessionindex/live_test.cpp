// The live indexer against a real index file: what a recorded row holds,
// when a delivery is skipped, retries after a failed write, tombstones, and
// deliveries from many tasks at once.
#include "pkg/sessionindex/live.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "pkg/sessionindex/ftsparts.h"
#include "pkg/sessionindex/reindex_testutil.h"
#include "pkg/sessionindex/testutil.h"
#include "pkg/utils/identity.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

using testing::TestEnv;
using testutil::MakeSession;
using testutil::RawDb;

using testutil::DbPath;

// A write that meets damage inside the file. The indexer of a command that
// is the file's only user sets it aside and writes the row into a new
// index; beside another store of this process it stops,
// and the file is set aside once the last store on it closes.
TEST(LiveIndexer, DamagedIndexIsSetAsideAndWrittenAnew) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "another store open" : "only user");
    TestEnv env;
    const std::string path = DbPath(env);
    {
      auto store = testutil::MustOpen(path);
      std::vector<Session> rows;
      for (int i = 0; i < 300; ++i) rows.push_back(testutil::Row("claude", "s" + std::to_string(i)));
      ASSERT_FALSE(store->UpsertBatch(rows));
      ASSERT_EQ(store->SoftDeleteSession("claude", "s0").value_or(-1), 1);
    }
    ASSERT_GT(testutil::DamageInteriorPages(path), 0);
    auto aside = [&] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        n += e.path().filename().string().rfind("sessions.db.corrupt-", 0) == 0;
      }
      return n;
    };
    std::unique_ptr<Store> other = shared ? testutil::MustOpen(path) : nullptr;
    auto li = NewLiveIndexer(env.project().string());
    ASSERT_NE(li, nullptr);
    li->Record("claude", *MakeSession("new", "2025-01-01T00:00:00Z", {{"user", "after the damage", ""}}));
    if (shared) {
      EXPECT_EQ(aside(), 0);
      li->Close();
      EXPECT_EQ(aside(), 0);
      other->Close();
      EXPECT_EQ(aside(), 1);
      continue;
    }
    EXPECT_EQ(aside(), 1);
    li->Close();
    RawDb db(path);
    EXPECT_EQ(db.One("PRAGMA quick_check"), "ok");
    // The tombstone lay under the damaged root of its table: none can be
    // read back (they are carried over when their pages are sound).
    EXPECT_EQ(db.Column("SELECT session_id || ':' || deleted FROM sessions ORDER BY session_id"),
              (std::vector<std::string>{"new:0"}));
    EXPECT_EQ(db.One("SELECT body FROM sessions_fts"), "after the damage");
  }
}

TEST(LiveIndexer, WritesARowPerChangedDelivery) {
  TestEnv env;
  std::string origin = (env.root() / "elsewhere").string();
  auto li = NewLiveIndexerForAgent(env.project().string(), origin);
  ASSERT_NE(li, nullptr);
  auto project = utils::ComputeProjectID(env.project().string());
  ASSERT_TRUE(project.ok());

  auto first = MakeSession("s1", "2025-01-01T00:00:00Z",
                           {{"user", "how do I parse TOML", "2025-01-01T00:01:00Z"},
                            {"agent", "use the toml reader", "2025-01-01T00:02:00Z"},
                            {"user", "thanks", ""}});
  li->Record("claude", *first);
  RawDb db(DbPath(env));
  EXPECT_EQ(db.One("SELECT project_id || '|' || project_name || '|' || agent || '|' || created_at || '|' || updated_at "
                   "|| '|' || user_turns || '|' || total_turns || '|' || slug || '|' || name || '|' || native_path || "
                   "'|' || origin_cwd || '|' || size || '|' || mtime || '|' || index_version || '|' || indexed_at "
                   "FROM sessions"),
            project->ID + "|" + project->Name + "|claude|2025-01-01T00:00:00Z|2025-01-01T00:02:00Z|2|3|slug-s1|||" +
                origin + "|0|0|8|" + li->IndexedAt());
  EXPECT_EQ(db.One("SELECT body FROM sessions_fts"), "how do I parse TOML\n\nuse the toml reader\n\nthanks");

  // The same last activity again: nothing is written.
  db.Exec("UPDATE sessions SET updated_at = 'sentinel'");
  li->Record("claude", *first);
  EXPECT_EQ(db.One("SELECT updated_at FROM sessions"), "sentinel");

  // A later message: written again, one row, one full-text row.
  auto second = MakeSession("s1", "2025-01-01T00:00:00Z",
                            {{"user", "how do I parse TOML", "2025-01-01T00:01:00Z"},
                             {"agent", "use the toml reader", "2025-01-01T00:02:00Z"},
                             {"user", "and YAML?", "2025-01-01T00:03:00Z"}});
  li->Record("claude", *second);
  EXPECT_EQ(db.One("SELECT updated_at FROM sessions"), "2025-01-01T00:03:00Z");
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts"), 1);
  auto h = testutil::CheckFts(db);
  EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
}

TEST(LiveIndexer, WithoutAnyTimeEveryDeliveryIsWritten) {
  TestEnv env;
  auto li = NewLiveIndexer(env.project().string());
  ASSERT_NE(li, nullptr);
  EXPECT_EQ(li->cwd(), env.project().string());
  auto s = MakeSession("s1", "", {{"user", "hi", ""}});
  li->Record("claude", *s);
  RawDb db(DbPath(env));
  db.Exec("UPDATE sessions SET slug = 'sentinel'");
  li->Record("claude", *s);
  EXPECT_EQ(db.One("SELECT slug FROM sessions"), "slug-s1");
}

TEST(LiveIndexer, AFailedWriteIsRetriedWithTheNextDelivery) {
  TestEnv env;
  auto li = NewLiveIndexer(env.project().string());
  ASSERT_NE(li, nullptr);
  RawDb db(DbPath(env));
  ASSERT_EQ(db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END"), "");
  auto s = MakeSession("s1", "2025-01-01T00:00:00Z", {{"user", "hi", "2025-01-01T00:00:05Z"}});
  li->Record("claude", *s);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), 0);
  ASSERT_EQ(db.Exec("DROP TRIGGER refuse"), "");
  li->Record("claude", *s);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts"), 1);
}

TEST(LiveIndexer, NeverRevivesADeletedSession) {
  TestEnv env;
  {
    auto store = testutil::MustOpen(DbPath(env));
    ASSERT_FALSE(store->Upsert(testutil::Row("claude", "s1")));
    ASSERT_EQ(*store->SoftDeleteSession("claude", "s1"), 1);
  }
  auto li = NewLiveIndexer(env.project().string());
  ASSERT_NE(li, nullptr);
  auto s = MakeSession("s1", "2025-01-01T00:00:00Z", {{"user", "secret plans", "2025-01-01T00:00:05Z"}});
  li->Record("claude", *s);
  li->Record("claude", *s);
  RawDb db(DbPath(env));
  EXPECT_EQ(db.Int("SELECT deleted FROM sessions WHERE session_id = 's1'"), 1);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts"), 0);
}

TEST(LiveIndexer, IgnoresAbsentDataAndClosedIndexers) {
  TestEnv env;
  auto li = NewLiveIndexer(env.project().string());
  ASSERT_NE(li, nullptr);
  spi::AgentChatSession bare;
  bare.SessionID = "s0";
  li->Record("claude", bare);
  li->Close();
  li->Close();
  li->Record("claude", *MakeSession("s1", "2025-01-01T00:00:00Z", {{"user", "hi", ""}}));
  RawDb db(DbPath(env));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), 0);
}

TEST(LiveIndexer, AbsentWhenTheIndexCannotBeOpened) {
  TestEnv env;
  testing::WriteFile(env.home() / ".vellumark", "a file where the directory belongs");
  EXPECT_EQ(NewLiveIndexer(env.project().string()), nullptr);
}

TEST(LiveIndexer, DeliveriesFromManyTasksAtOnce) {
  TestEnv env;
  auto li = NewLiveIndexer(env.project().string());
  ASSERT_NE(li, nullptr);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 25; ++i) {
          // Two tasks share each session ID, once under each agent (the
          // times differ: the indexer keys what it wrote by session ID).
          int agent = t / 4;
          std::string id = testutil::UUIDFor((t % 4) * 100 + i);
          std::string ts = fmt::format("2025-01-01T00:00:{:02}Z", round * 2 + agent);
          li->Record(agent ? "codex" : "claude", *MakeSession(id, "2025-01-01T00:00:00Z", {{"user", "x", ts}}));
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  RawDb db(DbPath(env));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), 200);
  auto h = testutil::CheckFts(db);
  EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
}

// Rows made ahead (on sync's workers) and sessions recorded as they are go
// to the writer in one queue: the index holds them in the order recorded,
// as the rows Record alone writes, also when a row is made only after the
// rows recorded behind it; outside a batch a made row is skipped
// like a delivery when its last activity is already written.
// A first sync's index is built aside, its text by several threads: once
// its last row is written they merge what they indexed, and the index put
// in place when the indexer closes answers as one written row by row.
TEST(LiveIndexer, ANewIndexIsWholeOnceItsLastRowIsWritten) {
  if (!detail::FtsPartsSupported()) GTEST_SKIP() << "another SQLite release";
  detail::SetFtsPartsFromBytesForTest(0);
  struct Reset {
    ~Reset() { detail::SetFtsPartsFromBytesForTest(-1); }
  } reset;
  // Texts of many words, so that each thread's index spans many pages.
  std::vector<spi::SessionPtr> sessions;
  for (int i = 0; i < 30; ++i) {
    std::string words;
    for (int w = 0; w < 3000; ++w) words += fmt::format(" w{}", (i * 7919 + w * 104729) % 20000);
    sessions.push_back(MakeSession(testutil::UUIDFor(i), "2025-01-01T00:00:00Z",
                                   {{"user", fmt::format("where did heron {} fly{}", i, words), "2025-01-01T00:01:00Z"},
                                    {"agent", i % 2 ? "over the marsh" : "past the weir", "2025-01-01T00:02:00Z"}}));
  }
  auto answers = [](const TestEnv& env) {
    RawDb db(DbPath(env));
    EXPECT_EQ(db.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"), "");
    std::string out;
    for (const char* q : {"heron AND marsh", "w4321", "w19999 OR w7"}) {
      out += db.One(fmt::format("SELECT COUNT(*) || ':' || group_concat(session_id, ',') FROM (SELECT session_id "
                                "FROM sessions_fts('{}') ORDER BY rank, session_id)",
                                q)) +
             ";";
    }
    return out;
  };
  TestEnv plain;
  {
    auto li = NewLiveIndexerForAgent(plain.project().string(), "/origin");
    ASSERT_NE(li, nullptr);
    for (const auto& s : sessions) li->Record("claude", *s);
  }
  TestEnv built;
  built.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>("4"));
  {
    auto li = NewLiveIndexerForAgent(built.project().string(), "/origin", OpenMode::kBuildIfMissing);
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(li->FullTextThreads(), 2);
    li->BeginBatch();
    for (const auto& s : sessions) li->RecordRow(li->MakeRow("claude", *s));
    li->EndBatch();
    li->EndOfRows();
    EXPECT_FALSE(std::filesystem::exists(DbPath(built)));
  }
  EXPECT_EQ(answers(built), answers(plain));
  EXPECT_EQ(answers(built).substr(0, 3), "15:");
  RawDb db(DbPath(built));
  EXPECT_GT(db.Int("SELECT COUNT(*) FROM sessions_fts_data"), 8);
}

TEST(LiveIndexer, RowsMadeAheadAreWrittenLikeRecordedSessions) {
  auto dump = [](const TestEnv& env) {
    RawDb db(DbPath(env));
    return db.One(
        "SELECT group_concat(s.session_id || '|' || s.agent || '|' || s.created_at || '|' || s.updated_at || '|' || "
        "s.user_turns || '|' || s.total_turns || '|' || s.slug || '|' || s.origin_cwd || '|' || f.body, ';') "
        "FROM (SELECT * FROM sessions ORDER BY rowid) s JOIN sessions_fts f ON f.rowid = s.fts_rowid");
  };
  std::vector<spi::SessionPtr> sessions;
  for (int i = 0; i < 6; ++i) {
    sessions.push_back(MakeSession(testutil::UUIDFor(5 - i), "2025-01-01T00:00:00Z",
                                   {{"user", fmt::format("question {}", i), "2025-01-01T00:01:00Z"},
                                    {"agent", fmt::format("answer {}", i), fmt::format("2025-01-01T00:0{}:00Z", i + 2)}}));
  }
  TestEnv plain;
  {
    auto li = NewLiveIndexerForAgent(plain.project().string(), "/origin");
    ASSERT_NE(li, nullptr);
    for (const auto& s : sessions) li->Record("claude", *s);
  }
  TestEnv mixed;
  {
    auto li = NewLiveIndexerForAgent(mixed.project().string(), "/origin");
    ASSERT_NE(li, nullptr);
    li->BeginBatch();
    // Rows still being made when later ones are recorded: they are made
    // last, in the reverse order, and one of them turns out to be none.
    std::vector<std::promise<std::optional<Session>>> making;
    std::vector<size_t> made_later;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (i % 3 == 0) {
        li->RecordRow(li->MakeRow("claude", *sessions[i]));
      } else if (i % 3 == 1) {
        li->Record("claude", *sessions[i]);
      } else {
        making.emplace_back();
        made_later.push_back(i);
        li->RecordRowLater(making.back().get_future());
      }
    }
    std::promise<std::optional<Session>> none;
    li->RecordRowLater(none.get_future());
    none.set_value(std::nullopt);
    for (size_t k = making.size(); k-- > 0;) making[k].set_value(li->MakeRow("claude", *sessions[made_later[k]]));
    li->EndBatch();
  }
  EXPECT_EQ(dump(mixed), dump(plain));
  EXPECT_NE(dump(plain).find("question 5"), std::string::npos);

  auto li = NewLiveIndexer(mixed.project().string());
  ASSERT_NE(li, nullptr);
  li->RecordRow(li->MakeRow("claude", *sessions[0]));
  RawDb db(DbPath(mixed));
  db.Exec("UPDATE sessions SET slug = 'sentinel'");
  li->RecordRow(li->MakeRow("claude", *sessions[0]));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE slug = 'sentinel'"), 6);
  auto h = testutil::CheckFts(db);
  EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
}

}  // namespace
}  // namespace vellumark::sessionindex
