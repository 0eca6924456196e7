// Writing JSON with the system's rules.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/encoding/internal.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/scan.h"

namespace vellumark::encoding {

namespace {

// 0: copied as is; 1: needs attention (escape, or a non-ASCII byte to check).
struct EscapeTables {
  uint8_t plain[256];
  uint8_t html[256];
  constexpr EscapeTables() : plain(), html() {
    for (int c = 0; c < 256; c++) {
      uint8_t v = (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) ? 1 : 0;
      plain[c] = v;
      // The html table is a superset of the plain one, so the caller picks one table and needs no
      // further HTML test per byte.
      html[c] = (v || c == '<' || c == '>' || c == '&') ? 1 : 0;
    }
  }
};
constexpr EscapeTables kTables;
constexpr char kHex[] = "0123456789abcdef";

inline uint64_t Load8(const unsigned char* p) {
  uint64_t x;
  // memcpy allows a load from any alignment without breaking aliasing rules. Byte order does not
  // matter, because the result is only tested for a hit somewhere in the word.
  std::memcpy(&x, p, 8);
  return x;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Nonzero when some byte of x equals b.
inline uint64_t HasByte(uint64_t x, unsigned char b) {
  // A matching byte becomes zero here. Subtracting 1 then sets its high bit, while ~y drops bytes
  // whose high bit was already set. For a match, 0x00 - 1 gives 0xFF and the flag 0x80 remains. A
  // borrow can flag a higher byte wrongly, but only above a real match, so zero versus nonzero is
  // exact.
  uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & kHigh;
}

// True when all 8 bytes are plain ASCII that need no escaping.
inline bool Plain8(uint64_t x, bool html) {
  // Bytes < 0x20 or >= 0x80.
  uint64_t bad = ((x - kOnes * 0x20) | x) & kHigh;
  bad |= HasByte(x, '"') | HasByte(x, '\\');
  if (html) bad |= HasByte(x, '<') | HasByte(x, '>') | HasByte(x, '&');
  return bad == 0;
}

// Index of the first byte at or after i that needs attention (a byte that
// is escaped, or any non-ASCII byte), or of the last < 16-byte tail.
inline size_t SkipPlain(const unsigned char* s, size_t i, size_t n, bool html) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Only full 16-byte blocks are loaded, so nothing past n is read; the caller's byte loop handles
  // the tail.
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes < 0x20 and bytes >= 0x80 (negative) both match.
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash)),
                             _mm_cmplt_epi8(x, space));
    if (html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))),
                                       _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))));
    }
    int mask = _mm_movemask_epi8(m);
    // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: mask 0b1000
    // returns i + 3.
    if (mask) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  while (i + 8 <= n && Plain8(Load8(s + i), html)) i += 8;
#endif
  // Bytes before the returned index are plain. The byte at it may be plain too, so the caller
  // continues with its table.
  return i;
}

}  // namespace

// Unescaped bytes are copied in runs: [start, i) is text seen but not yet written, and flush
// writes it just before a replacement. sv must not point into out, because the reserve may
// reallocate it.
void AppendQuoted(std::string& out, std::string_view sv, bool escape_html) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  const uint8_t* tbl = escape_html ? kTables.html : kTables.plain;
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0, i = 0;
  auto flush = [&]() {
    // flush leaves start alone; each branch that replaces bytes must move start past them, or they
    // would be written twice.
    if (i > start) out.append(reinterpret_cast<const char*>(s + start), i - start);
  };
  while (i < n) {
    i = SkipPlain(s, i, n, escape_html);
    while (i < n && !tbl[s[i]]) i++;
    if (i >= n) break;
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t size;
      uint32_t r = internal::DecodeRune(s + i, n - i, size);
      // The size tells a bad byte from a genuine U+FFFD in the input, which decodes to the same
      // rune with size 3 and is copied unchanged.
      if (r == internal::kRuneError && size == 1) {
        flush();
        out.append("\\ufffd", 6);
        // Only one byte is skipped, so each bad byte gets its own escape: a truncated E2 82 at the
        // end yields two.
        i++;
        start = i;
        continue;
      }
      // These two separators are escaped whatever escape_html says.
      if (r == 0x2028 || r == 0x2029) {
        flush();
        out.append(r == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += size;
        start = i;
        continue;
      }
      // A valid multi-byte rune stays in the pending run; advancing by its full size keeps the
      // scan from landing on a continuation byte.
      i += size;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        // Control characters and (with HTML escaping) <, >, &.
        char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(b, 6);
      }
    }
    i++;
    start = i;
  }
  flush();
  out.push_back('"');
}

// ---- numbers ----

namespace internal {

// v must be finite, since the parsing below expects digits and an exponent; AppendFloat filters
// the rest. 1234.5 prints as 1.2345e+03, giving digits 12345, nd 5 and dp 4.
ShortestDecimal Shortest(double v) {
  ShortestDecimal s;
  s.neg = std::signbit(v);
  // The sign is already recorded, so -0 keeps it and is printed as "-0" with no digits stored.
  if (v == 0) return s;
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // double.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // d[.ddd]e±XX
  const char* p = buf;
  const char* end = r.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') s.d[s.nd++] = *p;
    p++;
  }
  int exp = 0;
  p++;  // 'e'
  bool eneg = *p == '-';
  // The scientific form has a sign even for positive exponents, so one character is skipped in
  // both cases.
  p++;
  for (; p < end; p++) exp = exp * 10 + (*p - '0');
  if (eneg) exp = -exp;
  while (s.nd > 1 && s.d[s.nd - 1] == '0') s.nd--;
  // The point moves from after the first digit to before it, which raises the exponent by one.
  s.dp = exp + 1;
  return s;
}

void AppendFixed(std::string& out, const ShortestDecimal& s) {
  if (s.neg) out.push_back('-');
  // integer part
  if (s.dp > 0) {
    int m = std::min(s.nd, s.dp);
    out.append(s.d, m);
    // Zeros fill the places between the last digit and the point: 1500 has digits 15 and dp 4, so
    // "15" is followed by "00".
    if (s.dp > m) out.append(s.dp - m, '0');
  } else {
    out.push_back('0');
  }
  // There is no fraction when the digits end at or before the point; this also makes zero, with nd
  // and dp both 0, print as "0".
  int prec = std::max(s.nd - s.dp, 0);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      // j is the digit index for this decimal place, and negative values stand for zeros after the
      // point. 0.0015 has digits 15 and dp -2, so j runs -2, -1, 0, 1 and writes 0015.
      int j = s.dp + i - 1;
      out.push_back(j >= 0 && j < s.nd ? s.d[j] : '0');
    }
  }
}

void AppendExp(std::string& out, const ShortestDecimal& s) {
  if (s.neg) out.push_back('-');
  out.push_back(s.nd > 0 ? s.d[0] : '0');
  if (s.nd > 1) {
    out.push_back('.');
    out.append(s.d + 1, s.nd - 1);
  }
  out.push_back('e');
  // This undoes the shift made in Shortest, where dp is the scientific exponent plus one.
  int exp = s.nd == 0 ? 0 : s.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    // Three digits are enough, since the decimal exponents of finite doubles stay between -324 and
    // 308.
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

}  // namespace internal

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // NaN and infinities have no JSON form; null keeps the document valid.
    out.append("null", 4);
    return;
  }
  double a = std::fabs(v);
  auto s = internal::Shortest(v);
  // Zero must be excluded: it is below 1e-6 and would otherwise be written as 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponents keep at least two digits (1e-07, 1e+21): the project's
    // documented JSON number form.
    internal::AppendExp(out, s);
  } else {
    internal::AppendFixed(out, s);
  }
}

std::string FormatFloat(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

namespace {

inline void AppendInt(std::string& out, int64_t v) {
  // The longest int64 text is 20 characters, sign included. to_chars adds no terminator, so the
  // length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

// Numbers of free values are written in the shortest float64 form, except values
// built from integers. A short integral literal is copied as is (it formats
// to the same text).
inline void AppendNumber(std::string& out, const Value& v) {
  // This test comes first because the integer and the double share storage; Dbl is meaningful only
  // when HasInt is false.
  if (ValueAccess::HasInt(v)) {
    AppendInt(out, ValueAccess::Int(v));
    return;
  }
  const std::string& lit = ValueAccess::Str(v);
  // Going through the double would lose digits here: 18446744073709551615 would come out as
  // 18446744073709552000.
  if (ValueAccess::Exact(v)) {
    out.append(lit);
    return;
  }
  if (!lit.empty()) {
    size_t digits = lit.size() - (lit[0] == '-' ? 1 : 0);
    // Integers of up to 15 digits survive the trip through a double unchanged, so copying gives
    // the same text without formatting. Longer ones must take the double path: 9007199254740993
    // becomes 9007199254740992.
    if (digits <= 15) {
      bool integral = true;
      for (char c : lit) {
        // A point or exponent can change in the canonical form, as "1.0" becomes "1", so such
        // literals are formatted from the double.
        if (c == '.' || c == 'e' || c == 'E') {
          integral = false;
          break;
        }
      }
      if (integral) {
        out.append(lit);
        return;
      }
    }
  }
  AppendFloat(out, ValueAccess::Dbl(v));
}

inline void Newline(std::string& out, const EncodeOptions& o, int depth) {
  out.push_back('\n');
  out.append(o.prefix);
  out.append(static_cast<size_t>(o.indent) * depth, ' ');
}

// Members of an object in output order: sorted by key bytes with the later
// duplicate winning, or as stored.
void SortedMembers(const Object& obj, std::vector<const Member*>& m) {
  m.clear();
  m.reserve(obj.size());
  for (const auto& x : obj) m.push_back(&x);
  // Stability keeps equal keys in stored order, which puts the later duplicate last in its group.
  // For b:1, a:2, b:3 the sorted list is a:2, b:1, b:3.
  std::stable_sort(m.begin(), m.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  size_t w = 0;
  for (size_t i = 0; i < m.size(); i++) {
    // A member followed by an equal key is dropped, so only the last of each group remains. w
    // never passes i, so the list can be compacted in place.
    if (i + 1 < m.size() && m[i + 1]->first == m[i]->first) continue;
    m[w++] = m[i];
  }
  m.resize(w);
}

bool NeedsSort(const Object& obj) {
  for (size_t i = 1; i < obj.size(); i++) {
    // Equal neighbours count as unsorted too, because duplicates still have to be removed.
    // Strictly rising keys prove there are none, and the caller can then write the object without
    // building a pointer list.
    if (!(obj[i - 1].first < obj[i].first)) return true;
  }
  return false;
}

// depth is the number of containers around v. It sets the indentation and limits the recursion.
void EncodeValue(std::string& out, const Value& v, const EncodeOptions& o, int depth) {
  switch (v.type()) {
    case Type::Null:
      out.append("null", 4);
      return;
    case Type::Bool:
      if (v.AsBool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Type::Number:
      AppendNumber(out, v);
      return;
    case Type::String:
      AppendQuoted(out, v.AsString(), o.escape_html);
      return;
    case Type::Array: {
      const Array& a = v.AsArray();
      // The root has depth 0, so kMaxDepth nested containers are written and anything nested
      // further becomes null. The test precedes the empty check, so an empty array at that depth
      // is null as well.
      if (depth >= kMaxDepth) {  // bounded recursion: nothing read is this deep
        out.append("null", 4);
        return;
      }
      if (a.empty()) {
        out.append("[]", 2);
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& x : a) {
        if (!first) out.push_back(',');
        first = false;
        if (o.indent > 0) Newline(out, o, depth + 1);
        EncodeValue(out, x, o, depth + 1);
      }
      // The closing bracket goes back to the depth of the container itself, one level less than
      // its items.
      if (o.indent > 0) Newline(out, o, depth);
      out.push_back(']');
      return;
    }
    case Type::Object: {
      const Object& obj = v.AsObject();
      if (depth >= kMaxDepth) {
        out.append("null", 4);
        return;
      }
      if (obj.empty()) {
        out.append("{}", 2);
        return;
      }
      out.push_back('{');
      // Both loops below share this lambda, so sorted and stored order cannot differ in layout.
      auto member = [&](const Member& m, bool first) {
        if (!first) out.push_back(',');
        if (o.indent > 0) Newline(out, o, depth + 1);
        AppendQuoted(out, m.first, o.escape_html);
        out.push_back(':');
        if (o.indent > 0) out.push_back(' ');
        EncodeValue(out, m.second, o, depth + 1);
      };
      // Duplicates are removed only on the sorted path; in stored order each member is written,
      // repeated keys included.
      if (o.sort_keys && NeedsSort(obj)) {
        std::vector<const Member*> ms;
        SortedMembers(obj, ms);
        for (size_t i = 0; i < ms.size(); i++) member(*ms[i], i == 0);
      } else {
        for (size_t i = 0; i < obj.size(); i++) member(obj[i], i == 0);
      }
      if (o.indent > 0) Newline(out, o, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// The text is appended, so whatever out already holds stays in front of it.
void EncodeTo(std::string& out, const Value& v, const EncodeOptions& opts) { EncodeValue(out, v, opts, 0); }

std::string Encode(const Value& v, const EncodeOptions& opts) {
  std::string out;
  EncodeValue(out, v, opts, 0);
  return out;
}

// ---- Writer ----

Writer::Writer(std::string& out, EncodeOptions opts) : out_(out), opts_(std::move(opts)) {}

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(opts_.prefix);
  // The indentation follows the current stack size, so callers must push or pop a level before
  // calling this.
  out_.append(static_cast<size_t>(opts_.indent) * stack_.size(), ' ');
}

// Keys and values both pass through here before writing anything. The key takes the comma and line
// break, and after_key_ lets its value skip them: for {"a":1,"b":2} the comma is written when "b"
// arrives.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (opts_.indent > 0) Newline();
}

Writer& Writer::BeginObject() {
  // This must run before the push, so that the comma is decided by the enclosing level and not by
  // the new one.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
  return *this;
}

Writer& Writer::EndObject() {
  // The flag is read before the pop, and the line break comes after it, so the brace lines up with
  // the line that opened it. The empty checks guard back() and pop_back(), which are undefined on
  // an empty vector.
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty && opts_.indent > 0) Newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty && opts_.indent > 0) Newline();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  BeforeValue();
  AppendQuoted(out_, k, opts_.escape_html);
  return AfterKey();
}

Writer& Writer::RawKey(std::string_view key_text) {
  BeforeValue();
  // The text is not quoted or escaped again, so it must already be a complete JSON string.
  out_.append(key_text);
  return AfterKey();
}

Writer& Writer::AfterKey() {
  out_.push_back(':');
  if (opts_.indent > 0) out_.push_back(' ');
  // BeforeValue clears this flag, so exactly one value should follow each key.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opts_.escape_html);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  // NaN and infinities come out as null here too, so the layout stays intact.
  AppendFloat(out_, v);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null", 4);
  return *this;
}

Writer& Writer::Val(const Value& v) {
  BeforeValue();
  // Passing the stack size makes nested lines continue at the writer's indentation, and counts the
  // open levels towards kMaxDepth.
  EncodeValue(out_, v, opts_, static_cast<int>(stack_.size()));
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  // Nothing is checked or re-indented, so line breaks inside json keep their own layout.
  out_.append(json);
  return *this;
}

// ---- Indent / Compact ----

namespace {

// The scanner reports tokens and this handler writes them with new white space. The break after an
// opening bracket waits until a first element arrives, so empty containers stay on one line. For
// {"a":[]} the key triggers the break after the brace, while the array closes directly as [].
struct IndentHandler {
  std::string& out;
  std::string_view prefix;
  int indent;
  int depth = 0;
  bool need_indent = false;

  void NL() {
    out.push_back('\n');
    out.append(prefix);
    out.append(static_cast<size_t>(indent) * depth, ' ');
  }
  void Pre() {
    if (need_indent) {
      need_indent = false;
      // depth grows only when a container proves non-empty, matching the decrement in End.
      depth++;
      NL();
    }
  }
  void BeginObject() {
    Pre();
    out.push_back('{');
    need_indent = true;
  }
  void BeginArray() {
    Pre();
    out.push_back('[');
    need_indent = true;
  }
  void End(char c) {
    // A flag still set means that nothing came after the opening bracket, so depth was not raised
    // and must not be lowered.
    if (need_indent) {
      need_indent = false;
    } else {
      depth--;
      NL();
    }
    out.push_back(c);
  }
  void EndObject(bool) { End('}'); }
  void EndArray(bool) { End(']'); }
  void Key(std::string_view raw, bool) {
    Pre();
    out.append(raw);
  }
  void String(std::string_view raw, bool) {
    Pre();
    out.append(raw);
  }
  void Number(std::string_view raw) {
    Pre();
    out.append(raw);
  }
  void Literal(std::string_view raw) {
    Pre();
    out.append(raw);
  }
  void Comma() {
    out.push_back(',');
    // The break does not depend on indent, so an indent of 0 still gives one element per line,
    // unlike in Encode and Writer.
    NL();
  }
  void Colon() { out.append(": ", 2); }
  // White space after the document is kept here, whereas CompactHandler drops it.
  void Trailing(std::string_view ws) { out.append(ws); }
};

// No state is needed: tokens are copied as they arrive, and white space disappears because it is
// never written.
struct CompactHandler {
  std::string& out;
  void BeginObject() { out.push_back('{'); }
  void BeginArray() { out.push_back('['); }
  void EndObject(bool) { out.push_back('}'); }
  void EndArray(bool) { out.push_back(']'); }
  void Key(std::string_view raw, bool) { out.append(raw); }
  void String(std::string_view raw, bool) { out.append(raw); }
  void Number(std::string_view raw) { out.append(raw); }
  void Literal(std::string_view raw) { out.append(raw); }
  void Comma() { out.push_back(','); }
  void Colon() { out.push_back(':'); }
  void Trailing(std::string_view) {}
};

}  // namespace

core::Result<std::string> Indent(std::string_view raw, int indent, std::string_view prefix) {
  std::string out;
  // The extra quarter is a guess at the added white space; the string still grows if it is too
  // small.
  out.reserve(raw.size() + raw.size() / 4);
  IndentHandler h{out, prefix, indent};
  std::string err;
  // On failure the partly written text is dropped and only the error is returned.
  if (!internal::ScanJSON(raw, h, err)) return core::Error::New(std::move(err));
  return out;
}

core::Result<std::string> Compact(std::string_view raw) {
  std::string out;
  // Removing white space cannot lengthen the text, so the input size is enough.
  out.reserve(raw.size());
  CompactHandler h{out};
  std::string err;
  if (!internal::ScanJSON(raw, h, err)) return core::Error::New(std::move(err));
  return out;
}

}  // namespace vellumark::encoding
