// Reading JSON: simdjson On-Demand into Value (fast path), with a portable
// portable parser as the fallback for documents simdjson rejects.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <simdjson.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/internal.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/scan.h"
#include "pkg/encoding/text.h"

namespace vellumark::encoding {

namespace internal {

// Quotes one byte for an error message: x becomes 'x'. The two quote characters are handled apart;
// for other bytes the first and last characters of Quote's result are cut off and single quotes
// put on instead.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);  // the byte is quoted as a rune
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool ValidNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') i++;
  if (i >= n) return false;
  if (s[i] == '0') {
    // A leading zero stands alone: for 01, i stops at 1 while n is 2, so the last test fails.
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    i++;
    if (i >= n || !(s[i] >= '0' && s[i] <= '9')) return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= n || !(s[i] >= '0' && s[i] <= '9')) return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  }
  return i == n;
}

double LiteralToDouble(std::string_view lit) {
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (r.ec == std::errc()) return d;
  // from_chars leaves d unset when the number is out of range. strtod then supplies the limit
  // value, so 1e999 becomes infinity; it needs a terminated string, hence the copy.
  std::string tmp(lit);
  return std::strtod(tmp.c_str(), nullptr);
}

namespace {
inline int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline uint32_t Hex4(const unsigned char* p) {
  return (HexVal(p[0]) << 12) | (HexVal(p[1]) << 8) | (HexVal(p[2]) << 4) | HexVal(p[3]);
}
}  // namespace

// Appends the decoded content of raw to out without clearing it. raw must still have both quotes
// and must have passed the scanner: the length is taken as size minus 2, and an escape is read
// without a bounds check. Bytes that are not UTF-8 and unpaired surrogates become the replacement
// character, so decoding has no failure to report.
void AppendUnescaped(std::string& out, std::string_view raw) {
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data()) + 1;
  size_t n = raw.size() - 2;
  size_t i = 0;
  while (i < n) {
    size_t st = i;
    while (i < n && s[i] != '\\' && s[i] < 0x80) i++;
    if (i > st) out.append(reinterpret_cast<const char*>(s + st), i - st);
    if (i >= n) break;
    unsigned char c = s[i];
    if (c == '\\') {
      unsigned char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t r = Hex4(s + i);
          i += 4;
          if (r >= 0xD800 && r <= 0xDFFF) {
            uint32_t r2 = 0;
            bool pair = r < 0xDC00 && i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u' && IsHex(s[i + 2]) &&
                        IsHex(s[i + 3]) && IsHex(s[i + 4]) && IsHex(s[i + 5]);
            if (pair) {
              r2 = Hex4(s + i + 2);
              pair = r2 >= 0xDC00 && r2 <= 0xDFFF;
            }
            if (pair) {
              r = (((r - 0xD800) << 10) | (r2 - 0xDC00)) + 0x10000;
              i += 6;
            } else {
              r = kRuneError;
            }
          }
          AppendRune(out, r);
          break;
        }
        default: out.push_back(static_cast<char>(e)); break;  // \\ / "
      }
      continue;
    }
    size_t size;
    uint32_t r = DecodeRune(s + i, n - i, size);
    // Size 1 marks a broken byte; a replacement character really written in the text decodes to
    // the same rune but takes three bytes and is copied as it stands.
    if (r == kRuneError && size == 1) {
      out.append("\xEF\xBF\xBD", 3);
    } else {
      out.append(reinterpret_cast<const char*>(s + i), size);
    }
    i += size;
  }
}

namespace {

// Builds a Value tree from scanner events.
struct TreeBuilder {
  // stack holds the containers still open and keys has one slot for each of them, unused for
  // arrays, so the two grow and shrink together.
  std::vector<Value> stack;
  std::vector<std::string> keys;
  Value root;

  // Hands a finished value to the innermost open container, or makes it the root when none is
  // open. In an object the pending key is moved out, which is why Key must come before each value.
  void Add(Value&& v) {
    if (stack.empty()) {
      root = std::move(v);
      return;
    }
    Value& top = stack.back();
    if (top.IsArray()) {
      top.AsArray().push_back(std::move(v));
    } else {
      top.AsObject().emplace_back(std::move(keys.back()), std::move(v));
    }
  }
  void BeginObject() {
    stack.emplace_back();
    ValueAccess::MakeObject(stack.back());
    keys.emplace_back();
  }
  void EndObject(bool) {
    Value v = std::move(stack.back());
    stack.pop_back();
    keys.pop_back();
    Add(std::move(v));
  }
  void BeginArray() {
    stack.emplace_back();
    ValueAccess::MakeArray(stack.back());
    keys.emplace_back();
  }
  void EndArray(bool) { EndObject(false); }
  void Key(std::string_view raw, bool simple) {
    std::string& k = keys.back();
    k.clear();
    AppendUnescaped(k, raw);
  }
  void String(std::string_view raw, bool) {
    Value v;
    AppendUnescaped(ValueAccess::MakeString(v), raw);
    Add(std::move(v));
  }
  void Number(std::string_view raw) {
    Value v;
    ValueAccess::SetNumberLiteral(v, raw, LiteralToDouble(raw));
    Add(std::move(v));
  }
  void Literal(std::string_view raw) {
    Value v;
    if (raw[0] == 't') ValueAccess::SetBool(v, true);
    if (raw[0] == 'f') ValueAccess::SetBool(v, false);
    Add(std::move(v));
  }
  void Comma() {}
  void Colon() {}
  void Trailing(std::string_view) {}
};

}  // namespace

core::Result<Value> ParseSlow(std::string_view text) {
  TreeBuilder b;
  std::string err;
  if (!ScanJSON(text, b, err)) return core::Error::New(std::move(err));
  return std::move(b.root);
}

// ---- simdjson fast path ----

namespace {

using simdjson::error_code;
namespace od = simdjson::ondemand;

struct FastState {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
};

FastState& State() {
  thread_local FastState st;
  return st;
}

// The raw token can carry trailing white space, so that is trimmed first. The grammar check is
// needed because the token is taken as plain text, and the literal is stored along with its
// double.
inline error_code SetNumber(std::string_view raw, Value& out) {
  raw = core::TrimRightBytes(raw, core::kJSONSpace);
  if (!ValidNumber(raw)) return simdjson::NUMBER_ERROR;
  ValueAccess::SetNumberLiteral(out, raw, LiteralToDouble(raw));
  return simdjson::SUCCESS;
}

// Deeper documents go to the iterative portable parser.
constexpr int kFastMaxDepth = 512;

// Stacks shared by all levels of one Build recursion; a container uses just the part above the
// length it found on entry.
struct Scratch {
  std::vector<Member> members;
  std::vector<Value> items;
  void Clear() {
    members.clear();
    items.clear();
  }
};

error_code Build(od::value& v, Value& out, int depth, Scratch& sc) {
  if (depth > kFastMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      // Members collect on a shared stack; the object gets one exact-size
      // allocation when complete.
      std::vector<Member>& stack = sc.members;
      // In {"x":1,"y":{"z":2}} x sits at slot 0, so the inner object gets base 1, puts z at slot 1
      // and removes it again. y then takes slot 1, and the outer object moves out slots 0 and 1.
      const size_t base = stack.size();
      for (auto fr : o) {
        od::field f;
        if (auto e = std::move(fr).get(f)) return e;
        std::string_view k;
        // k points into the parser's string buffer, which the nested Build does not overwrite, so
        // it is still valid when the member is stored.
        if (auto e = f.unescaped_key().get(k)) return e;
        Value child;
        if (auto e = Build(f.value(), child, depth + 1, sc)) return e;
        stack.emplace_back(std::piecewise_construct, std::forward_as_tuple(k.data(), k.size()),
                           std::forward_as_tuple(std::move(child)));
      }
      Object& members = ValueAccess::MakeObject(out);
      members.reserve(stack.size() - base);
      for (size_t i = base; i < stack.size(); i++) members.push_back(std::move(stack[i]));
      stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      std::vector<Value>& stack = sc.items;
      const size_t base = stack.size();
      for (auto er : a) {
        od::value cv;
        if (auto e = std::move(er).get(cv)) return e;
        Value child;
        if (auto e = Build(cv, child, depth + 1, sc)) return e;
        stack.push_back(std::move(child));
      }
      Array& items = ValueAccess::MakeArray(out);
      items.reserve(stack.size() - base);
      for (size_t i = base; i < stack.size(); i++) items.push_back(std::move(stack[i]));
      stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      ValueAccess::SetString(out, s);
      return simdjson::SUCCESS;
    }
    case od::json_type::number:
      return SetNumber(v.raw_json_token(), out);
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return e;
      ValueAccess::SetBool(out, b);
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool isnull = false;
      if (auto e = v.is_null().get(isnull)) return e;
      if (!isnull) return simdjson::N_ATOM_ERROR;
      return simdjson::SUCCESS;
    }
  }
  return simdjson::TAPE_ERROR;
}

// Scalars are read from the document itself, since simdjson refuses to give a top-level scalar as
// a value.
error_code BuildDocument(od::document& doc, Value& out, Scratch& sc) {
  od::json_type t;
  if (auto e = doc.type().get(t)) return e;
  error_code e = simdjson::SUCCESS;
  switch (t) {
    case od::json_type::object:
    case od::json_type::array: {
      od::value v;
      if ((e = doc.get_value().get(v))) return e;
      e = Build(v, out, 1, sc);
      break;
    }
    case od::json_type::string: {
      std::string_view s;
      if ((e = doc.get_string().get(s))) return e;
      ValueAccess::SetString(out, s);
      break;
    }
    case od::json_type::number: {
      std::string_view raw;
      if ((e = doc.raw_json_token().get(raw))) return e;
      double d;
      // Consumes the token (and checks what follows it).
      if ((e = doc.get_double().get(d))) {
        // These two errors are let through because SetNumber judges the literal itself: 1e999 is
        // valid grammar and must be kept. Others, such as trailing content, end the parse.
        if (e != simdjson::NUMBER_ERROR && e != simdjson::NUMBER_OUT_OF_RANGE) return e;
      }
      e = SetNumber(raw, out);
      break;
    }
    case od::json_type::boolean: {
      bool b;
      if ((e = doc.get_bool().get(b))) return e;
      ValueAccess::SetBool(out, b);
      break;
    }
    case od::json_type::null: {
      bool isnull = false;
      if ((e = doc.is_null().get(isnull))) return e;
      if (!isnull) return simdjson::N_ATOM_ERROR;
      break;
    }
  }
  if (e) return e;
  // Nothing may follow the top-level value.
  const char* loc = nullptr;
  // simdjson reports OUT_OF_BOUNDS once the tokens are used up; with [1] 2 a location is still
  // returned.
  if (doc.current_location().get(loc) != simdjson::OUT_OF_BOUNDS) return simdjson::TRAILING_CONTENT;
  return simdjson::SUCCESS;
}

// On failure out may already hold a value, as when trailing content is found last, so callers must
// discard it.
error_code ParseFastInto(std::string_view text, Value& out) {
  FastState& st = State();
  size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (st.cap < need) {
    // Doubling keeps slowly growing inputs from reallocating each time: with cap 1000, a need of
    // 1100 allocates 2000.
    size_t cap = std::max(need, st.cap * 2);
    st.buf.reset(new char[cap]);
    st.cap = cap;
  }
  std::memcpy(st.buf.get(), text.data(), text.size());
  // The buffer is reused, so the padding may hold bytes of an earlier, longer document.
  std::memset(st.buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (auto e = st.parser.iterate(simdjson::padded_string_view(st.buf.get(), text.size(), st.cap)).get(doc)) return e;
  thread_local Scratch sc;
  error_code e = BuildDocument(doc, out, sc);
  // Success leaves the stacks empty, as each container erases back to its base. An error return
  // skips that, so the leftovers go here.
  if (e) sc.Clear();
  // Do not keep the memory of a very large document for the thread's life.
  constexpr size_t kKeep = 64u << 20;
  if (st.cap > kKeep) {
    st.buf.reset();
    st.cap = 0;
    st.parser = od::parser();
    // Swapping with a temporary releases the capacity, which clear would keep.
    Scratch().members.swap(sc.members);
    Scratch().items.swap(sc.items);
  }
  return e;
}

}  // namespace

core::Result<Value> ParseFast(std::string_view text) {
  Value v;
  error_code e = ParseFastInto(text, v);
  if (e) return core::Error::New(simdjson::error_message(e));
  return v;
}

}  // namespace internal

core::Result<Value> Parse(std::string_view text) {
  Value v;
  simdjson::error_code e = internal::ParseFastInto(text, v);
  if (!e) return v;
  if (e == simdjson::UTF8_ERROR) {
    std::string fixed = ToValidUTF8(text);
    Value v2;
    if (!internal::ParseFastInto(fixed, v2)) return v2;
  }
  // Any remaining failure is settled here on the original text, whatever its cause: too deep, an
  // unpaired surrogate, or a real syntax error. The scanner's verdict and message are the ones the
  // caller gets.
  return internal::ParseSlow(text);
}

}  // namespace vellumark::encoding
