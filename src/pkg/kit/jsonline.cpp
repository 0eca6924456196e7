#include "pkg/kit/jsonline.h"

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <cstring>
#include <vector>

#include "pkg/kit/store.h"

namespace vellumark::kit {

namespace {

using simdjson::dom::element_type;

// Integers beyond 2^53 are not held exactly by a 64-bit float.
constexpr int64_t kExactFloatInt = int64_t(1) << 53;
// Parser capacity kept between lines; a larger one is released by Trim. A
// parser holds about fourteen times its capacity (its tape takes eight bytes
// a byte), and one is kept on every reading thread: most lines are far
// smaller than this.
constexpr size_t kKeepCapacity = 128u << 10;
constexpr uint32_t kNone = UINT32_MAX;
static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING, "lines read from files are parsed in place");

// One element of the parsed line, in document order, with the raw token of
// each string as it stands in the line.
struct Node {
  element_type type = element_type::NULL_VALUE;
  uint32_t first_child = kNone;
  uint32_t next = kNone;
  uint32_t count = 0;
  std::string_view key;  // member key, unescaped
  std::string_view str;  // string value, unescaped
  std::string_view raw;  // string value as written between its quotes
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
};

// Finds the string tokens of the line one after another: outside strings a
// double quote only ever opens one, so the document-order walk of the parsed
// elements meets keys and string values in the order of their tokens.
class TokenCursor {
 public:
  explicit TokenCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  std::string_view Next() {
    const char* open = static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
    if (!open) return {};
    const char* start = open + 1;
    const char* q = start;
    for (;;) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end_ - q)));
      if (!q) return {};
      size_t backslashes = 0;
      while (q - backslashes > start && q[-1 - static_cast<ptrdiff_t>(backslashes)] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
      ++q;
    }
    p_ = q + 1;
    return std::string_view(start, static_cast<size_t>(q - start));
  }

 private:
  const char* p_;
  const char* end_;
};

class Builder {
 public:
  std::vector<Node> nodes;

  void Reset() { nodes.clear(); }

  // Appends the element and everything below it; returns its index.
  uint32_t Add(simdjson::dom::element e, TokenCursor& cur) {
    uint32_t idx = static_cast<uint32_t>(nodes.size());
    nodes.emplace_back();
    nodes[idx].type = e.type();
    switch (nodes[idx].type) {
      case element_type::OBJECT: {
        uint32_t prev = kNone, n = 0;
        simdjson::dom::object obj = e.get_object().value_unsafe();
        for (auto field : obj) {
          cur.Next();  // the key's token
          uint32_t c = Add(field.value, cur);
          nodes[c].key = field.key;
          Link(idx, prev, c);
          prev = c;
          ++n;
        }
        nodes[idx].count = n;
        break;
      }
      case element_type::ARRAY: {
        uint32_t prev = kNone, n = 0;
        simdjson::dom::array arr = e.get_array().value_unsafe();
        for (auto item : arr) {
          uint32_t c = Add(item, cur);
          Link(idx, prev, c);
          prev = c;
          ++n;
        }
        nodes[idx].count = n;
        break;
      }
      case element_type::STRING:
        nodes[idx].str = e.get_string().value_unsafe();
        nodes[idx].raw = cur.Next();
        break;
      case element_type::INT64:
        nodes[idx].i = e.get_int64().value_unsafe();
        break;
      case element_type::UINT64:
        nodes[idx].u = e.get_uint64().value_unsafe();
        break;
      case element_type::DOUBLE:
        nodes[idx].d = e.get_double().value_unsafe();
        break;
      case element_type::BOOL:
        nodes[idx].b = e.get_bool().value_unsafe();
        break;
      case element_type::NULL_VALUE:
        break;
    }
    return idx;
  }

  // The compact encoding with sorted keys (the later duplicate winning), as
  // the encoding layer writes the value JSONLineParser::Build gives.
  void Emit(uint32_t idx, std::string& out, int depth = 0) {
    const Node& n = nodes[idx];
    switch (n.type) {
      case element_type::OBJECT: {
        if (n.count == 0) {
          out.append("{}", 2);
          return;
        }
        if (order_.size() <= static_cast<size_t>(depth)) order_.resize(static_cast<size_t>(depth) + 1);
        std::vector<uint32_t>& ms = order_[static_cast<size_t>(depth)];
        ms.clear();
        for (uint32_t c = n.first_child; c != kNone; c = nodes[c].next) ms.push_back(c);
        // Insertion sort: stable, no allocation, and fast for the dozen or
        // so members of a record's objects; larger objects take the library
        // sort.
        auto less = [&](uint32_t a, uint32_t b) { return nodes[a].key < nodes[b].key; };
        if (ms.size() <= 32) {
          for (size_t k = 1; k < ms.size(); ++k) {
            uint32_t x = ms[k];
            size_t j = k;
            while (j > 0 && less(x, ms[j - 1])) {
              ms[j] = ms[j - 1];
              --j;
            }
            ms[j] = x;
          }
        } else {
          std::stable_sort(ms.begin(), ms.end(), less);
        }
        out.push_back('{');
        bool first = true;
        for (size_t k = 0; k < ms.size(); ++k) {
          if (k + 1 < ms.size() && nodes[ms[k + 1]].key == nodes[ms[k]].key) continue;
          if (!first) out.push_back(',');
          first = false;
          encoding::AppendQuoted(out, nodes[ms[k]].key, true);
          out.push_back(':');
          Emit(ms[k], out, depth + 1);
        }
        out.push_back('}');
        return;
      }
      case element_type::ARRAY: {
        if (n.count == 0) {
          out.append("[]", 2);
          return;
        }
        out.push_back('[');
        bool first = true;
        for (uint32_t c = n.first_child; c != kNone; c = nodes[c].next) {
          if (!first) out.push_back(',');
          first = false;
          Emit(c, out, depth + 1);
        }
        out.push_back(']');
        return;
      }
      case element_type::STRING:
        if (!AppendCanonicalString(out, n.raw)) encoding::AppendQuoted(out, n.str, true);
        return;
      case element_type::INT64:
        if (n.i >= -kExactFloatInt && n.i <= kExactFloatInt) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, n.i);
          out.append(buf, static_cast<size_t>(r.ptr - buf));
        } else {
          encoding::AppendFloat(out, static_cast<double>(n.i));
        }
        return;
      case element_type::UINT64:
        encoding::AppendFloat(out, static_cast<double>(n.u));
        return;
      case element_type::DOUBLE:
        encoding::AppendFloat(out, n.d);
        return;
      case element_type::BOOL:
        out.append(n.b ? "true" : "false");
        return;
      case element_type::NULL_VALUE:
        out.append("null", 4);
        return;
    }
  }

 private:
  void Link(uint32_t parent, uint32_t prev, uint32_t child) {
    if (prev == kNone) {
      nodes[parent].first_child = child;
    } else {
      nodes[prev].next = child;
    }
  }

  // Per depth; a deque keeps references to existing levels valid as it grows.
  std::deque<std::vector<uint32_t>> order_;
};

bool IsHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Bytes of a string token that need a closer look: the escape character,
// the three HTML characters and the lead byte of U+2028/U+2029.
constexpr bool IsSimpleEscape(unsigned char e) {
  return e == '"' || e == '\\' || e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f';
}
constexpr bool Interesting(unsigned char c) { return c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2; }

}  // namespace

namespace {

// Bit i set when byte i of the 16 at p is one of the interesting bytes.
inline uint32_t InterestingMask(const unsigned char* p) {
#if defined(__SSE2__)
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))),
                   _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2)))));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
  uint32_t m = 0;
  for (int k = 0; k < 16; ++k) m |= static_cast<uint32_t>(Interesting(p[k])) << k;
  return m;
#endif
}

}  // namespace

bool AppendCanonicalString(std::string& out, std::string_view raw) {
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  const size_t mark = out.size();
  out.reserve(out.size() + n + n / 16 + 8);
  out.push_back('"');
  size_t run = 0;  // bytes [run, i) are still to be copied
  size_t i = 0;
  // Handles the interesting byte at i; returns the index after it, or
  // SIZE_MAX when the token holds an escape the encoder would not write.
  auto handle = [&](size_t i) -> size_t {
    unsigned char c = s[i];
    const char* replace;
    size_t width = 1;
    if (c == '<') {
      replace = "\\u003c";
    } else if (c == '>') {
      replace = "\\u003e";
    } else if (c == '&') {
      replace = "\\u0026";
    } else if (c == 0xE2) {
      if (!(i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9))) return i + 1;
      replace = s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      width = 3;
    } else {
      // An escape: the encoder writes \" \\ \b \f \n \r \t, and \u00xx
      // (lower case) for the other control characters, for <, > and & and
      // for U+2028 and U+2029. Any other escape means encoding anew.
      if (i + 1 >= n) return SIZE_MAX;
      char e = static_cast<char>(s[i + 1]);
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') return i + 2;
      if (e != 'u' || i + 6 > n) return SIZE_MAX;
      const char* h = raw.data() + i + 2;
      if (!IsHexLower(h[0]) || !IsHexLower(h[1]) || !IsHexLower(h[2]) || !IsHexLower(h[3])) return SIZE_MAX;
      unsigned v = 0;
      std::from_chars(h, h + 4, v, 16);
      bool ok = (v < 0x20 && v != '\b' && v != '\f' && v != '\n' && v != '\r' && v != '\t') || v == '<' ||
                v == '>' || v == '&' || v == 0x2028 || v == 0x2029;
      return ok ? i + 6 : SIZE_MAX;
    }
    out.append(raw.data() + run, i - run);
    out.append(replace, 6);
    run = i + width;
    return run;
  };
  while (i + 16 <= n) {
    uint32_t mask = InterestingMask(s + i);
    if (mask == 0) {
      i += 16;
      continue;
    }
    size_t end = i + 16;
    while (mask) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      size_t next;
      if (s[at] == '\\' && at + 1 < n && IsSimpleEscape(s[at + 1])) {
        next = at + 2;  // the common case, kept out of the general handler
      } else {
        next = handle(at);
      }
      if (next == SIZE_MAX) {
        out.resize(mark);
        return false;
      }
      // Bits of bytes that the handled sequence covered are dropped.
      if (next >= end) {
        mask = 0;
        i = next;
        break;
      }
      mask &= ~((1u << (next - i)) - 1);
    }
    if (i < end) i = end;
  }
  while (i < n) {
    if (!Interesting(s[i])) {
      ++i;
      continue;
    }
    size_t next = handle(i);
    if (next == SIZE_MAX) {
      out.resize(mark);
      return false;
    }
    i = next;
  }
  out.append(raw.data() + run, n - run);
  out.push_back('"');
  return true;
}

namespace {

// Values straight from the parsed document: nodes and the token walk are
// only made when an encoding is asked for.
encoding::Value DomToValue(simdjson::dom::element e, const JSONLineParser::MemberFilter& drop,
                           std::vector<std::string_view>* path) {
  switch (e.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object obj = e.get_object().value_unsafe();
      encoding::Object members;
      members.reserve(obj.size());
      for (auto field : obj) {
        const element_type t = field.value.type();
        const bool container = t == element_type::OBJECT || t == element_type::ARRAY;
        if (drop && drop(*path, field.key, container)) continue;
        if (drop && t == element_type::OBJECT) {
          path->push_back(field.key);
          members.emplace_back(std::string(field.key), DomToValue(field.value, drop, path));
          path->pop_back();
        } else {
          members.emplace_back(std::string(field.key), DomToValue(field.value, nullptr, nullptr));
        }
      }
      return encoding::Value(std::move(members));
    }
    case element_type::ARRAY: {
      simdjson::dom::array arr = e.get_array().value_unsafe();
      encoding::Array items;
      items.reserve(arr.size());
      for (auto item : arr) items.push_back(DomToValue(item, nullptr, nullptr));
      return encoding::Value(std::move(items));
    }
    case element_type::STRING:
      return encoding::Value(std::string(e.get_string().value_unsafe()));
    case element_type::INT64: {
      const int64_t i = e.get_int64().value_unsafe();
      if (i >= -kExactFloatInt && i <= kExactFloatInt) return encoding::Value(i);
      return encoding::Value(static_cast<double>(i));
    }
    case element_type::UINT64:
      return encoding::Value(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return encoding::Value(e.get_double().value_unsafe());
    case element_type::BOOL:
      return encoding::Value(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return encoding::Value();
}

// A top-level member of a line read without a parser.
struct TopEntry {
  std::string_view key;
  JSONLineParser::TopKind kind = JSONLineParser::TopKind::kOther;
  bool is_true = false;
  bool escaped = false;   // the string holds escapes
  std::string_view raw;   // a string's text between its quotes
  std::string_view json;  // the whole value as written
};

// Bit i set when byte i of the 16 at p ends a run of plain string bytes: a
// quote, a backslash or a control character.
inline uint32_t StringStopMask(const unsigned char* p) {
#if defined(__SSE2__)
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                             control);
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
  uint32_t m = 0;
  for (int k = 0; k < 16; ++k) m |= static_cast<uint32_t>(p[k] == '"' || p[k] == '\\' || p[k] < 0x20) << k;
  return m;
#endif
}

// The first stop (as StringStopMask finds them) at or after p, or the end.
const char* NextStringStop(const char* p, const char* end) {
  while (end - p >= 16) {
    const uint32_t m = StringStopMask(reinterpret_cast<const unsigned char*>(p));
    if (m) return p + __builtin_ctz(m);
    p += 16;
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same over 32 bytes at a time, for processors that have them: the long
// texts of a record (tool output, file contents) are most of its bytes.
__attribute__((target("avx2"))) const char* NextStringStopWide(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), last = _mm256_set1_epi8(0x1F);
  while (end - p >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(x, last), last);
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)), control);
    const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    if (m) return p + __builtin_ctz(m);
    p += 32;
  }
  return NextStringStop(p, end);
}
#endif

// The widest NextStringStop the processor runs, chosen once.
using StringStopFn = const char* (*)(const char*, const char*);
StringStopFn LongStringStop() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const StringStopFn fn = __builtin_cpu_supports("avx2") ? NextStringStopWide : NextStringStop;
  return fn;
#else
  return NextStringStop;
#endif
}

// Checks one line as a JSON object and lists its top-level members, without
// building anything. It accepts only what the parser accepts, and reads
// strings and numbers alike; it answers false (unsure) for anything it does
// not fully check itself: invalid UTF-8, another root, surrogate escapes,
// escaped top-level keys, numbers near the limits of their types, deep
// nesting, and every error. The caller then parses the line.
class TopScanner {
 public:
  static constexpr int kMaxScanDepth = 256;

  TopScanner(std::string_view text, std::vector<TopEntry>& top)
      : p_(text.data()), end_(text.data() + text.size()), top_(top) {}

  bool Run() {
    top_.clear();
    if (!simdjson::validate_utf8(p_, static_cast<size_t>(end_ - p_))) return false;
    SkipSpace();
    if (At() != '{') return false;
    char stack[kMaxScanDepth];
    int depth = 0;
    bool member = false;  // the next value is a top-level member's
    TopEntry* open_entry = nullptr;  // the member whose container is open
    const char* value_start = nullptr;
    // States: a value is expected, a key is expected, or a value has ended.
    enum { kValue, kKey, kAfter } state = kValue;
    for (;;) {
      SkipSpace();
      if (state == kKey) {
        std::string_view key;
        bool escaped = false;
        if (At() != '"' || !String(key, escaped)) return false;
        // An escaped key would have to be compared unescaped.
        if (depth == 1 && escaped) return false;
        SkipSpace();
        if (At() != ':') return false;
        ++p_;
        if (depth == 1) {
          top_.push_back({});
          top_.back().key = key;
          member = true;
        }
        state = kValue;
        continue;
      }
      if (state == kAfter) {
        if (depth == 0) return p_ == end_;
        const char open = stack[depth - 1];
        const char c = At();
        if (c == ',') {
          ++p_;
          state = open == '{' ? kKey : kValue;
        } else if (c == (open == '{' ? '}' : ']')) {
          ++p_;
          --depth;
          if (depth == 1 && open_entry) {
            open_entry->json = std::string_view(value_start, static_cast<size_t>(p_ - value_start));
            open_entry = nullptr;
          }
        } else {
          return false;
        }
        continue;
      }
      // A value.
      TopEntry* entry = member ? &top_.back() : nullptr;
      member = false;
      const char c = At();
      const char* start = p_;
      if (c == '{' || c == '[') {
        if (depth == kMaxScanDepth) return false;
        stack[depth++] = c;
        ++p_;
        SkipSpace();
        if (At() == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth;
          state = kAfter;
          if (entry) entry->json = std::string_view(start, static_cast<size_t>(p_ - start));
        } else {
          state = c == '{' ? kKey : kValue;
          if (entry) {
            open_entry = entry;
            value_start = start;
          }
        }
        continue;
      }
      if (c == '"') {
        std::string_view raw;
        bool escaped = false;
        if (!String(raw, escaped)) return false;
        if (entry) {
          entry->kind = JSONLineParser::TopKind::kString;
          entry->raw = raw;
          entry->escaped = escaped;
        }
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        if (entry) {
          entry->kind = c == 'n' ? JSONLineParser::TopKind::kNull : JSONLineParser::TopKind::kOther;
          entry->is_true = c == 't';
        }
      } else if (!Number()) {
        return false;
      }
      if (entry) entry->json = std::string_view(start, static_cast<size_t>(p_ - start));
      state = kAfter;
    }
  }

 private:
  char At() const { return p_ < end_ ? *p_ : '\0'; }  // NUL is never valid outside strings

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  static bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // A string at the quote; its text between the quotes in `raw`.
  bool String(std::string_view& raw, bool& escaped) {
    const char* start = ++p_;
    for (;;) {
      // The first 16 bytes in place, where most strings (keys, IDs) end;
      // a longer run goes on in wide blocks.
      if (end_ - p_ >= 16) {
        const uint32_t m = StringStopMask(reinterpret_cast<const unsigned char*>(p_));
        p_ = m ? p_ + __builtin_ctz(m) : stop_(p_ + 16, end_);
      } else {
        p_ = NextStringStop(p_, end_);
      }
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        raw = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c != '\\' || end_ - p_ < 2) return false;  // a control character, or a cut escape
      escaped = true;
      const char e = p_[1];
      if (e == 'u') {
        if (end_ - p_ < 6 || !Hex(p_[2]) || !Hex(p_[3]) || !Hex(p_[4]) || !Hex(p_[5])) return false;
        // Surrogates must pair up: left to the parser.
        const char hi = static_cast<char>(p_[2] | 0x20);
        if (hi == 'd' && (p_[3] == '8' || p_[3] == '9' || (p_[3] | 0x20) >= 'a')) return false;
        p_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p_ += 2;
      } else {
        return false;
      }
    }
  }

  size_t Digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return static_cast<size_t>(p_ - s);
  }

  // A number whose every form the parser reads; longer integers and larger
  // exponents are left to it.
  bool Number() {
    if (At() == '-') ++p_;
    if (At() == '0') {
      ++p_;
    } else {
      const size_t n = Digits();
      if (n == 0 || n > 18) return false;
    }
    if (At() == '.') {
      ++p_;
      const size_t n = Digits();
      if (n == 0 || n > 40) return false;
    }
    if (At() == 'e' || At() == 'E') {
      ++p_;
      if (At() == '+' || At() == '-') ++p_;
      const size_t n = Digits();
      if (n == 0 || n > 2) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<TopEntry>& top_;
  const StringStopFn stop_ = LongStringStop();
};

}  // namespace

struct JSONLineParser::Impl {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool have_dom = false;  // root holds the last parsed line
  std::string_view text;  // that line, for the tokens of Encode
  Builder builder;
  bool have_nodes = false;              // the builder holds the nodes of that line
  std::optional<encoding::Value> slow;  // or the shared layer's value
  bool scanned = false;                 // or only the top-level members, in `top`
  std::vector<TopEntry> top;
  std::deque<std::string> unescaped;  // scanned strings that held escapes, once asked for
  // The parsed line's top-level members, listed on the first question about
  // one: a reader asks about several, and walking the object for each was
  // most of what reading a member cost.
  std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
  bool have_members = false;

  void Reset() {
    have_dom = false;
    have_nodes = false;
    have_members = false;
    slow.reset();
    scanned = false;
    unescaped.clear();
  }

  // The last top-level member of that key in the parsed line (the later
  // duplicate wins).
  bool DomMember(std::string_view key, simdjson::dom::element& out) {
    if (!have_dom) return false;
    if (!have_members) {
      members.clear();
      simdjson::dom::object obj;
      if (!root.get_object().get(obj)) {
        for (auto field : obj) members.emplace_back(field.key, field.value);
      }
      have_members = true;
    }
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first == key) {
        out = it->second;
        return true;
      }
    }
    return false;
  }

  // A scanned member's text when it is a string, else empty.
  std::string_view ScannedString(const TopEntry* e) {
    if (!e || e->kind != TopKind::kString) return {};
    if (!e->escaped) return e->raw;
    // The token with its quotes, read by the shared layer.
    auto v = encoding::Parse(std::string_view(e->raw.data() - 1, e->raw.size() + 2));
    if (!v || !v->IsString()) return {};
    return unescaped.emplace_back(v->AsString());
  }

  const TopEntry* Scanned(std::string_view key) const {
    for (auto it = top.rbegin(); it != top.rend(); ++it) {
      if (it->key == key) return &*it;
    }
    return nullptr;
  }
};

JSONLineParser::JSONLineParser() : impl_(std::make_unique<Impl>()) {}
JSONLineParser::~JSONLineParser() = default;

core::Error JSONLineParser::Parse(std::string_view text, bool padded) {
  impl_->Reset();
  // simdjson needs padding after the text: unless the caller has it, the
  // text is copied into the parser's own padded buffer.
  auto doc = impl_->parser.parse(text.data(), text.size(), !padded);
  if (doc.error() == simdjson::SUCCESS) {
    impl_->root = doc.value_unsafe();
    impl_->text = text;
    impl_->have_dom = true;
    return {};
  }
  if (doc.error() == simdjson::UTF8_ERROR || doc.error() == simdjson::NUMBER_ERROR ||
      doc.error() == simdjson::STRING_ERROR) {
    // Invalid UTF-8, lone surrogate escapes and numbers beyond 64 bits are
    // accepted by the shared JSON layer (U+FFFD, float).
    auto v = encoding::Parse(text);
    if (v) {
      impl_->slow = std::move(v).value();
      return {};
    }
  }
  return core::Error::New(simdjson::error_message(doc.error()));
}

core::Error JSONLineParser::ParseTop(std::string_view text, bool padded) {
  impl_->Reset();
  if (TopScanner(text, impl_->top).Run()) {
    impl_->scanned = true;
    return {};
  }
  return Parse(text, padded);
}

void JSONLineParser::ScannedMembers(std::vector<TopMember>& out) const {
  out.clear();
  if (!impl_->scanned) return;
  for (const TopEntry& e : impl_->top) out.push_back({e.key, e.json});
}

encoding::Type JSONLineParser::RootType() const {
  if (impl_->scanned) return encoding::Type::Object;
  if (impl_->slow) return impl_->slow->type();
  if (!impl_->have_dom) return encoding::Type::Null;
  switch (impl_->root.type()) {
    case element_type::OBJECT:
      return encoding::Type::Object;
    case element_type::ARRAY:
      return encoding::Type::Array;
    case element_type::STRING:
      return encoding::Type::String;
    case element_type::BOOL:
      return encoding::Type::Bool;
    case element_type::NULL_VALUE:
      return encoding::Type::Null;
    default:
      return encoding::Type::Number;
  }
}

std::string_view JSONLineParser::TopString(std::string_view key) const {
  if (impl_->scanned) return impl_->ScannedString(impl_->Scanned(key));
  if (impl_->slow) {
    const encoding::Value* v = impl_->slow->Find(key);
    return v && v->IsString() ? std::string_view(v->AsString()) : std::string_view();
  }
  simdjson::dom::element v;
  if (!impl_->DomMember(key, v) || v.type() != element_type::STRING) return {};
  return v.get_string().value_unsafe();
}

bool JSONLineParser::TopTrue(std::string_view key) const {
  if (impl_->scanned) {
    const TopEntry* e = impl_->Scanned(key);
    return e && e->is_true;
  }
  if (impl_->slow) {
    const encoding::Value* v = impl_->slow->Find(key);
    return v && v->IsBool() && v->AsBool();
  }
  simdjson::dom::element v;
  if (!impl_->DomMember(key, v) || v.type() != element_type::BOOL) return false;
  return v.get_bool().value_unsafe();
}

JSONLineParser::TopKind JSONLineParser::Top(std::string_view key) const {
  if (impl_->scanned) {
    const TopEntry* e = impl_->Scanned(key);
    return e ? e->kind : TopKind::kAbsent;
  }
  if (impl_->slow) {
    const encoding::Value* v = impl_->slow->IsObject() ? impl_->slow->Find(key) : nullptr;
    if (!v) return TopKind::kAbsent;
    return v->IsNull() ? TopKind::kNull : v->IsString() ? TopKind::kString : TopKind::kOther;
  }
  simdjson::dom::element v;
  if (!impl_->DomMember(key, v)) return TopKind::kAbsent;
  switch (v.type()) {
    case element_type::NULL_VALUE:
      return TopKind::kNull;
    case element_type::STRING:
      return TopKind::kString;
    default:
      return TopKind::kOther;
  }
}

void JSONLineParser::TopValues(std::span<const std::string_view> keys, std::span<TopValue> out) const {
  const size_t n = std::min({keys.size(), out.size(), kMaxTopKeys});
  for (TopValue& v : out) v = TopValue{};
  TopValuesOnce(keys.first(n), out.first(n));
  // A key asked twice is answered at its first place only.
  for (size_t i = 1; i < n; ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (keys[j] == keys[i]) {
        out[i] = out[j];
        break;
      }
    }
  }
}

void JSONLineParser::TopValuesOnce(std::span<const std::string_view> keys, std::span<TopValue> out) const {
  const size_t n = keys.size();
  auto match = [&](std::string_view key) -> int {
    for (size_t i = 0; i < n; ++i) {
      if (keys[i].size() == key.size() && std::memcmp(keys[i].data(), key.data(), key.size()) == 0) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  if (impl_->scanned) {
    // Found first, answered after: only the winning duplicate is unescaped.
    const TopEntry* found[kMaxTopKeys] = {};
    for (const TopEntry& e : impl_->top) {
      if (const int i = match(e.key); i >= 0) found[i] = &e;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!found[i]) continue;
      out[i].kind = found[i]->kind;
      out[i].is_true = found[i]->is_true;
      out[i].text = impl_->ScannedString(found[i]);
    }
    return;
  }
  if (impl_->slow) {
    for (size_t i = 0; i < n; ++i) out[i] = {Top(keys[i]), TopString(keys[i]), TopTrue(keys[i])};
    return;
  }
  simdjson::dom::object obj;
  if (!impl_->have_dom || impl_->root.get_object().get(obj)) return;
  for (auto field : obj) {
    const int i = match(field.key);
    if (i < 0) continue;
    TopValue& v = out[static_cast<size_t>(i)];
    v = TopValue{};
    switch (field.value.type()) {
      case element_type::NULL_VALUE:
        v.kind = TopKind::kNull;
        break;
      case element_type::STRING:
        v.kind = TopKind::kString;
        v.text = field.value.get_string().value_unsafe();
        break;
      case element_type::BOOL:
        v.kind = TopKind::kOther;
        v.is_true = field.value.get_bool().value_unsafe();
        break;
      default:
        v.kind = TopKind::kOther;
        break;
    }
  }
}

encoding::Value JSONLineParser::Build(const MemberFilter& drop) {
  if (impl_->slow) return std::move(*impl_->slow);
  if (!impl_->have_dom) return encoding::Value();
  std::vector<std::string_view> path;
  return DomToValue(impl_->root, drop, &path);
}

void JSONLineParser::LoadNodes() {
  if (impl_->have_nodes) return;
  Builder& b = impl_->builder;
  b.Reset();
  TokenCursor cur(impl_->text);
  b.Add(impl_->root, cur);
  impl_->have_nodes = true;
}

core::Result<encoding::Value> JSONLineParser::Decode(std::string_view text) {
  if (auto err = Parse(text)) return err;
  return Build();
}

bool JSONLineParser::Encode(std::string& out) {
  if (!impl_->have_dom) return false;
  LoadNodes();
  impl_->builder.Emit(0, out);
  return true;
}

void JSONLineParser::Trim() {
  if (impl_->parser.capacity() > kKeepCapacity) impl_->parser = simdjson::dom::parser();
  if (impl_->builder.nodes.capacity() > (1u << 16)) std::vector<Node>().swap(impl_->builder.nodes);
  if (impl_->members.capacity() > (1u << 12)) decltype(impl_->members)().swap(impl_->members);
}

}  // namespace vellumark::kit
