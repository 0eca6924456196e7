#include "pkg/kit/jsonrecord.h"

#include <fmt/core.h>
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "pkg/encoding/text.h"
#include "pkg/kit/store.h"

namespace vellumark::kit {

namespace dom = simdjson::dom;
using encoding::Type;
using encoding::Value;

static_assert(sizeof(dom::element) <= 16 && alignof(dom::element) <= 8);
static_assert(std::is_trivially_copyable_v<dom::element>);

struct JSONNodeAccess {
  static JSONNode Of(const dom::element& e) {
    JSONNode n;
    n.has_dom_ = true;
    std::memcpy(n.dom_, &e, sizeof e);
    return n;
  }
  static dom::element Dom(const JSONNode& n) {
    dom::element e;
    std::memcpy(&e, n.dom_, sizeof e);
    return e;
  }
  static bool HasDom(const JSONNode& n) { return n.has_dom_; }
  static const Value* Tree(const JSONNode& n) { return n.tree_; }
};

namespace {

Type DomType(const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return Type::Array;
    case dom::element_type::OBJECT:
      return Type::Object;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return Type::Number;
    case dom::element_type::STRING:
      return Type::String;
    case dom::element_type::BOOL:
      return Type::Bool;
    case dom::element_type::NULL_VALUE:
      return Type::Null;
  }
  return Type::Null;
}

int64_t TruncToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The element as the generic parser builds it; false at a fractional
// number, whose literal only the text keeps.
bool Convert(const dom::element& e, Value& out) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      encoding::Array arr;
      dom::array a;
      if (e.get_array().get(a)) return false;
      for (dom::element item : a) {
        arr.emplace_back();
        if (!Convert(item, arr.back())) return false;
      }
      out = Value(std::move(arr));
      return true;
    }
    case dom::element_type::OBJECT: {
      encoding::Object obj;
      dom::object o;
      if (e.get_object().get(o)) return false;
      for (dom::key_value_pair kv : o) {
        obj.emplace_back(std::string(kv.key), Value());
        if (!Convert(kv.value, obj.back().second)) return false;
      }
      out = Value(std::move(obj));
      return true;
    }
    case dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      // "-0" reads as 0: its literal is lost, so such a record is read whole.
      if (v == 0) return false;
      out = Value::NumberLiteral(std::to_string(v));
      return true;
    }
    case dom::element_type::UINT64:
      out = Value::NumberLiteral(std::to_string(e.get_uint64().value_unsafe()));
      return true;
    case dom::element_type::DOUBLE:
      return false;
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

Type JSONNode::type() const {
  if (tree_) return tree_->type();
  if (!has_dom_) return Type::Null;
  return DomType(JSONNodeAccess::Dom(*this));
}

bool JSONNode::AsBool() const {
  if (tree_) return tree_->IsBool() && tree_->AsBool();
  if (!has_dom_) return false;
  bool b = false;
  return !JSONNodeAccess::Dom(*this).get_bool().get(b) && b;
}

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
  if (JSONNodeAccess::Dom(*this).get_double().get(d)) return 0;
  return d;
}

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

bool JSONNode::ToValue(Value& out) const {
  if (tree_) {
    out = *tree_;
    return true;
  }
  if (!has_dom_) {
    out = Value();
    return true;
  }
  return Convert(JSONNodeAccess::Dom(*this), out);
}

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

  simdjson::error_code Load(std::string_view t) {
    const size_t need = t.size() + simdjson::SIMDJSON_PADDING;
    if (cap < need) {
      cap = std::max(need, cap * 2);
      buf.reset(new char[cap]);
    }
    std::memcpy(buf.get(), t.data(), t.size());
    std::memset(buf.get() + t.size(), 0, simdjson::SIMDJSON_PADDING);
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
    if (parser.capacity() > kKeep) {
      parser = dom::parser();
      if (parser.allocate(1 << 16, 256)) parser = dom::parser();
    }
  }
};

JSONRecordParser::JSONRecordParser() : impl_(std::make_unique<Impl>()) {}
JSONRecordParser::~JSONRecordParser() = default;

JSONRecordParser& JSONRecordParser::ForThread() {
  thread_local JSONRecordParser parser;
  return parser;
}

core::Error JSONRecordParser::Parse(std::string_view text) {
  Impl& m = *impl_;
  m.Trim();
  m.tree.reset();
  m.text = text;
  simdjson::error_code e = m.Load(text);
  if (!e) return {};
  if (e == simdjson::UTF8_ERROR) {
    const std::string fixed = encoding::ToValidUTF8(text);
    if (!m.Load(fixed)) return {};
  }
  auto v = encoding::Parse(text);
  if (!v) return v.error();
  m.tree = std::make_unique<Value>(std::move(*v));
  return {};
}

JSONNode JSONRecordParser::Root() const {
  if (impl_->tree) return JSONNode(impl_->tree.get());
  return JSONNodeAccess::Of(impl_->root);
}

core::Result<Value> JSONRecordParser::Tree() const {
  if (impl_->tree) return Value(*impl_->tree);
  return encoding::Parse(impl_->text);
}

void RecordFields::Fail(std::string_view key, const JSONNode& v, std::string_view want) {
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

void RecordFields::CheckStr(const JSONNode& obj, std::string_view key) {
  JSONNode v = obj.Find(key);
  if (!v.IsNull() && !v.IsString()) Fail(key, v, "string");
}

void RecordFields::Int(const JSONNode& obj, std::string_view key, int64_t& out, std::string_view want) {
  JSONNode v = obj.Find(key);
  if (v.IsNull()) return;
  if (!v.IsNumber() || !v.IsIntegral()) return Fail(key, v, want);
  out = v.AsInt();
}

JSONNode RecordFields::Obj(const JSONNode& obj, std::string_view key) {
  JSONNode v = obj.Find(key);
  if (v.IsNull()) return {};
  if (!v.IsObject()) {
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
    bytes += static_cast<int64_t>(line.size());
    if (Blank(line)) return LineUse::kPassed;
    if (core::Error perr = json.Parse(line)) {
      if (malformed) malformed(number, perr);
      return LineUse::kSkipped;
    }
    return visit(number, line, json.Root()) ? LineUse::kKept : LineUse::kStop;
  });
  if (err) return err.Wrap(fmt::format("read {} line {}", label, stats.lines + 1));
  return {};
}

}  // namespace vellumark::kit
