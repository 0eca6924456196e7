// Calendar fields of points in time, in UTC or the process's local zone, and
// the time texts built from them that are not RFC 3339: file and folder
// names, clock readings, dates for people, HTTP dates. No locale is
// consulted: month names are English, digits ASCII.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::encoding {

using SysTime = std::chrono::system_clock::time_point;

// kLocal is the zone TZ names (the system's when TZ is unset).
enum class Zone { kUTC, kLocal };

struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;  // 0..999999999
  int offset = 0;     // seconds east of UTC
};

// The fields of `secs` whole seconds and `nanos` (0..999999999) after the
// epoch; any count, even one the clock type cannot hold.
CivilTime CivilOfEpoch(int64_t secs, int64_t nanos, Zone zone);
// The fields of t; a time before 1970 belongs to the second it falls in,
// not the one after.
CivilTime CivilOf(SysTime t, Zone zone);

// Days from 1970-01-01 to a date; a day past the end of its month runs on
// into the next.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

// The instant the local clock reads as the given date and time. `day` may
// run past its month or below 1 (the date rolls over); where a
// daylight-saving change makes a reading ambiguous, the calendar decides.
// nullopt when the C library cannot place it. Whole seconds hold any year
// of four digits, where the clock type ends in 2262.
std::optional<std::chrono::sys_seconds> LocalInstant(int64_t year, unsigned month, int64_t day, unsigned hour, unsigned minute,
                                    unsigned second);
// t moved by `days` local calendar days, keeping the local clock reading
// and the fraction of a second: across a daylight-saving change that is not
// a multiple of 24 hours.
std::optional<SysTime> AddLocalDays(SysTime t, int days);

// "Jan".."Dec"; "" for a month outside 1..12.
std::string_view MonthAbbrev(unsigned month);

// A time laid out like strftime, with only these verbs: %Y (at least four
// digits, '-' before years before 1), %m %d %H %M %S (two digits), %b (the
// English month abbreviation) and %%. Everything else is copied.
std::string FormatCivil(const CivilTime& c, std::string_view layout);
std::string FormatTime(SysTime t, Zone zone, std::string_view layout);

// An HTTP date in any of its three forms, always in GMT: "Sun, 06 Nov 1994
// 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37
// 1994". Names match in any case, full or abbreviated; numbers may have a
// leading blank and one digit fewer; the week day is not checked against
// the date; a day past the end of its month runs on into the next. A date
// the clock cannot hold (before 1678, after 2261) is refused.
bool ParseHTTPDate(std::string_view s, SysTime& out);

}  // namespace vellumark::encoding
