/*
 * Splits a JSON object or array into its direct children as slices of the original text, and
 * writes ready-made JSON text through the Writer. For a split, the text is first run through the
 * validating scanner with a handler that ignores the events. After that a cursor steps over the
 * children with few checks of its own, which works only because the scan has passed. Invalid text
 * therefore yields an error and no partial list.
 */
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/internal.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/scan.h"

namespace vellumark::encoding {
namespace {

struct NoopHandler {
  void BeginObject() {}
  void EndObject(bool) {}
  void BeginArray() {}
  void EndArray(bool) {}
  void Key(std::string_view, bool) {}
  void String(std::string_view, bool) {}
  void Number(std::string_view) {}
  void Literal(std::string_view) {}
  void Comma() {}
  void Colon() {}
  void Trailing(std::string_view) {}
};

// The walks below trust their input: it has passed the validating scanner.
class Cursor {
 public:
  explicit Cursor(std::string_view t) : s_(t) {}
  void SkipSpace() {
    while (i_ < s_.size() && internal::IsJSONSpace(static_cast<unsigned char>(s_[i_]))) i_++;
  }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void Take() { i_++; }
  // One whole value, containers included; iterative, so depth costs no stack.
  std::string_view Value() {
    const size_t start = i_;
    int depth = 0;
    do {
      const char c = s_[i_];
      if (c == '"') {
        // Strings are taken whole so that brackets inside them do not count: in [1,"]"] depth
        // returns to 0 at the last character.
        String();
      } else if (c == '{' || c == '[') {
        depth++;
        i_++;
      } else if (c == '}' || c == ']') {
        depth--;
        i_++;
      } else if (depth == 0) {
        // A bare number, true, false or null has no closing mark and runs up to the next delimiter
        // or the end.
        while (i_ < s_.size() && !internal::IsJSONSpace(static_cast<unsigned char>(s_[i_])) && s_[i_] != ',' &&
               s_[i_] != '}' && s_[i_] != ']')
          i_++;
      } else {
        i_++;
      }
    } while (depth > 0);
    return s_.substr(start, i_ - start);
  }
  // Starts on the opening quote and returns the text with both quotes. A backslash steps over two
  // bytes, so an escaped quote does not end the string.
  std::string_view String() {
    const size_t start = i_++;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    i_++;
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

core::Error Validate(std::string_view text) {
  NoopHandler h;
  std::string err;
  if (!internal::ScanJSON(text, h, err)) return core::Error::New(std::move(err));
  return {};
}

// Walks the members or items of the container that opens the text, calling
// `each` with the cursor at the start of every one.
template <class F>
core::Error EachChild(std::string_view text, char open, const char* what, F each) {
  if (auto e = Validate(text)) return e;
  Cursor c(text);
  c.SkipSpace();
  if (c.Peek() != open) return core::Error::Format("json: not {}", what);
  c.Take();
  c.SkipSpace();
  const char close = open == '{' ? '}' : ']';
  while (c.Peek() != close) {
    each(c);
    c.SkipSpace();
    if (c.Peek() == ',') {
      c.Take();
      c.SkipSpace();
    }
  }
  return {};
}

}  // namespace

core::Result<std::vector<RawMember>> RawMembers(std::string_view object_text) {
  std::vector<RawMember> out;
  auto e = EachChild(object_text, '{', "an object", [&](Cursor& c) {
    RawMember m;
    m.key_text = c.String();
    internal::AppendUnescaped(m.key, m.key_text);
    c.SkipSpace();
    c.Take();  // ':'
    c.SkipSpace();
    m.value = c.Value();
    out.push_back(std::move(m));
  });
  if (e) return e;
  return out;
}

// The views point into array_text, so it must outlive the result.
core::Result<std::vector<std::string_view>> RawItems(std::string_view array_text) {
  std::vector<std::string_view> out;
  auto e = EachChild(array_text, '[', "an array", [&](Cursor& c) { out.push_back(c.Value()); });
  if (e) return e;
  return out;
}

Writer& Writer::RawValue(std::string_view json) {
  std::string prefix = opts_.prefix;
  // With indent 2 and three entries on stack_ this adds 6 spaces after the configured prefix.
  prefix.append(static_cast<size_t>(opts_.indent) * stack_.size(), ' ');
  auto text = opts_.indent > 0 ? Indent(json, opts_.indent, prefix) : Compact(json);
  // Text that cannot be formatted is written as null, and the caller gets no error from here.
  return text.ok() ? Raw(*text) : Null();
}

}  // namespace vellumark::encoding
