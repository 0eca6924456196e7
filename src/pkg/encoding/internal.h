// Internal helpers of the encoding package (not part of its API).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/encoding/json.h"

namespace vellumark::encoding::internal {

inline constexpr uint32_t kRuneError = 0xFFFD;

// Decodes the rune at p (n > 0 bytes available) with the decoding rules: an invalid
// or truncated sequence, a surrogate or an overlong form yields U+FFFD with
// size 1.
inline uint32_t DecodeRune(const unsigned char* p, size_t n, size_t& size) {
  unsigned c0 = p[0];
  if (c0 < 0x80) {
    size = 1;
    return c0;
  }
  size = 1;
  if (c0 < 0xC2 || c0 > 0xF4) return kRuneError;
  if (c0 < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kRuneError;
    size = 2;
    return ((c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 < 0xF0) {
    if (n < 3) return kRuneError;
    unsigned c1 = p[1];
    unsigned lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
    if (c1 < lo || c1 > hi || (p[2] & 0xC0) != 0x80) return kRuneError;
    size = 3;
    return ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n < 4) return kRuneError;
  unsigned c1 = p[1];
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (c1 < lo || c1 > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return kRuneError;
  size = 4;
  return ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

inline void AppendRune(std::string& out, uint32_t r) {
  char b[4];
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x800) {
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    out.append(b, 2);
  } else if (r < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    out.append(b, 3);
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    out.append(b, 4);
  }
}

// True when s is a JSON number literal.
bool ValidNumber(std::string_view s);

// The portable (non-simdjson) parser: the reference semantics for
// invalid UTF-8 and lone surrogate escapes, the usual syntax error texts.
// Parse uses it when simdjson rejects a document.
core::Result<Value> ParseSlow(std::string_view text);
// The simdjson path alone (no fallback); for tests. Returns an error when
// simdjson rejects the document.
core::Result<Value> ParseFast(std::string_view text);

// The quoting of one byte in syntax error messages ('x', '\'', '"').
std::string QuoteChar(unsigned char c);

}  // namespace vellumark::encoding::internal

namespace vellumark::encoding {
// Direct construction of values by the parsers (friend of Value).
struct ValueAccess {
  static void SetString(Value& v, std::string_view s) {
    v.type_ = Type::String;
    v.str_.assign(s.data(), s.size());
  }
  static std::string& MakeString(Value& v) {
    v.type_ = Type::String;
    return v.str_;
  }
  static void SetNumberLiteral(Value& v, std::string_view lit, double d) {
    v.type_ = Type::Number;
    v.num_.d = d;
    v.str_.assign(lit.data(), lit.size());
  }
  static void SetBool(Value& v, bool b) {
    v.type_ = Type::Bool;
    v.bool_ = b;
  }
  static Array& MakeArray(Value& v) {
    v.Release();
    v.c_.arr = new Array();
    v.type_ = Type::Array;
    return *v.c_.arr;
  }
  static Object& MakeObject(Value& v) {
    v.Release();
    v.c_.obj = new Object();
    v.type_ = Type::Object;
    return *v.c_.obj;
  }
  static bool HasInt(const Value& v) { return v.has_int_; }
  static bool Exact(const Value& v) { return v.exact_; }
  static int64_t Int(const Value& v) { return v.num_.i; }
  static double Dbl(const Value& v) { return v.num_.d; }
  static const std::string& Str(const Value& v) { return v.str_; }
};

namespace internal {
// Shortest round-trip decimal digits of a finite double: value =
// 0.digits × 10^dp (decimal digits and point position).
struct ShortestDecimal {
  bool neg = false;
  char d[32];
  int nd = 0;  // 0 for zero
  int dp = 0;
};
ShortestDecimal Shortest(double v);
// The 'f' and 'e' forms with precision -1 (shortest).
void AppendFixed(std::string& out, const ShortestDecimal& s);
void AppendExp(std::string& out, const ShortestDecimal& s);

// Double of a valid number literal (out of range: +-inf or 0 like strtod).
double LiteralToDouble(std::string_view lit);
// Appends the unescaped content of a raw JSON string (with quotes) with the
// rules: invalid UTF-8 bytes and lone surrogate escapes become U+FFFD.
void AppendUnescaped(std::string& out, std::string_view raw);
}  // namespace internal
}  // namespace vellumark::encoding
