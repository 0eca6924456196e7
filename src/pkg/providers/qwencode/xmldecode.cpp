/*
 * Parses the first XML element of a text, with everything inside it, into a tree. Reader moves one
 * position over the input: Starts only looks, while the skip and read helpers advance. A start tag
 * pushes an element on a stack, its closing tag moves it into its parent, and the end of the root
 * returns the tree at once, so text after the root is not examined. Any error ends the parse with
 * a byte offset and no partial tree.
 */
#include "pkg/providers/qwencode/xmldecode.h"

#include <fmt/core.h>

#include "pkg/encoding/text.h"

namespace vellumark::providers::qwencode {

namespace {

// Setting bit 0x20 folds ASCII capitals to small letters, so 'Q' (0x51) tests as 'q' (0x71). Bytes
// from 0x80 up are accepted unchecked, which lets UTF-8 names through without decoding them.
bool IsNameStart(unsigned char c) { return c == '_' || c == ':' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0x80; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Drops the prefix up to the first colon: "a:b" gives "b", and a name without a colon is kept
// whole.
std::string LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Holds a view, so the text must outlive the reader. It serves one Parse call, as the position and
// the name stack are not reset.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  core::Result<XMLElement> Parse() {
    // Prolog: white space, comments, processing instructions.
    for (;;) {
      SkipSpace();
      if (Starts("<!--")) {
        if (auto e = SkipUntil("-->")) return e;
      } else if (Starts("<?")) {
        if (auto e = SkipUntil("?>")) return e;
      } else {
        break;
      }
    }
    if (!Starts("<") || Starts("</") || Starts("<!")) return Fail("expected an element");

    // The open elements, innermost last. raw_names_ is pushed and popped in step with it and holds
    // the same elements' names with their prefixes.
    std::vector<XMLElement> stack;
    for (;;) {
      if (pos_ >= s_.size()) return Fail("unexpected end of input");
      // The order of these tests matters because they match prefixes: comments and CDATA must come
      // before the general "<!", and plain "<" must come last.
      if (Starts("<!--")) {
        if (auto e = SkipUntil("-->")) return e;
      } else if (Starts("<![CDATA[")) {
        if (stack.empty()) return Fail("character data outside the element");
        pos_ += 9;
        size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return Fail("unterminated CDATA section");
        // CDATA is copied as it stands, so "&lt;" in it remains four characters.
        stack.back().text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (Starts("<!")) {
        return Fail("unsupported declaration");
      } else if (Starts("<?")) {
        if (auto e = SkipUntil("?>")) return e;
      } else if (Starts("</")) {
        pos_ += 2;
        std::string name;
        if (auto e = ReadName(name)) return e;
        SkipSpace();
        if (!Starts(">")) return Fail("expected > after the closing tag name");
        ++pos_;
        if (stack.empty()) return Fail("unexpected closing tag");
        // The full names must match: <a:x> closed by </b:x> is an error although both have the
        // local name "x".
        if (stack.back().name != LocalName(name) || raw_names_.back() != name) {
          return Fail(fmt::format("element <{}> closed by </{}>", raw_names_.back(), name));
        }
        XMLElement done = std::move(stack.back());
        stack.pop_back();
        raw_names_.pop_back();
        if (stack.empty()) return done;
        stack.back().children.push_back(std::move(done));
      } else if (Starts("<")) {
        ++pos_;
        XMLElement el;
        std::string name;
        if (auto e = ReadName(name)) return e;
        el.name = LocalName(name);
        bool self_closing = false;
        for (;;) {
          bool spaced = SkipSpace();
          if (Starts("/>")) {
            pos_ += 2;
            self_closing = true;
            break;
          }
          if (Starts(">")) {
            ++pos_;
            break;
          }
          // The tag's end was tested first, so only a further attribute needs the space:
          // x="1"y="2" is refused, while x="1"> is fine.
          if (!spaced) return Fail("expected white space before an attribute");
          std::string attr;
          if (auto e = ReadName(attr)) return e;
          SkipSpace();
          if (!Starts("=")) return Fail("attribute without a value");
          ++pos_;
          SkipSpace();
          if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return Fail("unquoted attribute value");
          // Only the same quote ends the value, so the other kind may appear inside it.
          char q = s_[pos_++];
          std::string value;
          for (;;) {
            if (pos_ >= s_.size()) return Fail("unterminated attribute value");
            char c = s_[pos_];
            if (c == q) {
              ++pos_;
              break;
            }
            if (c == '<') return Fail("< in an attribute value");
            if (c == '&') {
              if (auto e = ReadReference(value)) return e;
            } else {
              value.push_back(c);
              ++pos_;
            }
          }
          el.attributes.emplace_back(LocalName(attr), std::move(value));
        }
        if (self_closing) {
          if (stack.empty()) return el;
          stack.back().children.push_back(std::move(el));
        } else {
          // Parsing does not recurse, but destroying the nested tree does, one level per element,
          // and this limit bounds it. A self-closing element is never pushed and so is not
          // counted.
          if (static_cast<int>(stack.size()) >= kMaxXMLDepth) return Fail("elements nested too deeply");
          stack.push_back(std::move(el));
          raw_names_.push_back(name);
        }
      } else {
        // Character data up to the next tag.
        if (stack.empty()) return Fail("character data outside the element");
        // All text directly inside an element runs together, and its place among the children is
        // lost: <p>a<b/>c</p> gives "ac" with one child.
        std::string& text = stack.back().text;
        while (pos_ < s_.size() && s_[pos_] != '<') {
          if (s_[pos_] == '&') {
            if (auto e = ReadReference(text)) return e;
          } else {
            text.push_back(s_[pos_++]);
          }
        }
      }
    }
  }

 private:
  // At the end of input the rest is empty or shorter than `p`, which compares unequal, so no
  // bounds check is needed while pos_ stays within the text.
  bool Starts(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  bool SkipSpace() {
    size_t start = pos_;
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    return pos_ > start;
  }
  core::Error SkipUntil(std::string_view end) {
    // The search starts after the two opening characters, so the "?" of "<?" cannot also serve as
    // the end in "<?>". On failure pos_ has not moved, and the error points at the opening.
    size_t at = s_.find(end, pos_ + 2);
    if (at == std::string_view::npos) return Fail("unterminated comment or instruction");
    pos_ = at + end.size();
    return {};
  }
  core::Error ReadName(std::string& out) {
    if (pos_ >= s_.size() || !IsNameStart(static_cast<unsigned char>(s_[pos_]))) return Fail("invalid name");
    size_t start = pos_;
    while (pos_ < s_.size() && IsNameChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    return {};
  }
  // Decodes the reference at pos_, which must be on the "&", and appends its character to `out`.
  // Only the five predefined names and numeric forms are known.
  core::Error ReadReference(std::string& out) {
    size_t semi = s_.find(';', pos_);
    // The limit allows 11 characters between "&" and ";", enough for "#x10FFFF", and keeps a stray
    // "&" from pairing with a distant semicolon.
    if (semi == std::string_view::npos || semi - pos_ > 12) return Fail("invalid character entity");
    std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref.size() >= 2 && ref[0] == '#') {
      // Only a small "x" marks hexadecimal; in "&#X41;" the "X" fails as a digit.
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return Fail("invalid character entity");
      uint32_t cp = 0;
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
        if (d < 0) return Fail("invalid character entity");
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Checked after each digit, so the next multiplication cannot overflow 32 bits. For "#x41"
        // the value goes 4, then 65, which is "A".
        if (cp > 0x10FFFF) return Fail("invalid character entity");
      }
      // Refuses code points that XML 1.0 does not allow, such as zero, most control characters and
      // the surrogates.
      bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                     (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
      if (!allowed) return Fail("invalid character entity");
      encoding::AppendRune(out, cp);
    } else {
      return Fail(fmt::format("invalid character entity &{};", ref));
    }
    return {};
  }
  core::Error Fail(std::string what) const { return core::Error::Format("XML syntax error at offset {}: {}", pos_, what); }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<std::string> raw_names_;
};

}  // namespace

core::Result<XMLElement> ParseXMLElement(std::string_view text) { return Reader(text).Parse(); }

}  // namespace vellumark::providers::qwencode
