/*
 * Decodes JSON strings, keys and skipped values straight from simdjson On-Demand input, and
 * answers false whenever something is not plainly acceptable. Unescape does the string work:
 * ReadString reaches it through a value's raw text, and ReadKey turns to it when a key cannot be
 * viewed in place. Skip walks a value recursively with both, and StrField adds null handling on
 * top. The caller's scratch string is shared by these calls, so a key view into it lasts only
 * until scratch is used again.
 */
#include "pkg/encoding/ondemand.h"

#include "pkg/encoding/text.h"

namespace vellumark::encoding::ondemand {

namespace {

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller checks the four bytes with IsHex first. OR with 0x20 folds upper case onto lower, so
// 'A' (0x41) becomes 'a' (0x61) and yields 10; 00e9 gives 233.
unsigned HexValue(const unsigned char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = p[i];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

bool Unescape(const uint8_t* p, std::string& out) {
  out.clear();
  for (;;) {
    const uint8_t* run = p;
    while (*p != '"' && *p != '\\' && *p >= 0x20) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (*p == '"') return true;
    // An unterminated string ends here too, since the zero bytes after the document count as below
    // 0x20.
    if (*p < 0x20) return false;
    // A backslash; the zeroed room after the document keeps these reads in bounds.
    unsigned char c = p[1];
    p += 2;
    if (c != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      // The two tables run in parallel: 'n' is found at index 5, where kTo holds the newline.
      size_t k = kFrom.find(static_cast<char>(c));
      if (k == std::string_view::npos) return false;
      out.push_back(kTo[k]);
      continue;
    }
    // Tested left to right and stopped at the first failure, so a zero byte ends the reads early.
    if (!IsHex(p[0]) || !IsHex(p[1]) || !IsHex(p[2]) || !IsHex(p[3])) return false;
    uint32_t r = HexValue(p);
    p += 4;
    if (r >= 0xDC00 && r <= 0xDFFF) return false;
    if (r >= 0xD800 && r <= 0xDBFF) {
      if (p[0] != '\\' || p[1] != 'u' || !IsHex(p[2]) || !IsHex(p[3]) || !IsHex(p[4]) || !IsHex(p[5])) return false;
      uint32_t lo = HexValue(p + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      p += 6;
      r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
    }
    encoding::AppendRune(out, r);
  }
}

bool ReadString(simdjson::ondemand::value v, std::string& out) {
  simdjson::ondemand::raw_json_string raw;
  if (v.get_raw_json_string().get(raw)) return false;
  return Unescape(reinterpret_cast<const uint8_t*>(raw.raw()), out);
}

bool ReadKey(simdjson::ondemand::field& f, std::string& scratch, std::string_view& key) {
  const auto* raw = reinterpret_cast<const uint8_t*>(f.key().raw());
  const uint8_t* p = raw;
  while (*p != '"' && *p != '\\' && *p >= 0x20) ++p;
  if (*p == '"') {
    key = std::string_view(reinterpret_cast<const char*>(raw), static_cast<size_t>(p - raw));
    return true;
  }
  if (!Unescape(raw, scratch)) return false;
  key = scratch;
  return true;
}

bool Skip(simdjson::ondemand::value v, int depth, std::string& scratch) {
  if (depth > kMaxSkipDepth) return false;
  simdjson::ondemand::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object o;
      if (v.get_object().get(o)) return false;
      for (auto fr : o) {
        simdjson::ondemand::field f;
        if (std::move(fr).get(f)) return false;
        std::string_view key;
        if (!ReadKey(f, scratch, key)) return false;
        if (!Skip(f.value(), depth + 1, scratch)) return false;
      }
      return true;
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array a;
      if (v.get_array().get(a)) return false;
      for (auto er : a) {
        simdjson::ondemand::value item;
        if (std::move(er).get(item)) return false;
        if (!Skip(item, depth + 1, scratch)) return false;
      }
      return true;
    }
    case simdjson::ondemand::json_type::string:
      return ReadString(v, scratch);
    case simdjson::ondemand::json_type::number: {
      double d;
      return !v.get_double().get(d);
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    case simdjson::ondemand::json_type::null: {
      bool is_null = false;
      // Both an error and a token that is not null make the skip fail.
      return !v.is_null().get(is_null) && is_null;
    }
  }
  return false;
}

bool StrField(simdjson::ondemand::value v, std::string& out, std::string& scratch) {
  bool is_null = false;
  if (v.is_null().get(is_null)) return false;
  // out is left as it was, so it must start empty if null is to read as empty.
  if (is_null) return true;
  if (!ReadString(v, scratch)) return false;
  out.assign(scratch);
  return true;
}

}  // namespace vellumark::encoding::ondemand
