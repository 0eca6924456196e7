#include "pkg/sessionindex/ftsparts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pkg/sessionindex/db.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

namespace fs = std::filesystem;
using testutil::RawDb;

constexpr const char* kFtsTable =
    "CREATE VIRTUAL TABLE sessions_fts USING fts5(session_id UNINDEXED, agent UNINDEXED, name, body)";

// Tiny leaves and in-memory terms, so that a few hundred rows make many
// segments on several levels in each part.
const std::vector<detail::FtsParts::Setting> kSmallSegments = {{"pgsz", 64}, {"hashsize", 4096}, {"automerge", 2}};

struct TextRow {
  int64_t rowid;
  std::string session_id, agent, name, body;
};

// Rows of words from a small vocabulary (accents, digits, a long run of one
// word, empty texts), the same for every call.
std::vector<TextRow> SampleRows(int n) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "needle", "haystack", "café", "naïve",
                                 "Straße", "東京", "build", "builder", "building", "x86_64", "v2", "error",
                                 "errors", "parser", "tokenizer", "segment"};
  std::mt19937 rng(7);
  std::vector<TextRow> rows;
  for (int i = 1; i <= n; ++i) {
    TextRow r{i, "s" + std::to_string(i), i % 5 ? "claude" : "codex", "", ""};
    const int words = i % 37 == 0 ? 0 : static_cast<int>(rng() % (i % 50 == 0 ? 3000 : 120));
    for (int w = 0; w < words; ++w) {
      if (w) r.body += w % 11 ? " " : ". ";
      r.body += kWords[rng() % std::size(kWords)];
    }
    if (i % 3) r.name = std::string("title ") + kWords[rng() % std::size(kWords)];
    rows.push_back(std::move(r));
  }
  return rows;
}

// The index's table filled row by row, as one writer does.
void FillSequential(RawDb& db, const std::vector<TextRow>& rows,
                    const std::vector<detail::FtsParts::Setting>& settings = kSmallSegments) {
  ASSERT_EQ(db.Exec(kFtsTable), "");
  for (const auto& s : settings) {
    ASSERT_EQ(db.Exec("INSERT INTO sessions_fts(sessions_fts, rank) VALUES('" + s.key + "', " +
                      std::to_string(s.value) + ")"),
              "");
  }
  ASSERT_EQ(db.Exec("BEGIN"), "");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.db(),
                               "INSERT INTO sessions_fts(rowid, session_id, agent, name, body) VALUES(?,?,?,?,?)", -1,
                               &st, nullptr),
            SQLITE_OK);
  for (const auto& r : rows) {
    sqlite3_bind_int64(st, 1, r.rowid);
    sqlite3_bind_text(st, 2, r.session_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, r.agent.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, r.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, r.body.c_str(), -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(db.Exec("COMMIT"), "");
}

// How the threads get each body: a copy, the body moved in (a large one
// borrowed while the writer waits), or every body moved in.
enum class Bodies { kCopied, kOwned, kHandedOver };

// The same table with its text written directly and its index built by
// `parts` threads, then combined on a connection of its own.
core::Error FillByParts(const std::string& path, const std::vector<TextRow>& rows, int parts,
                        const std::vector<detail::FtsParts::Setting>& settings = kSmallSegments,
                        Bodies bodies = Bodies::kCopied, const std::function<void()>& copied = nullptr,
                        bool seal = false) {
  auto c = detail::Conn::Open(path, {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF"});
  if (!c.ok()) return c.error();
  if (auto e = (*c)->Exec(kFtsTable)) return e;
  for (const auto& s : settings) {
    auto st = detail::Query(**c, "INSERT INTO sessions_fts(sessions_fts, rank) VALUES(?, ?)", false);
    if (!st.ok()) return st.error();
    if (auto e = st->Bind(s.key).Bind(s.value).Run()) return e;
  }
  (*c)->Close();
  auto fp = detail::FtsParts::Start(path, parts, settings);
  if (!fp.ok()) return fp.error();
  auto w = detail::Conn::Open(path, {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF"});
  if (!w.ok()) return w.error();
  for (const auto& r : rows) {
    auto st = detail::Query(**w, "INSERT INTO sessions_fts_content(id, c0, c1, c2, c3) VALUES(?,?,?,?,?)");
    if (!st.ok()) return st.error();
    if (auto e = st->Bind(r.rowid).Bind(r.session_id).Bind(r.agent).Bind(r.name).Bind(r.body).Run()) return e;
    std::string body = r.body;
    auto e = bodies == Bodies::kHandedOver ? (*fp)->HandOver(r.rowid, r.name, std::move(body))
             : bodies == Bodies::kOwned    ? (*fp)->AddOwned(r.rowid, r.name, std::move(body))
                                           : (*fp)->Add(r.rowid, r.name, r.body);
    if (e) return e;
  }
  if (seal) {
    // The threads merge their segments before the combining asks; a row
    // after that is refused, not lost.
    (*fp)->Seal();
    if (!(*fp)->Add(rows.size() + 1, "late", "needle")) return core::Error::New("a row after the seal was taken");
  }
  return (*fp)->CombineInto(**w, "sessions_fts", copied);
}

// Every answer a search can give: rows in rank order with their exact
// score, snippet and highlights.
std::vector<std::string> Answers(RawDb& db, const std::string& match) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.db(),
                               "SELECT rowid, printf('%!.20g', bm25(sessions_fts)), "
                               "snippet(sessions_fts, 3, '[', ']', '…', 6), highlight(sessions_fts, 2, '<', '>') "
                               "FROM sessions_fts WHERE sessions_fts MATCH ? ORDER BY rank",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.db());
  sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < 4; ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      line += t ? reinterpret_cast<const char*>(t) : "NULL";
      line += '|';
    }
    out.push_back(std::move(line));
  }
  EXPECT_EQ(rc, SQLITE_DONE) << match << ": " << sqlite3_errmsg(db.db());
  sqlite3_finalize(st);
  return out;
}

const char* kQueries[] = {
    "needle",           "build*",           "\"alpha beta\"",        "NEAR(needle haystack, 2)",
    "name : gamma",     "{name body} : café", "body : naïve NOT delta", "straße OR 東京",
    "x86_64",           "errors",           "title",                 "segment parser tokenizer",
};

void ExpectSameIndex(RawDb& seq, RawDb& comb, const std::string& when) {
  EXPECT_EQ(comb.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"), "") << when;
  for (const char* q : kQueries) EXPECT_EQ(Answers(comb, q), Answers(seq, q)) << when << ": " << q;
  for (const char* sql : {"SELECT id || ':' || hex(sz) FROM sessions_fts_docsize ORDER BY id",
                          "SELECT hex(block) FROM sessions_fts_data WHERE id = 1",
                          "SELECT id || ':' || c0 || c1 || c2 || c3 FROM sessions_fts_content ORDER BY id"}) {
    EXPECT_EQ(comb.Column(sql), seq.Column(sql)) << when << ": " << sql;
  }
}

TEST(FtsParts, CombinedIndexAnswersAsOneWriterAndKeepsWorking) {
  if (!detail::FtsPartsSupported()) GTEST_SKIP() << "another SQLite release";
  vellumark::testing::TestEnv env;
  const std::string seq_path = (env.home() / "seq.db").string(), comb_path = (env.home() / "comb.db").string();
  const auto rows = SampleRows(400);
  RawDb seq(seq_path);
  FillSequential(seq, rows);
  // With a hook after each transaction of the copy, a part of many pages
  // is copied in several; sealed, the parts merge before they are asked to.
  const struct {
    int parts;
    Bodies bodies;
    bool hook, seal;
  } cases[] = {{1, Bodies::kCopied, false, false}, {3, Bodies::kCopied, true, true},
               {1, Bodies::kOwned, true, false}, {3, Bodies::kOwned, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parts << " parts, bodies " << static_cast<int>(c.bodies) << ", hook "
                                      << c.hook << ", sealed " << c.seal);
    fs::remove(comb_path);
    int copied = 0;
    ASSERT_FALSE(FillByParts(comb_path, rows, c.parts, kSmallSegments, c.bodies,
                             c.hook ? std::function<void()>([&] { ++copied; }) : nullptr, c.seal));
    if (c.hook) {
      EXPECT_GT(copied, c.parts);
    }
    for (const auto& f : detail::FtsPartFiles(comb_path)) EXPECT_FALSE(fs::exists(f)) << f;
    RawDb comb(comb_path);
    // Each part's many segments end merged into one.
    EXPECT_EQ(comb.Int("SELECT COUNT(DISTINCT segid) FROM sessions_fts_idx"), c.parts);
    ExpectSameIndex(seq, comb, "combined");
  }
  // The last combined index, then written as an index is later: inserts,
  // deletes, merges and a full optimize.
  RawDb comb(comb_path);
  for (RawDb* db : {&seq, &comb}) {
    ASSERT_EQ(db->Exec("INSERT INTO sessions_fts(rowid, session_id, agent, name, body) "
                       "VALUES(401, 's401', 'claude', 'late needle', 'alpha beta needle haystack')"),
              "");
    ASSERT_EQ(db->Exec("DELETE FROM sessions_fts WHERE rowid IN (2, 50, 77, 300)"), "");
  }
  ExpectSameIndex(seq, comb, "after writes");
  for (RawDb* db : {&seq, &comb}) {
    ASSERT_EQ(db->Exec("INSERT INTO sessions_fts(sessions_fts, rank) VALUES('merge', 500)"), "");
  }
  ExpectSameIndex(seq, comb, "after merge");
  for (RawDb* db : {&seq, &comb}) ASSERT_EQ(db->Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('optimize')"), "");
  ExpectSameIndex(seq, comb, "after optimize");
  EXPECT_EQ(comb.Int("SELECT COUNT(DISTINCT segid) FROM sessions_fts_idx"), 1);
}

// The first part gets a long text first and ends well after the others,
// which are copied before it: the combined index is still one writer's.
TEST(FtsParts, PartsEndingOutOfOrderCombineAsOneWriter) {
  if (!detail::FtsPartsSupported()) GTEST_SKIP() << "another SQLite release";
  vellumark::testing::TestEnv env;
  auto rows = SampleRows(200);
  // Words no query looks for, so that searches stay quick.
  while (rows[0].body.size() < (2u << 20)) rows[0].body += " filler padding";
  RawDb seq((env.home() / "seq.db").string());
  FillSequential(seq, rows, {});
  const std::string comb_path = (env.home() / "comb.db").string();
  ASSERT_FALSE(FillByParts(comb_path, rows, 3, {}, Bodies::kCopied, nullptr, /*seal=*/true));
  RawDb comb(comb_path);
  EXPECT_EQ(comb.Int("SELECT COUNT(DISTINCT segid) FROM sessions_fts_idx"), 3);
  ExpectSameIndex(seq, comb, "parts ended out of order");
}

// A text too large to copy is indexed from the writer's own memory while
// the writer waits, or handed over whole while the writer goes on (two of
// them in a row here, each followed by small rows that must not wait for
// it); the rows around them still go to the other parts.
TEST(FtsParts, LargeTextIsIndexedWithoutACopy) {
  if (!detail::FtsPartsSupported()) GTEST_SKIP() << "another SQLite release";
  vellumark::testing::TestEnv env;
  auto rows = SampleRows(20);
  for (size_t i : {9u, 10u}) {
    std::string& big = rows[i].body;
    while (big.size() <= (9u << 20)) big += " needle haystack builder café";
  }
  RawDb seq((env.home() / "seq.db").string());
  FillSequential(seq, rows, {});
  const std::string comb_path = (env.home() / "comb.db").string();
  for (Bodies bodies : {Bodies::kCopied, Bodies::kOwned, Bodies::kHandedOver}) {
    SCOPED_TRACE(static_cast<int>(bodies));
    fs::remove(comb_path);
    ASSERT_FALSE(FillByParts(comb_path, rows, 2, {}, bodies));
    RawDb comb(comb_path);
    EXPECT_EQ(comb.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"), "");
    // Ranks only: a snippet of a text with a million hits takes minutes.
    for (const char* sql : {"SELECT rowid || ':' || printf('%!.20g', bm25(sessions_fts)) FROM sessions_fts "
                            "WHERE sessions_fts MATCH 'needle OR café' ORDER BY rank",
                            "SELECT id || ':' || hex(sz) FROM sessions_fts_docsize ORDER BY id",
                            "SELECT hex(block) FROM sessions_fts_data WHERE id = 1",
                            "SELECT id || ':' || length(c3) || ':' || c2 FROM sessions_fts_content ORDER BY id"}) {
      EXPECT_EQ(comb.Column(sql), seq.Column(sql)) << sql;
    }
  }
}

// Threads that start after the writer indexed the first rows itself: the
// writer's segments are kept, as older than the parts'. Among the later
// writes, the writer deletes its own newest row and a part gets its rowid
// again: the deletion must not hide the new row.
TEST(FtsParts, WriterSegmentsFromBeforeThePartsAreKept) {
  if (!detail::FtsPartsSupported()) GTEST_SKIP() << "another SQLite release";
  vellumark::testing::TestEnv env;
  const auto rows = SampleRows(300);
  const size_t own = 120;
  TextRow reused = rows[own - 1];
  reused.body = "needle reborn alpha";
  reused.name = "title reborn";
  RawDb seq((env.home() / "seq.db").string());
  FillSequential(seq, {});
  const std::string comb_path = (env.home() / "comb.db").string();
  RawDb comb(comb_path);
  FillSequential(comb, {});
  for (RawDb* db : {&seq, &comb}) {
    ASSERT_EQ(db->Exec("BEGIN"), "");
    for (size_t i = 0; i < own; ++i) {
      const auto& r = rows[i];
      ASSERT_EQ(db->Exec("INSERT INTO sessions_fts(rowid, session_id, agent, name, body) VALUES(" +
                         std::to_string(r.rowid) + ", '" + r.session_id + "', '" + r.agent + "', '" + r.name +
                         "', '" + r.body + "')"),
                "");
    }
    ASSERT_EQ(db->Exec("COMMIT"), "");
  }
  // The rest: the sequential table as one writer writes it...
  auto write_rest = [&](RawDb& db) {
    ASSERT_EQ(db.Exec("DELETE FROM sessions_fts WHERE rowid IN (5, " + std::to_string(own) + ")"), "");
    for (const TextRow* r : {&reused}) {
      ASSERT_EQ(db.Exec("INSERT INTO sessions_fts(rowid, session_id, agent, name, body) VALUES(" +
                        std::to_string(r->rowid) + ", '" + r->session_id + "', '" + r->agent + "', '" + r->name +
                        "', '" + r->body + "')"),
                "");
    }
  };
  write_rest(seq);
  // ...and the other with the texts handed to the parts, the deletions of
  // the writer's own rows still its own.
  auto fp = detail::FtsParts::Start(comb_path, 2, kSmallSegments);
  ASSERT_TRUE(fp.ok()) << fp.error().Text();
  ASSERT_EQ(comb.Exec("DELETE FROM sessions_fts WHERE rowid IN (5, " + std::to_string(own) + ")"), "");
  auto w = detail::Conn::Open(comb_path, {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF"});
  ASSERT_TRUE(w.ok());
  std::vector<TextRow> later = {reused};
  later.insert(later.end(), rows.begin() + own, rows.end());
  for (const auto& r : later) {
    auto st = detail::Query(**w, "INSERT INTO sessions_fts_content(id, c0, c1, c2, c3) VALUES(?,?,?,?,?)");
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE(st->Bind(r.rowid).Bind(r.session_id).Bind(r.agent).Bind(r.name).Bind(r.body).Run());
    ASSERT_FALSE((*fp)->Add(r.rowid, r.name, r.body));
  }
  EXPECT_TRUE((*fp)->Owns(reused.rowid));
  EXPECT_FALSE((*fp)->Owns(5));
  for (size_t i = own; i < rows.size(); ++i) {
    const auto& r = rows[i];
    ASSERT_EQ(seq.Exec("INSERT INTO sessions_fts(rowid, session_id, agent, name, body) VALUES(" +
                       std::to_string(r.rowid) + ", '" + r.session_id + "', '" + r.agent + "', '" + r.name + "', '" +
                       r.body + "')"),
              "");
  }
  auto target = detail::Conn::Open(comb_path, {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF"});
  ASSERT_TRUE(target.ok());
  ASSERT_FALSE((*fp)->CombineInto(**target, "sessions_fts"));
  RawDb done(comb_path);
  EXPECT_EQ(done.Column("SELECT rowid FROM sessions_fts('reborn')"), (std::vector<std::string>{std::to_string(own)}));
  ExpectSameIndex(seq, done, "writer's segments kept");
}

TEST(FtsParts, OtherReleasesAreRefused) {
  vellumark::testing::TestEnv env;
  const std::string path = (env.home() / "idx.db").string();
  detail::SetFtsPartsVersionForTest(3041000);
  EXPECT_FALSE(detail::FtsPartsSupported());
  EXPECT_FALSE(detail::FtsParts::Start(path, 2, {}).ok());
  detail::SetFtsPartsVersionForTest(0);
}

}  // namespace
}  // namespace vellumark::sessionindex
