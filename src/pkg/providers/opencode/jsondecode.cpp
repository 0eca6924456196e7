#include "pkg/providers/opencode/jsondecode.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "pkg/kit/fastjson.h"

namespace vellumark::providers::opencode {

namespace {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

// Each reader records a type error in the decoder it was given; a nested
// failure is copied to the parent.
bool Propagate(Decoder& parent, const Decoder& child) {
  if (!child.ok()) parent.Fail(child.error());
  return child.ok();
}

void ReadTime(Decoder& d, std::string_view key, RecordTime& out, bool* present = nullptr) {
  Value* v = d.NestedMut(key, Type::Object);
  if (!v) return;
  if (present) *present = true;
  Decoder c(*v, false, true);
  c.Int("created", out.Created);
  c.Int("completed", out.Completed);
  Propagate(d, c);
}

void ReadError(Decoder& d, StructuredError& out) {
  Value* v = d.NestedMut("error", Type::Object);
  if (!v) return;
  out.Present = true;
  Decoder c(*v, false, true);
  c.Str("type", out.Type);
  c.Str("message", out.Message);
  c.Int("status", out.Status);
  Propagate(d, c);
}

template <typename F>
void ReadArray(Decoder& d, std::string_view key, F&& each) {
  // Items are handed over mutable so that their members can be moved out.
  Value* v = d.NestedMut(key, Type::Array);
  if (!v) return;
  for (Value& item : v->AsArray()) {
    if (item.IsNull()) {
      each(nullptr);
      continue;
    }
    if (!item.IsObject()) {
      d.Fail(fmt::format("json: cannot unmarshal {} into field {} element of type object", encoding::TypeName(item.type()), key));
      return;
    }
    each(&item);
  }
}

void ReadToolState(Decoder& d, std::optional<ToolState>& out) {
  Value* v = d.NestedMut("state", Type::Object);
  if (!v) return;
  out.emplace();
  Decoder c(*v, false, true);
  c.Str("status", out->Status);
  c.Any("input", out->Input);
  ReadArray(c, "content", [&](Value* item) {
    ToolContent tc;
    if (item) {
      Decoder e(*item, false, true);
      e.Str("type", tc.Type);
      e.Str("text", tc.Text);
      e.Str("uri", tc.URI);
      e.Str("mime", tc.Mime);
      e.Str("name", tc.Name);
      Propagate(c, e);
    }
    out->Content.push_back(std::move(tc));
  });
  ReadError(c, out->Error);
  c.Map("metadata", out->Metadata);
  Propagate(d, c);
}
}  // namespace

core::Error DecodeNative(std::string_view data, NativeMessage& m) {
  auto parsed = encoding::Parse(data);
  if (!parsed) return parsed.error();
  if (parsed->IsNull()) return {};
  if (!parsed->IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into a record of type object", encoding::TypeName(parsed->type()));
  }
  // The fresh tree is read once: strings and maps are moved out of it.
  Decoder d(*parsed, false, true);
  ReadTime(d, "time", m.Time);
  d.Str("text", m.Text);
  ReadArray(d, "files", [&](Value* item) {
    Attachment a;
    if (item) {
      Decoder e(*item, false, true);
      e.Str("name", a.Name);
      e.Str("mime", a.Mime);
      e.Str("description", a.Description);
      Propagate(d, e);
    }
    m.Files.push_back(std::move(a));
  });
  ReadArray(d, "agents", [&](Value* item) {
    std::string name;
    if (item) {
      Decoder e(*item, false, true);
      e.Str("name", name);
      Propagate(d, e);
    }
    m.Agents.push_back(std::move(name));
  });
  if (Value* v = d.NestedMut("model", Type::Object)) {
    Decoder c(*v, false, true);
    c.Str("id", m.Model.ID);
    c.Str("providerID", m.Model.ProviderID);
    c.Str("variant", m.Model.Variant);
    Propagate(d, c);
  }
  ReadArray(d, "content", [&](Value* item) {
    ContentPart p;
    if (item) {
      Decoder c(*item, false, true);
      c.Str("type", p.Type);
      c.Str("text", p.Text);
      c.Str("id", p.ID);
      c.Str("name", p.Name);
      ReadToolState(c, p.State);
      bool has_time = false;
      RecordTime t;
      ReadTime(c, "time", t, &has_time);
      if (has_time) p.Time = t;
      Propagate(d, c);
    }
    m.Content.push_back(std::move(p));
  });
  ReadError(d, m.Error);
  if (Value* v = d.NestedMut("tokens", Type::Object)) {
    m.Tokens.Present = true;
    Decoder c(*v, false, true);
    c.Dbl("input", m.Tokens.Input);
    c.Dbl("output", m.Tokens.Output);
    c.Dbl("reasoning", m.Tokens.Reasoning);
    if (Value* cache = c.NestedMut("cache", Type::Object)) {
      Decoder cc(*cache, false, true);
      cc.Dbl("read", m.Tokens.CacheRead);
      cc.Dbl("write", m.Tokens.CacheWrite);
      Propagate(c, cc);
    }
    Propagate(d, c);
  }
  d.Str("command", m.Command);
  d.Str("status", m.Status);
  d.Any("exit", m.Exit);
  if (Value* v = d.NestedMut("output", Type::Object)) {
    m.HasOutput = true;
    Decoder c(*v, false, true);
    c.Str("output", m.OutputText);
    c.Bool("truncated", m.OutputTruncated);
    Propagate(d, c);
  }
  d.Str("reason", m.Reason);
  d.Str("summary", m.Summary);
  // Declared but unread; their types still count.
  Value unused;
  d.Map("metadata", unused);
  std::string s;
  d.Str("agent", s);
  d.Str("finish", s);
  if (!d.ok()) return core::Error::New(d.error());
  return {};
}

// ---- The fast reader ----
// One strict parse (the library's tree parser, on the best kernel the CPU
// offers) both settles whether a document is JSON and is read straight into
// the record's fields. The reader gives up (false) on anything the tree
// decoder might read differently: a known key twice, a known key of the
// wrong type, a number kept as written whose text the parse does not keep.
// The caller then decodes with the tree decoder, which also words the error.
namespace fast {

namespace dom = simdjson::dom;
using dom::element;
using dom::element_type;

namespace {

struct Reader {
  dom::parser parser;
  bool ready = false;
  std::unique_ptr<char[]> minified;
  size_t minified_cap = 0;
};

Reader& ThreadReader() {
  thread_local Reader r;
  if (!r.ready) r.ready = r.parser.allocate(4096, kit::kStrictJSONDepth) == simdjson::SUCCESS;
  return r;
}

}  // namespace

void Trim() {
  Reader& r = ThreadReader();
  if (r.parser.capacity() > kKeepCapacity) {
    r.parser = dom::parser();
    r.ready = false;
  }
  if (r.minified_cap > kKeepCapacity) {
    r.minified.reset();
    r.minified_cap = 0;
  }
}

namespace {

// The document being read: integers kept as written are rebuilt from their
// value, which says nothing of a "-0"; such a literal is looked for once.
struct Doc {
  std::string_view text;
  int negative_zero = -1;  // unknown until asked

  // A "-0" that ends there and follows what a value follows (a path such
  // as "project-0" does not count; the same text inside a string may, which
  // only costs the slower reader).
  bool MayHoldNegativeZero() {
    if (negative_zero < 0) {
      negative_zero = 0;
      for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
        const char next = at + 2 < text.size() ? text[at + 2] : '\0';
        if (next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9')) continue;
        size_t b = at;
        while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\n' || text[b - 1] == '\r')) --b;
        if (b == 0 || text[b - 1] == ':' || text[b - 1] == ',' || text[b - 1] == '[') {
          negative_zero = 1;
          break;
        }
      }
    }
    return negative_zero == 1;
  }
};

// Each known key of an object may appear once.
struct Seen {
  uint32_t bits = 0;
  bool Take(int bit) {
    const uint32_t b = 1u << bit;
    if (bits & b) return false;
    bits |= b;
    return true;
  }
};

bool Str(element v, std::string& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::STRING: {
      std::string_view s = v.get_string().value_unsafe();
      out.assign(s.data(), s.size());
      return true;
    }
    default: return false;
  }
}

bool Int(element v, int64_t& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::INT64: out = v.get_int64().value_unsafe(); return true;
    default: return false;  // beyond int64 or not integral: the tree decides
  }
}

bool Dbl(element v, double& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::INT64: out = static_cast<double>(v.get_int64().value_unsafe()); return true;
    case element_type::UINT64: out = static_cast<double>(v.get_uint64().value_unsafe()); return true;
    case element_type::DOUBLE: out = v.get_double().value_unsafe(); return true;
    default: return false;
  }
}

bool Bool(element v, bool& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::BOOL: out = v.get_bool().value_unsafe(); return true;
    default: return false;
  }
}

// The tree layer's value of an element, numbers with their literal text;
// false for a number whose text cannot be told from its value.
bool ToValue(element v, Doc& doc, Value& out) {
  switch (v.type()) {
    case element_type::OBJECT: {
      dom::object o = v.get_object().value_unsafe();
      encoding::Object members;
      members.reserve(o.size());
      for (dom::key_value_pair kv : o) {
        Value x;
        if (!ToValue(kv.value, doc, x)) return false;
        members.emplace_back(std::string(kv.key), std::move(x));
      }
      out = Value(std::move(members));
      return true;
    }
    case element_type::ARRAY: {
      dom::array a = v.get_array().value_unsafe();
      encoding::Array items;
      items.reserve(a.size());
      for (element item : a) {
        if (!ToValue(item, doc, items.emplace_back())) return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case element_type::STRING: {
      std::string_view s = v.get_string().value_unsafe();
      out = Value(std::string(s.data(), s.size()));
      return true;
    }
    case element_type::INT64: {
      const int64_t i = v.get_int64().value_unsafe();
      if (i == 0 && doc.MayHoldNegativeZero()) return false;
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out = Value::NumberLiteral(std::string(buf, static_cast<size_t>(r.ptr - buf)));
      return true;
    }
    case element_type::UINT64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64().value_unsafe());
      out = Value::NumberLiteral(std::string(buf, static_cast<size_t>(r.ptr - buf)));
      return true;
    }
    case element_type::DOUBLE: return false;  // "1.50" and "1.5" parse alike
    case element_type::BOOL: out = Value(v.get_bool().value_unsafe()); return true;
    case element_type::NULL_VALUE: out = Value(); return true;
  }
  return false;
}

// Any value (only objects when want_object); null leaves out as it is.
bool Any(element v, Doc& doc, Value& out, bool want_object) {
  const element_type t = v.type();
  if (t == element_type::NULL_VALUE) return true;
  if (want_object && t != element_type::OBJECT) return false;
  return ToValue(v, doc, out);
}

// Calls each(key, value) for every member of an object value (null: none);
// each returns false to give up.
template <typename F>
bool Object(element v, bool& present, F&& each) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::OBJECT: break;
    default: return false;
  }
  present = true;
  const dom::object o = v.get_object().value_unsafe();
  for (dom::key_value_pair kv : o) {
    if (!each(kv.key, kv.value)) return false;
  }
  return true;
}

template <typename F>
bool Object(element v, F&& each) {
  bool present = false;
  return Object(v, present, std::forward<F>(each));
}

// Calls each(item or nullptr) for every element of an array of objects.
template <typename F>
bool Array(element v, F&& each) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::ARRAY: break;
    default: return false;
  }
  const dom::array a = v.get_array().value_unsafe();
  for (element item : a) {
    const element_type it = item.type();
    if (it == element_type::NULL_VALUE) {
      if (!each(nullptr)) return false;
    } else if (it != element_type::OBJECT) {
      return false;
    } else if (!each(&item)) {
      return false;
    }
  }
  return true;
}

bool Time(element v, RecordTime& out, bool* present = nullptr) {
  Seen seen;
  bool there = false;
  bool ok = Object(v, there, [&](std::string_view k, element x) {
    if (k == "created") return seen.Take(0) && Int(x, out.Created);
    if (k == "completed") return seen.Take(1) && Int(x, out.Completed);
    return true;
  });
  if (present) *present = there;
  return ok;
}

bool Error(element v, StructuredError& out) {
  Seen seen;
  return Object(v, out.Present, [&](std::string_view k, element x) {
    if (k == "type") return seen.Take(0) && Str(x, out.Type);
    if (k == "message") return seen.Take(1) && Str(x, out.Message);
    if (k == "status") return seen.Take(2) && Int(x, out.Status);
    return true;
  });
}

bool State(element v, Doc& doc, std::optional<ToolState>& out) {
  if (v.type() == element_type::NULL_VALUE) return true;
  out.emplace();
  Seen seen;
  return Object(v, [&](std::string_view k, element x) {
    if (k == "status") return seen.Take(0) && Str(x, out->Status);
    if (k == "input") return seen.Take(1) && Any(x, doc, out->Input, false);
    if (k == "content") {
      return seen.Take(2) && Array(x, [&](element* item) {
               ToolContent& c = out->Content.emplace_back();
               if (!item) return true;
               Seen s2;
               return Object(*item, [&](std::string_view k2, element y) {
                 if (k2 == "type") return s2.Take(0) && Str(y, c.Type);
                 if (k2 == "text") return s2.Take(1) && Str(y, c.Text);
                 if (k2 == "uri") return s2.Take(2) && Str(y, c.URI);
                 if (k2 == "mime") return s2.Take(3) && Str(y, c.Mime);
                 if (k2 == "name") return s2.Take(4) && Str(y, c.Name);
                 return true;
               });
             });
    }
    if (k == "error") return seen.Take(3) && Error(x, out->Error);
    if (k == "metadata") return seen.Take(4) && Any(x, doc, out->Metadata, true);
    return true;
  });
}

bool Part(element v, Doc& doc, ContentPart& p) {
  Seen seen;
  return Object(v, [&](std::string_view k, element x) {
    if (k == "type") return seen.Take(0) && Str(x, p.Type);
    if (k == "text") return seen.Take(1) && Str(x, p.Text);
    if (k == "id") return seen.Take(2) && Str(x, p.ID);
    if (k == "name") return seen.Take(3) && Str(x, p.Name);
    if (k == "state") return seen.Take(4) && State(x, doc, p.State);
    if (k == "time") {
      if (!seen.Take(5)) return false;
      bool has_time = false;
      RecordTime t;
      if (!Time(x, t, &has_time)) return false;
      if (has_time) p.Time = t;
      return true;
    }
    return true;
  });
}

bool Tokens(element v, TokenUsage& t) {
  Seen seen;
  return Object(v, t.Present, [&](std::string_view k, element x) {
    if (k == "input") return seen.Take(0) && Dbl(x, t.Input);
    if (k == "output") return seen.Take(1) && Dbl(x, t.Output);
    if (k == "reasoning") return seen.Take(2) && Dbl(x, t.Reasoning);
    if (k == "cache") {
      Seen s2;
      return seen.Take(3) && Object(x, [&](std::string_view k2, element y) {
               if (k2 == "read") return s2.Take(0) && Dbl(y, t.CacheRead);
               if (k2 == "write") return s2.Take(1) && Dbl(y, t.CacheWrite);
               return true;
             });
    }
    return true;
  });
}

bool Message(element v, Doc& doc, NativeMessage& m) {
  Seen seen;
  std::string unused;
  return Object(v, [&](std::string_view k, element x) {
    switch (k.empty() ? 0 : k[0]) {
      case 't':
        if (k == "time") return seen.Take(0) && Time(x, m.Time);
        if (k == "text") return seen.Take(1) && Str(x, m.Text);
        if (k == "tokens") return seen.Take(2) && Tokens(x, m.Tokens);
        break;
      case 'f':
        if (k == "files") {
          return seen.Take(3) && Array(x, [&](element* item) {
                   Attachment& a = m.Files.emplace_back();
                   if (!item) return true;
                   Seen s2;
                   return Object(*item, [&](std::string_view k2, element y) {
                     if (k2 == "name") return s2.Take(0) && Str(y, a.Name);
                     if (k2 == "mime") return s2.Take(1) && Str(y, a.Mime);
                     if (k2 == "description") return s2.Take(2) && Str(y, a.Description);
                     return true;
                   });
                 });
        }
        if (k == "finish") return seen.Take(4) && Str(x, unused);
        break;
      case 'a':
        if (k == "agents") {
          return seen.Take(5) && Array(x, [&](element* item) {
                   std::string& name = m.Agents.emplace_back();
                   if (!item) return true;
                   Seen s2;
                   return Object(*item, [&](std::string_view k2, element y) {
                     if (k2 == "name") return s2.Take(0) && Str(y, name);
                     return true;
                   });
                 });
        }
        if (k == "agent") return seen.Take(6) && Str(x, unused);
        break;
      case 'm':
        if (k == "model") {
          Seen s2;
          return seen.Take(7) && Object(x, [&](std::string_view k2, element y) {
                   if (k2 == "id") return s2.Take(0) && Str(y, m.Model.ID);
                   if (k2 == "providerID") return s2.Take(1) && Str(y, m.Model.ProviderID);
                   if (k2 == "variant") return s2.Take(2) && Str(y, m.Model.Variant);
                   return true;
                 });
        }
        // Declared but unread: only its type counts.
        if (k == "metadata") {
          const element_type mt = x.type();
          return seen.Take(8) && (mt == element_type::NULL_VALUE || mt == element_type::OBJECT);
        }
        break;
      case 'c':
        if (k == "content") {
          return seen.Take(9) && Array(x, [&](element* item) {
                   ContentPart& p = m.Content.emplace_back();
                   return !item || Part(*item, doc, p);
                 });
        }
        if (k == "command") return seen.Take(10) && Str(x, m.Command);
        break;
      case 'e':
        if (k == "error") return seen.Take(11) && Error(x, m.Error);
        if (k == "exit") return seen.Take(12) && Any(x, doc, m.Exit, false);
        break;
      case 's':
        if (k == "status") return seen.Take(13) && Str(x, m.Status);
        if (k == "summary") return seen.Take(14) && Str(x, m.Summary);
        break;
      case 'o':
        if (k == "output") {
          Seen s2;
          return seen.Take(15) && Object(x, m.HasOutput, [&](std::string_view k2, element y) {
                   if (k2 == "output") return s2.Take(0) && Str(y, m.OutputText);
                   if (k2 == "truncated") return s2.Take(1) && Bool(y, m.OutputTruncated);
                   return true;
                 });
        }
        break;
      case 'r':
        if (k == "reason") return seen.Take(16) && Str(x, m.Reason);
        break;
      default: break;
    }
    return true;
  });
}

}  // namespace

Form Parse(const std::string& data, element& root, std::string_view* compact) {
  Reader& r = ThreadReader();
  if (!r.ready || !kit::IsPadded(data)) return Form::kRefused;
  if (r.parser.parse(data.data(), data.size(), false).get(root) != simdjson::SUCCESS) return Form::kRefused;
  if (!compact) return Form::kCompact;
  if (r.minified_cap < data.size() + kit::kJSONPadding) {
    r.minified_cap = data.size() + kit::kJSONPadding;
    r.minified.reset(new char[r.minified_cap]);
  }
  size_t len = 0;
  if (simdjson::minify(data.data(), data.size(), r.minified.get(), len) != simdjson::SUCCESS) return Form::kRefused;
  if (len == data.size()) return Form::kCompact;
  *compact = std::string_view(r.minified.get(), len);
  return Form::kValid;
}

bool Decode(element root, std::string_view text, NativeMessage& m) {
  if (root.type() != element_type::OBJECT) return false;
  Doc doc{text};
  if (!Message(root, doc, m)) {
    m = NativeMessage();
    return false;
  }
  return true;
}

}  // namespace fast

core::Error DecodeRecord(const MessageRecord& r, NativeMessage& m) {
  if (r.DataStrict) {
    fast::element root;
    const bool ok = fast::Parse(r.Data, root) != fast::Form::kRefused && fast::Decode(root, r.Data, m);
    fast::Trim();
    if (ok) return {};
  }
  return DecodeNative(r.Data, m);
}

}  // namespace vellumark::providers::opencode
