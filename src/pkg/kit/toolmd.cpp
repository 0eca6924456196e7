/*
 * Turns tool calls and their output into Markdown text: code fences, inline code, diffs, JSON
 * dumps, and labelled inputs and results, with the cleaning and name matching these need.
 * CodeFence and InlineCode size their delimiters by the longest run of backticks in the content,
 * so the content cannot close them early. Objects are written with sorted keys, which keeps the
 * text independent of the order in which distinct members arrive. Many functions answer with an
 * empty string when there is nothing to show, and callers such as JoinToolCall rely on that.
 */
#include "pkg/kit/toolmd.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <utf8proc.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/slug.h"

namespace vellumark::kit {

using encoding::Type;
using encoding::Value;

namespace {

// Jumps from one backtick to the next with memchr: tool output is mostly
// long text with few backticks, and a byte-by-byte loop over it was a tenth
// of building a Claude Code session.
size_t LongestBacktickRun(std::string_view s) {
  size_t best = 0;
  for (size_t i = s.find('`'); i != std::string_view::npos;) {
    size_t end = i + 1;
    while (end < s.size() && s[end] == '`') ++end;
    best = std::max(best, end - i);
    i = s.find('`', end);
  }
  return best;
}

// Unicode lower case of every code point; invalid bytes are kept as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += core::ASCIILowerByte(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Four bytes hold any code point in UTF-8. The lower-case form may differ in length from the
    // original, so the input advances by n and the output by m.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

// Shortest text that reads back to the same double, in plain decimal
// notation without an exponent (digits beyond the shortest ones are zeros).
std::string FormatPlainFloat(double v) {
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back to the same value,
  // as in 1.5e+03 for 1500. Digits and exponent are then taken apart to place the point by hand:
  // 15 with exp 3 needs two more zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return encoding::FormatFloat(v);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  std::string out;
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus that to_chars writes is stepped
  // over; otherwise exp would stay 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  int nd = static_cast<int>(digits.size());
  // 0.00015 arrives as 1.5e-04: exp is -4, so three zeros go between the point and the digits 15.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= nd) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

// ok tells an empty string value apart from null, an array or an object, which have no scalar
// text; both cases return an empty string.
std::string ScalarText(const Value& v, bool& ok) {
  ok = true;
  switch (v.type()) {
    case Type::String:
      return v.AsString();
    case Type::Bool:
      return v.AsBool() ? "true" : "false";
    case Type::Number:
      // Integers print as digits; numbers read from JSON are floating point.
      if (v.BuiltFromInt()) return v.NumberText();
      return FormatPlainFloat(v.AsDouble());
    default:
      ok = false;
      return {};
  }
}

// Keys are tried in the order given, and the first one holding a scalar wins, even if its text is
// empty; null, arrays and objects are passed over. If a is null and b is 5, the keys a and b give
// "5".
template <typename Keys>
std::string StringValueImpl(const Value& input, const Keys& keys) {
  if (!input.IsObject()) return {};
  for (const auto& k : keys) {
    const Value* v = input.Find(k);
    if (!v) continue;
    bool ok;
    std::string s = ScalarText(*v, ok);
    if (ok) return s;
  }
  return {};
}

template <typename Keys>
bool Contains(const Keys& keys, std::string_view k) {
  for (const auto& x : keys)
    if (std::string_view(x) == k) return true;
  return false;
}

// The result holds copies, sorted by key and with one entry per name, as SortedMembers delivers
// them. Only top-level members are dropped; the same key deeper inside a value stays. Anything but
// an object gives an empty object.
template <typename Keys>
Value WithoutKeysImpl(const Value& input, const Keys& keys) {
  Value out = Value::NewObject();
  if (!input.IsObject()) return out;
  auto& obj = out.AsObject();
  for (const auto& [k, v] : SortedMembers(input)) {
    if (!Contains(keys, k)) obj.emplace_back(std::string(k), *v);
  }
  return out;
}

encoding::EncodeOptions CompactSorted() {
  encoding::EncodeOptions o;
  o.sort_keys = true;
  return o;
}

encoding::EncodeOptions IndentedSorted() {
  encoding::EncodeOptions o;
  o.sort_keys = true;
  o.indent = 2;
  return o;
}

template <typename Keys>
std::string RenderGenericJSONImpl(const Value& input, const Keys& excluded) {
  if (!input.IsObject()) return {};
  Value copy = WithoutKeysImpl(input, excluded);
  if (copy.Empty()) return {};
  return CodeFence("json", encoding::Encode(copy, IndentedSorted()));
}

// Skips one escape sequence starting at s[i] == ESC (or a C1 introducer of
// `c1len` bytes); returns the index after it.
size_t SkipEscape(std::string_view s, size_t i, char kind, size_t intro_len) {
  size_t j = i + intro_len;
  const size_t n = s.size();
  switch (kind) {
    // For ESC [1;31m the first loop takes 1;31, the second finds nothing, and m is the final byte,
    // so the returned index is that of the text after it.
    case '[': {  // CSI: parameters, intermediates, one final byte
      while (j < n && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
      while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
      if (j < n && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
      return j;
    }
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_': {  // string sequences, ended by BEL or ST (ESC \ or C1 ST)
      while (j < n) {
        unsigned char c = static_cast<unsigned char>(s[j]);
        if (c == 0x07) return j + 1;
        if (c == 0x1B && j + 1 < n && s[j + 1] == '\\') return j + 2;
        if (c == 0xC2 && j + 1 < n && static_cast<unsigned char>(s[j + 1]) == 0x9C) return j + 2;
        ++j;
      }
      // Without a terminator the rest of the text counts as part of the sequence and is dropped.
      return n;
    }
    default:
      return j;
  }
}

}  // namespace

// The views and pointers reach into obj, so obj has to outlive the result and keep its members
// unchanged meanwhile. Anything but an object gives an empty list.
std::vector<std::pair<std::string_view, const Value*>> SortedMembers(const Value& obj) {
  std::vector<std::pair<std::string_view, const Value*>> out;
  if (!obj.IsObject()) return out;
  const auto& members = obj.AsObject();
  out.reserve(members.size());
  for (const auto& m : members) out.emplace_back(m.first, &m.second);
  // Stable sort keeps duplicates in input order; the last of each run wins.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Compacts in place: members a=1, b=2, a=3 sort to a=1, a=3, b=2; the first a is skipped because
  // its neighbour has the same name, and a=3, b=2 remain. w cannot pass r, so no unread entry is
  // overwritten.
  size_t w = 0;
  for (size_t r = 0; r < out.size(); ++r) {
    if (r + 1 < out.size() && out[r + 1].first == out[r].first) continue;
    out[w++] = out[r];
  }
  out.resize(w);
  return out;
}

void AppendCodeFence(std::string& out, std::string_view language, std::string_view content) {
  // At least three backticks, and one more than the longest run inside: content with a run of
  // three gets a fence of four.
  const size_t len = std::max<size_t>(3, LongestBacktickRun(content) + 1);
  out.reserve(out.size() + 2 * len + language.size() + content.size() + 2);
  out.append(len, '`');
  out += language;
  out += '\n';
  out += content;
  out += '\n';
  out.append(len, '`');
}

std::string CodeFence(std::string_view language, std::string_view content) {
  std::string out;
  AppendCodeFence(out, language, content);
  return out;
}

std::string LeadAndFence(std::string_view lead, std::string_view language, std::string_view content) {
  std::string out;
  if (!lead.empty()) out.append(lead).append("\n\n");
  if (!content.empty()) AppendCodeFence(out, language, content);
  return out;
}

std::string PathAndFence(std::string_view path, std::string_view language, std::string_view content) {
  return LeadAndFence(path.empty() ? std::string() : "Path: `" + std::string(path) + "`", language, content);
}

// A line break anywhere, even only at the end, moves the text into a fence, while "ok" stays on
// the label's line. The 8 in the reservations is the length of the label with its space or line
// break.
std::string OutputBlock(std::string_view prefix, std::string_view text) {
  std::string out;
  if (text.find('\n') == std::string_view::npos) {
    out.reserve(prefix.size() + 8 + text.size());
    out.append(prefix).append("Output: ").append(text);
    return out;
  }
  const std::string fence = CodeFence("text", text);
  out.reserve(prefix.size() + 8 + fence.size());
  out.append(prefix).append("Output:\n").append(fence);
  return out;
}

std::string TextOrFence(std::string_view text) {
  return text.find('\n') == std::string_view::npos ? std::string(text) : CodeFence("text", text);
}

std::string AddResultPrefix(std::string_view text) {
  const bool one_line = text.find('\n') == std::string_view::npos;
  std::string out;
  out.reserve(8 + text.size());
  out.append(one_line ? "Result: " : "Result:\n").append(text);
  return out;
}

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Leaves no doubled separators: "a", "" and "b" with a comma give "a,b", where JoinTexts gives
// "a,,b".
std::string JoinNonEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Returns a view, not a copy, so output has to outlive it. Missing or non-string content looks the
// same as blank content.
std::string_view ToolOutputContent(const encoding::Value& output) {
  const encoding::Value* c = output.type() == encoding::Type::Object ? output.Find("content") : nullptr;
  if (!c || !c->IsString()) return {};
  return core::TrimASCIISpace(c->AsString());
}

// output_after receives the text that must come before the output and returns both together; an
// empty return means there is no output. For input "ls " it gets "ls" and a blank line, and if it
// returns nothing the result is "ls".
std::string JoinToolCall(std::string_view input, const std::function<std::string(std::string_view)>& output_after) {
  const std::string_view in = core::TrimASCIISpace(input);
  if (in.empty()) return output_after({});
  // The output half starts with its label and ends with its text or fence,
  // so it has nothing to trim.
  std::string joined = output_after(std::string(in) + "\n\n");
  if (joined.empty()) return std::string(in);
  return joined;
}

std::string RenderToolInput(const ToolInputRenderers& table, std::string_view tool_name, const encoding::Value& input,
                            const ToolInputRenderer& fallback) {
  // The table's keys must already be in normalised form: "Read_File" is looked up as "readfile",
  // so an entry named "read_file" would not be found.
  auto it = table.find(NormalizeToolName(tool_name));
  return it == table.end() ? fallback(input) : it->second(input);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Folds each run of white space, line breaks included, into one space, so text spread over several
// lines still fits in one code span.
std::string InlineCode(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view f : SplitUnicodeFields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  if (joined.find('`') == std::string::npos) return "`" + joined + "`";
  // The spaces keep a backtick at either edge of the text from merging with the delimiter and
  // changing its length. A single backtick inside gives delimiters of two.
  std::string delim(LongestBacktickRun(joined) + 1, '`');
  return delim + " " + joined + " " + delim;
}

std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      if (i + 1 >= n) break;
      char k = s[i + 1];
      if (k == '[' || k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
        i = SkipEscape(s, i, k, 2);
      } else {
        // ESC, intermediates 0x20-0x2F, one final byte 0x30-0x7E.
        size_t j = i + 1;
        while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
        // ESC ( B goes as a whole: the parenthesis is an intermediate and B the final byte. If
        // neither range fits, j stays at i + 1 and only the ESC is removed.
        if (j < n && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
        i = j;
      }
      continue;
    }
    if (c == 0xC2 && i + 1 < n) {  // C1 introducers written as UTF-8
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      char kind = d == 0x9B ? '[' : d == 0x9D ? ']' : d == 0x90 ? 'P' : d == 0x98 ? 'X' : d == 0x9E ? '^'
                                                                                       : d == 0x9F ? '_' : 0;
      if (kind) {
        i = SkipEscape(s, i, kind, 2);
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::string SanitizeShellOutput(std::string_view text) {
  // Most output is plain text: one scan for a byte any step below would
  // touch (CR, escapes and other controls, DEL, a C1 lead byte) settles it,
  // and it is copied once instead of three times a byte at a time.
  bool plain = true;
  for (unsigned char c : text) {
    if (c < 32 ? (c != '\n' && c != '\t') : (c == 127 || c == 0xC2)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops only the CR of a CRLF pair. A lone CR passes here and goes with the other controls
    // below, with no line break in its place.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  // Has to come before the control filter: once the ESC byte of ESC [31m was gone, "[31m" would be
  // left as visible text.
  std::string stripped = StripANSI(lf);
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(stripped[i]);
    if ((c < 32 && c != '\n' && c != '\t') || c == 127) continue;
    if (c == 0xC2 && i + 1 < stripped.size()) {
      unsigned char d = static_cast<unsigned char>(stripped[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {  // U+0080..U+009F
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string StringValue(const Value& input, std::initializer_list<std::string_view> keys) {
  return StringValueImpl(input, keys);
}
std::string StringValue(const Value& input, const std::vector<std::string>& keys) {
  return StringValueImpl(input, keys);
}

// One element that is not a string rejects the whole array, so a caller does not take part of a
// list for all of it. An empty array gives an empty list, not nullopt.
std::optional<std::vector<std::string>> StringList(const Value& v) {
  if (!v.IsArray()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.Size());
  for (const auto& e : v.AsArray()) {
    if (!e.IsString()) return std::nullopt;
    out.push_back(e.AsString());
  }
  return out;
}

Value WithoutKeys(const Value& input, std::initializer_list<std::string_view> keys) {
  return WithoutKeysImpl(input, keys);
}
Value WithoutKeys(const Value& input, const std::vector<std::string>& keys) { return WithoutKeysImpl(input, keys); }

// "Read_File", "read-file" and " readFile " all become "readfile", the form RenderToolInput looks
// up.
std::string NormalizeToolName(std::string_view name) {
  std::string out;
  for (char c : Lower(core::TrimUnicodeSpace(name))) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += c;
  }
  return out;
}

std::string TodoSymbol(std::string_view status) {
  std::string s = Lower(core::TrimUnicodeSpace(status));
  if (s == "completed" || s == "done") return "x";
  if (s == "in_progress" || s == "active") return "\u26A1";
  return " ";
}

std::string LanguageFromPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // The dot is sought in the last path element only, so "a.d/Makefile" has no language. A leading
  // dot counts as well: ".bashrc" gives "bashrc".
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = Lower(base.substr(dot + 1));
  if (ext.empty()) return {};
  static const std::map<std::string, std::string, std::less<>> table = {
      {"c", "c"},         {"h", "c"},           {"cc", "cpp"},  {"cpp", "cpp"},       {"hpp", "cpp"},
      {"cs", "csharp"},   {"js", "javascript"}, {"jsx", "javascript"}, {"ts", "typescript"},
      {"tsx", "typescript"}, {"md", "markdown"}, {"py", "python"}, {"rb", "ruby"},   {"rs", "rust"},
      {"yml", "yaml"},
  };
  auto it = table.find(ext);
  return it != table.end() ? it->second : ext;
}

// Lines are not matched up: old "a", "b" and new "a", "c" give -a, -b, +a, +c, with the unchanged
// line on both sides. An empty side adds no lines.
std::string FormatDiffBlock(std::string_view old_text, std::string_view new_text) {
  std::string body;
  body.reserve(old_text.size() + new_text.size() + 64);
  auto lines = [&body](std::string_view text, char mark) {
    if (text.empty()) return;
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      body += mark;
      if (nl == std::string_view::npos) {
        body += text.substr(start);
        body += '\n';
        break;
      }
      body += text.substr(start, nl - start);
      body += '\n';
      start = nl + 1;
    }
  };
  lines(old_text, '-');
  lines(new_text, '+');
  return CodeFence("diff", core::TrimRightBytes(body, "\n"));
}

std::string RenderGenericJSON(const Value& input, std::initializer_list<std::string_view> excluded) {
  return RenderGenericJSONImpl(input, excluded);
}
std::string RenderGenericJSON(const Value& input, const std::vector<std::string>& excluded) {
  return RenderGenericJSONImpl(input, excluded);
}

std::string JSONText(const Value& v) {
  if (v.IsString()) return v.AsString();
  return encoding::Encode(v, CompactSorted());
}

// Differs from ScalarText in giving null a text, in how it formats floating-point numbers, and in
// writing arrays and objects as JSON instead of refusing them.
std::string ToolInputValueString(const Value& v) {
  switch (v.type()) {
    case Type::String:
      return v.AsString();
    case Type::Bool:
      return v.AsBool() ? "true" : "false";
    case Type::Null:
      return "<nil>";
    case Type::Number:
      // Integers print as digits; numbers read from JSON are floating point.
      if (v.BuiltFromInt()) return v.NumberText();
      return encoding::FormatVFloat(v.AsDouble());
    default:
      break;
  }
  std::string compact = encoding::Encode(v, CompactSorted());
  // The limit counts bytes of the compact form. The indented form has line breaks, which makes
  // RenderToolInputList put it in a fence.
  if (compact.size() > 80) return encoding::Encode(v, IndentedSorted());
  return compact;
}

std::string RenderToolInputList(const Value& input) {
  auto members = SortedMembers(input);
  std::erase_if(members, [](const auto& m) { return !m.first.empty() && m.first[0] == '_'; });
  if (members.empty()) return {};
  std::string out = "\n**Input:**\n\n";
  for (const auto& [key, value] : members) {
    std::string v = ToolInputValueString(*value);
    out += "- ";
    out += key;
    if (v.find('\n') != std::string::npos) {
      out += ":\n\n";
      out += CodeFence("", v);
      out += "\n\n";
    } else if (v.find('`') == std::string::npos) {
      // Plain quoting keeps the value's spacing as it is; InlineCode would fold it, so that is
      // left to values with a backtick, which single backticks cannot hold.
      out += ": `";
      out += v;
      out += "`\n";
    } else {
      out += ": ";
      out += InlineCode(v);
      out += '\n';
    }
  }
  return out;
}

std::string CapRunes(std::string_view text, int limit) {
  // A text has no more code points than bytes, so a short one is settled without counting. "éé" is
  // four bytes but two code points, and passes a limit of 3 at the second test. A limit of 0 or
  // less means no cap.
  if (limit <= 0 || text.size() <= static_cast<size_t>(limit)) return std::string(text);
  if (encoding::RuneCount(text) <= static_cast<size_t>(limit)) return std::string(text);
  return encoding::TruncateRunes(text, static_cast<size_t>(limit)) + "\n\u2026 (output truncated)";
}

std::string RenderToolResult(std::string_view output) {
  if (core::TrimUnicodeSpace(output).empty()) return {};
  size_t end = output.find_last_not_of(" \t\n");
  std::string_view trimmed = end == std::string_view::npos ? std::string_view{} : output.substr(0, end + 1);
  // Capping comes before fencing, so the closing fence cannot be cut off and the truncation note
  // stands inside the block.
  std::string capped = CapRunes(trimmed, 2000);
  std::string out = "\n**Result:**\n\n";
  out += CodeFence("", capped);
  out += '\n';
  return out;
}

// Empty pieces are kept: "a,,b" split at commas gives three, and empty text gives one empty piece,
// so the result has at least one element.
std::vector<std::string> SplitText(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace vellumark::kit
