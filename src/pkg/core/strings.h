// Small text helpers every package needs.
//
// Trims: each names the bytes (or characters) it removes and the sides it
// removes them from. A view in gives a view into it. A std::string handed
// over (an rvalue) is trimmed in place and handed back, so a long text is
// not copied again; views, literals and strings the caller keeps take the
// view forms.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace vellumark::core {

// ASCII white space: blank, \t, \n, \v, \f, \r.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";
// The white space JSON allows around a value: blank, \t, \n, \r.
inline constexpr std::string_view kJSONSpace = " \t\n\r";

// s cut to kept, a view into it, and handed back.
std::string TakeTrimmed(std::string& s, std::string_view kept);

// Removes every leading and trailing byte found in bytes.
std::string_view TrimBytes(std::string_view s, std::string_view bytes);
template <class S>
  requires std::same_as<S, std::string>
std::string TrimBytes(S&& s, std::string_view bytes) {
  return TakeTrimmed(s, TrimBytes(std::string_view(s), bytes));
}
// Leading bytes only.
std::string_view TrimLeftBytes(std::string_view s, std::string_view bytes);
// Trailing bytes only.
std::string_view TrimRightBytes(std::string_view s, std::string_view bytes);
template <class S>
  requires std::same_as<S, std::string>
std::string TrimRightBytes(S&& s, std::string_view bytes) {
  return TakeTrimmed(s, TrimRightBytes(std::string_view(s), bytes));
}

// Removes leading and trailing ASCII white space, into a new string.
std::string TrimSpace(std::string_view s);
// The same, as a view into s.
std::string_view TrimASCIISpace(std::string_view s);
template <class S>
  requires std::same_as<S, std::string>
std::string TrimASCIISpace(S&& s) {
  return TakeTrimmed(s, TrimASCIISpace(std::string_view(s)));
}
// Trimmed of JSON white space.
std::string_view TrimJSONSpace(std::string_view s);

// An environment variable's value trimmed of ASCII white space; empty when
// it is unset.
std::string TrimmedEnv(const char* name);

// White space as the whole system understands it when trimming text:
// ASCII white space and the Unicode space characters (U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are not space.
std::string_view TrimUnicodeSpace(std::string_view s);

// ASCII case: only A to Z and a to z change or match across case; every
// other byte, UTF-8 included, stays and compares as it is, whatever the
// locale.
constexpr char ASCIILowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// s with A to Z lowered.
std::string ASCIILower(std::string_view s);
template <class S>
  requires std::same_as<S, std::string>
std::string ASCIILower(S&& s) {
  for (char& c : s) c = ASCIILowerByte(c);
  return std::move(s);
}
// a and b equal but for ASCII case.
bool ASCIIEqualFold(std::string_view a, std::string_view b);
// needle within s, ignoring ASCII case; the empty needle is within any s.
bool ASCIIContainsFold(std::string_view s, std::string_view needle);

}  // namespace vellumark::core
