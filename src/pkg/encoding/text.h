// Text helpers shared by every output: value printing (%v), quoting (%q),
// durations, RFC 3339 times and column padding by code points.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/encoding/calendar.h"
#include "pkg/encoding/json.h"

namespace vellumark::encoding {

// %v of a JSON-like value: "<nil>" for null, true/false, numbers as %v of a
// float64 (1e+06 from one million on, 0.5, 3; values built from integers
// print as integers), strings bare, arrays as "[a b]", objects as
// "map[k:v k2:v2]" with keys sorted.
std::string FormatV(const Value& v);
// %v of a float64: 'g' with the shortest representation, exponent form
// when the decimal exponent is < -4 or >= 6 (100000, 1e+06, 1.5e+06, 0.0001,
// 1e-05); NaN, +Inf, -Inf.
std::string FormatVFloat(double v);

// %q: double-quoted with backslash escapes; non-printable runes as \x, \u, \U.
std::string Quote(std::string_view s);

// Durations as "5m0s", "1.5s", "250ms", "0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The time `since` after the Unix epoch; nullopt when SysTime cannot hold it
// (before 1677 or after 2262), where converting the count would overflow.
// Agent stores hold any number in a time field.
template <class Rep, class Period>
std::optional<SysTime> SysTimeSinceEpoch(std::chrono::duration<Rep, Period> since) {
  using From = std::chrono::duration<Rep, Period>;
  constexpr From kMax = std::chrono::duration_cast<From>(SysTime::duration::max());
  constexpr From kMin = std::chrono::duration_cast<From>(SysTime::duration::min());
  if (since > kMax || since < kMin) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(since));
}

// RFC 3339 forms. utc=true writes "Z"; otherwise the local zone offset
// "+02:00" is used.
std::string FormatRFC3339(SysTime t, bool utc = true);       // seconds
std::string FormatRFC3339Milli(SysTime t, bool utc = true);  // always 3 digits
std::string FormatRFC3339Micro(SysTime t, bool utc = true);  // always 6 digits
std::string FormatRFC3339Nano(SysTime t, bool utc = true);   // trailing zeros trimmed
// Parses RFC 3339 with an optional fraction and "Z" or an offset.
bool ParseRFC3339(std::string_view s, SysTime& out);

// How a count since the Unix epoch, as agent stores keep times, becomes
// RFC 3339 text. The rule for a missing time is the same everywhere: a count
// of zero or below is missing, and so is one the clock cannot hold (before
// 1677, after 2262) unless `full_range` is set; a missing time is "".
// Fractions are cut, never rounded.
struct EpochTextOptions {
  bool millis = false;            // three fraction digits; else whole seconds
  bool utc = true;                // false: the local offset ("Z" when the local zone is UTC)
  bool keep_nonpositive = false;  // relative and pre-1970 counts are real times
  bool full_range = false;        // any count is a time, worked out without the clock type
};

// The text of `secs` whole seconds and `nanos` (0..999999999) after the epoch.
std::string FormatEpochParts(int64_t secs, int64_t nanos, const EpochTextOptions& o);

template <class Rep, class Period>
std::string FormatEpoch(std::chrono::duration<Rep, Period> since, const EpochTextOptions& o = {}) {
  static_assert(std::is_integral_v<Rep>, "epoch counts are integers");
  if (since.count() <= 0 && !o.keep_nonpositive) return {};
  if (!o.full_range && !SysTimeSinceEpoch(since)) return {};
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return FormatEpochParts(secs.count(), nanos.count(), o);
}

// Valid UTF-8 with each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Rewrites, in place, each \u escape of JSON text that names a surrogate
// without its partner as \ufffd (the same length), the character the
// generic decoder reads it as. JSON.stringify writes such escapes for text
// cut inside a pair. True when something was rewritten.
bool ReplaceLoneSurrogateEscapes(std::string& json);
// Appends the UTF-8 form of code point r; a surrogate or a value past
// U+10FFFF becomes U+FFFD.
void AppendRune(std::string& out, uint32_t r);
// Number of code points.
size_t RuneCount(std::string_view s);
// Display width in terminal columns (wide CJK/emoji count 2).
size_t DisplayWidth(std::string_view s);
// First n code points. Text that is cut has its invalid bytes replaced by
// U+FFFD; text of at most n code points is
// returned unchanged.
std::string TruncateRunes(std::string_view s, size_t n);
// Pads with blanks on the right (or left) to n code points; longer text is kept.
std::string PadRightRunes(std::string_view s, size_t n);
std::string PadLeftRunes(std::string_view s, size_t n);

}  // namespace vellumark::encoding
