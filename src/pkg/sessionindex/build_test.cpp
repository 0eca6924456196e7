#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "pkg/sessionindex/build.h"
#include "pkg/sessionindex/ftsparts.h"
#include "pkg/sessionindex/store.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/pausedchild.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

namespace fs = std::filesystem;
using testutil::CheckFts;
using testutil::MustOpen;
using testutil::RawDb;
using testutil::Row;

// Every column of every row, in row order, one line per row.
std::vector<std::string> Dump(RawDb& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.db(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      line += t ? reinterpret_cast<const char*>(t) : "NULL";
      line += '|';
    }
    out.push_back(std::move(line));
  }
  sqlite3_finalize(s);
  return out;
}

// Files of the index's directory other than the index itself: the side
// files of builds and the files of their full-text parts.
std::vector<std::string> Leftovers(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    if (e.path().filename().string().find(".build-") != std::string::npos) out.push_back(e.path().filename());
  }
  return out;
}

// The side files alone.
std::vector<std::string> SideFiles(const std::string& path) {
  std::vector<std::string> out;
  for (auto& name : Leftovers(path)) {
    if (name.find("-part") == std::string::npos) out.push_back(std::move(name));
  }
  return out;
}

// Files of one side build: the side file and its parts.
size_t FilesOf(const std::string& path, const std::string& side) {
  size_t n = 0;
  for (const auto& name : Leftovers(path)) n += name.rfind(side, 0) == 0;
  return n;
}

// The same writes, as a first sync makes them: a batch, a session written
// again with new text, one written again unchanged, a row without its
// conversation, a deleted one, and the sync cache through a second store
// of the process.
void WriteSample(Store& s, Store& second) {
  std::vector<Session> batch;
  for (int i = 0; i < 30; ++i) {
    batch.push_back(Row("claude", "s" + std::to_string(i), i % 3 ? "p1" : "p2",
                        "2025-01-" + std::to_string(10 + i % 9) + "T00:00:00Z",
                        "alpha beta gamma " + std::to_string(i) + (i % 4 ? " needle here" : "")));
    batch.back().Name = "title " + std::to_string(i);
  }
  ASSERT_FALSE(s.UpsertBatch(batch));
  ASSERT_FALSE(s.Upsert(Row("claude", "s3", "p1", "2025-02-01T00:00:00Z", "rewritten needle text")));
  ASSERT_FALSE(s.Upsert(batch[5]));
  Session meta = Row("codex", "m1", kUnknownProject);
  meta.MetadataOnly = true;
  ASSERT_FALSE(s.Upsert(meta));
  auto deleted = s.SoftDeleteSession("claude", "s7");
  ASSERT_TRUE(deleted.ok());
  ASSERT_EQ(*deleted, 1);
  ASSERT_FALSE(second.PutSyncCache("claude", "/proj", {"fp", "results"}));
}

// The full-text index of a build is made by several threads when this
// SQLite allows it, else by the writer alone: the same index either way,
// also when the threads start only after the writer has indexed the first
// rows itself (and then rewrites and deletes some of them). A run held to
// one thread (VELLUMARK_WORKERS=1) starts no threads for it, and the
// stores say how many threads there are, so that the readers beside the
// writer leave them their cores.
TEST(SideBuildTest, BothRoadsGiveTheSameIndex) {
  enum Road { kParts, kPartsLater, kOtherRelease, kOneThread };
  for (const Road road : {kParts, kPartsLater, kOtherRelease, kOneThread}) {
    const bool parts = road == kParts || road == kPartsLater;
    SCOPED_TRACE(road == kParts        ? "full-text parts"
                 : road == kPartsLater ? "full-text parts after the first batch"
                 : road == kOtherRelease ? "one writer: other release"
                                         : "one writer: one thread");
    if (road == kOtherRelease) detail::SetFtsPartsVersionForTest(3041000);
    detail::SetFtsPartsFromBytesForTest(road == kPartsLater ? 1 : 0);
    vellumark::testing::TestEnv env;
    env.SetEnv("VELLUMARK_WORKERS", road == kOneThread ? std::optional<std::string>("1") : std::optional<std::string>("4"));
    const std::string inc = (env.home() / "a" / "sessions.db").string();
    const std::string bulk = (env.home() / "b" / "sessions.db").string();
    {
      auto s = MustOpen(inc);
      auto second = MustOpen(inc);
      ASSERT_TRUE(s && second);
      EXPECT_EQ(s->FullTextThreads(), 0);
      WriteSample(*s, *second);
    }
    {
      auto s = Store::Open(bulk, OpenMode::kBuildIfMissing);
      ASSERT_TRUE(s.ok());
      auto second = MustOpen(bulk);  // joins the build
      ASSERT_TRUE(second);
      const int threads = parts && detail::FtsPartsSupported() ? 2 : 0;
      EXPECT_EQ((*s)->FullTextThreads(), threads);
      EXPECT_EQ(second->FullTextThreads(), threads);
      WriteSample(**s, *second);
      // Nothing is at the index's path until the build ends, and what the
      // build wrote is read back through it.
      EXPECT_FALSE(fs::exists(bulk));
      ASSERT_EQ(SideFiles(bulk).size(), 1u);
      EXPECT_EQ(FilesOf(bulk, SideFiles(bulk)[0]) > 1, parts && detail::FtsPartsSupported());
      auto n = second->Count();
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 30);
      EXPECT_FALSE(second->Close());
      EXPECT_FALSE(fs::exists(bulk));
      EXPECT_FALSE((*s)->Close());
    }
    detail::SetFtsPartsVersionForTest(0);
    detail::SetFtsPartsFromBytesForTest(-1);
    ASSERT_TRUE(fs::exists(bulk));
    EXPECT_TRUE(Leftovers(bulk).empty());
    EXPECT_EQ(testutil::Mode(bulk), 0600u);

    RawDb a(inc), b(bulk);
    EXPECT_EQ(b.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"), "");
    for (const char* sql : {
             "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name",
             "SELECT * FROM sessions ORDER BY rowid",
             "SELECT rowid, * FROM sessions_fts ORDER BY rowid",
             "SELECT k, v FROM sessions_fts_config ORDER BY k",
             "SELECT * FROM sync_cache",
             "PRAGMA journal_mode",
             "SELECT rowid, session_id FROM sessions_fts('needle') ORDER BY rank",
             "SELECT rowid, highlight(sessions_fts, 3, '[', ']') FROM sessions_fts('gamma NOT needle') ORDER BY rowid",
             "SELECT id, hex(sz) FROM sessions_fts_docsize ORDER BY id",
         }) {
      EXPECT_EQ(Dump(a, sql), Dump(b, sql)) << sql;
    }
    auto ha = CheckFts(b);
    EXPECT_EQ(ha.duplicate_keys + ha.orphans + ha.dangling, 0);

    auto ra = MustOpen(inc, true), rb = MustOpen(bulk, true);
    for (const char* q : {"\"needle\"", "\"needle\" AND \"rewritten\"", "\"title\""}) {
      auto fa = ra->Search(q, ""), fb = rb->Search(q, "");
      ASSERT_TRUE(fa.ok() && fb.ok());
      EXPECT_EQ(*fa, *fb) << q;
      EXPECT_FALSE(fa->empty()) << q;
      auto sa = ra->Snippets(q, *fa), sb = rb->Snippets(q, *fb);
      ASSERT_TRUE(sa.ok() && sb.ok());
      EXPECT_EQ(*sa, *sb) << q;
    }
  }
}

// Readers beside a new index's full-text threads leave them their cores but
// one; without such threads, or with few threads to spread, they keep them.
TEST(SideBuildTest, ReadersLeaveTheFullTextThreadsTheirCores) {
  struct Case {
    int threads, full_text, readers;
  };
  for (const Case& c : std::vector<Case>{{8, 4, 5}, {4, 2, 3}, {2, 1, 2}, {8, 0, 8}, {1, 0, 1}}) {
    EXPECT_EQ(ReadersBesideFullText(c.threads, c.full_text), c.readers) << c.threads << " beside " << c.full_text;
  }
}

// Below the threshold the writer indexes the text itself, but a large text
// starts the threads at once: a thread indexes it while the writer holds
// no copy of its own.
TEST(SideBuildTest, ALargeTextStartsTheFullTextThreads) {
  if (!detail::FtsPartsSupported()) GTEST_SKIP() << "another SQLite release";
  vellumark::testing::TestEnv env;
  env.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>("4"));
  const std::string path = (env.home() / "sessions.db").string();
  {
    auto s = Store::Open(path, OpenMode::kBuildIfMissing);
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Upsert(Row("claude", "small", "p1", "2025-01-01T00:00:00Z", "needle in a small one")));
    ASSERT_EQ(SideFiles(path).size(), 1u);
    EXPECT_EQ(FilesOf(path, SideFiles(path)[0]), 1u);
    Session big = Row("claude", "big", "p1", "2025-01-02T00:00:00Z", "");
    while (big.Body.size() <= (9u << 20)) big.Body += "alpha beta gamma delta needle haystack ";
    ASSERT_FALSE((*s)->Upsert(big));
    EXPECT_GT(FilesOf(path, SideFiles(path)[0]), 1u);
    ASSERT_FALSE((*s)->Close());
  }
  RawDb db(path);
  EXPECT_EQ(db.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"), "");
  EXPECT_EQ(db.Column("SELECT session_id FROM sessions_fts('needle') ORDER BY session_id"),
            (std::vector<std::string>{"big", "small"}));
}

// A build synced as it grows is put in place as any other; a sync of it that
// failed on the way keeps it from being put in place, although the final
// sync (on the same descriptor) would no longer report the failure.
std::atomic<int> g_growing_syncs{0};
int CountedSync(int fd) {
  ++g_growing_syncs;
  return fdatasync(fd);
}
int FailedSync(int) {
  ++g_growing_syncs;
  errno = EIO;
  return -1;
}

TEST(SideBuildTest, ABuildSyncedAsItGrowsIsPlacedUnlessASyncFailed) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed sync" : "syncs");
    vellumark::testing::TestEnv env;
    const std::string path = (env.home() / "sessions.db").string();
    g_growing_syncs = 0;
    detail::SetGrowingSyncForTest(fail ? FailedSync : CountedSync);
    struct Reset {
      ~Reset() { detail::SetGrowingSyncForTest(nullptr); }
    } reset;
    auto s = Store::Open(path, OpenMode::kBuildIfMissing);
    ASSERT_TRUE(s.ok());
    (*s)->SyncWhileBuilding();
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE((*s)->Upsert(Row("claude", "s" + std::to_string(i), "p1", "2025-01-01T00:00:00Z", "needle")));
    }
    // The syncs run on a thread of their own.
    ASSERT_TRUE(vellumark::testing::WaitUntil([] { return g_growing_syncs.load() >= 1; }));
    core::Error closed = (*s)->Close();
    if (fail) {
      ASSERT_TRUE(closed);
      EXPECT_NE(closed.Text().find("sync"), std::string::npos) << closed.Text();
      EXPECT_FALSE(fs::exists(path));
    } else {
      ASSERT_FALSE(closed) << closed.Text();
      RawDb db(path);
      EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts('needle')"), 3);
    }
    EXPECT_TRUE(Leftovers(path).empty());
  }
}

// A pass that announces as much text as the threshold starts the threads
// with its first small row; less, and its writer indexes the text itself.
TEST(SideBuildTest, AnnouncedTextStartsTheFullTextThreadsWithTheFirstRow) {
  if (!detail::FtsPartsSupported()) GTEST_SKIP() << "another SQLite release";
  for (const uint64_t announced : {uint64_t{0}, detail::FtsPartsFromBytes() - 1, detail::FtsPartsFromBytes()}) {
    SCOPED_TRACE(announced);
    vellumark::testing::TestEnv env;
    env.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>("4"));
    const std::string path = (env.home() / "sessions.db").string();
    {
      auto s = Store::Open(path, OpenMode::kBuildIfMissing);
      ASSERT_TRUE(s.ok());
      (*s)->ExpectText(announced);
      ASSERT_FALSE((*s)->Upsert(Row("claude", "small", "p1", "2025-01-01T00:00:00Z", "needle in a small one")));
      ASSERT_EQ(SideFiles(path).size(), 1u);
      EXPECT_EQ(FilesOf(path, SideFiles(path)[0]) > 1, announced >= detail::FtsPartsFromBytes());
      ASSERT_FALSE((*s)->Upsert(Row("claude", "next", "p1", "2025-01-02T00:00:00Z", "another needle")));
      ASSERT_FALSE((*s)->Close());
    }
    RawDb db(path);
    EXPECT_EQ(db.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"), "");
    EXPECT_EQ(db.Column("SELECT session_id FROM sessions_fts('needle') ORDER BY session_id"),
              (std::vector<std::string>{"next", "small"}));
  }
}

// A writer that goes on while its large texts are indexed (sync's one at a
// time, reindex's two) gets the index of one that waits for each: three
// large texts handed over, two of them one after the other, small rows
// before, between and after them, over two batches.
TEST(SideBuildTest, LargeTextsHandedOverGiveTheIndexOfAWaitingWriter) {
  if (!detail::FtsPartsSupported()) GTEST_SKIP() << "another SQLite release";
  vellumark::testing::TestEnv env;
  env.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>("4"));
  std::vector<std::string> paths;
  // 0: the writer waits for each large text.
  for (size_t handed : {0u, 1u, 2u}) {
    SCOPED_TRACE(handed);
    paths.push_back((env.home() / std::to_string(handed) / "sessions.db").string());
    std::vector<Session> batches[2];
    for (int i = 0; i < 12; ++i) {
      Session r = Row("claude", "s" + std::to_string(i), "p1", "2025-01-1" + std::to_string(i % 10) + "T00:00:00Z",
                      "alpha needle " + std::to_string(i));
      if (i == 3 || i == 4 || i == 8) {
        while (r.Body.size() <= (9u << 20)) r.Body += " beta gamma needle haystack " + std::to_string(i);
      }
      batches[i < 6 ? 0 : 1].push_back(std::move(r));
    }
    auto s = Store::Open(paths.back(), OpenMode::kBuildIfMissing);
    ASSERT_TRUE(s.ok());
    for (auto& batch : batches) {
      ASSERT_FALSE(handed ? (*s)->UpsertBatchNoTextWait(std::move(batch), handed)
                          : (*s)->UpsertBatch(std::move(batch)));
    }
    EXPECT_FALSE((*s)->WaitTextsIndexed());
    ASSERT_FALSE((*s)->Close());
  }
  RawDb a(paths[0]);
  for (size_t k = 1; k < paths.size(); ++k) {
    SCOPED_TRACE(k);
    RawDb b(paths[k]);
    EXPECT_EQ(b.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"), "");
    for (const char* sql : {
             "SELECT * FROM sessions ORDER BY rowid",
             "SELECT rowid, session_id, agent, name, length(body) FROM sessions_fts ORDER BY rowid",
             "SELECT rowid, printf('%!.20g', bm25(sessions_fts)) FROM sessions_fts('needle') ORDER BY rank",
             "SELECT rowid FROM sessions_fts('haystack AND \"4\"') ORDER BY rowid",
             "SELECT rowid FROM sessions_fts('haystack AND \"8\"') ORDER BY rowid",
             "SELECT id, hex(sz) FROM sessions_fts_docsize ORDER BY id",
             "SELECT hex(block) FROM sessions_fts_data WHERE id = 1",
         }) {
      EXPECT_EQ(Dump(a, sql), Dump(b, sql)) << sql;
    }
  }
}

// Texts are bound in place as C strings where SQLite can take them so; a
// text holding a NUL byte (a conversation may quote one) is still stored
// and indexed whole, the words after the NUL included, on every road a
// text takes into the index: written by an existing index's writer, by a
// new index's writer itself, copied to the full-text threads, and a large
// one handed to them (taken over or borrowed while its writer waits).
TEST(SideBuildTest, TextsHoldingANulByteAreIndexedWhole) {
  struct Case {
    const char* name;
    OpenMode mode;
    int64_t parts_from;  // bytes written before the threads start (-1: the real threshold)
    bool large;
    bool take;  // handed over in a batch (UpsertBatch of an rvalue)
  };
  const Case cases[] = {
      {"existing index", OpenMode::kIncremental, -1, false, false},
      {"new index, its writer", OpenMode::kBuildIfMissing, -1, false, false},
      {"new index, threads, copied", OpenMode::kBuildIfMissing, 0, false, true},
      {"new index, threads, large and taken", OpenMode::kBuildIfMissing, 0, true, true},
      {"new index, threads, large and borrowed", OpenMode::kBuildIfMissing, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vellumark::testing::TestEnv env;
    env.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>("4"));
    detail::SetFtsPartsFromBytesForTest(c.parts_from);
    const std::string path = (env.home() / "sessions.db").string();
    if (c.mode == OpenMode::kIncremental) { ASSERT_TRUE(MustOpen(path)); }
    std::string body = "alpha";
    body += '\0';
    body += " omega";
    while (c.large && body.size() <= (9u << 20)) body += " filler words";
    Session nul = Row("claude", "nul", "p1", "2025-01-02T00:00:00Z", body);
    nul.Name = std::string("title\0zeta", 10);
    Session plain = Row("claude", "plain", "p1", "2025-01-03T00:00:00Z", "alpha omega");
    {
      auto s = Store::Open(path, c.mode);
      ASSERT_TRUE(s.ok());
      if (c.take) {
        std::vector<Session> batch{nul, plain};
        ASSERT_FALSE((*s)->UpsertBatch(std::move(batch)));
      } else {
        ASSERT_FALSE((*s)->Upsert(nul));
        ASSERT_FALSE((*s)->Upsert(plain));
      }
      ASSERT_FALSE((*s)->Close());
    }
    detail::SetFtsPartsFromBytesForTest(-1);
    RawDb db(path);
    EXPECT_EQ(db.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"), "");
    EXPECT_EQ(db.Column("SELECT length(CAST(name AS BLOB)) || ' ' || length(CAST(body AS BLOB)) FROM sessions_fts "
                        "ORDER BY session_id"),
              (std::vector<std::string>{"10 " + std::to_string(body.size()), "0 11"}));
    EXPECT_EQ(db.Column("SELECT session_id FROM sessions_fts('omega') ORDER BY session_id"),
              (std::vector<std::string>{"nul", "plain"}));
    EXPECT_EQ(db.Column("SELECT session_id FROM sessions_fts('zeta')"), (std::vector<std::string>{"nul"}));
  }
}

// A reader in another process: connected to the index until told to go,
// it then reports how many rows it sees.
struct OtherReader {
  sqlite3* db = nullptr;
  vellumark::testing::PausedChild child;
  explicit OtherReader(const std::string& path)
      : child(
            [&] {
              sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
              sqlite3_busy_timeout(db, 15000);
              return Count() == 0;
            },
            [&] { return static_cast<int>(Count()); }) {
    EXPECT_TRUE(child.Ready());
  }
  int64_t Count() {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sessions", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  }
  // The rows it sees now.
  int Finish() { return child.Go(); }
};

// An existing index that holds something (a row, a tombstone, a sync
// cache entry) is written in place. One that holds nothing, as a search
// before the first sync leaves it, is built aside anew, unless a reader is
// connected to it: that reader then sees the new rows.
TEST(SideBuildTest, ExistingIndexIsBuiltAsideOnlyWhenItHoldsNothing) {
  struct Case {
    const char* name;
    std::function<void(Store&)> fill;
    bool reader;
    bool aside;
    int64_t rows;  // in the end, tombstones included
  };
  const Case cases[] = {
      {"nothing", nullptr, false, true, 1},
      {"nothing, with a reader connected", nullptr, true, false, 1},
      {"a row", [](Store& s) { ASSERT_FALSE(s.Upsert(Row("claude", "old", "p1"))); }, false, false, 2},
      {"a tombstone",
       [](Store& s) {
         ASSERT_FALSE(s.Upsert(Row("claude", "old", "p1")));
         ASSERT_TRUE(s.SoftDeleteSession("claude", "old").ok());
       },
       false, false, 2},
      {"a sync cache entry", [](Store& s) { ASSERT_FALSE(s.PutSyncCache("claude", "/proj", {"fp", "r"})); }, false,
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vellumark::testing::TestEnv env;
    const std::string path = (env.home() / "sessions.db").string();
    {
      auto s = MustOpen(path);
      ASSERT_TRUE(s);
      if (c.fill) c.fill(*s);
    }
    std::optional<OtherReader> reader;
    if (c.reader) reader.emplace(path);
    auto s = Store::Open(path, OpenMode::kBuildIfMissing);
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Upsert(Row("claude", "s1", "p1", "2025-01-01T00:00:00Z", "hello")));
    EXPECT_EQ(SideFiles(path).size(), c.aside ? 1u : 0u);
    ASSERT_FALSE((*s)->Close());
    if (reader) { EXPECT_EQ(reader->Finish(), 1); }
    EXPECT_TRUE(Leftovers(path).empty());
    RawDb raw(path);
    EXPECT_EQ(raw.Int("PRAGMA page_size"), c.aside ? 65536 : 8192);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions"), c.rows);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sessions WHERE session_id = 's1'"), 1);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sync_cache"), c.fill && c.rows == 1 ? 1 : 0);
  }
}

// What a store vouches for through PublishAfter is waited for before any
// other connection can see its writes: a new index built aside appears at
// its path only after the wait (and the wait runs only once the last store
// of the build closes); an index in place waits at once.
TEST(SideBuildTest, PublishAfterWaitsBeforeTheWritesCanBeSeen) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "index in place" : "index built aside");
    vellumark::testing::TestEnv env;
    const std::string path = (env.home() / "sessions.db").string();
    if (existing) {
      auto s = MustOpen(path);
      ASSERT_TRUE(s);
      ASSERT_FALSE(s->Upsert(Row("claude", "old", "p1")));
    }
    auto s = Store::Open(path, OpenMode::kBuildIfMissing);
    ASSERT_TRUE(s.ok());
    auto second = MustOpen(path);
    ASSERT_TRUE(second);
    ASSERT_FALSE((*s)->Upsert(Row("claude", "s1", "p1", "2025-01-01T00:00:00Z", "hello")));
    int waits = 0;
    bool index_there_at_wait = false;
    second->PublishAfter([&] {
      ++waits;
      index_there_at_wait = fs::exists(path);
    });
    EXPECT_EQ(waits, existing ? 1 : 0);
    ASSERT_FALSE(second->PutSyncCache("claude", "/proj", {"fp", "results"}));
    ASSERT_FALSE(second->Close());
    EXPECT_EQ(waits, existing ? 1 : 0) << "waited before the build's last store closed";
    EXPECT_EQ(fs::exists(path), existing);
    ASSERT_FALSE((*s)->Close());
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(index_there_at_wait, existing);
    auto r = MustOpen(path, true);
    auto cache = r->GetSyncCache("claude", "/proj");
    ASSERT_TRUE(cache.ok() && cache->has_value());
    EXPECT_EQ((*cache)->Results, "results");
  }
}

// An index that another writer made while the build ran keeps what it
// has: its texts are not replaced by rows written without one, its
// tombstones stay, and the build's rows and sync cache are added to it.
TEST(SideBuildTest, IndexThatAppearedMeanwhileTakesTheRowsIncrementally) {
  vellumark::testing::TestEnv env;
  const std::string path = (env.home() / "sessions.db").string();
  const std::string other = (env.home() / "other" / "sessions.db").string();
  auto build = Store::Open(path, OpenMode::kBuildIfMissing);
  ASSERT_TRUE(build.ok());
  Session meta = Row("claude", "meta", "p1");
  meta.MetadataOnly = true;
  ASSERT_FALSE((*build)->UpsertBatch({Row("claude", "new", "p1", "2025-01-01T00:00:00Z", "from the build"), meta,
                                      Row("claude", "gone", "p1", "2025-01-01T00:00:00Z", "deleted elsewhere")}));
  ASSERT_FALSE((*build)->PutSyncCache("claude", "/proj", {"fp", "results"}));
  {
    // The other writer's index, made whole at the path while the build runs.
    auto o = MustOpen(other);
    ASSERT_FALSE(o->UpsertBatch({Row("claude", "meta", "p1", "2025-01-01T00:00:00Z", "kept text"),
                                 Row("claude", "gone", "p1", "2025-01-01T00:00:00Z", "old")}));
    auto del = o->SoftDeleteSession("claude", "gone");
    ASSERT_TRUE(del.ok());
    ASSERT_FALSE(o->Close());
    fs::rename(other, path);
  }
  ASSERT_FALSE((*build)->Close());
  EXPECT_TRUE(Leftovers(path).empty());

  auto r = MustOpen(path, true);
  auto body = r->SessionBody("claude", "meta");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "kept text");
  body = r->SessionBody("claude", "new");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "from the build");
  auto gone = r->GetSession("claude", "gone");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  auto cache = r->GetSyncCache("claude", "/proj");
  ASSERT_TRUE(cache.ok() && cache->has_value());
  EXPECT_EQ((*cache)->Results, "results");
  RawDb raw(path);
  auto h = CheckFts(raw);
  EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
}

// A builder in another process: killed, it leaves no index and a side file
// that the next build removes; alive, its side file is left alone by
// another process's build, and the later of the two merges into the first.
TEST(SideBuildTest, BuildersInOtherProcesses) {
  vellumark::testing::TestEnv env;
  // Full-text threads from the first row on.
  detail::SetFtsPartsFromBytesForTest(0);
  struct Reset {
    ~Reset() { detail::SetFtsPartsFromBytesForTest(-1); }
  } reset;
  const std::string path = (env.home() / "sessions.db").string();
  // Holds its store open after writing a row until told to go on.
  auto builder = [&](const std::string& id, bool finish) {
    std::unique_ptr<Store> s;
    auto child = std::make_unique<vellumark::testing::PausedChild>(
        [&] {
          auto opened = Store::Open(path, OpenMode::kBuildIfMissing);
          if (!opened.ok()) return false;
          s = std::move(*opened);
          return !s->Upsert(Row("claude", id, "p1", "2025-01-01T00:00:00Z", "child text"));
        },
        [&] { return finish && !s->Close() ? 0 : 1; });
    EXPECT_TRUE(child->Ready());
    return child;
  };

  auto killed = builder("k", false);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(SideFiles(path).size(), 1u);
  const std::string killed_side = SideFiles(path)[0];
  EXPECT_EQ(FilesOf(path, killed_side) > 1, detail::FtsPartsSupported());
  killed->Kill();
  EXPECT_FALSE(fs::exists(path));

  auto alive = builder("c", true);
  {
    auto s = Store::Open(path, OpenMode::kBuildIfMissing);
    ASSERT_TRUE(s.ok());
    // The killed builder's files are gone; the live one's stay.
    EXPECT_EQ(SideFiles(path).size(), 2u);
    EXPECT_EQ(FilesOf(path, killed_side), 0u);
    ASSERT_FALSE((*s)->Upsert(Row("claude", "p", "p1", "2025-01-01T00:00:00Z", "parent text")));
    ASSERT_FALSE((*s)->Close());
  }
  EXPECT_EQ(alive->Go(), 0);

  EXPECT_TRUE(Leftovers(path).empty());
  RawDb raw(path);
  EXPECT_EQ(raw.Column("SELECT session_id FROM sessions ORDER BY session_id"),
            (std::vector<std::string>{"c", "p"}));
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
}

}  // namespace
}  // namespace vellumark::sessionindex
