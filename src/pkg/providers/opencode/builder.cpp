#include "pkg/providers/opencode/builder.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <unistd.h>

#include <fmt/core.h>
#include <simdjson.h>

#include "pkg/core/memory.h"
#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/opencode/renderers.h"
#include "pkg/spi/debugdump.h"
#include "pkg/spi/fastjson.h"
#include "pkg/spi/slug.h"
#include "pkg/spi/toolmd.h"

namespace vellumark::providers::opencode {

namespace {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;
namespace schema = spi::schema;

struct RecordTime {
  int64_t Created = 0;
  int64_t Completed = 0;
};
struct Attachment {
  std::string Name, Mime, Description;
};
struct ModelRef {
  std::string ID, ProviderID, Variant;
};
struct StructuredError {
  bool Present = false;
  std::string Type, Message;
  int64_t Status = 0;
};
struct TokenUsage {
  bool Present = false;
  double Input = 0, Output = 0, Reasoning = 0, CacheRead = 0, CacheWrite = 0;
};
struct ToolContent {
  std::string Type, Text, URI, Mime, Name;
};
struct ToolState {
  std::string Status;
  Value Input;
  std::vector<ToolContent> Content;
  StructuredError Error;
  Value Metadata;
};
struct ContentPart {
  std::string Type, Text, ID, Name;
  std::optional<ToolState> State;
  std::optional<RecordTime> Time;
};
struct NativeMessage {
  RecordTime Time;
  std::string Text;
  std::vector<Attachment> Files;
  std::vector<std::string> Agents;
  ModelRef Model;
  std::vector<ContentPart> Content;
  StructuredError Error;
  TokenUsage Tokens;
  std::string Command, Status;
  Value Exit;
  bool HasOutput = false;
  std::string OutputText;
  bool OutputTruncated = false;
  std::string Reason, Summary;
};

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

// A very large document's buffers are not kept for the thread's life.
constexpr size_t kKeepCapacity = 64u << 20;

struct Reader {
  dom::parser parser;
  bool ready = false;
  std::unique_ptr<char[]> minified;
  size_t minified_cap = 0;
};

Reader& ThreadReader() {
  thread_local Reader r;
  if (!r.ready) r.ready = r.parser.allocate(4096, spi::kStrictJSONDepth) == simdjson::SUCCESS;
  return r;
}

// Drops oversized buffers once the parsed tree is no longer read.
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

enum class Form { kRefused, kCompact, kValid };

// Parses a padded document strictly (valid UTF-8, not deeply nested). With
// compact, also tells whether it holds insignificant white space, and for a
// kValid one points compact at its compact form (valid until the next
// parse on this thread).
Form Parse(const std::string& data, element& root, std::string_view* compact = nullptr) {
  Reader& r = ThreadReader();
  if (!r.ready || !spi::IsPadded(data)) return Form::kRefused;
  if (r.parser.parse(data.data(), data.size(), false).get(root) != simdjson::SUCCESS) return Form::kRefused;
  if (!compact) return Form::kCompact;
  if (r.minified_cap < data.size() + spi::kJSONPadding) {
    r.minified_cap = data.size() + spi::kJSONPadding;
    r.minified.reset(new char[r.minified_cap]);
  }
  size_t len = 0;
  if (simdjson::minify(data.data(), data.size(), r.minified.get(), len) != simdjson::SUCCESS) return Form::kRefused;
  if (len == data.size()) return Form::kCompact;
  *compact = std::string_view(r.minified.get(), len);
  return Form::kValid;
}

// Reads a parsed document; false sends it to the tree decoder (with m reset).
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

// Whether nothing but white space is left, without copying the text.
bool Blank(std::string_view s) {
  for (unsigned char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::string Concat(std::string_view prefix, std::string_view body) {
  std::string out;
  out.reserve(prefix.size() + body.size());
  out += prefix;
  out += body;
  return out;
}

std::string LabelOf(const NativeMessage& m) {
  std::string text = core::TrimSpace(m.Text);
  if (!text.empty()) return text;
  std::string words;
  auto add = [&](const std::string& w) {
    if (!words.empty()) words += ' ';
    words += w;
  };
  for (const Attachment& f : m.Files) {
    std::string n = core::TrimSpace(f.Name);
    if (!n.empty()) add(n);
  }
  for (const std::string& a : m.Agents) {
    std::string n = core::TrimSpace(a);
    if (!n.empty()) add("@" + n);
  }
  if (words.empty() && !m.Files.empty()) return "attachment";
  return words;
}

std::string FormatAttachments(const NativeMessage& m) {
  std::string out;
  auto line = [&](const std::string& l) {
    if (!out.empty()) out += '\n';
    out += l;
  };
  for (const Attachment& f : m.Files) {
    std::string n = core::TrimSpace(f.Name);
    std::string l = "- Attached file: " + spi::InlineCode(n.empty() ? "(unnamed)" : n);
    if (!f.Mime.empty()) l += " (" + f.Mime + ")";
    line(l);
  }
  for (const std::string& a : m.Agents) {
    if (Blank(a)) continue;
    line("- Mentioned agent: " + spi::InlineCode("@" + a));
  }
  return out;
}

std::string ExitCodeText(const Value& exit) {
  if (exit.IsNumber()) return exit.NumberText();
  if (exit.IsString()) return exit.AsString();
  return {};
}

std::string FormatUserShellResult(const NativeMessage& m) {
  // The parts joined by blank lines, written in place: the output is
  // copied once past its sanitising.
  std::string joined;
  auto add = [&](std::string_view part) {
    if (!joined.empty()) joined += "\n\n";
    joined += part;
  };
  if (m.HasOutput) {
    std::string out = spi::SanitizeShellOutput(m.OutputText);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty()) {
      joined.reserve(out.size() + 96);
      joined += "Output:\n\n";
      // Text within the cap in bytes is within it in code points.
      if (out.size() <= static_cast<size_t>(kOutputCap)) {
        spi::AppendCodeFence(joined, "text", out);
      } else {
        spi::AppendCodeFence(joined, "text", spi::CapRunes(out, kOutputCap));
      }
    }
    if (m.OutputTruncated) add("[Output truncated by OpenCode]");
  }
  std::string exit = ExitCodeText(m.Exit);
  if (!exit.empty()) add("Exit code: " + exit);
  if (m.Status == "killed") add("Killed.");
  else if (m.Status == "running") add("Still running.");
  else if (m.Status == "timeout") add("Timed out.");
  return joined;
}

std::optional<schema::Usage> MapUsage(const TokenUsage& t) {
  schema::Usage u;
  u.InputTokens = static_cast<int64_t>(t.Input);
  u.OutputTokens = static_cast<int64_t>(t.Output);
  u.ReasoningOutputTokens = static_cast<int64_t>(t.Reasoning);
  u.CacheReadInputTokens = static_cast<int64_t>(t.CacheRead);
  u.CacheCreationInputTokens = static_cast<int64_t>(t.CacheWrite);
  if (u == schema::Usage{}) return std::nullopt;
  return u;
}

std::string DescribeFileContent(const ToolContent& c) {
  std::string d = c.Name.empty() ? c.URI : c.Name;
  if (!c.Mime.empty()) d += " (" + c.Mime + ")";
  return d;
}

std::pair<Value, Value> ToolInputOutput(std::optional<ToolState>& state) {
  if (!state) return {Value(), Value()};
  Value input;
  if (state->Input.IsObject()) {
    input = std::move(state->Input);
  } else if (state->Input.IsString() && !state->Input.AsString().empty()) {
    input = Value::NewObject();
    input.Set("partialInput", state->Input.AsString());
  }
  Value output = Value::NewObject();
  output.AsObject().reserve(5);
  output.Set("status", state->Status);
  Value texts = Value::NewArray(), files = Value::NewArray();
  for (ToolContent& c : state->Content) {
    if (c.Type == "text") texts.Push(std::move(c.Text));
    else if (c.Type == "file") files.Push(DescribeFileContent(c));
  }
  if (!texts.Empty()) output.Set("texts", std::move(texts));
  if (!files.Empty()) output.Set("files", std::move(files));
  if (state->Error.Present && !Blank(state->Error.Message)) output.Set("error", state->Error.Message);
  if (state->Metadata.IsObject() && !state->Metadata.Empty()) output.Set("metadata", std::move(state->Metadata));
  return {std::move(input), std::move(output)};
}

class ExchangeBuilder {
 public:
  ExchangeBuilder(std::string session_id, std::string root) : session_id_(std::move(session_id)), root_(std::move(root)) {}

  void Add(const MessageRecord& r) {
    NativeMessage m;
    Add(r, m, DecodeRecord(r, m));
  }

  // A record decoded by the caller; err is its decoding failure.
  void Add(const MessageRecord& r, NativeMessage& m, const core::Error& err) {
    if (err) {
      log::Warn("Skipping corrupted OpenCode message record",
                {{"sessionId", session_id_}, {"messageId", r.ID}, {"seq", static_cast<int64_t>(r.Seq)}, {"error", err}});
      return;
    }
    const std::string time = FormatMillis(m.Time.Created != 0 ? m.Time.Created : r.TimeCreated);
    const std::string& t = r.Type;
    if (t == "user") return AddUser(r.ID, time, m);
    if (t == "shell") return AddShell(r.ID, time, m);
    if (t == "assistant") return AddAssistant(r.ID, time, m);
    if (t == "compaction") return AddCompaction(r.ID, time, m);
    const char* what = (t == "idle" || t == "agent-switched" || t == "model-switched" || t == "location-switched")
                           ? "Skipping OpenCode lifecycle record"
                       : (t == "skill" || t == "system" || t == "synthetic") ? "Skipping OpenCode scaffolding record"
                                                                             : "Skipping unknown OpenCode record type";
    log::Debug(what, {{"sessionId", session_id_}, {"type", t}, {"seq", static_cast<int64_t>(r.Seq)}});
  }

  void Flush() {
    if (current_ && !pending_.empty()) {
      // One exact allocation per exchange; messages gather in a reused
      // buffer until then, so that none is moved more than once.
      current_->Messages.emplace();
      current_->Messages->reserve(pending_.size());
      for (schema::Message& m : pending_) current_->Messages->push_back(std::move(m));
      exchanges_.push_back(std::move(*current_));
    }
    pending_.clear();
    current_.reset();
  }

  std::vector<schema::Exchange> TakeExchanges() { return std::move(exchanges_); }
  const std::string& FirstPrompt() const { return first_prompt_; }
  const std::string& FirstShell() const { return first_shell_; }

 private:
  void Start(const std::string& id, const std::string& time) {
    Flush();
    current_.emplace();
    current_->ExchangeID = id;
    current_->StartTime = time;
  }

  void Append(const std::string& id, schema::Message&& msg) {
    if (!current_) {
      current_.emplace();
      current_->ExchangeID = id;
      current_->StartTime = msg.Timestamp;
    }
    if (!msg.Timestamp.empty()) current_->EndTime = msg.Timestamp;
    pending_.push_back(std::move(msg));
  }

  void AddUser(const std::string& id, const std::string& time, const NativeMessage& m) {
    schema::Message msg;
    if (!Blank(m.Text)) msg.Content.push_back({"text", m.Text});
    std::string att = FormatAttachments(m);
    if (!att.empty()) msg.Content.push_back({"text", att});
    if (msg.Content.empty()) {
      log::Debug("Skipping empty OpenCode user record", {{"sessionId", session_id_}, {"messageId", id}});
      return;
    }
    if (first_prompt_.empty()) first_prompt_ = LabelOf(m);
    msg.ID = id;
    msg.Timestamp = time;
    msg.Role = "user";
    Start(id, time);
    Append(id, std::move(msg));
  }

  void AddShell(const std::string& id, const std::string& time, const NativeMessage& m) {
    if (Blank(m.Command)) return;
    if (first_shell_.empty()) first_shell_ = core::TrimSpace(m.Command);
    schema::Message msg;
    msg.ID = id;
    msg.Timestamp = time;
    msg.Role = "user";
    msg.Content.push_back({"text", Concat("User ran a shell command:\n\n", spi::CodeFence("bash", m.Command))});
    std::string result = FormatUserShellResult(m);
    if (!result.empty()) msg.Content.push_back({"text", std::move(result)});
    Start(id, time);
    Append(id, std::move(msg));
  }

  void AddAssistant(const std::string& id, const std::string& time, NativeMessage& m) {
    std::string ts = time;
    // Messages go straight to the exchange; the last one gets the usage.
    size_t added = 0;
    auto agent = [&](std::string mid) {
      schema::Message msg;
      msg.ID = std::move(mid);
      msg.Timestamp = ts;
      msg.Role = "agent";
      msg.Model = m.Model.ID;
      return msg;
    };
    for (size_t i = 0; i < m.Content.size(); ++i) {
      ContentPart& p = m.Content[i];
      if (p.Time && p.Time->Created > 0) {
        std::string pt = FormatMillis(p.Time->Created);
        if (pt > ts) ts = pt;
      }
      const std::string mid = id + ":" + std::to_string(i);
      if (p.Type == "text" || p.Type == "reasoning") {
        if (Blank(p.Text)) continue;
        schema::Message msg = agent(mid);
        msg.Content.push_back({p.Type == "text" ? "text" : "thinking", std::move(p.Text)});
        Append(id, std::move(msg));
        ++added;
      } else if (p.Type == "tool") {
        schema::Message msg = agent(mid);
        AddTool(msg, p);
        Append(id, std::move(msg));
        ++added;
      } else {
        log::Debug("Skipping unknown OpenCode assistant part",
                   {{"sessionId", session_id_}, {"messageId", id}, {"partType", p.Type}});
      }
    }
    if (m.Error.Present && !Blank(m.Error.Message)) {
      schema::Message msg = agent(id + ":error");
      msg.Content.push_back({"text", "[error] " + m.Error.Message});
      Append(id, std::move(msg));
      ++added;
    }
    if (added > 0 && m.Tokens.Present) pending_.back().Usage = MapUsage(m.Tokens);
  }

  // The call and its Markdown, built in the message itself.
  void AddTool(schema::Message& msg, ContentPart& p) {
    auto [input, output] = ToolInputOutput(p.State);
    schema::ToolInfo& tool = msg.Tool.emplace();
    tool.Name = p.Name;
    tool.Type = ToolType(p.Name);
    tool.UseID = p.ID;
    tool.Input = std::move(input);
    tool.Output = std::move(output);
    tool.FormattedMarkdown = FormatToolAsMarkdown(&tool);
    msg.PathHints = ToolPathHints(p.Name, tool.Input, root_);
  }

  void AddCompaction(const std::string& id, const std::string& time, const NativeMessage& m) {
    std::string text;
    if (m.Status == "failed" && m.Error.Present && !Blank(m.Error.Message)) {
      text = "[error] Conversation compaction failed: " + m.Error.Message;
    } else if (m.Status == "completed" && !Blank(m.Summary)) {
      text = fmt::format("Conversation compacted ({}). Summary:\n\n{}", m.Reason, m.Summary);
    } else {
      return;
    }
    schema::Message msg;
    msg.ID = id;
    msg.Timestamp = time;
    msg.Role = "agent";
    msg.Model = m.Model.ID;
    msg.Content.push_back({"text", std::move(text)});
    if (m.Tokens.Present) msg.Usage = MapUsage(m.Tokens);
    Append(id, std::move(msg));
  }

  std::string session_id_, root_;
  std::vector<schema::Exchange> exchanges_;
  std::optional<schema::Exchange> current_;
  std::vector<schema::Message> pending_;
  std::string first_prompt_, first_shell_;
};

std::string ResolveWorkspaceRoot(const SessionRecord& s, const std::string& fallback) {
  if (!Blank(s.Directory)) return s.Directory;
  if (!Blank(fallback)) return fallback;
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) return buf;
  return ".";
}

void AppendRow(encoding::Writer& w, const Row& row, const MessageRecord* m) {
  w.BeginObject();
  for (size_t i = 0; i < row.size(); ++i) {
    w.Key(row[i].Name);
    if (m && static_cast<int>(i) == m->DataColumn) {
      if (m->DataIsJSON) {
        w.Raw(m->DataCompact.empty() ? m->Data : m->DataCompact);
      } else {
        w.String(m->Data);
      }
      continue;
    }
    w.Val(row[i].Value);
  }
  w.EndObject();
}

void AppendRawRecord(std::string& out, const char* table, const Row& row, const MessageRecord* m) {
  encoding::EncodeOptions opts;
  opts.escape_html = false;
  encoding::Writer w(out, opts);
  w.BeginObject();
  w.Key("table").String(table);
  w.Key("row");
  AppendRow(w, row, m);
  w.EndObject();
  out += '\n';
}

}  // namespace

std::string FormatMillis(int64_t ms) {
  if (ms <= 0) return {};
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  if (!gmtime_r(&secs, &tm)) return {};
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    // Every record has a time: written by hand, not through the formatter.
    char b[24];
    auto put = [&](int at, int v, int digits) {
      for (int i = digits - 1; i >= 0; --i, v /= 10) b[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, year, 4);
    b[4] = '-';
    put(5, tm.tm_mon + 1, 2);
    b[7] = '-';
    put(8, tm.tm_mday, 2);
    b[10] = 'T';
    put(11, tm.tm_hour, 2);
    b[13] = ':';
    put(14, tm.tm_min, 2);
    b[16] = ':';
    put(17, tm.tm_sec, 2);
    b[19] = '.';
    put(20, static_cast<int>(ms % 1000), 3);
    b[23] = 'Z';
    return std::string(b, sizeof b);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

core::Result<std::string> UserPromptLabel(std::string_view data) {
  NativeMessage m;
  if (auto err = DecodeNative(data, m)) return err;
  return LabelOf(m);
}

namespace {

// The session model once every record went through the builder.
std::pair<schema::SessionData, std::string> FinishSessionData(const SessionRecord& s, const std::string& root,
                                                              ExchangeBuilder& b) {
  b.Flush();
  std::string label = b.FirstPrompt().empty() ? b.FirstShell() : b.FirstPrompt();
  std::string slug = label.empty() ? std::string() : spi::GenerateFilenameFromUserMessage(label);
  if (slug.empty()) slug = "opencode-session";

  schema::SessionData d;
  d.Provider.ID = kProviderID;
  d.Provider.Name = kProviderName;
  d.Provider.Version = core::TrimSpace(s.Version);
  if (d.Provider.Version.empty()) d.Provider.Version = "unknown";
  d.SessionID = s.ID;
  d.CreatedAt = FormatMillis(s.TimeCreated);
  d.UpdatedAt = FormatMillis(s.TimeUpdated);
  d.Slug = std::move(slug);
  d.WorkspaceRoot = root;
  d.Exchanges = b.TakeExchanges();
  return {std::move(d), std::move(label)};
}

spi::AgentChatSession AssembleSession(const std::string& session_id, schema::SessionData data, std::string raw) {
  spi::AgentChatSession out;
  out.SessionID = session_id;
  out.CreatedAt = data.CreatedAt;
  out.Slug = data.Slug;
  out.RawData = std::move(raw);
  out.SessionData = std::make_shared<const schema::SessionData>(std::move(data));
  return out;
}

}  // namespace

std::pair<schema::SessionData, std::string> BuildSessionData(const SessionSnapshot& snap,
                                                             const std::string& fallback_root) {
  const SessionRecord& s = snap.Session;
  const std::string root = ResolveWorkspaceRoot(s, fallback_root);
  ExchangeBuilder b(s.ID, root);
  for (const MessageRecord& r : snap.Messages) b.Add(r);
  return FinishSessionData(s, root, b);
}

std::string BuildRawData(const SessionSnapshot& snap) {
  size_t reserve = 256;
  for (const MessageRecord& m : snap.Messages) reserve += m.Data.size() + 192;
  std::string out;
  out.reserve(reserve);
  AppendRawRecord(out, "session_v2", snap.Session.Columns, nullptr);
  for (const MessageRecord& m : snap.Messages) AppendRawRecord(out, "session_message", m.Columns, &m);
  return out;
}

std::optional<spi::AgentChatSession> ConvertSnapshot(const SessionSnapshot* snap, const std::string& fallback_root,
                                                     bool debug_raw, bool raw_data) {
  if (!snap) return std::nullopt;
  auto [data, label] = BuildSessionData(*snap, fallback_root);
  if (label.empty()) {
    log::Debug("convertSnapshot: Session has no user prompt yet", {{"sessionId", snap->Session.ID}});
    return std::nullopt;
  }
  std::string raw = raw_data || debug_raw ? BuildRawData(*snap) : std::string();
  if (debug_raw) {
    auto dir = spi::GetDebugDir(snap->Session.ID);
    core::Error err = dir ? core::Error() : dir.error();
    if (dir) {
      std::vector<std::string_view> lines;
      for (size_t pos = 0; pos < raw.size();) {
        size_t nl = raw.find('\n', pos);
        lines.push_back(std::string_view(raw).substr(pos, nl - pos));
        pos = nl + 1;
      }
      err = spi::WriteDebugRecords(*dir, lines);
    }
    if (err) {
      log::Warn("convertSnapshot: Failed to write debug files",
                {{"sessionId", snap->Session.ID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  return AssembleSession(snap->Session.ID, std::move(data), std::move(raw));
}

core::Result<std::optional<spi::AgentChatSession>> ReadSession(Database& db, const std::string& session_id,
                                                                const std::string& fallback_root, bool raw_data) {
  std::optional<SessionRecord> session;
  std::string root;
  std::optional<ExchangeBuilder> b;
  // Raw lines gather in a buffer kept by the thread, then are copied once
  // into a string of their exact size: growing the session's own string
  // would copy it again and touch fresh memory at every doubling.
  thread_local std::string scratch;
  std::string& raw = scratch;
  raw.clear();
  NativeMessage m;
  auto found = ReadSessionRows(
      db, session_id,
      [&](const SessionRecord& s) {
        session = s;
        root = ResolveWorkspaceRoot(s, fallback_root);
        b.emplace(s.ID, root);
        if (raw_data) AppendRawRecord(raw, "session_v2", s.Columns, nullptr);
      },
      [&](MessageRecord& r, const RawRow& row) {
        // One strict parse serves the raw line and the decoding.
        fast::element root_el;
        std::string_view compact;
        fast::Form form = fast::Form::kRefused;
        if (r.DataColumn >= 0) {
          form = fast::Parse(r.Data, root_el, raw_data ? &compact : nullptr);
          if (raw_data) {
            if (form == fast::Form::kCompact) {
              row.Append(raw, r.Data, true);
            } else if (form == fast::Form::kValid) {
              row.Append(raw, compact, true);
            } else if (auto c = encoding::Compact(r.Data)) {
              row.Append(raw, *c, true);
            } else {
              row.Append(raw, r.Data, false);
            }
          }
        } else if (raw_data) {
          row.Append(raw, {}, false);
        }
        m = NativeMessage();
        const bool fast_read = form != fast::Form::kRefused && fast::Decode(root_el, r.Data, m);
        fast::Trim();
        b->Add(r, m, fast_read ? core::Error() : DecodeNative(r.Data, m));
      });
  std::string exact;
  if (found && *found == RowsRead::kRead && raw_data) {
    exact.reserve(raw.size());
    // The session's raw data is kept (every session of a listing at once):
    // its pages are fresh, and taking them in one call costs far less
    // than faulting them in one by one during the copy.
    if (raw.size() >= (64u << 10)) core::MapPagesNow(exact.data(), raw.size());
    exact.append(raw);
  }
  if (raw.capacity() > fast::kKeepCapacity) std::string().swap(raw);
  if (!found) return found.error();
  if (*found == RowsRead::kNoSession) return std::optional<spi::AgentChatSession>();
  if (*found == RowsRead::kUnreadableTime) {
    log::Warn("Skipping unreadable OpenCode session row", {{"id", session_id}});
    return std::optional<spi::AgentChatSession>();
  }
  auto [data, label] = FinishSessionData(*session, root, *b);
  if (label.empty()) {
    log::Debug("convertSnapshot: Session has no user prompt yet", {{"sessionId", session->ID}});
    return std::optional<spi::AgentChatSession>();
  }
  return std::optional<spi::AgentChatSession>(AssembleSession(session->ID, std::move(data), std::move(exact)));
}

}  // namespace vellumark::providers::opencode
