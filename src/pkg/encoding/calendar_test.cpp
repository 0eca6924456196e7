// Calendar fields, local-time arithmetic, laid-out times and HTTP dates.
#include "pkg/encoding/calendar.h"

#include <gtest/gtest.h>

#include "testing/testenv.h"

namespace vellumark::encoding {
namespace {

SysTime Instant(int64_t unix_seconds, int64_t nanos = 0) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(unix_seconds) +
                                                               std::chrono::nanoseconds(nanos)));
}

constexpr std::string_view kAll = "%Y-%m-%d %H:%M:%S %b";

TEST(CalendarFields, UTCTable) {
  struct Case {
    int64_t secs;
    int64_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00 Jan"},
      {-1, 0, "1969-12-31 23:59:59 Dec"},
      {1709164800, 0, "2024-02-29 00:00:00 Feb"},   // leap day
      {1709251199, 0, "2024-02-29 23:59:59 Feb"},
      {951868800, 0, "2000-03-01 00:00:00 Mar"},    // 2000 is a leap year, 2100 is not
      {4107542400, 0, "2100-03-01 00:00:00 Mar"},
      {253402300800, 0, "10000-01-01 00:00:00 Jan"},  // past what the clock type holds
      {-62135596800, 0, "0001-01-01 00:00:00 Jan"},
      {-62135596801, 0, "0000-12-31 23:59:59 Dec"},
      {-62198755200, 0, "-0001-01-01 00:00:00 Jan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCivil(CivilOfEpoch(c.secs, c.nanos, Zone::kUTC), kAll), c.want) << c.secs;
  }
  // A time before 1970 is in the second it falls in: half a second before
  // the epoch is still 1969.
  const CivilTime half = CivilOf(Instant(-1, 500000000), Zone::kUTC);
  EXPECT_EQ(FormatCivil(half, kAll), "1969-12-31 23:59:59 Dec");
  EXPECT_EQ(half.nanos, 500000000);
  EXPECT_EQ(FormatTime(Instant(1735787045, 999999999), Zone::kUTC, "%Y%m%dT%H%M%SZ"), "20250102T030405Z");
  // Verbs outside the few kept are copied, not guessed at.
  EXPECT_EQ(FormatTime(Instant(0), Zone::kUTC, "%% %e %"), "% %e %");
  EXPECT_EQ(MonthAbbrev(0), "");
  EXPECT_EQ(MonthAbbrev(13), "");
}

using testing::ScopedTZ;

TEST(CalendarFields, LocalZones) {
  struct Case {
    const char* tz;
    int64_t secs;
    const char* want;
    int offset;
  };
  const Case cases[] = {
      {"UTC0", 1735787045, "2025-01-02 03:04:05", 0},
      {"IST-5:30", 1735787045, "2025-01-02 08:34:05", 19800},
      {"Asia/Kolkata", 1735787045, "2025-01-02 08:34:05", 19800},
      {"EST5", 1735787045, "2025-01-01 22:04:05", -18000},  // the day before
      {"NST3:30", 0, "1969-12-31 20:30:00", -12600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1751335200, "2025-07-01 04:00:00", 7200},  // summer time
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    const CivilTime local = CivilOfEpoch(c.secs, 0, Zone::kLocal);
    EXPECT_EQ(FormatCivil(local, "%Y-%m-%d %H:%M:%S"), c.want) << c.tz;
    EXPECT_EQ(local.offset, c.offset) << c.tz;
    EXPECT_EQ(CivilOfEpoch(c.secs, 0, Zone::kUTC).offset, 0) << c.tz;
  }
}

TEST(CalendarArithmetic, LocalDaysAcrossMonthsAndSummerTime) {
  // Central Europe: summer time from 2025-03-30 02:00 to 2025-10-26 03:00.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* name;
    std::optional<SysTime> got;
    const char* want_local;
  };
  const SysTime before_spring = Instant(1743159600, 250000000);  // 2025-03-28 12:00:00.25 CET
  const Case cases[] = {
      {"a day past the month's end rolls over", LocalInstant(2024, 2, 30, 12, 0, 0), "2024-03-01 12:00:00"},
      {"day zero is the last of the month before", LocalInstant(2025, 3, 0, 0, 0, 0), "2025-02-28 00:00:00"},
      {"a negative day runs back", LocalInstant(2025, 1, -30, 0, 0, 0), "2024-12-01 00:00:00"},
      {"midnight in summer time", LocalInstant(2025, 7, 1, 0, 0, 0), "2025-07-01 00:00:00"},
      {"the clock reading is kept over the change", AddLocalDays(before_spring, 3), "2025-03-31 12:00:00"},
      {"and back over it", AddLocalDays(AddLocalDays(before_spring, 3).value(), -3), "2025-03-28 12:00:00"},
      {"a week back over a month", AddLocalDays(Instant(1743465600), -7), "2025-03-25 02:00:00"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(FormatTime(*c.got, Zone::kLocal, "%Y-%m-%d %H:%M:%S"), c.want_local) << c.name;
  }
  // Three calendar days over the spring change are 71 hours, and the
  // fraction of a second stays.
  EXPECT_EQ(*AddLocalDays(before_spring, 3) - before_spring, std::chrono::hours(71));
  EXPECT_EQ(LocalInstant(2025, 7, 1, 0, 0, 0), Instant(1751320800));
  // Whole seconds reach past the clock type's end in 2262; moving a time
  // past that end has no answer.
  EXPECT_EQ(LocalInstant(9999, 12, 31, 0, 0, 0)->time_since_epoch().count(), 253402210800);
  EXPECT_EQ(AddLocalDays(Instant(9223372000), 1), std::nullopt);
  EXPECT_EQ(AddLocalDays(SysTime::min(), -1), std::nullopt);
  EXPECT_EQ(LocalInstant(int64_t{1} << 40, 1, 1, 0, 0, 0), std::nullopt);
}

TEST(CalendarHTTPDate, ThreeFormsTable) {
  // 1994-11-06T08:49:37Z
  const SysTime want = Instant(784111777);
  struct Case {
    const char* in;
    std::optional<SysTime> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT", want},
      {"Sun Nov  6 08:49:37 1994", want},
      {"Sun Nov 6 08:49:37 1994", want},
      {"sunday, 6 november 1994 08:49:37 GMT", want},  // names in any case, full or short
      {"SUN, 06 NOV 1994 8:49:37 GMT", want},
      {"Mon, 06 Nov 1994 08:49:37 GMT", want},  // the week day is not checked
      {"Sun, 06 Nov 1994 08:49:60 GMT", Instant(784111800)},  // a leap second runs on
      {"Tue, 31 Feb 2023 00:00:00 GMT", Instant(1677801600)},  // 2023-03-03
      {"Thu, 01-Jan-70 00:00:00 GMT", Instant(0)},
      {"Wed, 31-Dec-69 23:59:59 GMT", Instant(-1)},
      {"Fri, 01-Jan-68 00:00:00 GMT", Instant(3092601600)},  // 2068
      {"Fri, 29 Feb 2008 12:00:00 GMT", Instant(1204286400)},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},  // past what the clock holds
      {"Sat, 01 Jan 0000 00:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SysTime got{};
    const bool ok = ParseHTTPDate(c.in, got);
    EXPECT_EQ(ok, c.want.has_value()) << c.in;
    if (ok && c.want) { EXPECT_EQ(got, *c.want) << c.in; }
  }
}

}  // namespace
}  // namespace vellumark::encoding
