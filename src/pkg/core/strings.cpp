/*
 * Trims, lowers and compares text byte by byte, whatever the locale. The view trims work out a
 * subrange of their input and copy nothing; the header's rvalue forms pass that subrange to
 * TakeTrimmed, which cuts the string's own buffer down to it. Unicode trimming tests exact byte
 * sequences at each end, and the trailing side reuses the leading matcher on the last one to three
 * bytes.
 */
#include "pkg/core/strings.h"

#include <cstdlib>
#include <utility>

namespace vellumark::core {

namespace {

// Length of the Unicode space whose UTF-8 encoding starts s, or 0. Only
// these exact sequences encode a space (UTF-8 has one encoding per code
// point), so no general decoder is needed.
size_t LeadingUnicodeSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return kASCIISpace.find(s[0]) != std::string_view::npos ? 1 : 0;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
  if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
  if (b(0) != 0xE2) return 0;
  if (b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;  // U+205F
  if (b(1) != 0x80) return 0;
  const unsigned char c = b(2);
  return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
}

// The same for the encoding that ends s.
size_t TrailingUnicodeSpace(std::string_view s) {
  // The match must fill the whole tail. For "x\xE2\x80\x83" the tails of one and two bytes give 0
  // and the tail of three gives 3; for " a" the two-byte tail starts with a blank but gives 1, not
  // 2, so nothing is cut.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingUnicodeSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string TakeTrimmed(std::string& s, std::string_view kept) {
  const size_t b = static_cast<size_t>(kept.data() - s.data());
  // kept must point into s, even when empty. The tail goes first, while b still counts from the
  // original start.
  s.erase(b + kept.size());
  s.erase(0, b);
  return std::move(s);
}

std::string_view TrimBytes(std::string_view s, std::string_view bytes) {
  const size_t b = s.find_first_not_of(bytes);
  // An empty view that still points into s, because TakeTrimmed subtracts the two data pointers.
  if (b == std::string_view::npos) return s.substr(0, 0);
  return s.substr(b, s.find_last_not_of(bytes) - b + 1);
}

std::string_view TrimLeftBytes(std::string_view s, std::string_view bytes) {
  const size_t b = s.find_first_not_of(bytes);
  return b == std::string_view::npos ? s.substr(s.size()) : s.substr(b);
}

std::string_view TrimRightBytes(std::string_view s, std::string_view bytes) {
  const size_t e = s.find_last_not_of(bytes);
  return e == std::string_view::npos ? s.substr(0, 0) : s.substr(0, e + 1);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimASCIISpace(s)); }

std::string_view TrimASCIISpace(std::string_view s) { return TrimBytes(s, kASCIISpace); }

std::string_view TrimJSONSpace(std::string_view s) { return TrimBytes(s, kJSONSpace); }

std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpace(v) : std::string();
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Only the ends are looked at: long texts are trimmed without a scan.
  std::string_view t = s;
  while (size_t n = LeadingUnicodeSpace(t)) t.remove_prefix(n);
  if (t.empty()) return s.substr(0, 0);
  while (size_t n = TrailingUnicodeSpace(t)) t.remove_suffix(n);
  return t;
}

// The temporary string selects the rvalue template, so this does not call itself.
std::string ASCIILower(std::string_view s) { return ASCIILower(std::string(s)); }

bool ASCIIEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ASCIILowerByte(a[i]) != ASCIILowerByte(b[i])) return false;
  }
  return true;
}

bool ASCIIContainsFold(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (ASCIIEqualFold(s.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace vellumark::core
