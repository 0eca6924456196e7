/*
 * Checks the watch window, day folder names, glob matching, change listing and fingerprints, with
 * tables of cases for the pure functions and real files for the others. Cases that depend on the
 * local zone set TZ themselves, so the machine's own zone does not matter. Where a test compares
 * modification times it sets them explicitly instead of relying on how much time passes between
 * two writes.
 */
#include "pkg/kit/changes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "pkg/log/capture.h"
#include "pkg/kit/glob.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using vellumark::testing::TestEnv;
using vellumark::testing::WriteFile;

// Builds the instant from the calendar fields without asking for a zone, so expected values stay
// the same while a test changes TZ.
core::SysTime UTC(int y, unsigned m, unsigned d, int h = 0) {
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(h);
}

TEST(WatchWindowCutoffTest, SteppedBackByCalendarDays) {
  EXPECT_EQ(WatchWindowCutoff({UTC(2024, 3, 10, 15), TimeZone::UTC}).Time, UTC(2024, 3, 3));
  // Crosses the end of a leap February: seven days before 1 March is the 23rd here, and would be
  // the 22nd in a common year.
  EXPECT_EQ(WatchWindowCutoff({UTC(2024, 3, 1, 0), TimeZone::UTC}).Time, UTC(2024, 2, 23));

  // New York moves to summer time on 2024-03-10: 15:00 local that day is
  // 19:00 UTC, and the cutoff is local midnight a week earlier (05:00 UTC,
  // still winter time), not 7 × 24 hours back.
  TestEnv env;
  // Has to come before the Local cases below, which read the process's zone.
  env.SetEnv("TZ", "America/New_York");
  ZonedTime cut = WatchWindowCutoff({UTC(2024, 3, 10, 19), TimeZone::Local});
  EXPECT_EQ(cut.Time, UTC(2024, 3, 3, 5));
  EXPECT_EQ(cut.Zone, TimeZone::Local);
  // Early morning UTC is still the previous local day.
  EXPECT_EQ(WatchWindowCutoff({UTC(2024, 3, 11, 2), TimeZone::Local}).Time, UTC(2024, 3, 3, 5));
}

TEST(DateDirWithinWatchWindowTest, Table) {
  // The cutoff is exactly a midnight, so 2024/03/03 is the first day folder inside the window and
  // 2024/03/02 the last one outside.
  ZonedTime cutoff{UTC(2024, 3, 3), TimeZone::UTC};
  const std::string root = "/store/sessions";
  struct Case {
    std::string dir;
    int depth;
    bool want;
  } cases[] = {
      {"2024", 3, true},         {"2023", 3, false},       {"2025", 3, true},
      {"2024/02", 3, false},     {"2024/03", 3, true},     {"2023/12", 3, false},
      {"2025/01", 3, true},      {"2024/13", 3, false},    {"2024/00", 3, false},
      {"2024/03/02", 3, false},  {"2024/03/03", 3, true},  {"2024/04/31", 3, false},
      {"2024/02/30", 3, false},  {"2024/02/29", 3, false}, {"24/03/03", 3, false},
      {"2024/3/03", 3, false},   {"2024/03/3", 3, false},  {"2o24", 3, false},
      {"2024/03/03/x", 3, false}, {"2024/03/03/x", 4, true}, {"2024/03/02/x", 4, false},
      {"", 3, false},            {"../other/2024", 3, false},
      // Years the clock type cannot hold still compare by their dates.
      {"9999/12/31", 3, true},   {"1000/01/01", 3, false},
  };
  for (const auto& c : cases) {
    // An empty entry stands for the root itself, which is not a date folder and is refused.
    std::string dir = c.dir.empty() ? root : root + "/" + c.dir;
    EXPECT_EQ(DateDirWithinWatchWindow(dir, root, c.depth, cutoff), c.want) << c.dir << " depth " << c.depth;
  }
  // A relative directory has no path below an absolute root. The case after it shows that "."
  // parts and trailing slashes are cleaned away before the names are compared.
  EXPECT_FALSE(DateDirWithinWatchWindow("relative/2024", root, 3, cutoff));
  EXPECT_TRUE(DateDirWithinWatchWindow(root + "/./2024/", root + "/", 3, cutoff));
}

// Day folders are named by the local calendar day: the zone decides the
// date near midnight UTC.
TEST(DayFolderPathTest, LocalCalendarDay) {
  // In these TZ strings the number is what must be added to local time to reach UTC. 03:00 UTC on
  // 2 January is therefore 22:00 on the 1st under EST5, and 19:00 UTC on 31 December is 00:30 on 1
  // January under IST-5:30.
  struct Case {
    const char* tz;
    core::SysTime t;
    const char* want;
  } cases[] = {
      {"UTC0", UTC(2025, 1, 2, 3), "/store/2025/01/02"},
      {"EST5", UTC(2025, 1, 2, 3), "/store/2025/01/01"},
      {"IST-5:30", UTC(2024, 12, 31, 19), "/store/2025/01/01"},
      {"UTC0", UTC(2024, 2, 29, 23), "/store/2024/02/29"},
  };
  for (const auto& c : cases) {
    vellumark::testing::ScopedTZ tz(c.tz);
    EXPECT_EQ(DayFolderPath("/store", c.t), c.want) << c.tz;
    ZonedTime local_cut{WatchWindowCutoff({c.t, TimeZone::Local})};
    // Repeats the far years with a local cutoff, which takes the other branch of the midnight
    // computation from the UTC table above.
    EXPECT_TRUE(DateDirWithinWatchWindow("/store/9999/12/31", "/store", 3, local_cut)) << c.tz;
    EXPECT_FALSE(DateDirWithinWatchWindow("/store/1000/01/01", "/store", 3, local_cut)) << c.tz;
  }
}

TEST(MatchPatternTest, Table) {
  // When bad is set, the pattern must be reported as malformed and match is not looked at. The
  // rows with a slash in the name show that neither * nor ? crosses a folder level, and the é row
  // needs a class to match a whole character, which is two bytes in UTF-8.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  } cases[] = {
      {"*.jsonl", "a.jsonl", true, false},
      {"*.jsonl", ".jsonl", true, false},
      {"*.jsonl", "a/b.jsonl", false, false},
      {"*/session.jsonl", "x/session.jsonl", true, false},
      {"a*b*c", "abxbc", true, false},
      {"a*b", "a/b", false, false},
      {"?at", "cat", true, false},
      {"?", "/", false, false},
      {"[a-c]x", "bx", true, false},
      {"[^a-c]x", "bx", false, false},
      {"[^a-c]x", "dx", true, false},
      {"[\\]]", "]", true, false},
      {"\\*", "*", true, false},
      {"\\*", "x", false, false},
      {"[é]", "é", true, false},
      {"[", "a", false, true},
      {"[abc", "a", false, true},
      {"[a-]", "a", false, true},
      {"x\\", "x", false, true},
      {"a[", "b", false, true},  // reported although the name does not match
      {"*x", "abc", false, false},
  };
  for (const auto& c : cases) {
    auto got = MatchPattern(c.pattern, c.name);
    if (c.bad) {
      // The assertions guard the reads of error() and of the value below; a failure ends the test,
      // and the remaining rows are not run.
      ASSERT_FALSE(got.ok()) << c.pattern;
      EXPECT_TRUE(got.error().Is(ErrBadPattern()));
    } else {
      ASSERT_TRUE(got.ok()) << c.pattern;
      EXPECT_EQ(*got, c.match) << c.pattern << " ~ " << c.name;
    }
  }
}

TEST(GlobInTest, LevelsAndSorting) {
  TestEnv env;
  fs::path d = env.root() / "store";
  // The files are created out of order so that the sorting shows. The folder [odd] has pattern
  // characters in its own name, which must be taken literally once a star has matched it.
  for (const char* f : {"b.jsonl", "a.jsonl", "x.txt", "2024/03/01/s.jsonl", "2024/02/09/t.jsonl", "u/session.jsonl",
                        "v/session.jsonl", "[odd]/session.jsonl"}) {
    WriteFile(d / f, "");
  }
  auto j = [&](const char* rel) { return (d / rel).string(); };
  EXPECT_EQ(*GlobIn(d.string(), "*.jsonl"), std::vector<std::string>({j("a.jsonl"), j("b.jsonl")}));
  // Each star stands for exactly one level, so the files at the top and those under u and v are
  // not listed.
  EXPECT_EQ(*GlobIn(d.string(), "*/*/*/*.jsonl"),
            std::vector<std::string>({j("2024/02/09/t.jsonl"), j("2024/03/01/s.jsonl")}));
  EXPECT_EQ(*GlobIn(d.string(), "*/session.jsonl"),
            std::vector<std::string>({j("[odd]/session.jsonl"), j("u/session.jsonl"), j("v/session.jsonl")}));
  EXPECT_EQ(*GlobIn(d.string(), "x.txt"), std::vector<std::string>({j("x.txt")}));
  // A missing name and a missing directory are both an empty result; only the malformed pattern
  // further down is an error.
  EXPECT_TRUE(GlobIn(d.string(), "missing").value().empty());
  EXPECT_TRUE(GlobIn((env.root() / "nowhere").string(), "*").value().empty());
  EXPECT_FALSE(GlobIn(d.string(), "[*.jsonl").ok());
}

// Sets access and modification time to the same whole second. A failed assertion in here returns
// from this helper only, and the calling test goes on.
void SetMtime(const fs::path& p, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(SessionFileChangesTest, ListsNewAndChangedSinceSnapshot) {
  TestEnv env;
  fs::path d = env.root() / "sessions";
  WriteFile(d / "grew.jsonl", "a\n");
  WriteFile(d / "touched.jsonl", "a\n");
  WriteFile(d / "same.jsonl", "a\n");
  WriteFile(d / "deleted.jsonl", "a\n");
  WriteFile(d / "other.txt", "a\n");
  fs::create_directories(d / "dir.jsonl");
  // Gives the files one common time, so that later differences come only from the steps below.
  for (const char* f : {"grew.jsonl", "touched.jsonl", "same.jsonl", "deleted.jsonl"}) SetMtime(d / f, 1700000000);

  auto changes = SessionFileChanges(d.string(), "*.jsonl");
  EXPECT_TRUE(changes().empty());

  // Grows the file from two bytes to four. Writing also moves its time, which is why the time is
  // put back afterwards.
  WriteFile(d / "grew.jsonl", "a\nb\n");
  SetMtime(d / "grew.jsonl", 1700000000);  // size alone counts
  // The content stays at two bytes here, so this file can be noticed only by its time.
  SetMtime(d / "touched.jsonl", 1700000001);
  // An empty file counts too: it is listed because its path is not in the first snapshot.
  WriteFile(d / "added.jsonl", "");
  fs::remove(d / "deleted.jsonl");
  WriteFile(d / "other.txt", "changed");
  std::vector<std::string> want = {(d / "added.jsonl").string(), (d / "grew.jsonl").string(),
                                   (d / "touched.jsonl").string()};
  EXPECT_EQ(changes(), want);
  // Every call compares with the first snapshot.
  EXPECT_EQ(changes(), want);
}

TEST(SessionFileChangesTest, InvalidPatternLogsAndListsNothing) {
  TestEnv env;
  // Must exist before the call below, since taking the first snapshot already logs the error. The
  // later call logs it again, so the test reads the first entry and does not count them.
  vellumark::testing::RecordedLog rec;
  WriteFile(env.root() / "a.jsonl", "");
  auto changes = SessionFileChanges(env.root().string(), "[a-.jsonl");
  // With a valid pattern this file would be listed as new; here both snapshots are empty.
  WriteFile(env.root() / "b.jsonl", "");
  EXPECT_TRUE(changes().empty());
  auto logged = rec.Find("Invalid session file pattern");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].level, log::Level::Error);
  // The attributes are read by position: the pattern comes first and the error second, as the
  // snapshot code passes them.
  EXPECT_EQ(logged[0].attrs[0].value, "[a-.jsonl");
  EXPECT_EQ(logged[0].attrs[1].value, "syntax error in pattern");
}

TEST(FingerprintPathTest, SizeAndNanosecondMtime) {
  TestEnv env;
  fs::path f = env.root() / "f";
  WriteFile(f, "12345");
  // The fraction is not zero, so a time cut to seconds or microseconds would fail: 1700000000 s
  // and 123456789 ns make 1700000000123456789.
  struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  auto fp = FingerprintPath(f.string());
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->Size, 5);
  EXPECT_EQ(fp->Mtime, 1700000000123456789LL);
  EXPECT_FALSE(FingerprintPath((env.root() / "none").string()).ok());
}

}  // namespace
}  // namespace vellumark::kit
