// The one JSON layer of the system. Values keep member order and the literal
// text of numbers as read, so raw records can be re-indented byte for byte;
// the encoder applies the system's output rules (sorted free maps, HTML
// escaping, U+2028/2029, U+FFFD for invalid UTF-8, two-space indent).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::encoding {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

class Value;
using Member = std::pair<std::string, Value>;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b);
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v);
  Value(uint64_t v);
  Value(double v);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);

  static Value NewArray() { return Value(Array{}); }
  static Value NewObject() { return Value(Object{}); }
  // A number kept with its literal text (as read from JSON).
  static Value NumberLiteral(std::string literal);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsString() const { return type_ == Type::String; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsObject() const { return type_ == Type::Object; }

  bool AsBool() const { return bool_; }
  // The number as a double (numbers read from JSON behave as doubles).
  double AsDouble() const;
  // The number as an integer when its literal is integral and fits, else
  // the double truncated toward zero.
  int64_t AsInt() const;
  // True when the number was built from an integer or its literal has no
  // fraction or exponent.
  bool IsIntegral() const;
  // True when the number was built from an integer (not read from JSON text
  // and not built from a double or a literal).
  bool BuiltFromInt() const { return type_ == Type::Number && has_int_; }
  // The literal text when read from JSON, else the canonical formatting.
  std::string NumberText() const;
  const std::string& AsString() const { return str_; }
  // The string itself, for in-place edits or moving out (string values).
  std::string& MutableString() { return str_; }

  const Array& AsArray() const;
  Array& AsArray();
  const Object& AsObject() const;
  Object& AsObject();

  // Object member lookup: exact match, the later duplicate wins; nullptr
  // when absent or when this is not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Case-insensitive lookup: an exact match wins, else the later
  // case-insensitive match.
  const Value* FindFold(std::string_view key) const;
  // Sets a member, replacing an existing one of the same key (keeps its
  // position) or appending. Turns a null into an object.
  Value& Set(std::string key, Value v);
  // Appends to an array. Turns a null into an array.
  Value& Push(Value v);
  size_t Size() const;  // members or items; 0 for scalars
  bool Empty() const { return Size() == 0; }

  // Convenience getters for free maps: empty/zero when absent or of another type.
  std::string GetString(std::string_view key) const;

  // JSON equality: numbers compare by value (integers exactly), objects as
  // maps (member order ignored, the later duplicate wins).
  bool operator==(const Value& o) const;

  // Values are copied deeply; moves are cheap and leave null behind.
  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  ~Value();

 private:
  void Release() noexcept;  // frees the array or object

  // Number bits: the integer when has_int_, else the double.
  union NumBits {
    int64_t i;
    double d;
  };
  // The container, by type_.
  union Container {
    Array* arr;
    Object* obj;
  };

  Type type_ = Type::Null;
  bool bool_ = false;
  bool has_int_ = false;  // built from an integer
  bool exact_ = false;    // number literal written as is (uint64 beyond int64)
  NumBits num_{0};
  std::string str_;  // string value, or number literal when read
  Container c_{nullptr};
  friend struct ValueAccess;
};

inline Value::Value(Value&& o) noexcept
    : type_(o.type_),
      bool_(o.bool_),
      has_int_(o.has_int_),
      exact_(o.exact_),
      num_(o.num_),
      str_(std::move(o.str_)),
      c_(o.c_) {
  o.type_ = Type::Null;
  o.c_.arr = nullptr;
}

inline Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    Release();
    type_ = o.type_;
    bool_ = o.bool_;
    has_int_ = o.has_int_;
    exact_ = o.exact_;
    num_ = o.num_;
    str_ = std::move(o.str_);
    c_ = o.c_;
    o.type_ = Type::Null;
    o.c_.arr = nullptr;
  }
  return *this;
}

// ---- Reading ----

// The deepest nesting of arrays and objects that any reader of the system
// accepts. Deeper input is refused as malformed, so no walk over a parsed
// value (encoding, rendering, copying) can run out of stack.
inline constexpr int kMaxDepth = 1024;

// Parses one JSON document. Invalid UTF-8 inside strings becomes U+FFFD.
// A document nested deeper than kMaxDepth fails.
core::Result<Value> Parse(std::string_view text);

// A member of an object with its key and value as read.
struct RawMember {
  std::string key;            // unescaped
  std::string_view key_text;  // the key's JSON text (quotes and escapes), into the parsed text
  std::string_view value;     // the value's JSON text, into the parsed text
};

// The members of a JSON object, each key and value as its raw text, so that
// a rewrite can carry what it does not change byte for byte (another
// program's numbers and escapes, in keys as in values). Fails on invalid
// JSON or a non-object.
core::Result<std::vector<RawMember>> RawMembers(std::string_view object_text);
// The items of a JSON array as their raw texts. Fails on invalid JSON or a
// non-array.
core::Result<std::vector<std::string_view>> RawItems(std::string_view array_text);

// ---- Writing ----

struct EncodeOptions {
  bool escape_html = true;  // <, >, & as \u003c, \u003e, \u0026
  bool sort_keys = false;   // objects written with keys in byte order (free maps)
  int indent = 0;           // 0: compact; n: n spaces per level
  std::string prefix{};     // prepended to every line after the first (indented form)
};

// Encodes a value; objects keep their member order unless sort_keys is set
// (then every nested object is sorted, the later duplicate key winning).
// Numbers built from integers are written as integers; every other number,
// literals read from JSON included, is written in the shortest float64 form
// (FormatFloat): numbers read from JSON are doubles. NaN and infinities are
// written as null. Use Indent/Compact to keep literals as written. Containers
// nested deeper than kMaxDepth (never read from JSON) are written as null.
std::string Encode(const Value& v, const EncodeOptions& opts = {});
void EncodeTo(std::string& out, const Value& v, const EncodeOptions& opts = {});
// Writes a JSON string literal (with quotes), applying the escaping rules.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// Re-indents raw JSON text, keeping member order, number literals and string
// escapes exactly as written. Fails on invalid JSON.
core::Result<std::string> Indent(std::string_view raw, int indent = 2, std::string_view prefix = {});
// Removes insignificant white space, keeping everything else as written.
core::Result<std::string> Compact(std::string_view raw);

// Streaming writer for records: fields in declared order, no intermediate
// tree. Commas, colons and indentation are handled by the writer.
class Writer {
 public:
  explicit Writer(std::string& out, EncodeOptions opts = {});
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  // Writes a key kept as read (a RawMember's key_text, quotes included):
  // its escapes stay as written.
  Writer& RawKey(std::string_view key_text);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Double(double v);
  Writer& Bool(bool b);
  Writer& Null();
  // Writes a Value (free maps: honours opts.sort_keys for every nested object).
  Writer& Val(const Value& v);
  // Writes already-encoded JSON text as is.
  Writer& Raw(std::string_view json);
  // Writes a value kept as read (a span from RawMembers or RawItems): number
  // literals and string escapes stay as written, only the white space
  // follows this writer's layout. Invalid JSON is written as null.
  Writer& RawValue(std::string_view json);

 private:
  void BeforeValue();
  Writer& AfterKey();  // the colon after a key
  void Newline();
  std::string& out_;
  EncodeOptions opts_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// ---- Strict record decoding ----
// The JSON name of a value's type ("null", "number", "object", ...) as
// decoding errors spell it.
const char* TypeName(Type t);

// A record decoder reads known keys from an object Value: unknown keys are
// ignored, `null` leaves the field unset, and a known key of the wrong JSON
// type fails the whole record.
class Decoder {
 public:
  explicit Decoder(const Value& obj, bool case_insensitive = false);
  // A decoder that moves strings, maps and values out of `obj` instead of
  // copying them (for hot paths that decode a freshly parsed tree once);
  // `obj` keeps its members, emptied.
  Decoder(Value& obj, bool case_insensitive, bool move_out);
  bool ok() const { return err_.empty(); }
  // Error text such as "json: cannot unmarshal number into field id of type string".
  const std::string& error() const { return err_; }

  void Str(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Dbl(std::string_view key, double& out);
  void Bool(std::string_view key, bool& out);
  // Any JSON value (null leaves out untouched).
  void Any(std::string_view key, Value& out);
  // An object (free map); a non-object fails.
  void Map(std::string_view key, Value& out);
  // Optional string: set to present when the key holds a string.
  void OptStr(std::string_view key, std::unique_ptr<std::string>& out);
  void OptStr(std::string_view key, std::optional<std::string>& out);
  // A list of strings (null elements become ""); a non-list or a non-string
  // element fails.
  void Strs(std::string_view key, std::vector<std::string>& out);
  // The raw Value for nested decoding; nullptr when absent or null.
  // Records a type error when present but of another type than `want`.
  const Value* Nested(std::string_view key, Type want);
  // Nested for a moving decoder: the mutable value (nullptr when this
  // decoder was built from a const value).
  Value* NestedMut(std::string_view key, Type want);
  void Fail(std::string msg);

 private:
  const Value* Lookup(std::string_view key) const;
  const Value& obj_;
  bool fold_;
  bool move_ = false;
  std::string err_;
};

// ---- Number formatting ----

// The float64 form: shortest text that reads back to the same
// double; integral values without ".0"; exponent form only outside
// 1e-6 <= |x| < 1e21, with a two-digit exponent
// (1e+21, 1.5e+300, 1e-7, 1e-10). -0 is "-0". NaN/Inf give "null".
std::string FormatFloat(double v);
void AppendFloat(std::string& out, double v);

// ---- Counts read from agent stores ----

// A double truncated toward zero, saturating at the int64 limits; NaN is 0.
// A plain cast of 1e400 or 2^64 is undefined behaviour.
int64_t SaturatingInt(double d);
// a + b, saturating at the int64 limits instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b);

}  // namespace vellumark::encoding
