// Strict record decoding (unknown keys ignored, null leaves a field unset, a wrong type fails the record).
#include <charconv>
#include <cmath>

#include "pkg/encoding/internal.h"
#include "pkg/encoding/json.h"

namespace vellumark::encoding {

const char* TypeName(Type t) {
  // There is no default case, so a value outside the listed enumerators reaches the generic return
  // after the switch.
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

Decoder::Decoder(const Value& obj, bool case_insensitive) : obj_(obj), fold_(case_insensitive) {
  // Null is accepted as a record with no members: lookups then find nothing and the fields keep
  // their values. For other non-objects the error is set here, and later type errors cannot
  // replace it.
  if (!obj.IsObject() && !obj.IsNull()) {
    err_ = std::string("json: cannot unmarshal ") + TypeName(obj.type()) + " into record";
  }
}

// The cast selects the const constructor, so the type check lives in one place. Only this
// constructor can set move_, which is why the const_casts in the readers are valid: the object was
// passed in as mutable. obj is held by reference and must outlive the decoder.
Decoder::Decoder(Value& obj, bool case_insensitive, bool move_out) : Decoder(static_cast<const Value&>(obj), case_insensitive) {
  move_ = move_out;
}

const Value* Decoder::Lookup(std::string_view key) const {
  return fold_ ? obj_.FindFold(key) : obj_.Find(key);
}

void Decoder::Fail(std::string msg) {
  // The first error wins. Readers keep running after a failure, so callers can read all fields and
  // check ok() once at the end.
  if (err_.empty()) err_ = std::move(msg);
}

namespace {
std::string TypeError(std::string_view what, std::string_view key, std::string_view field_type) {
  std::string s = "json: cannot unmarshal ";
  s.append(what).append(" into field ").append(key).append(" of type ").append(field_type);
  return s;
}
}  // namespace

void Decoder::Str(std::string_view key, std::string& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (!v->IsString()) return Fail(TypeError(TypeName(v->type()), key, "string"));
  if (move_) {
    // The member stays a string but its text has been moved out, so a moving decoder should read
    // each key once.
    out = std::move(const_cast<Value*>(v)->MutableString());
  } else {
    out = v->AsString();
  }
}

void Decoder::Int(std::string_view key, int64_t& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (!v->IsNumber()) return Fail(TypeError(TypeName(v->type()), key, "int64"));
  // The integer must be tested first, because it shares a union with the double.
  if (ValueAccess::HasInt(*v)) {
    out = ValueAccess::Int(*v);
    return;
  }
  const std::string& lit = ValueAccess::Str(*v);
  if (!lit.empty()) {
    int64_t x = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x);
    // The whole literal must be consumed, so "12" is accepted while "1.0", "1e3" and
    // "9223372036854775808" fail, even though the first two have integral values.
    if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
      out = x;
      return;
    }
    return Fail(TypeError("number " + lit, key, "int64"));
  }
  double d = ValueAccess::Dbl(*v);
  // Both bounds are exact doubles. The lower one is -2^63, a valid int64; the upper one is 2^63,
  // one past the maximum, hence the strict comparison. The cast would be undefined outside this
  // range.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    out = static_cast<int64_t>(d);
    return;
  }
  Fail(TypeError("number " + FormatFloat(d), key, "int64"));
}

void Decoder::Dbl(std::string_view key, double& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (!v->IsNumber()) return Fail(TypeError(TypeName(v->type()), key, "float64"));
  double d = v->AsDouble();
  // A literal such as 1e400 overflows to infinity and is reported with its text instead of being
  // stored.
  if (!std::isfinite(d)) return Fail(TypeError("number " + v->NumberText(), key, "float64"));
  out = d;
}

void Decoder::Bool(std::string_view key, bool& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (!v->IsBool()) return Fail(TypeError(TypeName(v->type()), key, "bool"));
  out = v->AsBool();
}

void Decoder::Any(std::string_view key, Value& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (move_) {
    // Moving the whole value leaves null in the tree, so a second read of this key would act as if
    // it were unset.
    out = std::move(*const_cast<Value*>(v));
  } else {
    out = *v;
  }
}

void Decoder::Map(std::string_view key, Value& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (!v->IsObject()) return Fail(TypeError(TypeName(v->type()), key, "map[string]interface {}"));
  if (move_) {
    out = std::move(*const_cast<Value*>(v));
  } else {
    out = *v;
  }
}

void Decoder::OptStr(std::string_view key, std::unique_ptr<std::string>& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (!v->IsString()) return Fail(TypeError(TypeName(v->type()), key, "string"));
  out = std::make_unique<std::string>(move_ ? std::move(const_cast<Value*>(v)->MutableString()) : v->AsString());
}

void Decoder::OptStr(std::string_view key, std::optional<std::string>& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (!v->IsString()) return Fail(TypeError(TypeName(v->type()), key, "string"));
  if (move_) {
    out = std::move(const_cast<Value*>(v)->MutableString());
  } else {
    out = v->AsString();
  }
}

void Decoder::Strs(std::string_view key, std::vector<std::string>& out) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return;
  if (!v->IsArray()) return Fail(TypeError(TypeName(v->type()), key, "[]string"));
  // Items are collected in a local list, so a bad element leaves out unchanged. In a moving
  // decoder, the strings before that element have already left the tree.
  std::vector<std::string> r;
  r.reserve(v->Size());
  for (const auto& x : v->AsArray()) {
    if (x.IsNull()) {
      r.emplace_back();
      continue;
    }
    if (!x.IsString()) return Fail(TypeError(TypeName(x.type()), key, "string"));
    if (move_) {
      r.push_back(std::move(const_cast<Value&>(x).MutableString()));
    } else {
      r.push_back(x.AsString());
    }
  }
  out = std::move(r);
}

const Value* Decoder::Nested(std::string_view key, Type want) {
  const Value* v = Lookup(key);
  if (!v || v->IsNull()) return nullptr;
  if (v->type() != want) {
    // Only the wording of the error depends on this: an object is called "struct" and an array
    // "slice".
    const char* go = want == Type::Object ? "struct" : want == Type::Array ? "slice" : TypeName(want);
    Fail(TypeError(TypeName(v->type()), key, go));
    return nullptr;
  }
  return v;
}

Value* Decoder::NestedMut(std::string_view key, Type want) {
  // The type check runs for a non-moving decoder too, so an error can be recorded even where the
  // result would be nullptr anyway. Callers need ok() to tell a mismatch from an absent key.
  const Value* v = Nested(key, want);
  return move_ ? const_cast<Value*>(v) : nullptr;
}

}  // namespace vellumark::encoding
