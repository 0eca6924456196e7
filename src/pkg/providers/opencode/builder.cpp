#include "pkg/providers/opencode/builder.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <unistd.h>

#include <fmt/core.h>
#include <simdjson.h>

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
// Reads a strictly valid, padded document straight into its fields with the
// On-Demand parser. It gives up (false) on anything the tree decoder might
// read differently: a known key twice, a known key of the wrong type, a
// number that is not plain. The caller then decodes with the tree, which
// also words the error.
namespace fast {

namespace od = simdjson::ondemand;
using od::json_type;

od::parser& Parser() {
  thread_local od::parser p;
  return p;
}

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

std::string_view TrimmedToken(od::value& v) {
  std::string_view raw = v.raw_json_token();
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  return raw;
}

bool TypeOf(od::value& v, json_type& t) { return v.type().get(t) == simdjson::SUCCESS; }

bool Str(od::value& v, std::string& out) {
  json_type t;
  if (!TypeOf(v, t)) return false;
  if (t == json_type::null) return true;
  if (t != json_type::string) return false;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool Int(od::value& v, int64_t& out) {
  json_type t;
  if (!TypeOf(v, t)) return false;
  if (t == json_type::null) return true;
  if (t != json_type::number) return false;
  std::string_view raw = TrimmedToken(v);
  int64_t x = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), x);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return false;
  out = x;
  return true;
}

bool Dbl(od::value& v, double& out) {
  json_type t;
  if (!TypeOf(v, t)) return false;
  if (t == json_type::null) return true;
  if (t != json_type::number) return false;
  std::string_view raw = TrimmedToken(v);
  double d = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size() || !std::isfinite(d)) return false;
  out = d;
  return true;
}

bool Bool(od::value& v, bool& out) {
  json_type t;
  if (!TypeOf(v, t)) return false;
  if (t == json_type::null) return true;
  if (t != json_type::boolean) return false;
  return v.get_bool().get(out) == simdjson::SUCCESS;
}

// Any value, read by the tree layer from its own text so that number
// literals stay as written; only objects when want_object.
bool Any(od::value& v, Value& out, bool want_object) {
  json_type t;
  if (!TypeOf(v, t)) return false;
  if (t == json_type::null) return true;
  if (want_object && t != json_type::object) return false;
  std::string_view raw;
  if (t == json_type::object) {
    od::object o;
    if (v.get_object().get(o) || o.raw_json().get(raw)) return false;
  } else if (t == json_type::array) {
    od::array a;
    if (v.get_array().get(a) || a.raw_json().get(raw)) return false;
  } else {
    raw = TrimmedToken(v);
  }
  auto parsed = encoding::Parse(raw);
  if (!parsed) return false;
  out = std::move(*parsed);
  return true;
}

// Calls each(key, value) for every member of an object value (null: none);
// each returns false to give up.
template <typename F>
bool Object(od::value& v, bool& present, F&& each) {
  json_type t;
  if (!TypeOf(v, t)) return false;
  if (t == json_type::null) return true;
  if (t != json_type::object) return false;
  present = true;
  od::object o;
  if (v.get_object().get(o)) return false;
  for (auto fr : o) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    std::string_view k;
    if (f.unescaped_key().get(k)) return false;
    if (!each(k, f.value())) return false;
  }
  return true;
}

template <typename F>
bool Object(od::value& v, F&& each) {
  bool present = false;
  return Object(v, present, std::forward<F>(each));
}

// Calls each(item or nullptr) for every element of an array of objects.
template <typename F>
bool Array(od::value& v, F&& each) {
  json_type t;
  if (!TypeOf(v, t)) return false;
  if (t == json_type::null) return true;
  if (t != json_type::array) return false;
  od::array a;
  if (v.get_array().get(a)) return false;
  for (auto er : a) {
    od::value item;
    if (std::move(er).get(item)) return false;
    json_type it;
    if (!TypeOf(item, it)) return false;
    if (it == json_type::null) {
      if (!each(nullptr)) return false;
    } else if (it != json_type::object) {
      return false;
    } else if (!each(&item)) {
      return false;
    }
  }
  return true;
}

bool Time(od::value& v, RecordTime& out, bool* present = nullptr) {
  Seen seen;
  bool there = false;
  bool ok = Object(v, there, [&](std::string_view k, od::value& x) {
    if (k == "created") return seen.Take(0) && Int(x, out.Created);
    if (k == "completed") return seen.Take(1) && Int(x, out.Completed);
    return true;
  });
  if (present) *present = there;
  return ok;
}

bool Error(od::value& v, StructuredError& out) {
  Seen seen;
  return Object(v, out.Present, [&](std::string_view k, od::value& x) {
    if (k == "type") return seen.Take(0) && Str(x, out.Type);
    if (k == "message") return seen.Take(1) && Str(x, out.Message);
    if (k == "status") return seen.Take(2) && Int(x, out.Status);
    return true;
  });
}

bool State(od::value& v, std::optional<ToolState>& out) {
  json_type t;
  if (!TypeOf(v, t)) return false;
  if (t == json_type::null) return true;
  out.emplace();
  Seen seen;
  return Object(v, [&](std::string_view k, od::value& x) {
    if (k == "status") return seen.Take(0) && Str(x, out->Status);
    if (k == "input") return seen.Take(1) && Any(x, out->Input, false);
    if (k == "content") {
      return seen.Take(2) && Array(x, [&](od::value* item) {
               ToolContent& c = out->Content.emplace_back();
               if (!item) return true;
               Seen s2;
               return Object(*item, [&](std::string_view k2, od::value& y) {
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
    if (k == "metadata") return seen.Take(4) && Any(x, out->Metadata, true);
    return true;
  });
}

bool Part(od::value& v, ContentPart& p) {
  Seen seen;
  return Object(v, [&](std::string_view k, od::value& x) {
    if (k == "type") return seen.Take(0) && Str(x, p.Type);
    if (k == "text") return seen.Take(1) && Str(x, p.Text);
    if (k == "id") return seen.Take(2) && Str(x, p.ID);
    if (k == "name") return seen.Take(3) && Str(x, p.Name);
    if (k == "state") return seen.Take(4) && State(x, p.State);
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

bool Tokens(od::value& v, TokenUsage& t) {
  Seen seen;
  return Object(v, t.Present, [&](std::string_view k, od::value& x) {
    if (k == "input") return seen.Take(0) && Dbl(x, t.Input);
    if (k == "output") return seen.Take(1) && Dbl(x, t.Output);
    if (k == "reasoning") return seen.Take(2) && Dbl(x, t.Reasoning);
    if (k == "cache") {
      Seen s2;
      return seen.Take(3) && Object(x, [&](std::string_view k2, od::value& y) {
               if (k2 == "read") return s2.Take(0) && Dbl(y, t.CacheRead);
               if (k2 == "write") return s2.Take(1) && Dbl(y, t.CacheWrite);
               return true;
             });
    }
    return true;
  });
}

bool Message(od::value& v, NativeMessage& m) {
  Seen seen;
  std::string unused;
  Value unused_map;
  return Object(v, [&](std::string_view k, od::value& x) {
    switch (k.empty() ? 0 : k[0]) {
      case 't':
        if (k == "time") return seen.Take(0) && Time(x, m.Time);
        if (k == "text") return seen.Take(1) && Str(x, m.Text);
        if (k == "tokens") return seen.Take(2) && Tokens(x, m.Tokens);
        break;
      case 'f':
        if (k == "files") {
          return seen.Take(3) && Array(x, [&](od::value* item) {
                   Attachment& a = m.Files.emplace_back();
                   if (!item) return true;
                   Seen s2;
                   return Object(*item, [&](std::string_view k2, od::value& y) {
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
          return seen.Take(5) && Array(x, [&](od::value* item) {
                   std::string& name = m.Agents.emplace_back();
                   if (!item) return true;
                   Seen s2;
                   return Object(*item, [&](std::string_view k2, od::value& y) {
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
          return seen.Take(7) && Object(x, [&](std::string_view k2, od::value& y) {
                   if (k2 == "id") return s2.Take(0) && Str(y, m.Model.ID);
                   if (k2 == "providerID") return s2.Take(1) && Str(y, m.Model.ProviderID);
                   if (k2 == "variant") return s2.Take(2) && Str(y, m.Model.Variant);
                   return true;
                 });
        }
        if (k == "metadata") return seen.Take(8) && Any(x, unused_map, true);
        break;
      case 'c':
        if (k == "content") {
          return seen.Take(9) && Array(x, [&](od::value* item) {
                   ContentPart& p = m.Content.emplace_back();
                   return !item || Part(*item, p);
                 });
        }
        if (k == "command") return seen.Take(10) && Str(x, m.Command);
        break;
      case 'e':
        if (k == "error") return seen.Take(11) && Error(x, m.Error);
        if (k == "exit") return seen.Take(12) && Any(x, m.Exit, false);
        break;
      case 's':
        if (k == "status") return seen.Take(13) && Str(x, m.Status);
        if (k == "summary") return seen.Take(14) && Str(x, m.Summary);
        break;
      case 'o':
        if (k == "output") {
          Seen s2;
          return seen.Take(15) && Object(x, m.HasOutput, [&](std::string_view k2, od::value& y) {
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

// A strictly valid padded document; false sends it to the tree decoder
// (with m reset).
bool Decode(const std::string& data, NativeMessage& m) {
  od::document doc;
  if (Parser().iterate(simdjson::padded_string_view(data.data(), data.size(), data.capacity())).get(doc)) {
    return false;
  }
  od::value root;
  json_type t;
  if (doc.type().get(t) || t != json_type::object || doc.get_value().get(root)) return false;
  if (!Message(root, m)) {
    m = NativeMessage();
    return false;
  }
  return true;
}

}  // namespace fast

core::Error DecodeRecord(const MessageRecord& r, NativeMessage& m) {
  if (r.DataStrict && spi::IsPadded(r.Data) && fast::Decode(r.Data, m)) return {};
  return DecodeNative(r.Data, m);
}

// Whether nothing but white space is left, without copying the text.
bool Blank(std::string_view s) {
  for (unsigned char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return core::TrimSpace(s).empty();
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
  std::vector<std::string> parts;
  if (m.HasOutput) {
    std::string out = spi::SanitizeShellOutput(m.OutputText);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty()) parts.push_back(Concat("Output:\n\n", spi::CodeFence("text", spi::CapRunes(out, kOutputCap))));
    if (m.OutputTruncated) parts.push_back("[Output truncated by OpenCode]");
  }
  std::string exit = ExitCodeText(m.Exit);
  if (!exit.empty()) parts.push_back("Exit code: " + exit);
  if (m.Status == "killed") parts.push_back("Killed.");
  else if (m.Status == "running") parts.push_back("Still running.");
  else if (m.Status == "timeout") parts.push_back("Timed out.");
  std::string joined;
  for (const std::string& p : parts) {
    if (!joined.empty()) joined += "\n\n";
    joined += p;
  }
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
    if (auto err = DecodeRecord(r, m)) {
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

  void Append(const std::string& id, schema::Message msg) {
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
    std::vector<schema::Message> msgs;
    msgs.reserve(m.Content.size() + 1);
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
        msgs.push_back(std::move(msg));
      } else if (p.Type == "tool") {
        msgs.push_back(ToolMessage(agent(mid), p));
      } else {
        log::Debug("Skipping unknown OpenCode assistant part",
                   {{"sessionId", session_id_}, {"messageId", id}, {"partType", p.Type}});
      }
    }
    if (m.Error.Present && !Blank(m.Error.Message)) {
      schema::Message msg = agent(id + ":error");
      msg.Content.push_back({"text", "[error] " + m.Error.Message});
      msgs.push_back(std::move(msg));
    }
    if (msgs.empty()) return;
    if (m.Tokens.Present) msgs.back().Usage = MapUsage(m.Tokens);
    for (schema::Message& msg : msgs) Append(id, std::move(msg));
  }

  schema::Message ToolMessage(schema::Message msg, ContentPart& p) {
    auto [input, output] = ToolInputOutput(p.State);
    schema::ToolInfo tool;
    tool.Name = p.Name;
    tool.Type = ToolType(p.Name);
    tool.UseID = p.ID;
    tool.Input = std::move(input);
    tool.Output = std::move(output);
    tool.FormattedMarkdown = FormatToolAsMarkdown(&tool);
    msg.PathHints = ToolPathHints(p.Name, tool.Input, root_);
    msg.Tool = std::move(tool);
    return msg;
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
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

core::Result<std::string> UserPromptLabel(std::string_view data) {
  NativeMessage m;
  if (auto err = DecodeNative(data, m)) return err;
  return LabelOf(m);
}

std::pair<schema::SessionData, std::string> BuildSessionData(const SessionSnapshot& snap,
                                                             const std::string& fallback_root) {
  const SessionRecord& s = snap.Session;
  const std::string root = ResolveWorkspaceRoot(s, fallback_root);
  ExchangeBuilder b(s.ID, root);
  for (const MessageRecord& r : snap.Messages) b.Add(r);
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
  spi::AgentChatSession out;
  out.SessionID = snap->Session.ID;
  out.CreatedAt = data.CreatedAt;
  out.Slug = data.Slug;
  out.RawData = std::move(raw);
  out.SessionData = std::make_shared<const schema::SessionData>(std::move(data));
  return out;
}

}  // namespace vellumark::providers::opencode
