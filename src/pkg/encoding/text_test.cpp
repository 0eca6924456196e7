// Golden tables for the text helpers: %v, %q, durations, RFC 3339, columns.
#include "pkg/encoding/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "testing/testenv.h"

namespace vellumark::encoding {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A parse failure is recorded and yields a null Value, so value() is never called on a failed
// result and the rest of the table still runs.
Value Parsed(std::string_view s) {
  auto r = Parse(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? std::move(r).value() : Value();
}

// The rows sit on both sides of the two switches to exponent form: 999999.5 against 1e6, and
// 0.0001 against 0.00001. Negative zero must keep its sign, and 0.1 + 0.2 needs all seventeen
// digits to read back as the same double.
TEST(TextV, FloatTable) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {3.14, "3.14"},
      {0.5, "0.5"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {1234567, "1.234567e+06"},
      {-1e6, "-1e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e-300, "1e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // The wanted text is a C string, but the comparison is by content because the other side is a
  // std::string. The streamed input names the row that fails.
  for (const auto& c : cases) EXPECT_EQ(FormatVFloat(c.in), c.want) << c.in;
}

TEST(TextV, ValueTable) {
  struct Case {
    Value in;
    const char* want;
  };
  // Built from integers in code rather than parsed, so its numbers must print in full. The second
  // value is above the int64 range, and the keys are set out of order to show that the output is
  // sorted.
  Value built = Value::NewObject();
  built.Set("count", 1000000);
  built.Set("big", std::numeric_limits<uint64_t>::max());
  const Case cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Parsed("3"), "3"},
      {Parsed("1000000"), "1e+06"},  // numbers read from JSON are float64
      {Parsed("2.50"), "2.5"},
      {Value(1000000), "1000000"},  // built from an integer
      {Value("text with spaces"), "text with spaces"},
      {Value(""), ""},
      {Parsed("[]"), "[]"},
      {Parsed("{}"), "map[]"},
      {Parsed(R"([1,"a",null,true,[2]])"), "[1 a <nil> true [2]]"},
      {Parsed(R"({"b":1,"a":{"c":[],"B":"x"}})"), "map[a:map[B:x c:[]] b:1]"},
      {Parsed(R"({"k":1,"k":2})"), "map[k:2]"},
      {Parsed(R"([{"b":2,"a":1},{}])"), "[map[a:1 b:2] map[]]"},
      {built, "map[big:18446744073709551615 count:1000000]"},
  };
  // On a failure the value is shown as JSON, a form that does not depend on the function under
  // test.
  for (const auto& c : cases) EXPECT_EQ(FormatV(c.in), c.want) << Encode(c.in);
}

TEST(TextQuote, Table) {
  struct Case {
    // A std::string can carry the row that holds a single NUL byte, whose length is given
    // explicitly; a C string would end before it.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"é日本😀", "\"é日本😀\""},
      {"\xc2\xa0", R"("\u00a0")"},        // NO-BREAK SPACE is not printable (Zs)
      {"\xc2\xad", R"("\u00ad")"},        // SOFT HYPHEN (Cf)
      {"\xc2\x85", R"("\u0085")"},        // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},    // ZERO WIDTH SPACE (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},    // LINE SEPARATOR
      {"\xe3\x80\x80", R"("\u3000")"},    // IDEOGRAPHIC SPACE
      {"\xef\xbb\xbf", R"("\ufeff")"},    // BOM
      {"\xcd\xb8", R"("\u0378")"},        // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // LANGUAGE TAG (Cf)
      {"\xf0\x9f\x98\x80", "\"😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"tab\there", R"("tab\there")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextDuration, Table) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  // The rows step through each unit and its edges. 59999999999 ns must stay in seconds, since
  // nothing is rounded up to a minute, and the smallest int64 shows that its magnitude survives
  // the change of sign.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(1), "1ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(100) + nanoseconds(1), "100.000001ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(5), "5s"},
      {minutes(5), "5m0s"},
      {minutes(1) + milliseconds(500), "1m0.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + seconds(3), "1h2m3s"},
      {hours(2) + minutes(45) + milliseconds(30500), "2h45m30.5s"},
      {hours(36), "36h0m0s"},
      {nanoseconds(59999999999), "59.999999999s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// The nanoseconds are added to the seconds, also before the epoch: At(-1, 500000000) is half a
// second before 1970. The cast fits the sum to whatever tick the system clock uses.
SysTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// Counts read from agent stores may hold any number: the conversions
// saturate or refuse where a plain one would be undefined behaviour.
TEST(TextSysTimeSinceEpoch, RefusesWhatTheClockCannotHold) {
  using std::chrono::milliseconds, std::chrono::microseconds, std::chrono::seconds;
  EXPECT_EQ(SysTimeSinceEpoch(milliseconds(1735787045000)), std::optional<SysTime>(At(1735787045)));
  // One second before the epoch is an ordinary time here; treating counts of zero or below as
  // missing is left to FormatEpoch.
  EXPECT_EQ(SysTimeSinceEpoch(seconds(-1)), std::optional<SysTime>(At(-1)));
  // The first count is the start of the year 10000. The last is the smallest whole millisecond
  // that no longer fits: the clock's limit is 9223372036854.775807 ms, so 9223372036855 is just
  // past it.
  for (auto far : {milliseconds(253402300800000), milliseconds(std::numeric_limits<int64_t>::max()),
                   milliseconds(std::numeric_limits<int64_t>::min()), milliseconds(9223372036855)}) {
    EXPECT_EQ(SysTimeSinceEpoch(far), std::nullopt) << far.count();
  }
  EXPECT_TRUE(SysTimeSinceEpoch(milliseconds(9223372036854)));  // 2262-04-11, the last whole millisecond
  // 9.3e15 microseconds are 9.3e18 ns, a little above the int64 limit of about 9.22e18, so the
  // limit has to be right for this unit too.
  EXPECT_EQ(SysTimeSinceEpoch(microseconds(9300000000000000)), std::nullopt);
  EXPECT_EQ(SysTimeSinceEpoch(seconds(99999999999)), std::nullopt);

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // Plain signed addition would overflow in the first two sums, so they must stop at the limit.
  // The third stays in range and must be exact, which shows that only an overflowing sum is
  // changed.
  EXPECT_EQ(SaturatingAdd(kMax, kMax), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(SaturatingAdd(kMax, -1), kMax - 1);
  EXPECT_EQ(SaturatingInt(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(SaturatingInt(-1e308), kMin);
  // 2^64 fits a double but not an int64, so the result is the upper limit.
  EXPECT_EQ(SaturatingInt(18446744073709551616.0), kMax);
  // NaN is neither too large nor too small, so it gets a value of its own, 0.
  EXPECT_EQ(SaturatingInt(std::nan("")), 0);
  // The fraction is dropped towards zero; rounding or flooring would give -3.
  EXPECT_EQ(SaturatingInt(-2.9), -2);
}

TEST(TextLoneSurrogates, EscapesWithoutTheirPartnerAreRewritten) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("cut \ud83d")", R"("cut \ufffd")"},
      {R"("\uDC00x")", R"("\ufffdx")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},                // a whole pair stays
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},                // followed by no low half
      {R"("\\ud83d")", R"("\\ud83d")"},                          // an escaped backslash, then text
      {R"("\\\ud83d")", R"("\\\ufffd")"},                      // a backslash, then the escape
      {R"("\u00e9 \n \ud8")", R"("\u00e9 \n \ud8")"},            // short escape at the end: left
  };
  // Each row is checked for its text and for the returned flag.
  for (auto c : cases) {
    // The function rewrites its argument in place, so it works on a copy and the input stays
    // available for the comparison and the message.
    std::string s = c.in;
    // The flag must be true exactly in the rows where the wanted text differs from the input, so
    // the table needs no column for it.
    EXPECT_EQ(ReplaceLoneSurrogateEscapes(s), c.in != c.want) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(TextRFC3339, UTCTable) {
  struct Case {
    SysTime t;
    const char* sec;
    const char* milli;
    const char* nano;
    const char* micro;
  };
  // 2025-01-02T03:04:05Z = 1735787045
  const Case cases[] = {
      {At(1735787045), "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.000Z", "2025-01-02T03:04:05Z",
       "2025-01-02T03:04:05.000000Z"},
      {At(1735787045, 60000000), "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.060Z", "2025-01-02T03:04:05.06Z",
       "2025-01-02T03:04:05.060000Z"},
      {At(1735787045, 123456789), "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.123Z",
       "2025-01-02T03:04:05.123456789Z",
       "2025-01-02T03:04:05.123456Z"},
      {At(1735787045, 999999999), "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.999Z",
       "2025-01-02T03:04:05.999999999Z",
       "2025-01-02T03:04:05.999999Z"},
      {At(1735787045, 1000), "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.000Z", "2025-01-02T03:04:05.000001Z",
       "2025-01-02T03:04:05.000001Z"},
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00.000000Z"},
      {At(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59.500000Z"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00Z",
       "2000-02-29T00:00:00.000000Z"},
      {At(4133980799), "2100-12-31T23:59:59Z", "2100-12-31T23:59:59.000Z", "2100-12-31T23:59:59Z",
       "2100-12-31T23:59:59.000000Z"},
  };
  // All four forms come from one instant, so the rows show what each does with the same fraction.
  // With 999999999 ns the seconds form still says :05 and the milliseconds form .999, as digits
  // are cut and nothing carries over.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.sec);
    EXPECT_EQ(FormatRFC3339Milli(c.t), c.milli);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Micro(c.t), c.micro);
    SysTime back;
    // Only the nanosecond text can be parsed back to the same instant in each row, since the
    // shorter forms drop digits. ASSERT stops the test here, because comparing back after a failed
    // parse would mean nothing.
    ASSERT_TRUE(ParseRFC3339(c.nano, back)) << c.nano;
    EXPECT_EQ(back, c.t) << c.nano;
  }
}

using testing::ScopedTZ;

TEST(TextRFC3339, LocalOffsetTable) {
  struct Case {
    const char* tz;  // POSIX TZ strings: no zone database needed
    const char* sec;
    const char* milli;
    const char* micro;
  };
  // POSIX writes offsets with the opposite sign to RFC 3339: "XXX-2" is two hours east of
  // Greenwich and must print as +02:00. The half-hour rows check the minutes on both sides of
  // zero, and "UTC0" checks that a local zone at offset 0 gives "Z".
  const Case cases[] = {
      {"UTC0", "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.060Z",
       "2025-01-02T03:04:05.060000Z"},
      {"XXX-2", "2025-01-02T05:04:05+02:00", "2025-01-02T05:04:05.060+02:00",
       "2025-01-02T05:04:05.060000+02:00"},
      {"EST5", "2025-01-01T22:04:05-05:00", "2025-01-01T22:04:05.060-05:00",
       "2025-01-01T22:04:05.060000-05:00"},
      {"IST-5:30", "2025-01-02T08:34:05+05:30", "2025-01-02T08:34:05.060+05:30",
       "2025-01-02T08:34:05.060000+05:30"},
      {"NST3:30", "2025-01-01T23:34:05-03:30", "2025-01-01T23:34:05.060-03:30",
       "2025-01-01T23:34:05.060000-03:30"},
  };
  for (const auto& c : cases) {
    // Must be in place before the calls below, because they read the local zone. It lives for one
    // pass of the loop, so each row gets a zone of its own.
    ScopedTZ tz(c.tz);
    SysTime t = At(1735787045, 60000000);
    EXPECT_EQ(FormatRFC3339(t, false), c.sec) << c.tz;
    EXPECT_EQ(FormatRFC3339Milli(t, false), c.milli) << c.tz;
    EXPECT_EQ(FormatRFC3339Micro(t, false), c.micro) << c.tz;
    // The same instant in UTC must read alike in each row, whatever the local zone is.
    EXPECT_EQ(FormatRFC3339(t, true), "2025-01-02T03:04:05Z") << c.tz;
    SysTime back;
    // The 60 ms of t fit in three digits, so the milliseconds form loses nothing and parses back
    // to exactly t, with the offset taken out again.
    ASSERT_TRUE(ParseRFC3339(c.milli, back)) << c.milli;
    EXPECT_EQ(back, t) << c.milli;
  }
}

// Every agent's epoch counts go through one function: one rule for a
// missing time, options only where an agent's times differ.
TEST(TextFormatEpoch, OneRuleForMissingTimesWithNamedDifferences) {
  using std::chrono::milliseconds, std::chrono::microseconds, std::chrono::seconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Fields that are not named keep their defaults, so these four all write UTC. full lifts only
  // the range limit; a count of zero is still missing under it, as one row shows.
  const EpochTextOptions whole, milli{.millis = true}, full{.millis = true, .full_range = true},
      signed_secs{.keep_nonpositive = true};
  // The texts are produced while the array is being filled, so these rows run before the zone is
  // changed further down.
  struct Case {
    std::string got, want;
  } cases[] = {
      {FormatEpoch(milliseconds(1735787045060), whole), "2025-01-02T03:04:05Z"},
      {FormatEpoch(milliseconds(1735787045069), milli), "2025-01-02T03:04:05.069Z"},
      {FormatEpoch(microseconds(1735787045999999), milli), "2025-01-02T03:04:05.999Z"},  // cut, not rounded
      {FormatEpoch(milliseconds(1), milli), "1970-01-01T00:00:00.001Z"},
      // Missing: zero, below zero, past what the clock holds.
      {FormatEpoch(milliseconds(0), milli), ""},
      {FormatEpoch(milliseconds(-5), whole), ""},
      {FormatEpoch(milliseconds(253402300800000), milli), ""},
      {FormatEpoch(milliseconds(kMax), whole), ""},
      {FormatEpoch(seconds(kMax), signed_secs), ""},
      // Counts kept as times: worked out without the clock type, no overflow.
      {FormatEpoch(milliseconds(253402300800000), full), "10000-01-01T00:00:00.000Z"},
      {FormatEpoch(milliseconds(kMax), full), "292278994-08-17T07:12:55.807Z"},
      {FormatEpoch(milliseconds(0), full), ""},
      // Relative and pre-1970 counts where an agent keeps them as times.
      {FormatEpoch(seconds(0), signed_secs), "1970-01-01T00:00:00Z"},
      {FormatEpoch(seconds(-1), signed_secs), "1969-12-31T23:59:59Z"},
      {FormatEpoch(milliseconds(-500), {.millis = true, .keep_nonpositive = true}), "1969-12-31T23:59:59.500Z"},
  };
  // The row of -500 ms depends on the seconds being floored: it splits into -1 s and 500 ms,
  // giving 23:59:59.500. Cutting towards zero would leave a negative fraction, outside the range
  // FormatEpochParts takes.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Set after the table, since only the two checks below use local time. The zone is two hours
  // ahead of UTC, so 03:04:05 becomes 05:04:05.
  ScopedTZ tz("XXX-2");
  EXPECT_EQ(FormatEpoch(seconds(1735787045), {.utc = false}), "2025-01-02T05:04:05+02:00");
  // Calls the lower function directly, with seconds and nanoseconds already split, to check that
  // it honours both options by itself.
  EXPECT_EQ(FormatEpochParts(1735787045, 60000000, {.millis = true, .utc = false}), "2025-01-02T05:04:05.060+02:00");
}

TEST(TextRFC3339, ParseTable) {
  struct Case {
    const char* in;
    bool ok;
    // Has a meaning only where ok is true; the refused rows fill it with 0.
    int64_t unix_nanos;
  };
  const Case cases[] = {
      {"2025-01-02T03:04:05Z", true, 1735787045000000000},
      {"2025-01-02T03:04:05.5Z", true, 1735787045500000000},
      {"2025-01-02T03:04:05,5Z", true, 1735787045500000000},
      {"2025-01-02T03:04:05.123456789123Z", true, 1735787045123456789},
      {"2025-01-02T05:04:05+02:00", true, 1735787045000000000},
      {"2025-01-01T22:04:05-05:00", true, 1735787045000000000},
      {"2024-02-29T00:00:00Z", true, 1709164800000000000},
      {"2025-02-29T00:00:00Z", false, 0},
      {"2025-13-01T00:00:00Z", false, 0},
      {"2025-01-32T00:00:00Z", false, 0},
      {"2025-01-02T24:00:00Z", false, 0},
      {"2025-01-02T03:60:00Z", false, 0},
      {"2025-01-02T03:04:60Z", false, 0},
      {"2025-01-02 03:04:05Z", false, 0},
      {"2025-01-02t03:04:05Z", false, 0},
      {"2025-01-02T03:04:05z", false, 0},
      {"2025-01-02T03:04:05", false, 0},
      {"2025-01-02T03:04:05.Z", false, 0},
      {"2025-01-02T03:04:05+0200", false, 0},
      {"2025-01-02T03:04:05+02:00x", false, 0},
      {"25-01-02T03:04:05Z", false, 0},
      {"9999-12-31T23:59:59Z", false, 0},  // beyond the nanosecond clock's range
      {"", false, 0},
      {"not a time", false, 0},
  };
  // The accepted rows include a comma before the fraction and twelve fraction digits, of which
  // nine are kept. Most refused rows change one detail of a valid text, such as a lower-case t or
  // z, a missing zone or a trailing character, so a failure points at one rule.
  for (const auto& c : cases) {
    SysTime t;
    EXPECT_EQ(ParseRFC3339(c.in, t), c.ok) << c.in;
    // A refused text leaves t unassigned by the parser, so there is no time to compare.
    if (c.ok) {
      // Casting to nanoseconds makes the count comparable whatever the tick of the system clock.
      EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(), c.unix_nanos) << c.in;
    }
  }
}

TEST(TextUTF8, HelpersTable) {
  struct Case {
    std::string in;
    size_t runes;
    size_t width;
    bool valid;
  };
  // Code points and columns part ways in several rows: a CJK character is one code point and two
  // columns, a combining accent or a tab is one and none. Each byte of a broken or cut sequence
  // counts as one of both.
  const Case cases[] = {
      {"", 0, 0, true},
      {"abc", 3, 3, true},
      {"héllo", 5, 5, true},
      {"日本語", 3, 6, true},
      {"😀", 1, 2, true},
      {"e\xcc\x81", 2, 1, true},  // e + COMBINING ACUTE ACCENT
      {"a\tb", 3, 2, true},
      {"a\xff" "b", 3, 3, false},
      {"\xe6\x97", 2, 2, false},
      {"\xed\xa0\x80", 3, 3, false},
  };
  for (const auto& c : cases) {
    // Quote makes control characters and broken bytes readable in the failure message.
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
    EXPECT_EQ(DisplayWidth(c.in), c.width) << Quote(c.in);
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << Quote(c.in);
    // Holds for the valid rows as well as the broken ones: the result must be valid UTF-8 whatever
    // the input.
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in))) << Quote(c.in);
  }
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xfe escape. Two bad bytes in a row must give two replacement characters, not one.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(ToValidUTF8("ok é"), "ok é");
}

TEST(TextUTF8, TruncateAndPadTable) {
  struct Case {
    std::string in;
    // One n serves all three functions: the limit for the cut and the target length for the two
    // paddings.
    size_t n;
    const char* trunc;
    const char* right;
    const char* left;
  };
  const Case cases[] = {
      {"héllo", 2, "hé", "héllo", "héllo"},
      {"日本語", 2, "日本", "日本語", "日本語"},
      {"日本", 4, "日本", "日本  ", "  日本"},
      {"abc", 3, "abc", "abc", "abc"},
      {"abc", 5, "abc", "abc  ", "  abc"},
      {"", 2, "", "  ", "  "},
      {"abc", 0, "", "abc", "abc"},
      {"a\xff" "bc", 2, "a\xef\xbf\xbd", "a\xff" "bc", "a\xff" "bc"},
      {"😀x", 1, "😀", "😀x", "😀x"},
  };
  // The row with \xff shows the difference in how broken bytes are treated: the cut text has the
  // byte replaced, while padding keeps it. "日本" with n = 4 gets two blanks, as code points are
  // counted and not columns.
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateRunes(c.in, c.n), c.trunc) << Quote(c.in) << " " << c.n;
    EXPECT_EQ(PadRightRunes(c.in, c.n), c.right) << Quote(c.in) << " " << c.n;
    EXPECT_EQ(PadLeftRunes(c.in, c.n), c.left) << Quote(c.in) << " " << c.n;
  }
}

}  // namespace
}  // namespace vellumark::encoding
