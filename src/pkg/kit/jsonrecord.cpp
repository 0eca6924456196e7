/*
 * Turns the text of one JSON record into nodes that can be read, looked up in or converted to an
 * encoding Value. A node stands on a simdjson element, on a Value tree, or on neither. Parse tries
 * simdjson first and falls back to the generic parser, and Root hands out whichever result holds.
 * Nodes point into the parser's memory, so they must be used before its next Parse. Convert
 * refuses numbers whose spelling simdjson has lost, and the caller can then take Tree, which reads
 * the text again. JSONLinesReader drives all this line by line with the thread's shared parser.
 */
#include "pkg/kit/jsonrecord.h"

#include <fmt/core.h>
#include <simdjson.h>
#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "pkg/encoding/text.h"
#include "pkg/kit/jsondom.h"
#include "pkg/kit/store.h"

namespace vellumark::kit {

namespace dom = simdjson::dom;
using encoding::Type;
using encoding::Value;

namespace {

// Saturates, because casting a double outside int64's range is undefined: NaN gives 0, 1e300 gives
// the maximum, and 2.9 gives 2.
int64_t TruncToInt(double d) {
  if (std::isnan(d)) return 0;
  // As a double this constant rounds up to 2^63, so >= also stops 2^63 itself, which no longer
  // fits.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string IntText(int64_t v) {
  // The longest int64 takes 20 characters with its sign. to_chars writes no terminator, so the
  // length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

std::string UintText(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

// How a converted element keeps its numbers.
struct NumberRule {
  // Literals as written: false at a fractional number and at a 0 that may
  // have been "-0" (any 0 without the text), whose literals only the text
  // keeps.
  bool literal = true;
  // Asked when a 0 turns up; it must be the text the element was parsed from. Null makes literal
  // mode refuse each integer 0.
  JSONText* text = nullptr;
  int max_depth = 0;  // by value: deeper fails
  // By value, integers as built from integers rather than from their text.
  bool built = false;
};

// The element as the generic parser builds it (or by value).
bool Convert(const dom::element& e, Value& out, NumberRule& rule, int depth) {
  // The root counts as depth 1. With max_depth 1, an empty array passes, but in [7] the item
  // stands at depth 2 and fails the whole conversion.
  if (!rule.literal && depth > rule.max_depth) return false;
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      const dom::array a = e.get_array().value_unsafe();
      encoding::Array arr;
      arr.reserve(a.size());
      for (dom::element item : a) {
        if (!Convert(item, arr.emplace_back(), rule, depth + 1)) return false;
      }
      // Assigned after all items have converted, so a failure deep inside leaves the caller's
      // value untouched.
      out = Value(std::move(arr));
      return true;
    }
    case dom::element_type::OBJECT: {
      const dom::object o = e.get_object().value_unsafe();
      encoding::Object obj;
      obj.reserve(o.size());
      for (dom::key_value_pair kv : o) {
        // Duplicate keys are all kept, in the order of the text; choosing between them is left to
        // lookup.
        obj.emplace_back(std::string(kv.key), Value());
        if (!Convert(kv.value, obj.back().second, rule, depth + 1)) return false;
      }
      out = Value(std::move(obj));
      return true;
    }
    case dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      // simdjson reads "-0" as the integer 0 and drops the sign. Writing "0" back would change the
      // literal, so this gives up unless the text is known to hold no such token.
      if (rule.literal && v == 0 && (!rule.text || rule.text->MayHoldNegativeZero())) return false;
      out = rule.built ? Value(v) : Value::NumberLiteral(IntText(v));
      return true;
    }
    case dom::element_type::UINT64:
      // simdjson uses this type for integers above int64's maximum; smaller ones arrive as INT64.
      out = rule.built ? Value(e.get_uint64().value_unsafe())
                       : Value::NumberLiteral(UintText(e.get_uint64().value_unsafe()));
      return true;
    case dom::element_type::DOUBLE:
      // "1.50" and "1.5" parse alike.
      if (rule.literal) return false;
      out = Value(e.get_double().value_unsafe());
      return true;
    case dom::element_type::STRING:
      out = Value(e.get_string().value_unsafe());
      return true;
    case dom::element_type::BOOL:
      out = Value(e.get_bool().value_unsafe());
      return true;
    case dom::element_type::NULL_VALUE:
      out = Value();
      return true;
  }
  return false;
}

}  // namespace

bool JSONNode::AsBool() const {
  if (tree_) return tree_->IsBool() && tree_->AsBool();
  if (!has_dom_) return false;
  bool b = false;
  return !JSONNodeAccess::Dom(*this).get_bool().get(b) && b;
}

// For a parsed element the type decides, not the value: 1.0 is a DOUBLE and so not integral here.
bool JSONNode::IsIntegral() const {
  if (tree_) return tree_->IsIntegral();
  if (!has_dom_) return false;
  const auto t = JSONNodeAccess::Dom(*this).type();
  return t == dom::element_type::INT64 || t == dom::element_type::UINT64;
}

int64_t JSONNode::AsInt() const {
  if (tree_) return tree_->AsInt();
  if (!has_dom_) return 0;
  const dom::element e = JSONNodeAccess::Dom(*this);
  switch (e.type()) {
    case dom::element_type::INT64:
      return e.get_int64().value_unsafe();
    case dom::element_type::UINT64:
      // These values lie above int64's maximum, so the detour through double ends in the clamp:
      // 18446744073709551615 comes back as 9223372036854775807.
      return TruncToInt(static_cast<double>(e.get_uint64().value_unsafe()));
    case dom::element_type::DOUBLE:
      return TruncToInt(e.get_double().value_unsafe());
    default:
      return 0;
  }
}

double JSONNode::AsDouble() const {
  if (tree_) return tree_->AsDouble();
  if (!has_dom_) return 0;
  double d = 0;
  // get_double converts integer elements too; for other types it reports an error, which becomes
  // 0.
  if (JSONNodeAccess::Dom(*this).get_double().get(d)) return 0;
  return d;
}

// Gives a view, not a copy: for a parsed element it points into the parser's string storage, which
// the next parse overwrites.
std::string_view JSONNode::AsString() const {
  if (tree_) return tree_->IsString() ? std::string_view(tree_->AsString()) : std::string_view();
  if (!has_dom_) return {};
  std::string_view s;
  if (JSONNodeAccess::Dom(*this).get_string().get(s)) return {};
  return s;
}

JSONNode JSONNode::Find(std::string_view key) const {
  if (tree_) {
    const Value* v = tree_->Find(key);
    return v ? JSONNode(v) : JSONNode();
  }
  if (!has_dom_) return {};
  const dom::element e = JSONNodeAccess::Dom(*this);
  dom::object o;
  if (e.get_object().get(o)) return {};
  JSONNode found;
  // Runs through all members without stopping at a match, so the last duplicate wins:
  // {"a":1,"a":null} yields the null.
  for (dom::key_value_pair kv : o) {
    if (kv.key == key) found = JSONNodeAccess::Of(kv.value);
  }
  return found;
}

void JSONNode::ForEachItemImpl(void* ctx, void (*fn)(void*, const JSONNode&)) const {
  if (tree_) {
    if (!tree_->IsArray()) return;
    for (const Value& v : tree_->AsArray()) fn(ctx, JSONNode(&v));
    return;
  }
  if (!has_dom_) return;
  const dom::element e = JSONNodeAccess::Dom(*this);
  dom::array a;
  if (e.get_array().get(a)) return;
  for (dom::element item : a) fn(ctx, JSONNodeAccess::Of(item));
}

// False means that fn asked to stop. A node that is no object counts as one without members and
// gives true. Duplicate keys are each passed on.
bool JSONNode::EachMemberImpl(void* ctx, bool (*fn)(void*, std::string_view, const JSONNode&)) const {
  if (tree_) {
    if (!tree_->IsObject()) return true;
    for (const auto& [k, v] : tree_->AsObject()) {
      if (!fn(ctx, k, JSONNode(&v))) return false;
    }
    return true;
  }
  if (!has_dom_) return true;
  dom::object o;
  if (JSONNodeAccess::Dom(*this).get_object().get(o)) return true;
  for (dom::key_value_pair kv : o) {
    if (!fn(ctx, kv.key, JSONNodeAccess::Of(kv.value))) return false;
  }
  return true;
}

bool JSONNode::EachItemImpl(void* ctx, bool (*fn)(void*, const JSONNode&)) const {
  if (tree_) {
    if (!tree_->IsArray()) return true;
    for (const Value& v : tree_->AsArray()) {
      if (!fn(ctx, JSONNode(&v))) return false;
    }
    return true;
  }
  if (!has_dom_) return true;
  dom::array a;
  if (JSONNodeAccess::Dom(*this).get_array().get(a)) return true;
  for (dom::element item : a) {
    if (!fn(ctx, JSONNodeAccess::Of(item))) return false;
  }
  return true;
}

// The readers take the parsed element first: decoders call them for every
// member of every record.
bool JSONNode::ReadStr(std::string& out) const {
  if (has_dom_) {
    const dom::element e = JSONNodeAccess::Dom(*this);
    switch (e.type()) {
      // Null is a success that leaves out as it was, so a default set beforehand survives. The
      // other readers below keep the same rule.
      case dom::element_type::NULL_VALUE: return true;
      case dom::element_type::STRING: {
        const std::string_view s = e.get_string().value_unsafe();
        out.assign(s.data(), s.size());
        return true;
      }
      default: return false;
    }
  }
  if (!tree_ || tree_->IsNull()) return true;
  if (!tree_->IsString()) return false;
  out = tree_->AsString();
  return true;
}

bool JSONNode::ReadInt(int64_t& out) const {
  if (has_dom_) {
    const dom::element e = JSONNodeAccess::Dom(*this);
    switch (e.type()) {
      case dom::element_type::NULL_VALUE: return true;
      case dom::element_type::INT64: out = e.get_int64().value_unsafe(); return true;
      default: return false;  // beyond int64 or not integral
    }
  }
  if (!tree_ || tree_->IsNull()) return true;
  if (!tree_->IsNumber() || !tree_->IsIntegral()) return false;
  const std::string text = tree_->NumberText();
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed and fit int64. A literal such as 1e2 stops from_chars at the
  // "e" and is refused, with out unchanged.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  out = v;
  return true;
}

bool JSONNode::ReadDouble(double& out) const {
  if (has_dom_) {
    const dom::element e = JSONNodeAccess::Dom(*this);
    switch (e.type()) {
      case dom::element_type::NULL_VALUE: return true;
      // Integers beyond 2^53 may be rounded to the nearest double.
      case dom::element_type::INT64: out = static_cast<double>(e.get_int64().value_unsafe()); return true;
      case dom::element_type::UINT64: out = static_cast<double>(e.get_uint64().value_unsafe()); return true;
      case dom::element_type::DOUBLE: out = e.get_double().value_unsafe(); return true;
      default: return false;
    }
  }
  if (!tree_ || tree_->IsNull()) return true;
  if (!tree_->IsNumber()) return false;
  out = tree_->AsDouble();
  return true;
}

bool JSONNode::ReadBool(bool& out) const {
  if (has_dom_) {
    const dom::element e = JSONNodeAccess::Dom(*this);
    switch (e.type()) {
      case dom::element_type::NULL_VALUE: return true;
      case dom::element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
      default: return false;
    }
  }
  if (!tree_ || tree_->IsNull()) return true;
  if (!tree_->IsBool()) return false;
  out = tree_->AsBool();
  return true;
}

bool JSONNode::ToValue(Value& out) const {
  if (tree_) {
    out = *tree_;
    return true;
  }
  if (!has_dom_) {
    out = Value();
    return true;
  }
  NumberRule rule;
  // With no text to consult, a fractional number or any integer 0 makes this false. The depth is
  // not limited in this mode.
  return Convert(JSONNodeAccess::Dom(*this), out, rule, 1);
}

// Accepts more than the overload without text: a 0 passes as long as the text holds no possible
// "-0" token. Fractional numbers still fail.
bool JSONNode::ToValue(Value& out, JSONText& text) const {
  if (!has_dom_) return ToValue(out);
  NumberRule rule;
  rule.text = &text;
  return Convert(JSONNodeAccess::Dom(*this), out, rule, 1);
}

// Keeps numbers by value, so 1.50 becomes 1.5 instead of failing. The depth limit applies to
// parsed elements; a tree is copied whole.
bool JSONNode::ToParsedValue(Value& out, int max_depth) const {
  if (!has_dom_) return ToValue(out);
  NumberRule rule;
  rule.literal = false;
  rule.max_depth = max_depth;
  return Convert(JSONNodeAccess::Dom(*this), out, rule, 1);
}

Value JSONNode::ToNumericValue() const {
  if (!has_dom_) return tree_ ? *tree_ : Value();
  NumberRule rule;
  rule.literal = false;
  rule.built = true;
  rule.max_depth = std::numeric_limits<int>::max();
  Value out;
  // The result can go unchecked: by-value mode accepts all number types, and the depth limit is
  // the largest int.
  Convert(JSONNodeAccess::Dom(*this), out, rule, 1);
  return out;
}

std::string JSONNode::Minified() const {
  if (tree_) {
    encoding::EncodeOptions o;
    // Leaves <, > and & unescaped, as simdjson's minify does for the other kind of node.
    o.escape_html = false;
    return encoding::Encode(*tree_, o);
  }
  if (!has_dom_) return "null";
  return simdjson::minify(JSONNodeAccess::Dom(*this));
}

// Scans the text once and remembers the answer; a negative negative_zero_ means not scanned yet.
// It may say yes wrongly, since text inside a string such as "x,-0" also matches, which costs a
// refused conversion but loses no sign.
bool JSONText::MayHoldNegativeZero() {
  if (negative_zero_ < 0) {
    negative_zero_ = 0;
    const std::string_view t = text_;
    for (size_t at = t.find("-0"); at != std::string_view::npos; at = t.find("-0", at + 1)) {
      const char next = at + 2 < t.size() ? t[at + 2] : '\0';
      // A "-0" that goes on is another token: -0.5 and -0e1 are doubles, which literal mode
      // refuses anyway, and the "-01" in a date is no zero.
      if (next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9')) continue;
      size_t b = at;
      while (b > 0 && (t[b - 1] == ' ' || t[b - 1] == '\t' || t[b - 1] == '\n' || t[b - 1] == '\r')) --b;
      // A value can begin only at the start of the text or after one of these characters, blanks
      // aside. [1, -0] matches through the comma; 1e-0 does not, as an "e" stands before the
      // minus.
      if (b == 0 || t[b - 1] == ':' || t[b - 1] == ',' || t[b - 1] == '[') {
        negative_zero_ = 1;
        break;
      }
    }
  }
  return negative_zero_ == 1;
}

// Returns the index of the field a key fills, or -1. An exact spelling beats one that differs in
// case: for the name "id", "ID" gives 0 until "id" has been seen, and -1 afterwards. One bit is
// kept for each name, so there can be at most 32 names.
int FoldedFields::Match(std::string_view key) {
  const int n = static_cast<int>(names_.size());
  for (int i = 0; i < n; ++i) {
    if (key == names_[i]) {
      exact_ |= 1u << i;
      return i;
    }
  }
  for (int i = 0; i < n; ++i) {
    const std::string_view name = names_[i];
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return (exact_ & (1u << i)) ? -1 : i;
    }
  }
  return -1;
}

// Returns the index for the first exact use of a name, and kUnsure where a simple match could pick
// the wrong member. For "id", a second "id" is unsure; "ID" is unsure if folded_ is set and -1 if
// not. The seen bits limit this to 32 names.
int UniqueFields::Match(std::string_view key) {
  const int n = static_cast<int>(names_.size());
  for (int i = 0; i < n; ++i) {
    if (key == names_[i]) {
      const uint32_t bit = 1u << i;
      if (seen_ & bit) return kUnsure;
      seen_ |= bit;
      return i;
    }
  }
  if (!folded_) return -1;
  for (unsigned char c : key) {
    // strncasecmp compares bytes and cannot tell that a letter outside ASCII, such as the Kelvin
    // sign, folds to "k".
    if (c >= 0x80) return kUnsure;
  }
  for (const std::string_view name : names_) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) return kUnsure;
  }
  return -1;
}

// After a successful Parse, tree is set if the generic parser read the record; otherwise root
// holds it. The text is a view of the caller's bytes, not a copy.
struct JSONRecordParser::Impl {
  dom::parser parser;
  dom::element root;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  std::string_view text;
  std::unique_ptr<Value> tree;

  Impl() {
    // Deeper documents go to the generic parser, which sets the depth limit.
    if (parser.allocate(1 << 16, 256)) parser = dom::parser();
  }

  // Copies the text into a buffer of its own, because simdjson reads past the end and needs
  // padding there. The buffer at least doubles when it grows: a capacity of 100 and a need of 130
  // give 200. Returns zero on success.
  simdjson::error_code Load(std::string_view t) {
    const size_t need = t.size() + simdjson::SIMDJSON_PADDING;
    if (cap < need) {
      cap = std::max(need, cap * 2);
      buf.reset(new char[cap]);
    }
    std::memcpy(buf.get(), t.data(), t.size());
    std::memset(buf.get() + t.size(), 0, simdjson::SIMDJSON_PADDING);
    // The false tells simdjson not to make its own padded copy, which is right only because of the
    // padding added above.
    return parser.parse(buf.get(), t.size(), false).get(root);
  }

  // Very large records do not keep their working memory for the thread's
  // life.
  void Trim() {
    constexpr size_t kKeep = 16u << 20;
    if (cap > kKeep) {
      buf.reset();
      cap = 0;
    }
    // Checked apart from the buffer, as the parser's capacity grows on its own. Replacing the
    // parser frees what root points to, so this must not run while nodes are in use.
    if (parser.capacity() > kKeep) {
      parser = dom::parser();
      if (parser.allocate(1 << 16, 256)) parser = dom::parser();
    }
  }
};

JSONRecordParser::JSONRecordParser() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
JSONRecordParser::~JSONRecordParser() = default;

// One parser for each thread, shared by all callers on it: a nested Parse invalidates the nodes an
// outer caller still holds.
JSONRecordParser& JSONRecordParser::ForThread() {
  thread_local JSONRecordParser parser;
  return parser;
}

core::Error JSONRecordParser::Parse(std::string_view text) {
  Impl& m = *impl_;
  // Done before loading, so a large record keeps its memory until the next Parse and its nodes
  // stay valid until then.
  m.Trim();
  m.tree.reset();
  // Tree reads this view later, so the caller's text must outlive the call.
  m.text = text;
  simdjson::error_code e = m.Load(text);
  if (!e) return {};
  if (e == simdjson::UTF8_ERROR) {
    // Retries on a repaired copy. It may go out of scope afterwards, since Load copies it; m.text
    // still names the original bytes.
    const std::string fixed = encoding::ToValidUTF8(text);
    if (!m.Load(fixed)) return {};
  }
  // The generic parser has the last word: it reads records simdjson refuses, such as ones nested
  // deeper than 256 levels, and its error is the one reported.
  auto v = encoding::Parse(text);
  if (!v) return v.error();
  m.tree = std::make_unique<Value>(std::move(*v));
  return {};
}

JSONNode JSONRecordParser::Root() const {
  // The tree must come first: when it is set, the last simdjson load failed and root is not
  // usable.
  if (impl_->tree) return JSONNode(impl_->tree.get());
  return JSONNodeAccess::Of(impl_->root);
}

// Returns an independent copy. Without a tree this costs a second, full parse of the text, but
// numbers keep their spelling.
core::Result<Value> JSONRecordParser::Tree() const {
  if (impl_->tree) return Value(*impl_->tree);
  return encoding::Parse(impl_->text);
}

void RecordFields::Fail(std::string_view key, const JSONNode& v, std::string_view want) {
  // Keeps the first mismatch; later ones are dropped, and the caller can go on reading the
  // remaining fields.
  if (err.empty()) {
    err = fmt::format("json: cannot unmarshal {} into field {} of type {}", encoding::TypeName(v.type()), key, want);
  }
}

void RecordFields::Str(const JSONNode& obj, std::string_view key, std::string& out) {
  JSONNode v = obj.Find(key);
  if (v.IsNull()) return;
  if (!v.IsString()) return Fail(key, v, "string");
  out.assign(v.AsString());
}

// Checks the type without reading the value, for a field whose contents the caller does not need.
void RecordFields::CheckStr(const JSONNode& obj, std::string_view key) {
  JSONNode v = obj.Find(key);
  if (!v.IsNull() && !v.IsString()) Fail(key, v, "string");
}

void RecordFields::Int(const JSONNode& obj, std::string_view key, int64_t& out, std::string_view want) {
  JSONNode v = obj.Find(key);
  if (v.IsNull()) return;
  if (!v.IsNumber() || !v.IsIntegral()) return Fail(key, v, want);
  // Unlike ReadInt, this takes integers above int64's maximum from a parsed element and clamps
  // them.
  out = v.AsInt();
}

JSONNode RecordFields::Obj(const JSONNode& obj, std::string_view key) {
  JSONNode v = obj.Find(key);
  if (v.IsNull()) return {};
  if (!v.IsObject()) {
    // A wrong type is noted in err and then handled like null: the caller gets an empty node and
    // can go on.
    Fail(key, v, "object");
    return {};
  }
  return v;
}

JSONNode RecordFields::Arr(const JSONNode& obj, std::string_view key) {
  JSONNode v = obj.Find(key);
  if (v.IsNull()) return {};
  if (!v.IsArray()) {
    Fail(key, v, "array");
    return {};
  }
  return v;
}

namespace {

// True for an empty line too. Vertical tab and form feed count as blank here, although JSON does
// not allow them as whitespace.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

}  // namespace

core::Error JSONLinesReader::Read(int fd) {
  BufferedReader reader(fd, true, BufferedReader::kDefaultBufferSize);
  JSONRecordParser& json = JSONRecordParser::ForThread();
  core::Error err = ForEachRecordLine(reader, cap, stats, oversized, [&](int64_t number, std::string_view line) {
    // Counted before any check, so blank and malformed lines add to the total as well.
    bytes += static_cast<int64_t>(line.size());
    if (Blank(line)) return LineUse::kPassed;
    if (core::Error perr = json.Parse(line)) {
      // The callback is optional. A line that does not parse is skipped, not returned as an error
      // of Read.
      if (malformed) malformed(number, perr);
      return LineUse::kSkipped;
    }
    // The root is valid until the next line is parsed, so visit must copy what it keeps and must
    // not parse with this thread's parser while using it.
    return visit(number, line, json.Root());
  });
  if (err) return err.Wrap(fmt::format("read {} line {}", label, stats.lines + 1));
  return {};
}

}  // namespace vellumark::kit
