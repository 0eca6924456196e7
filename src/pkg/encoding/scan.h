// A validating JSON scanner with the standard grammar and error texts, driving a
// handler with raw tokens. Iterative (no recursion), depth limited to the
// system-wide kMaxDepth. Strings are validated (escapes, no control
// characters) but their bytes are not checked for UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/internal.h"
#include "pkg/encoding/json.h"

namespace vellumark::encoding::internal {

inline constexpr int kMaxNestingDepth = kMaxDepth;

inline bool IsJSONSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Handler interface (all inline, templated):
//   void BeginObject(); void EndObject(bool empty);
//   void BeginArray();  void EndArray(bool empty);
//   void Key(std::string_view raw_with_quotes, bool simple);
//   void String(std::string_view raw_with_quotes, bool simple);  // simple: no escapes
//   void Number(std::string_view raw);
//   void Literal(std::string_view raw);  // true / false / null
//   void Comma(); void Colon();
//   void Trailing(std::string_view ws);  // white space after the top-level value
template <class H>
bool ScanJSON(std::string_view text, H& h, std::string& err) {
  // Unsigned bytes matter: as signed chars, UTF-8 bytes from 0x80 up would be negative and be
  // taken for control characters below 0x20. On a false return err is set, and the handler may
  // already have seen events for the part before the fault, so its result must be dropped.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // One byte for each open container, on the heap, so nesting does not deepen the call stack.
  std::vector<uint8_t> stack;  // 1 = object, 0 = array
  // Sets err and returns false so that a scan step can end with return eof().
  auto eof = [&]() {
    err = "unexpected end of JSON input";
    return false;
  };
  auto bad = [&](unsigned char c, const char* ctx) {
    err = "invalid character " + QuoteChar(c) + " " + ctx;
    return false;
  };
  auto skip_ws = [&]() {
    while (i < n && IsJSONSpace(s[i])) i++;
  };
  // Scans a string starting at s[i] == '"'; leaves i after the closing quote.
  auto scan_string = [&](bool& simple) -> bool {
    size_t start = i;
    (void)start;
    i++;
    // Stays true if no backslash turns up, which tells the handler that the content has no escapes
    // to decode.
    simple = true;
    for (;;) {
      // Fast skip of plain bytes.
      while (i < n) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\' || c < 0x20) break;
        i++;
      }
      if (i >= n) return eof();
      unsigned char c = s[i];
      if (c == '"') {
        i++;
        return true;
      }
      if (c < 0x20) return bad(c, "in string literal");
      // backslash
      simple = false;
      i++;
      if (i >= n) return eof();
      c = s[i];
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          i++;
          break;
        case 'u':
          i++;
          for (int k = 0; k < 4; k++) {
            if (i >= n) return eof();
            if (!IsHex(s[i])) return bad(s[i], "in \\u hexadecimal character escape");
            i++;
          }
          break;
        default:
          return bad(c, "in string escape code");
      }
    }
  };
  // Scans a number starting at s[i] ('-' or digit).
  auto scan_number = [&]() -> bool {
    if (s[i] == '-') {
      i++;
      if (i >= n) return eof();
      if (!(s[i] >= '0' && s[i] <= '9')) return bad(s[i], "in numeric literal");
    }
    // No further integer digits are read after a leading zero. For 01 the scan ends before the 1,
    // which is then refused by whatever check follows the value.
    if (s[i] == '0') {
      i++;
    } else {
      while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    }
    if (i < n && s[i] == '.') {
      i++;
      if (i >= n) return eof();
      if (!(s[i] >= '0' && s[i] <= '9')) return bad(s[i], "after decimal point in numeric literal");
      while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (i < n && (s[i] == '+' || s[i] == '-')) i++;
      // A sign alone is not enough: 1e+ ends the input too early, and 1e+x is refused at the x.
      if (i >= n) return eof();
      if (!(s[i] >= '0' && s[i] <= '9')) return bad(s[i], "in exponent of numeric literal");
      while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    }
    return true;
  };
  auto scan_literal = [&](const char* lit, const char* name) -> bool {
    // s[i] == lit[0] already checked.
    i++;
    // Reports the first byte that differs: trux gives invalid character 'x' in literal true
    // (expecting 'e').
    for (const char* p = lit + 1; *p; p++) {
      if (i >= n) return eof();
      if (s[i] != static_cast<unsigned char>(*p)) {
        err = "invalid character " + QuoteChar(s[i]) + " in literal " + name + " (expecting " +
              QuoteChar(static_cast<unsigned char>(*p)) + ")";
        return false;
      }
      i++;
    }
    return true;
  };

  skip_ws();
  // Empty or blank input is an error, not a null value.
  if (i >= n) return eof();

  // One pass reads one value or the opening of a container. {"a":[1]} gives BeginObject, Key,
  // Colon, BeginArray, Number, EndArray(false), EndObject(false), Trailing.
  for (;;) {
    // ---- a value is expected at s[i] (white space skipped, i < n) ----
    unsigned char c = s[i];
    // Set for a container with something in it, so that the code after the switch goes on to its
    // first element; otherwise a value is complete.
    bool container_open = false;
    switch (c) {
      case '{':
        // Tested before the push, so exactly kMaxNestingDepth containers may be open and the next
        // one is refused.
        if (stack.size() >= static_cast<size_t>(kMaxNestingDepth)) {
          err = "exceeded max depth";
          return false;
        }
        h.BeginObject();
        stack.push_back(1);
        i++;
        skip_ws();
        if (i >= n) return eof();
        if (s[i] == '}') {
          i++;
          stack.pop_back();
          // An empty container is a complete value already, so control falls to the after-value
          // loop with the parent on top of the stack.
          h.EndObject(true);
          break;
        }
        if (s[i] != '"') return bad(s[i], "looking for beginning of object key string");
        container_open = true;
        break;
      case '[':
        if (stack.size() >= static_cast<size_t>(kMaxNestingDepth)) {
          err = "exceeded max depth";
          return false;
        }
        h.BeginArray();
        stack.push_back(0);
        i++;
        skip_ws();
        if (i >= n) return eof();
        if (s[i] == ']') {
          i++;
          stack.pop_back();
          h.EndArray(true);
          break;
        }
        container_open = true;
        break;
      case '"': {
        size_t st = i;
        bool simple;
        if (!scan_string(simple)) return false;
        // The slice keeps both quotes; AppendUnescaped counts on them.
        h.String(std::string_view(text.data() + st, i - st), simple);
        break;
      }
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        size_t st = i;
        if (!scan_number()) return false;
        h.Number(std::string_view(text.data() + st, i - st));
        break;
      }
      case 't': {
        size_t st = i;
        if (!scan_literal("true", "true")) return false;
        h.Literal(std::string_view(text.data() + st, i - st));
        break;
      }
      case 'f': {
        size_t st = i;
        if (!scan_literal("false", "false")) return false;
        h.Literal(std::string_view(text.data() + st, i - st));
        break;
      }
      case 'n': {
        size_t st = i;
        if (!scan_literal("null", "null")) return false;
        h.Literal(std::string_view(text.data() + st, i - st));
        break;
      }
      default:
        return bad(c, "looking for beginning of value");
    }

    if (container_open) {
      // An array needs no step here, as its first value already starts at s[i]. An object first
      // has its key and colon consumed.
      if (stack.back() == 1) {
        // s[i] == '"': a key.
        size_t st = i;
        bool simple;
        if (!scan_string(simple)) return false;
        h.Key(std::string_view(text.data() + st, i - st), simple);
        skip_ws();
        if (i >= n) return eof();
        if (s[i] != ':') return bad(s[i], "after object key");
        i++;
        h.Colon();
        skip_ws();
        if (i >= n) return eof();
      }
      continue;  // the first value of the container
    }

    // ---- after a complete value ----
    for (;;) {
      // No container is open, so the top-level value has ended. White space may follow but nothing
      // else, and Trailing is called even when that space is empty.
      if (stack.empty()) {
        size_t st = i;
        skip_ws();
        if (i < n) return bad(s[i], "after top-level value");
        h.Trailing(std::string_view(text.data() + st, i - st));
        return true;
      }
      skip_ws();
      if (i >= n) return eof();
      c = s[i];
      if (stack.back() == 1) {
        if (c == ',') {
          i++;
          h.Comma();
          skip_ws();
          if (i >= n) return eof();
          // A quote is required after the comma, so {"a":1,} is refused at the brace.
          if (s[i] != '"') return bad(s[i], "looking for beginning of object key string");
          size_t st = i;
          bool simple;
          if (!scan_string(simple)) return false;
          h.Key(std::string_view(text.data() + st, i - st), simple);
          skip_ws();
          if (i >= n) return eof();
          if (s[i] != ':') return bad(s[i], "after object key");
          i++;
          h.Colon();
          skip_ws();
          if (i >= n) return eof();
          break;  // next value
        }
        if (c == '}') {
          i++;
          stack.pop_back();
          h.EndObject(false);
          // The closed container is itself a complete value, so the loop runs again for its
          // parent; nested closings such as ]]} are handled without reading a new value.
          continue;
        }
        return bad(c, "after object key:value pair");
      }
      if (c == ',') {
        i++;
        h.Comma();
        skip_ws();
        if (i >= n) return eof();
        // Leaves the inner loop to read the next value. In [1,] the bracket then reaches the
        // default case and is refused as the beginning of a value.
        break;  // next value
      }
      if (c == ']') {
        i++;
        stack.pop_back();
        h.EndArray(false);
        continue;
      }
      return bad(c, "after array element");
    }
  }
}

}  // namespace vellumark::encoding::internal
