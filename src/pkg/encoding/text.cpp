// Text helpers: %v, %q, durations, RFC 3339 and code-point columns, with
// the system's formatting conventions.
#include "pkg/encoding/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include <simdjson.h>
#include <utf8proc.h>

#include "pkg/encoding/internal.h"

namespace vellumark::encoding {

using internal::DecodeRune;
using internal::kRuneError;

// ---- %v ----

std::string FormatVFloat(double v) {
  // NaN and the infinities have no digits to lay out, so they are answered before Shortest is
  // called.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  auto s = internal::Shortest(v);
  std::string out;
  // dp is where the decimal point falls among the digits, so the exponent of the first digit is
  // one less. 1e6 has dp 7 and exp 6 and takes the exponent form; 999999.5 has exp 5 and stays
  // fixed.
  int exp = s.dp - 1;
  // The nd test keeps a number without digits on the fixed path, whatever its dp says.
  if (s.nd > 0 && (exp < -4 || exp >= 6)) {
    internal::AppendExp(out, s);
  } else {
    internal::AppendFixed(out, s);
  }
  return out;
}

namespace {

// Appends to one shared string and calls itself for array elements and member values, so nesting
// in the value becomes depth on the call stack.
void AppendV(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::Null:
      out += "<nil>";
      return;
    case Type::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Type::Number:
      // The order of the three forms matters. Going through a double would turn 1000000 into 1e+06
      // and lose digits of integers above 2^53, so the double is used only when neither an integer
      // nor exact text is held.
      if (ValueAccess::HasInt(v)) {
        out += std::to_string(ValueAccess::Int(v));
      } else if (ValueAccess::Exact(v)) {
        out += ValueAccess::Str(v);
      } else {
        out += FormatVFloat(v.AsDouble());
      }
      return;
    case Type::String:
      out += v.AsString();
      return;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v.AsArray()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendV(out, x);
      }
      out.push_back(']');
      return;
    }
    case Type::Object: {
      const Object& o = v.AsObject();
      // Sorting pointers leaves the object in its own order and copies no member. They stay valid
      // because o is a const reference that outlives the loop.
      std::vector<const Member*> m;
      m.reserve(o.size());
      for (const auto& x : o) m.push_back(&x);
      // The sort must be stable: equal keys then keep their document order, and the duplicate test
      // below can take the last of each run. {"k":1,"k":2} prints as map[k:2].
      std::stable_sort(m.begin(), m.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
      out += "map[";
      bool first = true;
      for (size_t i = 0; i < m.size(); i++) {
        if (i + 1 < m.size() && m[i + 1]->first == m[i]->first) continue;  // later duplicate wins
        // The index cannot stand in for this flag. When members 0 and 1 share a key, member 0 is
        // skipped and the first one written has i = 1, which would get a stray leading blank.
        if (!first) out.push_back(' ');
        first = false;
        out += m[i]->first;
        out.push_back(':');
        AppendV(out, m[i]->second);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string FormatV(const Value& v) {
  std::string out;
  AppendV(out, v);
  return out;
}

// ---- %q ----

namespace {

// Decides which runes Quote copies as they are. Letters, marks, numbers, punctuation and symbols
// pass; what falls to the default, such as separators, format characters and unassigned code
// points, is escaped. The plain blank is the one space that passes, through the ASCII range.
bool IsPrintRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Latin-1 needs no table lookup: 0x80..0x9F are controls, 0xA0 is the no-break space and 0xAD
  // the soft hyphen.
  if (r <= 0xFF) return r >= 0xA1 && r != 0xAD;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  std::string out;
  // Room for the text and its two quotes, which is exact when nothing needs an escape.
  out.reserve(n + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    size_t size;
    uint32_t r = DecodeRune(s + i, n - i, size);
    // The size tells a broken byte from a genuine U+FFFD, which is three bytes long and is copied
    // as printable. Only the one byte is escaped before decoding resumes, so the encoded surrogate
    // ED A0 80 comes out as three \x escapes.
    if (r == kRuneError && size == 1) {
      out += "\\x";
      out.push_back(kLowerHex[s[i] >> 4]);
      out.push_back(kLowerHex[s[i] & 0xF]);
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(sv.data() + i, size);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // These values are below 0x80, so two hex digits are enough and r >> 4 stays within the
          // digit table.
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(kLowerHex[r >> 4]);
            out.push_back(kLowerHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            // Takes the digits from the highest down, keeping leading zeros: U+200B gives 2, 0, 0,
            // b. The \U form does the same with eight digits.
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
          }
      }
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

// ---- durations ----

namespace {

// Formats the fraction of v/10**prec (e.g. ".12345") into the tail of buf,
// omitting trailing zeros and the point when the fraction is 0.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // Digits come from the right, so nothing is written until the first nonzero one. With v = 1500
  // and prec = 3, two zeros are dropped, "5" and then "." are written, and v is left as 1 for the
  // caller to print as the whole part.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      w--;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    w--;
    buf[w] = '.';
  }
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for 0, yet a zero part must still show, as in "5m0s".
  if (v == 0) {
    w--;
    buf[w] = '0';
  } else {
    while (v > 0) {
      w--;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Fills buf from its end towards the front; w is the index of the first character written, so the
// units are produced smallest first. The longest result, "-2562047h47m16.854775808s", has 25
// characters and fits.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  int64_t ns = d.count();
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  // Negating in unsigned arithmetic is defined for the smallest int64 too, whose magnitude 2^63
  // does not fit the signed type.
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    // Reserves the place of the letter before "s", which the branches below fill. Zero returns
    // before that place is read.
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN
      w--;
      // The micro sign takes two bytes in UTF-8: the second goes in the place reserved above, the
      // first in the one just added.
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // FmtFrac divides u by 10^9 on the way, so whole seconds remain. For 90.5 s it writes ".5" and
    // leaves 90, which then splits into 30 seconds and 1 minute: "1m30.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        // Hours are the largest unit and are not reduced further, so a day and a half is
        // "36h0m0s".
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

// ---- RFC 3339 ----

namespace {

void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// frac_digits: 0 none, 3 milliseconds, 6 microseconds, -1 nanoseconds with
// trailing zeros trimmed.
std::string RFC3339Text(const CivilTime& c, int frac_digits) {
  std::string out = FormatCivil(c, "%Y-%m-%dT%H:%M:%S");
  // Holds all nine digits with leading zeros: 60000000 ns becomes "060000000". Three digits then
  // give ".060", and the trimmed form gives ".06".
  char fb[9];
  int64_t v = c.nanos;
  for (int i = 8; i >= 0; i--) {
    fb[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = frac_digits;
  if (n < 0) {
    n = 9;
    while (n > 0 && fb[n - 1] == '0') n--;
  }
  if (n > 0) {
    out.push_back('.');
    out.append(fb, static_cast<size_t>(n));
  }
  // Only the offset counts here, so a local zone that stands at UTC is also written with "Z".
  if (c.offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is written first and the split is done on the magnitude: -12600 seconds is -210
    // minutes, giving "-" and then 03:30.
    int off = c.offset / 60;  // minutes
    if (off < 0) {
      out.push_back('-');
      off = -off;
    } else {
      out.push_back('+');
    }
    Append2(out, static_cast<unsigned>(off / 60));
    out.push_back(':');
    Append2(out, static_cast<unsigned>(off % 60));
  }
  return out;
}

Zone ZoneOf(bool utc) { return utc ? Zone::kUTC : Zone::kLocal; }

}  // namespace

std::string FormatRFC3339(SysTime t, bool utc) { return RFC3339Text(CivilOf(t, ZoneOf(utc)), 0); }
std::string FormatRFC3339Milli(SysTime t, bool utc) { return RFC3339Text(CivilOf(t, ZoneOf(utc)), 3); }
std::string FormatRFC3339Micro(SysTime t, bool utc) { return RFC3339Text(CivilOf(t, ZoneOf(utc)), 6); }
std::string FormatRFC3339Nano(SysTime t, bool utc) { return RFC3339Text(CivilOf(t, ZoneOf(utc)), -1); }

// Takes the count straight to calendar fields without building a SysTime, which lets FormatEpoch
// pass counts the clock type cannot hold.
std::string FormatEpochParts(int64_t secs, int64_t nanos, const EpochTextOptions& o) {
  return RFC3339Text(CivilOfEpoch(secs, nanos, ZoneOf(o.utc)), o.millis ? 3 : 0);
}

// Reads fixed columns up to the seconds, then an optional fraction, a required zone and the end of
// the text. out is assigned only on success.
bool ParseRFC3339(std::string_view s, SysTime& out) {
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test has to come before the direct s[4], s[7] and later accesses. The shortest
  // accepted form, "2025-01-02T03:04:05Z", has 20 characters.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) ||
      s[16] != ':' || !digits(17, 2, second)) {
    return false;
  }
  // The month must be checked before it indexes kDays. A leap second, written as 60, is refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int mdays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > mdays) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    i++;
    size_t st = i;
    // The first fraction digit is worth 100000000 ns and the ninth 1 ns. After that scale is 0, so
    // further digits are accepted but cut, not rounded.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      i++;
    }
    if (i == st) return false;
  }
  if (i >= s.size()) return false;
  int offset = 0;
  if (s[i] == 'Z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // Both digits calls check the length themselves; the test on i + 3 guards the direct read of
    // the colon. "+0200" fails here.
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // An offset east of UTC is ahead of it and is subtracted: 05:04:05+02:00 becomes 03:04:05 UTC.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The system clock counts nanoseconds in 64 bits (years 1678..2261).
  if (secs <= -9223372036LL || secs >= 9223372035LL) return false;
  // The fraction counts forward from the whole second before 1970 as well: 23:59:59.5 on
  // 1969-12-31 is -1 s plus 500000000 ns.
  out = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                              std::chrono::nanoseconds(nanos)));
  return true;
}

// ---- UTF-8 ----

bool IsValidUTF8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

void AppendRune(std::string& out, uint32_t r) { internal::AppendRune(out, r); }

std::string ToValidUTF8(std::string_view sv) {
  if (IsValidUTF8(sv)) return std::string(sv);
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  std::string out;
  out.reserve(n + 16);
  size_t i = 0;
  while (i < n) {
    size_t st = i;
    while (i < n && s[i] < 0x80) i++;
    if (i > st) out.append(sv.data() + st, i - st);
    if (i >= n) break;
    size_t size;
    uint32_t r = DecodeRune(s + i, n - i, size);
    // One broken byte becomes three, so the result can outgrow the reserved size; the string then
    // grows by itself.
    if (r == kRuneError && size == 1) {
      out.append("\xEF\xBF\xBD", 3);
    } else {
      out.append(sv.data() + i, size);
    }
    i += size;
  }
  return out;
}

namespace {

// The code unit of a \u escape whose four hex digits start at p; -1 when
// they are not four hex digits.
int EscapedUnit(std::string_view s, size_t p) {
  if (p + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = p; k < p + 4; ++k) {
    const char c = s[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

bool ReplaceLoneSurrogateEscapes(std::string& json) {
  bool changed = false;
  size_t i = json.find('\\');
  while (i != std::string::npos && i + 1 < json.size()) {
    if (json[i + 1] != 'u') {  // another escape (an escaped backslash too): both characters pass
      // Stepping over both characters keeps the second half of an escaped backslash from being
      // read as the start of an escape.
      i = json.find('\\', i + 2);
      continue;
    }
    // The digits fill i + 2 to i + 5, so a partner would start at i + 6. A malformed escape gives
    // -1, which lies outside the surrogate ranges and is left as it stands.
    const int unit = EscapedUnit(json, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < json.size() && json[i + 6] == '\\' && json[i + 7] == 'u') {
      const int low = EscapedUnit(json, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {  // a whole pair
        i = json.find('\\', i + 12);
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Four characters replace four, so positions stay valid. The search resumes just after this
      // escape, and a following one is judged on its own.
      json.replace(i + 2, 4, "fffd");
      changed = true;
    }
    i = json.find('\\', i + 2);
  }
  return changed;
}

size_t RuneCount(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size(), i = 0, count = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      i++;
    } else {
      size_t size;
      // A broken byte decodes with size 1, so it counts as one code point.
      DecodeRune(s + i, n - i, size);
      i += size;
    }
    count++;
  }
  return count;
}

size_t DisplayWidth(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size(), i = 0, width = 0;
  while (i < n) {
    size_t size;
    uint32_t r = DecodeRune(s + i, n - i, size);
    i += size;
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) continue;  // control characters take no column
    if (r < 0x7F) {
      width++;
      continue;
    }
    // The clamp keeps a negative width from turning into a huge unsigned number.
    width += static_cast<size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(r))));
  }
  return width;
}

std::string TruncateRunes(std::string_view sv, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t len = sv.size(), i = 0, count = 0;
  while (i < len && count < n) {
    size_t size = 1;
    if (s[i] >= 0x80) DecodeRune(s + i, len - i, size);
    i += size;
    count++;
  }
  // Reaching the end means nothing was cut, and the text is returned byte for byte, invalid bytes
  // included.
  if (i >= len) return std::string(sv);
  // Invalid bytes become U+FFFD, as in a rune-by-rune cut.
  return ToValidUTF8(sv.substr(0, i));
}

// Counts code points, not columns: two CJK characters padded to 4 get two blanks although they
// already fill four columns.
std::string PadRightRunes(std::string_view s, size_t n) {
  size_t c = RuneCount(s);
  std::string out(s);
  if (c < n) out.append(n - c, ' ');
  return out;
}

std::string PadLeftRunes(std::string_view s, size_t n) {
  size_t c = RuneCount(s);
  std::string out;
  if (c < n) out.append(n - c, ' ');
  out.append(s);
  return out;
}

}  // namespace vellumark::encoding
