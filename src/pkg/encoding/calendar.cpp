/*
 * Converts between instants and calendar fields with integer arithmetic on days since 1970, and
 * writes or reads the texts made of those fields. Formatting runs from CivilOf through
 * CivilOfEpoch, which splits off the day number for CivilFromDays, to FormatCivil. HTTP dates go
 * the other way: DateScan fills a CivilTime and DaysFromCivil turns it into days. The C library is
 * asked only about the local zone, through localtime_r and mktime, so those results depend on the
 * process's zone setting.
 */
#include "pkg/encoding/calendar.h"

#include <charconv>
#include <climits>
#include <ctime>

#include "pkg/core/strings.h"

namespace vellumark::encoding {

namespace {

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years starting in March, the leap day is
  // the last day of its year and shifts no month.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
  // moved down first: z = -1 gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460, the leap day closing the fourth
  // year, gives 1459 / 365 = 3; without the correction it would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and (153 * mp + 2) / 5 is the day on which month mp starts. For
  // doy 31, mp is 157 / 153 = 1 and d is 31 - 31 + 1 = 1: April 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year.
  if (m <= 2) y++;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

// The inverse of CivilFromDays, with the same March-based years. The day is simply added, which is
// why February 31, 2023 comes out as March 3.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilTime CivilOfEpoch(int64_t secs, int64_t nanos, Zone zone) {
  // Stays 0 for kUTC and also when localtime_r fails, in which case the fields are those of UTC.
  int offset = 0;
  if (zone == Zone::kLocal) {
    // The C library knows the zone's rules; the calendar is worked out here,
    // so that any year is written the same way.
    time_t tt = static_cast<time_t>(secs);
    struct tm tm;
    if (localtime_r(&tt, &tm)) offset = static_cast<int>(tm.tm_gmtoff);
  }
  const int64_t local = secs + offset;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and rem -1,
  // which become day -1 and 86399, or 23:59:59 on December 31, 1969.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nanos = nanos;
  c.offset = offset;
  return c;
}

CivilTime CivilOf(SysTime t, Zone zone) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // The same borrow for the fraction: half a second before the epoch becomes second -1 with
  // 500000000 nanoseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    secs--;
  }
  return CivilOfEpoch(secs, nanos, zone);
}

std::optional<std::chrono::sys_seconds> LocalInstant(int64_t year, unsigned month, int64_t day, unsigned hour, unsigned minute,
                                    unsigned second) {
  // The fields of tm are ints, so the range is checked before the casts could change the value.
  if (year - 1900 < INT_MIN || year - 1900 > INT_MAX || day < INT_MIN || day > INT_MAX) return std::nullopt;
  struct tm tm {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // Lets mktime decide whether summer time applies; 0 would read a summer clock time as standard
  // time.
  tm.tm_isdst = -1;
  const time_t at = mktime(&tm);
  // -1 is also one second before 1970, which no caller asks for.
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(at));
}

std::optional<SysTime> AddLocalDays(SysTime t, int days) {
  // The fraction is kept from the fields: whole seconds of t as a SysTime
  // would overflow at the clock type's first instant.
  const CivilTime c = CivilOf(t, Zone::kLocal);
  // The day is widened to a signed type before adding, since the result may be below 1: April 1
  // moved by -7 is day -6, which mktime turns into March 25.
  auto at = LocalInstant(c.year, c.month, static_cast<int64_t>(c.day) + days, c.hour, c.minute, c.second);
  if (!at) return std::nullopt;
  const auto secs = at->time_since_epoch();
  // The boundary seconds themselves are refused too, which leaves room to add the fraction below
  // without overflow.
  if (secs >= std::chrono::floor<std::chrono::seconds>(SysTime::duration::max()) ||
      secs <= std::chrono::ceil<std::chrono::seconds>(SysTime::duration::min())) {
    return std::nullopt;
  }
  return SysTime(secs) + std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(c.nanos));
}

std::string_view MonthAbbrev(unsigned month) {
  return month >= 1 && month <= 12 ? kMonths[month - 1] : std::string_view();
}

std::string FormatCivil(const CivilTime& c, std::string_view layout) {
  std::string out;
  out.reserve(layout.size() + 8);
  for (size_t i = 0; i < layout.size(); ++i) {
    // A '%' that ends the layout has no verb after it and is copied.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out.push_back(layout[i]);
      continue;
    }
    switch (layout[++i]) {
      case 'Y': {
        int64_t y = c.year;
        // The sign is written apart so that the padding counts digits only: year -1 becomes
        // "-0001".
        if (y < 0) {
          out.push_back('-');
          y = -y;
        }
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, y);
        for (auto n = r.ptr - buf; n < 4; ++n) out.push_back('0');
        out.append(buf, r.ptr);
        break;
      }
      case 'm': Append2(out, c.month); break;
      case 'd': Append2(out, c.day); break;
      case 'H': Append2(out, c.hour); break;
      case 'M': Append2(out, c.minute); break;
      case 'S': Append2(out, c.second); break;
      case 'b': out += MonthAbbrev(c.month); break;
      case '%': out.push_back('%'); break;
      default:
        out.push_back('%');
        out.push_back(layout[i]);
    }
  }
  return out;
}

std::string FormatTime(SysTime t, Zone zone, std::string_view layout) {
  return FormatCivil(CivilOf(t, zone), layout);
}

// ---- HTTP dates ----

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Walks a text against a layout of the verbs the three forms use.
class DateScan {
 public:
  explicit DateScan(std::string_view s) : s_(s) {}

  // Succeeds only if layout and text end together. A failed run may leave `c` partly filled and
  // the position moved, so each attempt needs a new DateScan and a new CivilTime.
  bool Run(std::string_view layout, CivilTime& c) {
    for (size_t f = 0; f < layout.size(); ++f) {
      const char ch = layout[f];
      // A blank in the layout matches any run of blanks, even an empty one; other literals must
      // match exactly, case included.
      if (ch == ' ') {
        while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
        continue;
      }
      if (ch != '%') {
        if (i_ >= s_.size() || s_[i_] != ch) return false;
        ++i_;
        continue;
      }
      int v = 0;
      switch (layout[++f]) {
        case 'a':
          if (!Name(kWeekdays, 7, kWeekdaysLong, v)) return false;
          break;
        case 'b':
          if (!Name(kMonths, 12, kMonthsLong, v)) return false;
          c.month = static_cast<unsigned>(v + 1);
          break;
        case 'd':
          if (!Number(1, 31, 2, v)) return false;
          c.day = static_cast<unsigned>(v);
          break;
        case 'Y':
          if (!Number(0, 9999, 4, v)) return false;
          c.year = v;
          break;
        case 'y':
          // Two-digit years: 69..99 are 1969..1999, the rest 2000..2068.
          if (!Number(0, 99, 2, v)) return false;
          c.year = v >= 69 ? 1900 + v : 2000 + v;
          break;
        case 'H':
          if (!Number(0, 23, 2, v)) return false;
          c.hour = static_cast<unsigned>(v);
          break;
        case 'M':
          if (!Number(0, 59, 2, v)) return false;
          c.minute = static_cast<unsigned>(v);
          break;
        case 'S':
          // Up to two leap seconds, which run on into the next minute.
          if (!Number(0, 61, 2, v)) return false;
          c.second = static_cast<unsigned>(v);
          break;
        default:
          return false;
      }
    }
    return i_ == s_.size();
  }

 private:
  static constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kWeekdaysLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
  // Must keep the order of kMonths, because Name gives one index for both tables.
  static constexpr std::string_view kMonthsLong[] = {"January", "February", "March",     "April",
                                                     "May",     "June",     "July",      "August",
                                                     "September", "October", "November", "December"};

  bool Prefix(std::string_view name) const {
    // The position never passes the end of the text, so this subtraction cannot wrap.
    if (s_.size() - i_ < name.size()) return false;
    for (size_t k = 0; k < name.size(); ++k) {
      if (core::ASCIILowerByte(s_[i_ + k]) != core::ASCIILowerByte(name[k])) return false;
    }
    return true;
  }

  // The longest of the full and short names that starts here.
  bool Name(const std::string_view* shorts, int n, const std::string_view* longs, int& index) {
    // Taking the longest match matters: stopping at "Sun" in "Sunday," would leave "day," where
    // the layout expects a comma.
    size_t best = 0;
    for (int k = 0; k < n; ++k) {
      for (std::string_view name : {longs[k], shorts[k]}) {
        if (name.size() > best && Prefix(name)) {
          best = name.size();
          index = k;
        }
      }
    }
    i_ += best;
    return best > 0;
  }

  // Blanks, then one digit or up to `width`, stopping early where another
  // digit would pass `hi`.
  bool Number(int lo, int hi, int width, int& v) {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
    v = 0;
    int left = width;
    do {
      v = v * 10 + (s_[i_++] - '0');
    } while (--left > 0 && v * 10 <= hi && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9');
    return v >= lo && v <= hi;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool ParseHTTPDate(std::string_view s, SysTime& out) {
  for (std::string_view layout : {"%a, %d %b %Y %H:%M:%S GMT", "%a, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    CivilTime c;
    if (!DateScan(s).Run(layout, c)) continue;
    // Second 60 needs no special case: 08:49:60 adds up to 08:50:00.
    const int64_t secs = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    // Checked before the conversion to clock ticks, which could overflow for such dates; `out` is
    // left untouched.
    if (secs <= -9223372036LL || secs >= 9223372035LL) return false;
    out = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs)));
    return true;
  }
  return false;
}

}  // namespace vellumark::encoding
