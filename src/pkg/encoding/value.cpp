/*
 * Implements a JSON value that is null, a bool, a number, a string, or an array or object it owns
 * on the heap. A number is held as an int64, as a plain double, or as a double with its decimal
 * text in str_, and integer reads try the exact forms before the double. Objects keep members in
 * insertion order and may hold duplicate keys; lookup, Set and equality all let the last
 * occurrence count. Reading with the wrong type gives zero, empty or null, while Set and Push
 * replace such a value with a fresh container.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <utf8proc.h>

#include "pkg/encoding/internal.h"
#include "pkg/encoding/json.h"

namespace vellumark::encoding {

namespace {

// Shared by the const accessors, so a reference handed out for a value of the wrong type outlives
// the call.
const Array& EmptyArray() {
  static const Array a;
  return a;
}
const Object& EmptyObject() {
  static const Object o;
  return o;
}

// Judges the spelling, not the value: "1e3" and "2.0" are not integral. Empty text is not either,
// which is how a double stored without a literal comes out as non-integral.
bool LiteralIsIntegral(std::string_view lit) {
  if (lit.empty()) return false;
  for (char c : lit) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

bool AsciiFoldEqual(std::string_view a, std::string_view b);

}  // namespace

Value::Value(bool b) : type_(Type::Bool), bool_(b) {}
Value::Value(int64_t v) : type_(Type::Number), has_int_(true) { num_.i = v; }
Value::Value(uint64_t v) : type_(Type::Number) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    has_int_ = true;
    num_.i = static_cast<int64_t>(v);
  } else {
    // Above the int64 range the decimal text carries the exact number, since the double may round
    // it: 9223372036854775809 becomes 9223372036854775808 in num_.d.
    str_ = std::to_string(v);
    exact_ = true;
    num_.d = static_cast<double>(v);
  }
}
Value::Value(double v) : type_(Type::Number) { num_.d = v; }
Value::Value(const char* s) : type_(Type::String), str_(s ? s : "") {}
Value::Value(std::string s) : type_(Type::String), str_(std::move(s)) {}
Value::Value(std::string_view s) : type_(Type::String), str_(s) {}
Value::Value(Array a) : type_(Type::Array) { c_.arr = new Array(std::move(a)); }
Value::Value(Object o) : type_(Type::Object) { c_.obj = new Object(std::move(o)); }

Value Value::NumberLiteral(std::string literal) {
  Value v;
  v.type_ = Type::Number;
  const char* b = literal.data();
  const char* e = b + literal.size();
  double d = 0;
  auto r = std::from_chars(b, e, d);
  // from_chars leaves d untouched when out of range, so strtod supplies the limit value: infinity
  // for "1e400", zero for "1e-400". This has to run before the literal is moved away.
  if (r.ec == std::errc::result_out_of_range) d = std::strtod(literal.c_str(), nullptr);
  v.num_.d = d;
  v.str_ = std::move(literal);
  return v;
}

// Copies deeply: nested containers pass through this constructor again, so the two trees share no
// arrays or objects.
Value::Value(const Value& o)
    : type_(o.type_), bool_(o.bool_), has_int_(o.has_int_), exact_(o.exact_), num_(o.num_), str_(o.str_) {
  if (type_ == Type::Array) c_.arr = new Array(*o.c_.arr);
  if (type_ == Type::Object) c_.obj = new Object(*o.c_.obj);
}

// Frees the owned container and nulls the pointer but leaves type_ as it was, so a caller that
// keeps the value must set a new type before it is read again.
void Value::Release() noexcept {
  if (type_ != Type::Array && type_ != Type::Object) {
    c_.arr = nullptr;
    return;
  }
  // Ordinary values free recursively; a very deep one is taken apart with a
  // worklist so that freeing it cannot exhaust the stack.
  thread_local int depth = 0;
  // Deleting a container runs the destructors of its elements, which come back here; the counter
  // therefore measures nesting on this thread. The first 256 levels recurse, and a container below
  // them takes the worklist path.
  if (depth < 256) {
    ++depth;
    if (type_ == Type::Array) {
      delete c_.arr;
    } else {
      delete c_.obj;
    }
    --depth;
    c_.arr = nullptr;
    return;
  }
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    if (v.type_ == Type::Array) {
      for (auto& x : *v.c_.arr) {
        if (x.IsArray() || x.IsObject()) pending.push_back(std::move(x));
      }
    } else if (v.type_ == Type::Object) {
      for (auto& m : *v.c_.obj) {
        if (m.second.IsArray() || m.second.IsObject()) pending.push_back(std::move(m.second));
      }
    }
  };
  detach(*this);
  while (!pending.empty()) {
    // Taken out of the vector before detach runs, because detach pushes to the same vector and may
    // reallocate it.
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);  // v is now shallow and frees without recursing
  }
  if (type_ == Type::Array) {
    delete c_.arr;
  } else {
    delete c_.obj;
  }
  c_.arr = nullptr;
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The full copy is made before the old content goes, so assigning a value from inside its own
    // tree, as in v = v.AsArray()[0], still reads a live element.
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Value::~Value() { Release(); }

double Value::AsDouble() const {
  if (type_ != Type::Number) return 0;
  return has_int_ ? static_cast<double>(num_.i) : num_.d;
}

int64_t SaturatingInt(double d) {
  if (std::isnan(d)) return 0;
  // The constant rounds to 2^63 as a double, so the test must be >=: 2^63 itself does not fit
  // int64 and casting it would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t Value::AsInt() const {
  if (type_ != Type::Number) return 0;
  if (has_int_) return num_.i;
  // Parsing the text keeps digits the double loses: "9007199254740993" reads back exactly, while
  // its double is 9007199254740992. Integral text beyond int64 fails here and saturates through
  // the double below.
  if (!str_.empty() && LiteralIsIntegral(str_)) {
    int64_t v = 0;
    auto r = std::from_chars(str_.data(), str_.data() + str_.size(), v);
    if (r.ec == std::errc() && r.ptr == str_.data() + str_.size()) return v;
  }
  return SaturatingInt(num_.d);
}

bool Value::IsIntegral() const {
  if (type_ != Type::Number) return false;
  if (has_int_) return true;
  return LiteralIsIntegral(str_);
}

std::string Value::NumberText() const {
  if (type_ != Type::Number) return {};
  if (has_int_) return std::to_string(num_.i);
  // The literal is returned as it was given, so "1.50" stays "1.50".
  if (!str_.empty()) return str_;
  return FormatFloat(num_.d);
}

const Array& Value::AsArray() const { return type_ == Type::Array ? *c_.arr : EmptyArray(); }
// For another type this hands out a per-thread scratch array, emptied on each such call. Writes to
// it never reach the value, and two references obtained this way on one thread are the same array.
Array& Value::AsArray() {
  if (type_ == Type::Array) return *c_.arr;
  thread_local Array dummy;
  dummy.clear();
  return dummy;
}
const Object& Value::AsObject() const { return type_ == Type::Object ? *c_.obj : EmptyObject(); }
Object& Value::AsObject() {
  if (type_ == Type::Object) return *c_.obj;
  thread_local Object dummy;
  dummy.clear();
  return dummy;
}

const Value* Value::Find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  const Object& o = *c_.obj;
  // Searching from the end makes the last duplicate win: for members a:1, a:2 the result is 2.
  for (size_t i = o.size(); i-- > 0;) {
    if (o[i].first == key) return &o[i].second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  // Casting const away is sound because this overload is only reached through a non-const value.
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

namespace {
bool AsciiFoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Simple case folding of a rune (folding follows case orbits such as
// K / k / KELVIN SIGN and S / s / LONG S together).
uint32_t FoldRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Going to upper case first joins the variants: LONG S becomes S and then s, which lowering
  // alone would leave apart.
  return static_cast<uint32_t>(utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
}

bool HasNonASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && AsciiFoldEqual(a, b)) return true;
  // Non-ASCII text may fold across byte lengths (KELVIN SIGN and k).
  if (!HasNonASCII(a) && !HasNonASCII(b)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  const auto* q = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t si, sj;
    uint32_t r1 = internal::DecodeRune(p + i, a.size() - i, si);
    uint32_t r2 = internal::DecodeRune(q + j, b.size() - j, sj);
    if (FoldRune(r1) != FoldRune(r2)) return false;
    i += si;
    j += sj;
  }
  return i == a.size() && j == b.size();
}
}  // namespace

// An exact match wins wherever it stands; failing that, the last member equal under case folding
// is returned. With Name:1, NAME:2 the key "name" finds 2, but an added name:0 would be found
// instead, even in first place.
const Value* Value::FindFold(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  const Object& o = *c_.obj;
  const Value* fold = nullptr;
  const bool key_ascii = !HasNonASCII(key);
  for (size_t i = o.size(); i-- > 0;) {
    const std::string& k = o[i].first;
    if (k.size() == key.size()) {
      if (std::memcmp(k.data(), key.data(), key.size()) == 0) return &o[i].second;
      if (!fold && AsciiFoldEqual(k, key)) fold = &o[i].second;
    }
    // With a folded match in hand, the scan goes on only to look for an exact one.
    if (fold) continue;
    // An ASCII key folds only with ASCII letters or with the two non-ASCII
    // runes that fold to ASCII (KELVIN SIGN, LONG S: 3 and 2 bytes), so
    // another length means a longer member with non-ASCII bytes.
    if (key_ascii && (k.size() <= key.size() || k.size() > 3 * key.size())) continue;
    if (k.size() == key.size() && key_ascii) continue;
    if (FoldEqual(k, key)) fold = &o[i].second;
  }
  return fold;
}

// Overwrites the last occurrence of the key in place, the one Find returns, or appends a new
// member. A value that is not an object loses its content and becomes an object first.
Value& Value::Set(std::string key, Value v) {
  if (type_ != Type::Object) *this = Value(Object{});
  Object& o = *c_.obj;
  for (size_t i = o.size(); i-- > 0;) {
    if (o[i].first == key) {
      o[i].second = std::move(v);
      return o[i].second;
    }
  }
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

Value& Value::Push(Value v) {
  if (type_ != Type::Array) *this = Value(Array{});
  c_.arr->push_back(std::move(v));
  return c_.arr->back();
}

// Counts stored members, so duplicate keys count separately; strings and other scalars give 0.
size_t Value::Size() const {
  if (type_ == Type::Array) return c_.arr->size();
  if (type_ == Type::Object) return c_.obj->size();
  return 0;
}

// A missing key, a member of another type and an empty string all give the same empty result.
std::string Value::GetString(std::string_view key) const {
  const Value* v = Find(key);
  if (v && v->IsString()) return v->AsString();
  return {};
}

namespace {

// Effective members of an object: the last occurrence of each key, sorted by key.
std::vector<const Member*> EffectiveMembers(const Object& o) {
  std::vector<const Member*> m;
  m.reserve(o.size());
  for (const auto& x : o) m.push_back(&x);
  // The sort must be stable: equal keys keep their insertion order, so the last of each run is the
  // one that counts. Members b:1, a:2, b:3 come out as a:2, b:3. The pointers refer into the
  // object passed in.
  std::stable_sort(m.begin(), m.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  std::vector<const Member*> out;
  out.reserve(m.size());
  for (size_t i = 0; i < m.size(); i++) {
    if (i + 1 < m.size() && m[i + 1]->first == m[i]->first) continue;  // a later duplicate wins
    out.push_back(m[i]);
  }
  return out;
}

}  // namespace

bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return bool_ == o.bool_;
    case Type::Number: {
      if (IsIntegral() && o.IsIntegral()) {
        // Both integral: compare exactly when both fit int64.
        bool big1 = !has_int_ && str_.size() >= 19, big2 = !o.has_int_ && o.str_.size() >= 19;
        if (!big1 && !big2) return AsInt() == o.AsInt();
        if (!has_int_ && !o.has_int_) return str_ == o.str_ || AsDouble() == o.AsDouble();
      }
      return AsDouble() == o.AsDouble();
    }
    case Type::String:
      return str_ == o.str_;
    case Type::Array:
      return AsArray() == o.AsArray();
    case Type::Object: {
      const Object& a = AsObject();
      const Object& b = o.AsObject();
      if (a.size() == b.size()) {
        bool same = true;
        for (size_t i = 0; i < a.size() && same; i++) same = a[i].first == b[i].first;
        if (same) {
          // Same key sequence (the common case): member-wise equality.
          for (size_t i = 0; i < a.size() && same; i++) same = a[i].second == b[i].second;
          if (same) return true;
        }
      }
      // A mismatch above is not final, because it may lie in a duplicate that is overridden: a:1,
      // a:3 equals a:2, a:3. Sorting by key also makes member order irrelevant.
      auto ea = EffectiveMembers(a);
      auto eb = EffectiveMembers(b);
      if (ea.size() != eb.size()) return false;
      for (size_t i = 0; i < ea.size(); i++) {
        if (ea[i]->first != eb[i]->first || !(ea[i]->second == eb[i]->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace vellumark::encoding
