/*
 * Exercises the session store through its public calls and checks the outcome from two sides: the
 * store's own reads, and a raw SQLite connection on the same file that sees the tables directly. A
 * typical test opens a store, writes rows built by Row, then compares what both sides report. The
 * rule behind much of it is that a live sessions row and its sessions_fts row point at each other
 * one to one, while a soft-deleted row stays in sessions but has no text row. Tests with a table
 * of cases use a new directory per case, so no rows carry over.
 */
#include "pkg/sessionindex/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

namespace fs = std::filesystem;
using testutil::CheckFts;
using testutil::Mode;
using testutil::MustOpen;
using testutil::RawDb;
using testutil::Row;

class StoreTest : public ::testing::Test {
 protected:
  // Only the path is computed here; neither the directory nor the file exists yet. A test that
  // seeds the file through RawDb must create the directory itself, because SQLite creates a
  // missing file but not its parent.
  void SetUp() override {
    path_ = (env_.home() / ".vellumark" / "sessions.db").string();
  }

  vellumark::testing::TestEnv env_;
  vellumark::testing::RecordedLog rec_;
  std::string path_;
};

TEST_F(StoreTest, DefaultPathIsUnderHome) {
  auto p = DefaultPath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (env_.home() / ".vellumark" / "sessions.db").string());
}

TEST_F(StoreTest, NewDatabaseHasSchemaPragmasAndPrivateFiles) {
  // Under umask 022 a plainly created file would end up 0644 and a directory 0755, so the 0600 and
  // 0700 checks below pass only if the modes are set on purpose. The umask belongs to the whole
  // process, hence the restore after the files exist.
  mode_t old = umask(022);
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  // A returned error tests true, so ASSERT_FALSE on a write means that it succeeded.
  ASSERT_FALSE(store->Upsert(Row("claude", "s1", "p1", "2025-01-01T00:00:00Z", "hello")));
  RawDb raw(path_);
  umask(old);

  auto cols = raw.Column("SELECT name FROM pragma_table_info('sessions')");
  EXPECT_EQ(cols, (std::vector<std::string>{"project_id", "project_name", "agent", "session_id", "created_at",
                                            "updated_at", "user_turns", "total_turns", "slug", "name", "native_path",
                                            "origin_cwd", "size", "mtime", "index_version", "indexed_at", "fts_rowid",
                                            "deleted"}));
  EXPECT_EQ(raw.Column("SELECT name FROM pragma_index_info('idx_sessions_project_recent')"),
            (std::vector<std::string>{"project_id", "updated_at", "created_at"}));
  EXPECT_EQ(raw.Column("SELECT name FROM pragma_table_info('sessions_fts')"),
            (std::vector<std::string>{"session_id", "agent", "name", "body"}));
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  // SQLite fixes the page size when the database is first written and will not change it in WAL
  // mode, so this value has to be set before the journal mode and the first table.
  EXPECT_EQ(raw.One("PRAGMA page_size"), "8192");
  // Steps 1 and 2 fail on a new file (their columns exist); step 3 adds
  // `deleted`.
  EXPECT_EQ(rec_.Find("sessionindex: migration step skipped").size(), 2u);

  // Owner-only directory and files, whatever the umask.
  EXPECT_EQ(Mode((env_.home() / ".vellumark").string()), 0700u);
  // The -wal and -shm files exist only while a connection is open, so the store must still be
  // alive here. Mode returns 0xffff for a file it cannot stat, so a missing file fails this check
  // as well.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(Mode(path_ + suffix), 0600u) << suffix;
  }
}

TEST_F(StoreTest, OpenTightensLoosePermissions) {
  fs::create_directories(env_.home() / ".vellumark");
  // The directory is loosened before the first open, but the file can only be loosened once that
  // open has created it. This is why the test opens the store twice.
  chmod((env_.home() / ".vellumark").c_str(), 0755);
  { MustOpen(path_); }
  chmod(path_.c_str(), 0644);
  auto store = MustOpen(path_);
  EXPECT_EQ(Mode((env_.home() / ".vellumark").string()), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(StoreTest, OlderDatabaseGainsColumnsAndLosesOldIndex) {
  fs::create_directories(fs::path(path_).parent_path());
  {
    // The seeded table lacks index_version, fts_rowid and deleted, and carries the single-column
    // project index. The inner scope closes this connection before the store opens and migrates
    // the file.
    RawDb raw(path_);
    ASSERT_EQ(raw.Exec(R"(
      CREATE TABLE sessions (project_id TEXT NOT NULL, project_name TEXT, agent TEXT NOT NULL,
        session_id TEXT NOT NULL, created_at TEXT, updated_at TEXT, user_turns INTEGER, total_turns INTEGER,
        slug TEXT, name TEXT, native_path TEXT, origin_cwd TEXT, size INTEGER, mtime INTEGER, indexed_at TEXT,
        PRIMARY KEY (agent, session_id));
      CREATE INDEX idx_sessions_project ON sessions(project_id);
      CREATE VIRTUAL TABLE sessions_fts USING fts5(session_id UNINDEXED, agent UNINDEXED, name, body);
      INSERT INTO sessions VALUES ('p1','proj','claude','old','','2024-01-01T00:00:00Z',1,2,'','','','',0,0,'');
      INSERT INTO sessions_fts (session_id, agent, name, body) VALUES ('old','claude','','legacy words');
    )"),
              "");
  }
  auto store = MustOpen(path_);
  ASSERT_TRUE(store);
  RawDb raw(path_);
  // Joining with || gives NULL if any part is NULL, so fts_rowid goes through ifnull. The expected
  // value reads as index version 0, no link to a text row yet, and not deleted.
  EXPECT_EQ(raw.One("SELECT index_version || '|' || ifnull(fts_rowid,'null') || '|' || deleted FROM sessions"),
            "0|null|0");
  EXPECT_TRUE(raw.Column("SELECT name FROM sqlite_master WHERE name = 'idx_sessions_project'").empty());

  // A legacy row's text is found by key, and an upsert replaces it by key.
  EXPECT_EQ(store->SessionBody("claude", "old").value_or("?"), "legacy words");
  ASSERT_FALSE(store->Upsert(Row("claude", "old", "p1", "2025-01-01T00:00:00Z", "fresh words")));
  // The legacy row had a null fts_rowid, so its old text could not be found through the link. A
  // count of 2 here would mean the upsert added new text and left the old behind.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions_fts"), 1);
  EXPECT_EQ(store->SessionBody("claude", "old").value_or("?"), "fresh words");
}

TEST_F(StoreTest, RowRoundTripsEveryColumnAndNeverStoresNull) {
  auto store = MustOpen(path_);
  Session full = Row("codex", "id-1", "proj-x", "2025-03-01T10:00:00Z", "body text");
  full.ProjectName = "X";
  full.UserTurns = 3;
  full.TotalTurns = 9;
  full.Slug = "slug";
  full.Name = "A name";
  full.NativePath = "/n/p";
  full.OriginCwd = "/cwd";
  // 2^40 does not fit in 32 bits and the mtime below is negative, so a narrowed or unsigned column
  // binding would break the round trip.
  full.Size = int64_t(1) << 40;
  full.Mtime = -5;
  Session sparse;  // every text empty
  sparse.Agent = "claude";
  sparse.SessionID = "bare";
  ASSERT_FALSE(store->UpsertBatch({full, sparse}));

  auto got = store->GetSession("codex", "id-1");
  ASSERT_TRUE(got.ok());
  // Two layers are unwrapped: the outer result reports whether the query failed, the inner
  // optional whether a row was found. That is why the comparison below dereferences twice.
  ASSERT_TRUE(got->has_value());
  Session want = full;
  want.Body.clear();  // reads leave the body empty
  EXPECT_EQ(**got, want);
  EXPECT_EQ(store->SessionBody("codex", "id-1").value_or("?"), "body text");

  RawDb raw(path_);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions WHERE project_id IS NULL OR project_name IS NULL OR "
                    "created_at IS NULL OR updated_at IS NULL OR slug IS NULL OR name IS NULL OR native_path IS NULL "
                    "OR origin_cwd IS NULL OR indexed_at IS NULL OR user_turns IS NULL OR size IS NULL"),
            0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions_fts WHERE name IS NULL OR body IS NULL"), 0);
}

TEST_F(StoreTest, UpsertCases) {
  struct Case {
    const char* name;
    bool tombstone_first;  // soft delete the row before the second write
    // The row exists by the time of the second write, so a true value here is a false claim that
    // the store must withstand without leaving a second text row.
    bool second_is_new;    // the second write claims the row is new
    bool want_live;
    const char* want_body;
  };
  const Case cases[] = {
      {"rewrite keeps one row with the new text", false, false, true, "second version"},
      {"a stale new-row claim still replaces the old text", false, true, true, "second version"},
      {"a tombstone is never revived", true, false, false, ""},
      {"a tombstone is never revived by a new-row claim", true, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = (dir.path() / "s.db").string();
    auto store = MustOpen(path);
    Session first = Row("claude", "s", "p", "2025-01-01T00:00:00Z", "first version");
    first.IsNew = true;
    ASSERT_FALSE(store->Upsert(first));
    // One row changes from live to deleted, so the count is 1; the fallback of -1 makes a failed
    // call differ from any real count.
    if (c.tombstone_first) { ASSERT_EQ(store->SoftDeleteSession("claude", "s").value_or(-1), 1); }
    Session second = Row("claude", "s", "p", "2025-01-02T00:00:00Z", "second version");
    second.IsNew = c.second_is_new;
    ASSERT_FALSE(store->Upsert(second));

    RawDb raw(path);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions_fts"), c.want_live ? 1 : 0);
    EXPECT_EQ(store->GetSession("claude", "s").value().has_value(), c.want_live);
    // A tombstone's body reads as an empty string rather than an error; an error would show up as
    // "?".
    EXPECT_EQ(store->SessionBody("claude", "s").value_or("?"), c.want_body);
    // Both texts contain "version", so only the word "first" can tell whether the old text is
    // still indexed.
    auto old_hits = store->Search("\"first\"", "");
    ASSERT_TRUE(old_hits.ok());
    EXPECT_TRUE(old_hits->empty());
    auto h = CheckFts(raw);
    // The three counts cannot be negative, so a sum of zero means each of them is zero.
    EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
  }
}

TEST_F(StoreTest, MetadataOnlyRowNeverErasesAProjectAndItsText) {
  struct Case {
    const char* name;
    const char* stored_project;
    const char* stored_body;
    bool metadata_only;  // the second row was built without reading the session
    const char* want_project;
    const char* want_body;
    int64_t want_turns;
  };
  // The stored row survives only when three things hold together: the new row is metadata only,
  // the stored project is not "unknown", and the stored text is not empty. The first case meets
  // all three; each of the others breaks exactly one and the new row wins, leaving 0 turns and no
  // text.
  const Case cases[] = {
      {"kept: only the fingerprint moves", "p1", "synced words", true, "p1", "synced words", 4},
      {"a stored row without a project is replaced", "unknown", "synced words", true, "unknown", "", 0},
      {"a stored row without text is replaced", "p1", "", true, "unknown", "", 0},
      {"a row that was read replaces it", "p1", "synced words", false, "unknown", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = (dir.path() / "s.db").string();
    auto store = MustOpen(path);
    Session synced = Row("gemini", "s", c.stored_project, "2025-01-01T00:00:00Z", c.stored_body);
    synced.OriginCwd = "/work/proj";
    synced.TotalTurns = 4;
    ASSERT_FALSE(store->Upsert(synced));

    // This row has what a listing without reading the session could supply: no known project, no
    // body, and an older update time than the stored one. Size, mtime and IndexedAt differ from
    // the stored values so that their move can be seen in every case.
    Session listed = Row("gemini", "s", "unknown", "2024-12-31T00:00:00Z");
    listed.ProjectName = "";
    listed.Size = 123;
    listed.Mtime = 456;
    listed.IndexedAt = "2025-03-01T00:00:00Z";
    listed.MetadataOnly = c.metadata_only;
    ASSERT_FALSE(store->UpsertBatch({listed}));

    auto row = store->GetSession("gemini", "s");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->ProjectID, c.want_project);
    EXPECT_EQ((*row)->TotalTurns, c.want_turns);
    EXPECT_EQ(store->SessionBody("gemini", "s").value_or("?"), c.want_body);
    // Either way the next pass sees the session as indexed at this size.
    auto fps = store->Fingerprints();
    ASSERT_TRUE(fps.ok());
    const Fingerprint& fp = fps->at(FingerprintKey("gemini", "s"));
    EXPECT_EQ(fp.Size, 123);
    EXPECT_EQ(fp.Mtime, 456);
    EXPECT_EQ((*row)->IndexedAt, "2025-03-01T00:00:00Z");
    RawDb raw(path);
    auto h = CheckFts(raw);
    EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
  }
}

TEST_F(StoreTest, UnchangedTextKeepsItsFullTextRowWhileMetadataIsRefreshed) {
  testing::TempDir dir;
  std::string path = (dir.path() / "s.db").string();
  auto store = MustOpen(path);
  ASSERT_FALSE(store->Upsert(Row("claude", "s", "p", "2025-01-01T00:00:00Z", "same words")));
  RawDb raw(path);
  // fts_rowid is the link from the sessions row to its text row. It is noted before the second
  // write so that the two can be compared afterwards.
  int64_t before = raw.Int("SELECT fts_rowid FROM sessions");
  Session again = Row("claude", "s", "p", "2025-01-05T00:00:00Z", "same words");
  again.Slug = "renamed-slug";
  ASSERT_FALSE(store->Upsert(again));
  EXPECT_EQ(raw.Int("SELECT fts_rowid FROM sessions"), before);
  EXPECT_EQ(raw.One("SELECT slug FROM sessions"), "renamed-slug");
  EXPECT_EQ(raw.One("SELECT updated_at FROM sessions"), "2025-01-05T00:00:00Z");
  auto hits = store->Search("\"same\"", "");
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 1u);
  // A changed body replaces the full-text row.
  ASSERT_FALSE(store->Upsert(Row("claude", "s", "p", "2025-01-06T00:00:00Z", "other words")));
  EXPECT_EQ(store->SessionBody("claude", "s").value_or("?"), "other words");
  auto old_hits = store->Search("\"same\"", "");
  ASSERT_TRUE(old_hits.ok());
  EXPECT_TRUE(old_hits->empty());
  auto h = CheckFts(raw);
  EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
}

TEST_F(StoreTest, FailedBatchWritesNothing) {
  auto store = MustOpen(path_);
  ASSERT_FALSE(store->Upsert(Row("claude", "keep", "p", "2025-01-01T00:00:00Z", "original")));
  RawDb raw(path_);
  // A trigger is part of the schema in the file, so one created on this connection also fires for
  // the store's inserts. It refuses only the session id 'bad'.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER boom BEFORE INSERT ON sessions WHEN NEW.session_id = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  // The failing row is third: before it come one new row and one change to existing text, so the
  // rollback must undo both an insert and a replacement. Afterwards only "keep" remains, with
  // "original" as its body.
  core::Error err = store->UpsertBatch({Row("claude", "a", "p", "2025-01-01T00:00:00Z", "aaa"),
                                  Row("claude", "keep", "p", "2025-01-01T00:00:00Z", "changed"),
                                  Row("claude", "bad"), Row("claude", "b")});
  ASSERT_TRUE(err);
  // "refused" is the trigger's own message, so the error must carry SQLite's text behind the name
  // of the step that failed.
  EXPECT_NE(err.Text().find("upsert session row: refused"), std::string::npos) << err.Text();
  EXPECT_EQ(raw.Column("SELECT session_id FROM sessions"), std::vector<std::string>{"keep"});
  EXPECT_EQ(store->SessionBody("claude", "keep").value_or("?"), "original");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions_fts"), 1);
  // The connection is usable again after the rollback.
  EXPECT_FALSE(store->Upsert(Row("claude", "a")));
}

TEST_F(StoreTest, EmptyBatchTouchesNothing) {
  // The store opens before the lock is taken because creating the schema needs the write lock
  // itself.
  auto store = MustOpen(path_);
  RawDb raw(path_);
  // With the write lock held elsewhere, any transaction would wait for it.
  ASSERT_EQ(raw.Exec("BEGIN IMMEDIATE"), "");
  EXPECT_FALSE(store->UpsertBatch({}));
  raw.Exec("ROLLBACK");
}

TEST_F(StoreTest, SoftDeleteAndWhatSeesTombstones) {
  auto store = MustOpen(path_);
  ASSERT_FALSE(store->UpsertBatch({Row("claude", "a", "p1"), Row("codex", "b", "p1"), Row("claude", "c", "p1"),
                                   Row("claude", "d", "p2")}));
  // The count covers rows that go from live to deleted. A missing key gives 0, and so does a
  // second delete of the same key.
  EXPECT_EQ(store->SoftDeleteSession("claude", "missing").value_or(-1), 0);
  EXPECT_EQ(store->SoftDeleteSession("claude", "c").value_or(-1), 1);
  EXPECT_EQ(store->SoftDeleteSession("claude", "c").value_or(-1), 0);
  // Project p1 holds a, b and c, across two agents. With c deleted above, a and b are left, hence
  // 2.
  EXPECT_EQ(store->SoftDeleteProject("p1").value_or(-1), 2);  // c already gone
  EXPECT_EQ(store->SoftDeleteProject("p1").value_or(-1), 0);

  RawDb raw(path_);
  EXPECT_EQ(raw.Column("SELECT session_id FROM sessions_fts"), std::vector<std::string>{"d"});
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions"), 4);  // rows are never removed
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions WHERE deleted = 1 AND fts_rowid IS NULL"), 3);

  auto fps = store->Fingerprints();
  ASSERT_TRUE(fps.ok());
  // Fingerprints include tombstones, so all four rows appear, and the Deleted flag tells them
  // apart.
  ASSERT_EQ(fps->size(), 4u);
  EXPECT_TRUE(fps->at(FingerprintKey("claude", "a")).Deleted);
  EXPECT_FALSE(fps->at(FingerprintKey("claude", "d")).Deleted);
  EXPECT_EQ(fps->at(FingerprintKey("claude", "d")).Version, kIndexVersion);
  // Exists is true for a tombstone as well. The fallback in each of these two checks is the
  // opposite of the expected answer, so a failed query cannot pass for a correct one.
  EXPECT_TRUE(store->Exists("claude", "a").value_or(false));
  EXPECT_FALSE(store->Exists("claude", "zzz").value_or(true));
  auto h = CheckFts(raw);
  EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
}

TEST_F(StoreTest, FingerprintKeysKeepAgentsApart) {
  // The length 3 is given because a string built from the literal alone would stop at the zero
  // byte. Without that separator, "ab" with "c" and "a" with "bc" would both give "abc".
  EXPECT_EQ(FingerprintKey("a", "b"), std::string("a\0b", 3));
  EXPECT_NE(FingerprintKey("ab", "c"), FingerprintKey("a", "bc"));
  auto store = MustOpen(path_);
  Session x = Row("claude", "same");
  x.Size = 10;
  x.Mtime = 20;
  Session y = Row("codex", "same");
  y.Size = 30;
  ASSERT_FALSE(store->UpsertBatch({x, y}));
  auto fps = store->Fingerprints();
  ASSERT_TRUE(fps.ok());
  // The fields are size, mtime, version and deleted. The codex row never set an mtime, so its
  // fingerprint below expects 0.
  EXPECT_EQ(fps->at(FingerprintKey("claude", "same")), (Fingerprint{10, 20, kIndexVersion, false}));
  EXPECT_EQ(fps->at(FingerprintKey("codex", "same")), (Fingerprint{30, 0, kIndexVersion, false}));
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  auto store = MustOpen(path_);
  EXPECT_FALSE(store->Close());
  // A second Close succeeds quietly. After that, reads return a failed result and writes return an
  // error.
  EXPECT_FALSE(store->Close());
  EXPECT_FALSE(store->Count().ok());
  EXPECT_TRUE(store->Upsert(Row("claude", "x")));
}

TEST_F(StoreTest, PathsAreNeverTakenAsUris) {
  // With URI names on, "file:x.db?mode=ro" would be a read-only URI; the
  // store must treat it as a file name in the working directory.
  testing::TempDir dir;
  std::string odd = (dir.path() / "file:odd.db?mode=ro&vfs=x").string();
  auto store = MustOpen(odd);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Upsert(Row("claude", "x")));
  // The entire string, question mark and parameters included, must be the name on disk.
  EXPECT_TRUE(fs::exists(odd));
}

TEST_F(StoreTest, ReaderRunsQueriesSideBySide) {
  auto writer = MustOpen(path_);
  std::vector<Session> rows;
  for (int i = 0; i < 50; ++i) rows.push_back(Row("claude", "s" + std::to_string(i), "p", "2025", "alpha beta"));
  ASSERT_FALSE(writer->UpsertBatch(rows));
  // The reader opens after the batch is committed, so every search should see all 50 rows.
  auto reader = MustOpen(path_, true);
  // Four threads read at once; with a single connection they would simply
  // queue, so this checks that concurrent use is safe and correct.
  std::vector<std::thread> ts;
  // The threads only count successes, and the check runs on the main thread. The counter is atomic
  // because all of them increment it.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // The trailing star makes this a prefix query, and "p" is the project of all 50 rows. A
        // search counts only if it returns exactly that many.
        auto r = reader->Search("\"alpha\"*", "p");
        if (r.ok() && r->size() == 50) ++ok;
      }
    });
  }
  // The lambdas capture the reader and the counter by reference, so every thread must finish
  // before the total is read or the locals go away.
  for (auto& t : ts) t.join();
  // 8 threads with 20 searches each make 160, so a single failed or short result is enough to miss
  // the total.
  EXPECT_EQ(ok.load(), 160);
}

}  // namespace
}  // namespace vellumark::sessionindex
