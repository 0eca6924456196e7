/*
 * Turns the JSON text of a stored record into a NativeMessage by one of two routes. DecodeRecord
 * tries the fast one for records marked DataStrict: kit::ParseStrictJSON yields nodes, and
 * DecodeParsed walks them with Message and its helpers, writing straight into the fields. When
 * that gives up, DecodeNative starts again from the text, building a tree and reading it through
 * Decoder objects, and its result decides whether there is an error. Both routes must agree on
 * keys, types and the treatment of null, so a field added to one belongs in the other as well.
 */
#include "pkg/providers/opencode/jsondecode.h"

#include "pkg/kit/fastjson.h"

namespace vellumark::providers::opencode {

namespace {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

// Each reader records a type error in the decoder it was given; a nested
// failure is copied to the parent.
bool Propagate(Decoder& parent, const Decoder& child) {
  // Nested objects are read by local decoders, so an error that is not copied here would vanish
  // with them.
  if (!child.ok()) parent.Fail(child.error());
  return child.ok();
}

// When there is no object under the key, out and present stay as they were. The caller can thus
// tell a missing time from one whose fields are zero.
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
  // Set as soon as the object exists, so an empty error object still counts as an error.
  out.Present = true;
  Decoder c(*v, false, true);
  c.Str("type", out.Type);
  c.Str("message", out.Message);
  c.Int("status", out.Status);
  Propagate(d, c);
}

// Calls each once per element. A null element arrives as nullptr, and the callers still append a
// default entry for it, which keeps positions intact. For [{"name":"a"},null,3] the callback runs
// twice, then the number records an error and ends the loop; entries already appended stay.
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
  // Filled only after the object was found, so a part without a state keeps an empty optional,
  // while {} gives a state with default fields.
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
  // Comes last because content items and the error object report to c; this step carries their
  // errors on to d.
  Propagate(d, c);
}
}  // namespace

// The JSON text null is accepted and leaves m untouched; another value that is not an object is an
// error. Type errors do not stop the reading but collect in d and are returned at the end, so
// after an error m may be partly filled.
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
    // An agent is reduced to its name; a null element becomes an empty name.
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
      // Needed because p.Time is optional: it is set only when the part has a time object.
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
      // Has to run before c is propagated to d, or an error inside cache would stop at c.
      Propagate(c, cc);
    }
    Propagate(d, c);
  }
  d.Str("command", m.Command);
  d.Str("status", m.Status);
  d.Any("exit", m.Exit);
  if (Value* v = d.NestedMut("output", Type::Object)) {
    // Records that an output object was there, even if its text is empty.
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
  // Both strings are read into the same variable and dropped; the calls matter only for the type
  // errors they may record.
  std::string s;
  d.Str("agent", s);
  d.Str("finish", s);
  // The one place where the type errors collected above become a returned error.
  if (!d.ok()) return core::Error::New(d.error());
  return {};
}

// ---- The fast reader ----
// One strict parse (kit::ParseStrictJSON) both settles whether a document
// is JSON and is read straight into the record's fields. The reader gives
// up (false) on anything the tree decoder might read differently: a known
// key twice, a known key of the wrong type, a number kept as written whose
// text the parse does not keep. The caller then decodes with the tree
// decoder, which also words the error.
namespace {

using kit::JSONNode;
using kit::JSONText;

// Each known key of an object may appear once.
struct Seen {
  // One bit for each known key, so each object being read needs its own Seen, and numbers must
  // differ within that object. With bits at 001, Take(2) makes them 101 and succeeds; a second
  // Take(2) returns false and ends the fast route. A shared number would make two different keys
  // look like a repeat.
  uint32_t bits = 0;
  bool Take(int bit) {
    const uint32_t b = 1u << bit;
    if (bits & b) return false;
    bits |= b;
    return true;
  }
};

// Any value (only objects when want_object); null leaves out as it is.
bool Any(const JSONNode& v, JSONText& doc, Value& out, bool want_object) {
  const Type t = v.type();
  // Tested before want_object, so a null passes even where an object is required.
  if (t == Type::Null) return true;
  if (want_object && t != Type::Object) return false;
  return v.ToValue(out, doc);
}

// Calls each(key, value) for every member of an object value (null: none);
// each returns false to give up.
template <typename F>
bool Object(const JSONNode& v, bool& present, F&& each) {
  switch (v.type()) {
    case Type::Null: return true;
    case Type::Object: break;
    default: return false;
  }
  // Set before the members are read, so {} counts as present while null does not.
  present = true;
  return v.EachMember(each);
}

// For callers that need not tell null from an empty object: both succeed without a call to each.
template <typename F>
bool Object(const JSONNode& v, F&& each) {
  bool present = false;
  return Object(v, present, std::forward<F>(each));
}

// Calls each(item or nullptr) for every element of an array of objects.
template <typename F>
bool Array(const JSONNode& v, F&& each) {
  switch (v.type()) {
    case Type::Null: return true;
    case Type::Array: break;
    default: return false;
  }
  // Follows the same element rule as ReadArray, but a wrong element gives up without wording an
  // error.
  return v.EachItem([&](const JSONNode& item) {
    const Type it = item.type();
    if (it == Type::Null) return each(nullptr);
    return it == Type::Object && each(&item);
  });
}

bool Time(const JSONNode& v, RecordTime& out, bool* present = nullptr) {
  Seen seen;
  // A local flag lets callers leave present out, while Object still gets a variable to write to.
  bool there = false;
  bool ok = Object(v, there, [&](std::string_view k, const JSONNode& x) {
    if (k == "created") return seen.Take(0) && x.ReadInt(out.Created);
    if (k == "completed") return seen.Take(1) && x.ReadInt(out.Completed);
    return true;
  });
  if (present) *present = there;
  return ok;
}

bool Error(const JSONNode& v, StructuredError& out) {
  Seen seen;
  return Object(v, out.Present, [&](std::string_view k, const JSONNode& x) {
    if (k == "type") return seen.Take(0) && x.ReadStr(out.Type);
    if (k == "message") return seen.Take(1) && x.ReadStr(out.Message);
    if (k == "status") return seen.Take(2) && x.ReadInt(out.Status);
    return true;
  });
}

bool State(const JSONNode& v, JSONText& doc, std::optional<ToolState>& out) {
  // Must come before emplace, or a null state would turn into a present one with default fields.
  if (v.IsNull()) return true;
  out.emplace();
  Seen seen;
  return Object(v, [&](std::string_view k, const JSONNode& x) {
    if (k == "status") return seen.Take(0) && x.ReadStr(out->Status);
    if (k == "input") return seen.Take(1) && Any(x, doc, out->Input, false);
    if (k == "content") {
      return seen.Take(2) && Array(x, [&](const JSONNode* item) {
               // The entry is appended before the null test, so a null element leaves a default
               // one, as in ReadToolState. The reference stays valid during the callback because
               // nothing else is appended to Content meanwhile.
               ToolContent& c = out->Content.emplace_back();
               if (!item) return true;
               Seen s2;
               return Object(*item, [&](std::string_view k2, const JSONNode& y) {
                 if (k2 == "type") return s2.Take(0) && y.ReadStr(c.Type);
                 if (k2 == "text") return s2.Take(1) && y.ReadStr(c.Text);
                 if (k2 == "uri") return s2.Take(2) && y.ReadStr(c.URI);
                 if (k2 == "mime") return s2.Take(3) && y.ReadStr(c.Mime);
                 if (k2 == "name") return s2.Take(4) && y.ReadStr(c.Name);
                 return true;
               });
             });
    }
    if (k == "error") return seen.Take(3) && Error(x, out->Error);
    if (k == "metadata") return seen.Take(4) && Any(x, doc, out->Metadata, true);
    return true;
  });
}

bool Part(const JSONNode& v, JSONText& doc, ContentPart& p) {
  Seen seen;
  return Object(v, [&](std::string_view k, const JSONNode& x) {
    if (k == "type") return seen.Take(0) && x.ReadStr(p.Type);
    if (k == "text") return seen.Take(1) && x.ReadStr(p.Text);
    if (k == "id") return seen.Take(2) && x.ReadStr(p.ID);
    if (k == "name") return seen.Take(3) && x.ReadStr(p.Name);
    if (k == "state") return seen.Take(4) && State(x, doc, p.State);
    if (k == "time") {
      if (!seen.Take(5)) return false;
      bool has_time = false;
      // Read into a local first, so that the optional p.Time stays empty when the value is null.
      RecordTime t;
      if (!Time(x, t, &has_time)) return false;
      if (has_time) p.Time = t;
      return true;
    }
    return true;
  });
}

bool Tokens(const JSONNode& v, TokenUsage& t) {
  Seen seen;
  return Object(v, t.Present, [&](std::string_view k, const JSONNode& x) {
    if (k == "input") return seen.Take(0) && x.ReadDouble(t.Input);
    if (k == "output") return seen.Take(1) && x.ReadDouble(t.Output);
    if (k == "reasoning") return seen.Take(2) && x.ReadDouble(t.Reasoning);
    if (k == "cache") {
      // The cache object has its own keys and needs its own Seen; sharing the outer one would mix
      // "read" with "input", as both use bit 0.
      Seen s2;
      return seen.Take(3) && Object(x, [&](std::string_view k2, const JSONNode& y) {
               if (k2 == "read") return s2.Take(0) && y.ReadDouble(t.CacheRead);
               if (k2 == "write") return s2.Take(1) && y.ReadDouble(t.CacheWrite);
               return true;
             });
    }
    return true;
  });
}

// Matches each member by its first letter and then by its full name. Unknown keys leave the switch
// and return true, so extra members are ignored, while false from a known key ends the whole walk.
// Fields are written as they are met, which is why DecodeParsed has to reset m after a failure.
bool Message(const JSONNode& v, JSONText& doc, NativeMessage& m) {
  Seen seen;
  // Target for "finish" and "agent", which are read just to check their type.
  std::string unused;
  return Object(v, [&](std::string_view k, const JSONNode& x) {
    // An empty key has no first character to look at, so it is sent to the default case.
    switch (k.empty() ? 0 : k[0]) {
      case 't':
        if (k == "time") return seen.Take(0) && Time(x, m.Time);
        if (k == "text") return seen.Take(1) && x.ReadStr(m.Text);
        if (k == "tokens") return seen.Take(2) && Tokens(x, m.Tokens);
        break;
      case 'f':
        if (k == "files") {
          return seen.Take(3) && Array(x, [&](const JSONNode* item) {
                   Attachment& a = m.Files.emplace_back();
                   if (!item) return true;
                   Seen s2;
                   return Object(*item, [&](std::string_view k2, const JSONNode& y) {
                     if (k2 == "name") return s2.Take(0) && y.ReadStr(a.Name);
                     if (k2 == "mime") return s2.Take(1) && y.ReadStr(a.Mime);
                     if (k2 == "description") return s2.Take(2) && y.ReadStr(a.Description);
                     return true;
                   });
                 });
        }
        if (k == "finish") return seen.Take(4) && x.ReadStr(unused);
        break;
      case 'a':
        if (k == "agents") {
          return seen.Take(5) && Array(x, [&](const JSONNode* item) {
                   std::string& name = m.Agents.emplace_back();
                   if (!item) return true;
                   Seen s2;
                   return Object(*item, [&](std::string_view k2, const JSONNode& y) {
                     if (k2 == "name") return s2.Take(0) && y.ReadStr(name);
                     return true;
                   });
                 });
        }
        if (k == "agent") return seen.Take(6) && x.ReadStr(unused);
        break;
      case 'm':
        if (k == "model") {
          Seen s2;
          return seen.Take(7) && Object(x, [&](std::string_view k2, const JSONNode& y) {
                   if (k2 == "id") return s2.Take(0) && y.ReadStr(m.Model.ID);
                   if (k2 == "providerID") return s2.Take(1) && y.ReadStr(m.Model.ProviderID);
                   if (k2 == "variant") return s2.Take(2) && y.ReadStr(m.Model.Variant);
                   return true;
                 });
        }
        // Declared but unread: only its type counts.
        if (k == "metadata") return seen.Take(8) && (x.IsNull() || x.IsObject());
        break;
      case 'c':
        if (k == "content") {
          return seen.Take(9) && Array(x, [&](const JSONNode* item) {
                   ContentPart& p = m.Content.emplace_back();
                   // A null element keeps the default part appended above, so the parts after it
                   // hold their positions.
                   return !item || Part(*item, doc, p);
                 });
        }
        if (k == "command") return seen.Take(10) && x.ReadStr(m.Command);
        break;
      case 'e':
        if (k == "error") return seen.Take(11) && Error(x, m.Error);
        if (k == "exit") return seen.Take(12) && Any(x, doc, m.Exit, false);
        break;
      case 's':
        if (k == "status") return seen.Take(13) && x.ReadStr(m.Status);
        if (k == "summary") return seen.Take(14) && x.ReadStr(m.Summary);
        break;
      case 'o':
        if (k == "output") {
          Seen s2;
          // HasOutput serves as the present flag, so {} sets it and null leaves it false.
          return seen.Take(15) && Object(x, m.HasOutput, [&](std::string_view k2, const JSONNode& y) {
                   if (k2 == "output") return s2.Take(0) && y.ReadStr(m.OutputText);
                   if (k2 == "truncated") return s2.Take(1) && y.ReadBool(m.OutputTruncated);
                   return true;
                 });
        }
        break;
      case 'r':
        if (k == "reason") return seen.Take(16) && x.ReadStr(m.Reason);
        break;
      default: break;
    }
    return true;
  });
}

}  // namespace

// The text must be the one root was parsed from. False means undecided, not invalid: a null
// document ends here too, though DecodeNative accepts it.
bool DecodeParsed(const JSONNode& root, std::string_view text, NativeMessage& m) {
  if (!root.IsObject()) return false;
  JSONText doc(text);
  if (!Message(root, doc, m)) {
    // Clears what was written before the reader gave up. With
    // {"files":[{"name":"a"}],"text":"x","text":"y"}, the file is already in m when the second
    // "text" fails, and DecodeNative would append it again.
    m = NativeMessage();
    return false;
  }
  return true;
}

// Records not marked DataStrict go directly to the tree decoder. An error can come only from
// there, since a failure of the fast route just leads to the second attempt.
core::Error DecodeRecord(const MessageRecord& r, NativeMessage& m) {
  if (r.DataStrict) {
    kit::JSONNode root;
    // The order of the operands matters: root is not read after an unsure parse.
    const bool ok = kit::ParseStrictJSON(r.Data, root) != kit::JSONCheck::kUnsure && DecodeParsed(root, r.Data, m);
    // Runs once the nodes are no longer needed, on success and failure alike, and before a
    // possible second decoding.
    kit::ReleaseJSONBuffers();
    if (ok) return {};
  }
  return DecodeNative(r.Data, m);
}

}  // namespace vellumark::providers::opencode
