#include "pkg/kit/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "pkg/log/capture.h"
#include "pkg/kit/fileio.h"
#include "testing/hotjournal.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;

struct Got {
  std::string line;
  bool too_long;
  bool eof;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << ::testing::PrintToString(g.line) << (g.too_long ? ", too long" : "") << (g.eof ? ", eof" : "")
            << "}";
}

// Reads every record of the input with the given limit and buffer size.
std::vector<Got> ReadAll(const std::string& input, size_t limit, size_t buffer, bool from_file,
                         const fs::path& dir) {
  std::unique_ptr<BufferedReader> r;
  if (from_file) {
    fs::path p = dir / "in.jsonl";
    testing::WriteFile(p, input);
    auto opened = BufferedReader::Open(p.string(), buffer);
    EXPECT_TRUE(opened.ok());
    r = std::move(*opened);
  } else {
    r = std::make_unique<BufferedReader>(std::string_view(input));
  }
  std::vector<Got> out;
  for (int guard = 0; guard < 1000; ++guard) {
    RecordLine rl = ReadRecordLine(*r, limit);
    EXPECT_TRUE(rl.err.ok()) << rl.err.Text();
    if (rl.padded) {
      // Parsers read these in place: a sanitizer build faults if they
      // were promised but not there.
      volatile char sum = 0;
      for (size_t k = 0; k < kReadPadding; ++k) sum = static_cast<char>(sum + rl.line.data()[rl.line.size() + k]);
    }
    // A whole line read from a file within one buffer always has the
    // padding behind it.
    if (from_file && rl.line.size() < buffer && rl.line.ends_with('\n')) { EXPECT_TRUE(rl.padded) << rl.line; }
    out.push_back({std::string(rl.line), rl.too_long, rl.eof});
    if (rl.eof || rl.err) break;
  }
  return out;
}

TEST(ReadRecordLine, LimitsAndEndOfInput) {
  testing::TestEnv env;
  struct Case {
    const char* name;
    std::string input;
    size_t limit;
    std::vector<Got> want;
  };
  const Case cases[] = {
      {"at the limit accepted, one over skipped, next line normal",
       "123456789\n1234567890\nok\n",
       10,
       {{"123456789\n", false, false}, {"", true, false}, {"ok\n", false, false}, {"", false, true}}},
      {"last line without newline comes with end of input", "a\nlast", 10, {{"a\n", false, false}, {"last", false, true}}},
      {"too long last line without newline", "a\n12345678901", 10, {{"a\n", false, false}, {"", true, true}}},
      {"exactly the limit without newline", "1234567890", 10, {{"1234567890", false, true}}},
      {"empty lines", "\n\n", 10, {{"\n", false, false}, {"\n", false, false}, {"", false, true}}},
      {"empty input", "", 10, {{"", false, true}}},
      {"long line spanning many buffers",
       std::string(100, 'x') + "\n" + std::string(5000, 'y') + "\nz\n",
       200,
       {{std::string(100, 'x') + "\n", false, false}, {"", true, false}, {"z\n", false, false}, {"", false, true}}},
  };
  for (const auto& c : cases) {
    for (size_t buffer : {size_t{3}, size_t{16}, size_t{4096}}) {
      for (bool from_file : {true, false}) {
        if (!from_file && buffer != 4096) continue;  // the in-memory reader has no buffer size
        EXPECT_EQ(ReadAll(c.input, c.limit, buffer, from_file, env.root()), c.want)
            << c.name << " buffer=" << buffer << " file=" << from_file;
      }
    }
  }
}

TEST(ReadRecordLine, SixtyFourMiBLimit) {
  testing::TestEnv env;
  fs::path p = env.root() / "big.jsonl";
  const size_t limit = kMaxRecordLineBytes;
  {
    std::ofstream f(p, std::ios::binary);
    std::string exact(limit - 1, 'a');
    f << exact << '\n' << exact << "a\n" << "{}\n";
  }
  auto opened = BufferedReader::Open(p.string());
  ASSERT_TRUE(opened.ok());
  BufferedReader& r = **opened;

  RecordLine first = ReadRecordLine(r, limit);
  EXPECT_FALSE(first.too_long);
  ASSERT_EQ(first.line.size(), limit);
  EXPECT_EQ(first.line.back(), '\n');
  EXPECT_LE(r.held_bytes(), limit);

  RecordLine second = ReadRecordLine(r, limit);
  EXPECT_TRUE(second.too_long);
  EXPECT_TRUE(second.line.empty());
  EXPECT_FALSE(second.eof);

  RecordLine third = ReadRecordLine(r, limit);
  EXPECT_EQ(third.line, "{}\n");
  EXPECT_FALSE(third.too_long);
  EXPECT_TRUE(ReadRecordLine(r, limit).eof);
}

TEST(ReadRecordLine, OversizedLineIsNotHeld) {
  testing::TestEnv env;
  // A 4 MiB line read with a 1000-byte limit through a 64-byte buffer: the
  // collected part never grows past the limit.
  std::string input = std::string(4u << 20, 'q') + "\n" + "next\n";
  fs::path p = env.root() / "long.jsonl";
  testing::WriteFile(p, input);
  auto opened = BufferedReader::Open(p.string(), 64);
  ASSERT_TRUE(opened.ok());
  RecordLine rl = ReadRecordLine(**opened, 1000);
  EXPECT_TRUE(rl.too_long);
  EXPECT_LE((*opened)->held_bytes(), 1000u);
  RecordLine next = ReadRecordLine(**opened, 1000);
  EXPECT_EQ(next.line, "next\n");
  EXPECT_EQ((*opened)->offset(), input.size());
}

TEST(ReadRecordLine, ReadFailure) {
  testing::TestEnv env;
  // A directory descriptor fails with EISDIR on read (Open itself refuses
  // anything but a regular file).
  int dir_fd = ::open(env.root().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  auto opened = std::make_unique<BufferedReader>(dir_fd, true, 64);
  RecordLine rl = ReadRecordLine(*opened, 100);
  EXPECT_TRUE(rl.err);
  EXPECT_FALSE(rl.eof);
  EXPECT_EQ(rl.err.Text(), "read: is a directory");

  auto missing = BufferedReader::Open((env.root() / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + (env.root() / "none").string() + ": no such file or directory");
}

// The streaming and the whole-buffer loops agree on every line: which are
// visited (with their numbers), which are too long, what is counted, and
// the whole-buffer loop keeps exactly the kept lines, at the offsets it
// announced. The visitor keeps "k…" lines, skips "s…" ones, stops at "x"
// and passes the rest.
TEST(RecordLineLoops, StreamedAndWholeAgree) {
  testing::TestEnv env;
  struct Case {
    const char* name;
    std::string input;
    std::vector<int64_t> visited, oversized;
    std::string kept;
    ReadStats stats;
  };
  const std::string big(40, 'k');
  const std::vector<Case> cases = {
      // stats: lines, skipped, of them oversized, kept
      {"empty", "", {}, {}, "", {0, 0, 0, 0}},
      {"kept and skipped", "k1\ns2\n\nk4", {1, 2, 3, 4}, {}, "k1\nk4", {4, 1, 0, 2}},
      {"too long between", "k1\n" + big + "\nk3\n", {1, 3}, {2}, "k1\nk3\n", {3, 1, 1, 2}},
      {"too long last without end", "k1\n" + big, {1}, {2}, "k1\n", {2, 1, 1, 1}},
      {"stop", "s1\nk2\nx\nk4\n", {1, 2, 3}, {}, "k2\n", {3, 1, 0, 1}},
      {"crlf kept as read", "k1\r\n\r\nk3\r\n", {1, 2, 3}, {}, "k1\r\nk3\r\n", {3, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    for (bool whole : {false, true}) {
      std::vector<int64_t> visited, oversized;
      std::string kept;
      ReadStats stats;
      auto use = [&](int64_t number, std::string_view line) {
        visited.push_back(number);
        if (line[0] == 'k') return LineUse::kKept;
        if (line[0] == 's') return LineUse::kSkipped;
        if (line[0] == 'x') return LineUse::kStop;
        return LineUse::kPassed;
      };
      auto too_long = [&](int64_t number) { oversized.push_back(number); };
      if (whole) {
        std::string buf = c.input;
        std::vector<std::pair<size_t, std::string>> at;
        KeepRecordLines(buf, 16, stats, too_long, [&](int64_t number, std::string_view line, size_t kept_at) {
          LineUse u = use(number, line);
          if (u == LineUse::kKept) at.emplace_back(kept_at, std::string(line));
          return u;
        });
        kept = buf;
        for (const auto& [offset, line] : at) EXPECT_EQ(buf.substr(offset, line.size()), line) << c.name;
      } else {
        const fs::path p = env.root() / "in.jsonl";
        testing::WriteFile(p, c.input);
        auto r = BufferedReader::Open(p.string(), 8);
        ASSERT_TRUE(r.ok());
        ASSERT_FALSE(ForEachRecordLine(**r, 16, stats, too_long, [&](int64_t number, std::string_view line) {
          LineUse u = use(number, line);
          if (u == LineUse::kKept) kept += line;
          return u;
        }));
      }
      EXPECT_EQ(visited, c.visited) << c.name << (whole ? " whole" : " streamed");
      EXPECT_EQ(oversized, c.oversized) << c.name << (whole ? " whole" : " streamed");
      EXPECT_EQ(kept, c.kept) << c.name << (whole ? " whole" : " streamed");
      EXPECT_EQ(stats.lines, c.stats.lines) << c.name << (whole ? " whole" : " streamed");
      EXPECT_EQ(stats.skipped, c.stats.skipped) << c.name << (whole ? " whole" : " streamed");
      EXPECT_EQ(stats.oversized, c.stats.oversized) << c.name << (whole ? " whole" : " streamed");
      EXPECT_EQ(stats.kept, c.stats.kept) << c.name << (whole ? " whole" : " streamed");
    }
  }
}

// Kept trimmed, a line is handed over without its line end and Unicode
// space and kept as that text and one newline, also a last line that had
// none; the lines after a kept one are read as they were. The visitor keeps
// "k…" lines, skips "s…" ones, stops at "x" and passes the rest.
TEST(RecordLineLoops, WholeKeepsTrimmedLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> given;
    std::string kept;
    ReadStats stats;
  };
  const std::string big(40, 'k');
  const std::vector<Case> cases = {
      // stats: lines, skipped, of them oversized, kept
      {"untouched", "k1\nk2\n", {"k1", "k2"}, "k1\nk2\n", {2, 0, 0, 2}},
      {"spaces and crlf", "  k1 \r\n\t\r\n k3", {"k1", "", "k3"}, "k1\nk3\n", {3, 0, 0, 2}},
      {"last line gets a newline", "s1\nk2", {"s1", "k2"}, "k2\n", {2, 1, 0, 1}},
      {"last line alone", "k1", {"k1"}, "k1\n", {1, 0, 0, 1}},
      {"unicode space", "\u00a0k1\u3000\n\u2028\n", {"k1", ""}, "k1\n", {2, 0, 0, 1}},
      {"too long between", " k1\n" + big + "\n k3 \n", {"k1", "k3"}, "k1\nk3\n", {3, 1, 1, 2}},
      {"stop", "k1 \nx\nk3\n", {"k1", "x"}, "k1\n", {2, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    std::string buf = c.input;
    std::vector<std::string> given;
    std::vector<std::pair<size_t, std::string>> at;
    ReadStats stats;
    KeepRecordLines(
        buf, 16, stats, nullptr,
        [&](int64_t, std::string_view line, size_t kept_at) {
          given.emplace_back(line);
          // What follows the line is still the input as read.
          const size_t from = static_cast<size_t>(line.data() - buf.data()) + line.size();
          EXPECT_EQ(std::string_view(buf).substr(from), std::string_view(c.input).substr(from)) << c.name;
          if (line.empty()) return LineUse::kPassed;
          if (line[0] == 's') return LineUse::kSkipped;
          if (line[0] == 'x') return LineUse::kStop;
          if (line[0] != 'k') return LineUse::kPassed;
          at.emplace_back(kept_at, std::string(line) + "\n");
          return LineUse::kKept;
        },
        KeptForm::kTrimmed);
    EXPECT_EQ(given, c.given) << c.name;
    EXPECT_EQ(buf, c.kept) << c.name;
    for (const auto& [offset, line] : at) EXPECT_EQ(buf.substr(offset, line.size()), line) << c.name;
    EXPECT_EQ(stats.lines, c.stats.lines) << c.name;
    EXPECT_EQ(stats.skipped, c.stats.skipped) << c.name;
    EXPECT_EQ(stats.oversized, c.stats.oversized) << c.name;
    EXPECT_EQ(stats.kept, c.stats.kept) << c.name;
  }
}

// The streamed loop tells its visitor what the reader knows of each line:
// whether the padding follows it (as ReadRecordLine says) and, through the
// reader's offset, where the line starts in its file.
TEST(RecordLineLoops, StreamedVisitorSeesPaddingAndPlace) {
  testing::TestEnv env;
  const std::string input = "k1\n" + std::string(30, 'a') + "\n\n" + std::string(100, 'b') + "\nlast";
  const fs::path p = env.root() / "in.jsonl";
  testing::WriteFile(p, input);
  for (size_t buffer : {8, 64, 4096}) {
    using Place = std::pair<uint64_t, bool>;  // where the line starts, padded
    std::vector<Place> want, got;
    auto direct = BufferedReader::Open(p.string(), buffer);
    ASSERT_TRUE(direct.ok());
    for (;;) {
      const uint64_t at = (*direct)->offset();
      RecordLine rl = ReadRecordLine(**direct, 64);
      if (rl.eof && rl.line.empty() && !rl.too_long) break;
      if (!rl.too_long) want.emplace_back(at, rl.padded);
      if (rl.eof) break;
    }
    auto r = BufferedReader::Open(p.string(), buffer);
    ASSERT_TRUE(r.ok());
    ReadStats stats;
    ASSERT_FALSE(ForEachRecordLine(**r, 64, stats, nullptr, [&](int64_t, std::string_view line, bool padded) {
      got.emplace_back((*r)->offset() - line.size(), padded);
      EXPECT_EQ(input.substr(got.back().first, line.size()), line) << buffer;
      return LineUse::kPassed;
    }));
    EXPECT_EQ(got, want) << buffer;
    EXPECT_EQ(got.size(), 4u) << buffer;
    EXPECT_EQ(stats.oversized, 1) << buffer;
    if (buffer == 8) {
      // Lines longer than the buffer are gathered without the padding.
      EXPECT_NE(std::count(want.begin(), want.end(), Place{3, false}), 0);
    }
  }
}

TEST(RecordLineLoops, WholeReadFailuresAndLimit) {
  testing::TestEnv env;
  // A directory descriptor fails on read: the failure names line 1.
  int dir_fd = ::open(env.root().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::string buf;
  int64_t line = 0;
  core::Error err = ReadLinesWhole(dir_fd, "dir", buf, &line);
  EXPECT_EQ(err.Text(), "read dir: is a directory");
  EXPECT_EQ(line, 1);

  const fs::path p = env.root() / "big.jsonl";
  testing::WriteFile(p, "a\nb\nc\n");
  auto fd = OpenRegularFile(p.string());
  ASSERT_TRUE(fd.ok());
  line = 0;
  err = ReadLinesWhole(*fd, p.string(), buf, &line, 5);
  EXPECT_EQ(err.Text(), "read " + p.string() + ": file too large (6 bytes)");
  EXPECT_EQ(line, 0);

  fd = OpenRegularFile(p.string());
  ASSERT_TRUE(fd.ok());
  ASSERT_FALSE(ReadLinesWhole(*fd, p.string(), buf, &line, 6));
  EXPECT_EQ(buf, "a\nb\nc\n");

  // What fstat did not show (a file that grew meanwhile; here a pipe) is
  // held to the same bound, also short of the buffer's next growth.
  for (size_t written : {size_t{20}, size_t{10000}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data(written, 'x');
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    err = ReadLinesWhole(fds[0], "grown", buf, &line, 10);
    ASSERT_TRUE(err.As<FileTooLargeError>()) << written << " " << err.Text();
    EXPECT_EQ(err.Text().rfind("read grown: file too large (", 0), 0u) << err.Text();
    EXPECT_TRUE(buf.empty());
  }
}

using LogCapture = vellumark::testing::RecordedLog;

std::string JournalMode(const fs::path& p) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  std::string mode;
  if (sqlite3_step(st) == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return mode;
}

void MakeDB(const fs::path& p, const char* journal_mode) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  std::string sql = std::string("PRAGMA journal_mode=") + journal_mode + "; CREATE TABLE t(x);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(EnsureWALMode, SwitchesOnceAndLeavesWALAlone) {
  testing::TestEnv env;
  // A name that would carry URI parameters if it were pasted into a URI.
  fs::path p = env.root() / "state?mode=ro&x=1#frag.vscdb";
  MakeDB(p, "DELETE");
  {
    LogCapture logs;
    EXPECT_TRUE(EnsureWALMode(p.string()).ok());
    auto recs = logs.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Info);
    EXPECT_EQ(recs[0].msg, "Enabled WAL mode on database");
    EXPECT_EQ(recs[0].attrs[0].value, p.string());
  }
  EXPECT_EQ(JournalMode(p), "wal");
  {
    LogCapture logs;
    EXPECT_TRUE(EnsureWALMode(p.string()).ok());
    auto recs = logs.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Debug);
    EXPECT_EQ(recs[0].msg, "Database already in WAL mode");
  }
  EXPECT_EQ(JournalMode(p), "wal");
}

TEST(EnsureWALMode, Failures) {
  testing::TestEnv env;
  fs::path missing = env.root() / "missing.db";
  core::Error err = EnsureWALMode(missing.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to query journal mode: ", 0), 0u) << err.Text();
  EXPECT_FALSE(fs::exists(missing));

  // A file that is not a database fails at the first query.
  fs::path junk = env.root() / "junk.db";
  testing::WriteFile(junk, std::string(4096, 'j'));
  core::Error bad = EnsureWALMode(junk.string());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text().rfind("failed to query journal mode: ", 0), 0u) << bad.Text();

  // A named pipe opened read-write would never give SQLite its header.
  fs::path pipe = env.root() / "pipe.db";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  fs::path journaled = env.root() / "journaled.db";
  MakeDB(journaled, "DELETE");
  ASSERT_EQ(mkfifo((journaled.string() + "-journal").c_str(), 0644), 0);
  alarm(60);  // a regression blocks: fail instead of hanging the suite
  core::Error refused = EnsureWALMode(pipe.string());
  core::Error journal_refused = EnsureWALMode(journaled.string());
  alarm(0);
  EXPECT_TRUE(IsNotRegularFile(refused)) << refused.Text();
  EXPECT_TRUE(IsNotRegularFile(journal_refused)) << journal_refused.Text();
}

TEST(OpenReadOnlyDatabase, ReadsWithoutWritingCreatingOrBlocking) {
  testing::TestEnv env;
  // A name that would carry URI parameters if it were pasted into a URI.
  fs::path p = env.root() / "state?mode=rwc&x=1#frag.vscdb";
  MakeDB(p, "DELETE");
  for (bool one_thread : {false, true}) {
    auto db = OpenReadOnlyDatabase(p.string(), {.busy_timeout = std::chrono::milliseconds(10),
                                                .one_thread = one_thread});
    ASSERT_TRUE(db.ok()) << db.error().Text();
    EXPECT_EQ(sqlite3_exec(*db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(*db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_READONLY);
    sqlite3_close_v2(*db);
  }
  // Never created; SQLite's own words for a missing file.
  fs::path missing = env.root() / "missing.db";
  auto none = OpenReadOnlyDatabase(missing.string(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "unable to open database file");
  EXPECT_FALSE(fs::exists(missing));

  // Named pipes as the database or its journal are refused before SQLite
  // opens them blocking.
  fs::path pipe = env.root() / "pipe.db";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  fs::path journaled = env.root() / "journaled.db";
  MakeDB(journaled, "DELETE");
  ASSERT_EQ(mkfifo((journaled.string() + "-journal").c_str(), 0644), 0);
  alarm(60);  // a regression blocks: fail instead of hanging the suite
  auto refused = OpenReadOnlyDatabase(pipe.string(), {});
  auto journal_refused = OpenReadOnlyDatabase(journaled.string(), {});
  alarm(0);
  ASSERT_FALSE(refused.ok());
  ASSERT_FALSE(journal_refused.ok());
  EXPECT_TRUE(IsNotRegularFile(refused.error())) << refused.error().Text();
  EXPECT_TRUE(IsNotRegularFile(journal_refused.error())) << journal_refused.error().Text();
}

int64_t Rows(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
  int64_t n = st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// A writer killed inside its transaction leaves a hot journal: a read-only
// reader says so, and the next writer's roll-back gives every reader the
// rows committed before it.
TEST(HotJournal, ReadersNameItAndAWriterRollsItBack) {
  testing::TestEnv env;
  const fs::path p = env.root() / "state.vscdb";
  MakeDB(p, "DELETE");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES ('committed')", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Nothing to roll back: no journal is made, nothing is created.
  ASSERT_FALSE(RollBackHotJournal(p.string()));
  ASSERT_FALSE(RollBackHotJournal((env.root() / "missing.db").string()));
  EXPECT_FALSE(fs::exists(p.string() + "-journal"));
  EXPECT_FALSE(fs::exists(env.root() / "missing.db"));

  ASSERT_NO_FATAL_FAILURE(testing::KillInsideTransaction(
      p, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
         "INSERT INTO t SELECT zeroblob(2000) FROM n;"));
  auto refused = OpenReadOnlyDatabase(p.string(), {.busy_timeout = std::chrono::milliseconds(10)});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsHotJournal(refused.error()));
  EXPECT_EQ(refused.error().Text(), "database " + p.string() +
                                        " holds a write that was interrupted: its journal is rolled back by the next "
                                        "program that writes to it (its owner, or a resume into it), and it cannot be "
                                        "read until then");

  ASSERT_FALSE(RollBackHotJournal(p.string()));
  EXPECT_FALSE(fs::exists(p.string() + "-journal"));
  auto db = OpenReadOnlyDatabase(p.string(), {});
  ASSERT_TRUE(db.ok()) << db.error().Text();
  EXPECT_EQ(Rows(*db), 1);
  sqlite3_close_v2(*db);

  // A writer's transaction in progress holds its journal too: that is no
  // hot journal, and the roll-back and the reader leave it alone.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('second')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(fs::exists(p.string() + "-journal"));
  EXPECT_FALSE(RollBackHotJournal(p.string()));
  auto beside = OpenReadOnlyDatabase(p.string(), {.busy_timeout = std::chrono::milliseconds(10)});
  ASSERT_TRUE(beside.ok()) << beside.error().Text();
  EXPECT_EQ(Rows(*beside), 1);
  EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(Rows(*beside), 2);
  sqlite3_close_v2(*beside);
  sqlite3_close(writer);
}

}  // namespace
}  // namespace vellumark::kit
