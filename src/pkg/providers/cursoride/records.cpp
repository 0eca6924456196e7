/*
 * Turns JSON text into composer, bubble, header and tool-call records, and writes those records
 * back as JSON. A decode from text first tries the readers in namespace fast, which either fill a
 * complete record or give up without an error. Only when they give up is the text parsed into a
 * Value tree and walked with Decoder, and that second pass supplies the error text. The two passes
 * must therefore read the same members by the same rules, so a field added to one belongs in the
 * other and in the matching encoder.
 */
#include "pkg/providers/cursoride/records.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "pkg/kit/fastjson.h"
#include "pkg/kit/jsonrecord.h"

namespace vellumark::providers::cursoride {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

namespace {

// Builds the fixed wording for a whole record or list item of the wrong JSON type. The record name
// in `what` ends the message, as in "into Go value of type Capability".
core::Error TypeError(const Value& v, std::string_view what) {
  return core::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", encoding::TypeName(v.type()), what));
}

// Fills the fields in place and gathers member errors in one Decoder that is checked once at the
// end. On false, `out` may hold part of the record, so callers must pass the error on and not use
// it as a complete call.
bool DecodeTool(const Value& v, BubbleConversation& out, std::string& err) {
  if (!v.IsObject()) {
    err = TypeError(v, "BubbleConversation").Text();
    return false;
  }
  Decoder d(v);
  d.Int("tool", out.Tool);
  d.Str("name", out.Name);
  d.Str("rawArgs", out.RawArgs);
  d.Str("params", out.Params);
  d.Str("result", out.Result);
  d.Str("status", out.Status);
  d.Str("error", out.Error);
  d.Map("additionalData", out.AdditionalData);
  d.Str("userDecision", out.UserDecision);
  err = d.error();
  return d.ok();
}

// Reads one message from the tree. Each nested object gets its own Decoder, and its error is
// handed to `d` with Fail, so the single check at the end covers the nested levels too. A branch
// that left out that step would accept a bad nested member.
bool DecodeBubble(const Value& v, ComposerConversation& b, std::string& err) {
  if (!v.IsObject()) {
    err = TypeError(v, "ComposerConversation").Text();
    return false;
  }
  Decoder d(v);
  d.Str("bubbleId", b.BubbleID);
  d.Int("type", b.Type);
  d.Str("text", b.Text);
  // A null pointer here leaves Thinking unset. An object without a text member still sets it, to
  // an empty string, so presence and content stay separate facts.
  if (const Value* t = d.Nested("thinking", Type::Object)) {
    std::string s;
    Decoder td(*t);
    td.Str("text", s);
    if (!td.ok()) d.Fail(td.error());
    b.Thinking = s;
  }
  d.Int("capabilityType", b.CapabilityType);
  d.Int("unifiedMode", b.UnifiedMode);
  if (const Value* t = d.Nested("timingInfo", Type::Object)) {
    TimingInfo ti;
    Decoder td(*t);
    td.Dbl("clientStartTime", ti.ClientStartTime);
    td.Dbl("clientRpcSendTime", ti.ClientRpcSendTime);
    td.Dbl("clientSettleTime", ti.ClientSettleTime);
    td.Dbl("clientEndTime", ti.ClientEndTime);
    if (!td.ok()) d.Fail(td.error());
    b.Timing = ti;
  }
  if (const Value* t = d.Nested("toolFormerData", Type::Object)) {
    BubbleConversation tool;
    std::string e;
    // A bad tool call fails the bubble. The partly filled tool is still stored just below, but
    // callers then see only the error.
    if (!DecodeTool(*t, tool, e)) d.Fail(e);
    b.ToolFormerData = std::move(tool);
  }
  if (const Value* t = d.Nested("modelInfo", Type::Object)) {
    std::string s;
    Decoder td(*t);
    td.Str("modelName", s);
    if (!td.ok()) d.Fail(td.error());
    b.ModelInfo = s;
  }
  err = d.error();
  return d.ok();
}

bool DecodeHeader(const Value& v, ComposerConversationHeader& h, std::string& err) {
  if (!v.IsObject()) {
    err = TypeError(v, "ComposerConversationHeader").Text();
    return false;
  }
  Decoder d(v);
  d.Str("bubbleId", h.BubbleID);
  d.Int("type", h.Type);
  if (const Value* g = d.Nested("grouping", Type::Object)) {
    BubbleGrouping bg;
    Decoder gd(*g);
    gd.Bool("isRenderable", bg.IsRenderable);
    gd.Bool("hasText", bg.HasText);
    if (!gd.ok()) d.Fail(gd.error());
    h.Grouping = bg;
  }
  d.Int("contentHeightHint", h.ContentHeightHint);
  d.Str("createdAt", h.CreatedAt);
  err = d.error();
  return d.ok();
}

// Decodes the array elements one by one with `each` and appends them to `out`. It stops at the
// first element that fails and puts that error on `d`; items appended before it stay in `out` for
// the caller to drop. With no array to read it adds nothing and returns the state of `d`, which
// may already be failed.
template <typename T, typename F>
bool DecodeList(Decoder& d, std::string_view key, std::vector<T>& out, F each) {
  const Value* arr = d.Nested(key, Type::Array);
  if (!arr) return d.ok();
  for (const Value& item : arr->AsArray()) {
    T t;
    std::string e;
    if (!each(item, t, e)) {
      d.Fail(e);
      return false;
    }
    out.push_back(std::move(t));
  }
  return true;
}

}  // namespace

// ---- Fast path ----
// The editor's values decoded straight from the kit's strict parse into the
// records, one copy per string. It only accepts what it can decode exactly
// as the tree decoder below does; anything else (a member of the wrong
// type, a repeated known member, a fraction or a 0 that may have been "-0"
// in a free map, invalid UTF-8, nesting past the strict parser's 512
// levels, malformed JSON) is left to the tree decoder, which gives the same
// records and the same error texts.
namespace {
namespace fast {

using kit::JSONNode;

// A strict parser grown past this is released after the document.
constexpr size_t kKeepBytes = 64u << 20;

// The text of the document being decoded, for free values' number literals.
thread_local kit::JSONText* t_text = nullptr;

// Copies the text into a per-thread buffer, runs the strict parse on it and calls `f` with the
// root node. The buffer is reused by the next document on this thread and may be freed below, so
// `f` must copy out what it wants to keep and must not start another document itself. False means
// either that the parse was unsure or that `f` gave up.
template <typename F>
bool WithDocument(std::string_view text, F&& f) {
  thread_local std::string buf;
  kit::AssignPadded(buf, text);
  JSONNode root;
  kit::JSONText literal(buf);
  bool ok = false;
  if (kit::ParseStrictJSON(buf, root) != kit::JSONCheck::kUnsure) {
    // ToValue reaches the number literals through this pointer. It is set only around the call to
    // `f`, because `literal` is a local that is gone once this function returns.
    t_text = &literal;
    ok = f(root);
    t_text = nullptr;
  }
  // Both limits are checked after `f` is done, when nothing reads the parsed nodes any more. 64u
  // << 20 is 67,108,864 bytes, so ordinary documents keep reusing the same memory and only a very
  // large one has it given back.
  if (kit::ThreadJSONParserCapacity().strict > kKeepBytes) kit::ReleaseJSONParsers(true, false);
  // Swapping with a new string gives the memory back; clear() would keep the capacity.
  if (buf.capacity() > kKeepBytes) std::string().swap(buf);
  return ok;
}

// Field readers: null leaves the field as it is; false means "not exactly
// decodable here".
bool Str(const JSONNode& v, std::string& out) { return v.ReadStr(out); }
bool Int(const JSONNode& v, int64_t& out) { return v.ReadInt(out); }
bool Dbl(const JSONNode& v, double& out) { return v.ReadDouble(out); }
bool Bool(const JSONNode& v, bool& out) { return v.ReadBool(out); }

// A free JSON value as the tree reads it, number literals included.
bool ToValue(const JSONNode& v, Value& out) { return t_text && v.ToValue(out, *t_text); }

// Walks an object's members, handing each known one (by its index in
// `keys`) to `f`; a known member seen twice is left to the tree decoder,
// where the later one wins.
template <size_t N, typename F>
bool Members(const JSONNode& v, const std::string_view (&keys)[N], F&& f) {
  // `seen` has one bit per key, and shifting a 32-bit value by 32 or more is undefined, so a key
  // table may hold at most 32 entries.
  static_assert(N <= 32);
  if (!v.IsObject()) return false;
  uint32_t seen = 0;
  return v.EachMember([&](std::string_view key, const JSONNode& x) {
    for (size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      // In the key table of Tool, status has index 5, so its first sight sets the bit worth 32; a
      // second status finds that bit set and gives false.
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      return static_cast<bool>(f(i, x));
    }
    // An unknown member is passed over without a look at its type, so extra keys in the data do
    // not stop the decode.
    return true;
  });
}

// A nested record: null leaves it absent, anything but an object fails.
template <typename T, typename F>
bool Nested(const JSONNode& v, std::optional<T>& out, F&& decode) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  T t{};
  // Decoding goes into a local first, so `out` is set only from a complete record. An empty object
  // is complete too: a modelInfo of {} gives a set but empty string, while null leaves the
  // optional unset.
  if (!decode(v, t)) return false;
  out = std::move(t);
  return true;
}

bool Tool(const JSONNode& v, BubbleConversation& t) {
  // The case numbers below are positions in this array, so the two must change together. The
  // default branch stands for the last key alone; a key added at the end without its own case
  // would be read into UserDecision as well. The other key tables here work the same way.
  static constexpr std::string_view keys[] = {"tool",   "name",  "rawArgs",        "params",      "result",
                                              "status", "error", "additionalData", "userDecision"};
  return Members(v, keys, [&](size_t i, const JSONNode& x) {
    switch (i) {
      case 0: return Int(x, t.Tool);
      case 1: return Str(x, t.Name);
      case 2: return Str(x, t.RawArgs);
      case 3: return Str(x, t.Params);
      case 4: return Str(x, t.Result);
      case 5: return Str(x, t.Status);
      case 6: return Str(x, t.Error);
      // Only an object or null is taken. An array or a string gives false, and the tree decoder
      // then words the error.
      case 7: return x.IsNull() || (x.IsObject() && ToValue(x, t.AdditionalData));
      default: return Str(x, t.UserDecision);
    }
  });
}

// Reads a wrapper object such as {"text": "hi"} down to the one string inside it. Other members
// are ignored, and an object without `key` leaves `out` as it was.
bool TextMember(const JSONNode& v, std::string& out, std::string_view key) {
  const std::string_view keys[] = {key};
  return Members(v, keys, [&](size_t, const JSONNode& x) { return Str(x, out); });
}

// Counterpart of DecodeBubble. When it returns false, Decode or List drops the half-filled record,
// and the tree decoder starts again with a new one.
bool Bubble(const JSONNode& v, ComposerConversation& b) {
  static constexpr std::string_view keys[] = {"bubbleId",   "type",           "text",       "thinking", "capabilityType",
                                              "unifiedMode", "timingInfo", "toolFormerData", "modelInfo"};
  return Members(v, keys, [&](size_t i, const JSONNode& x) {
    switch (i) {
      case 0: return Str(x, b.BubbleID);
      case 1: return Int(x, b.Type);
      case 2: return Str(x, b.Text);
      case 3:
        return Nested(x, b.Thinking, [](const JSONNode& t, std::string& s) { return TextMember(t, s, "text"); });
      case 4: return Int(x, b.CapabilityType);
      case 5: return Int(x, b.UnifiedMode);
      case 6:
        return Nested(x, b.Timing, [](const JSONNode& t, TimingInfo& ti) {
          static constexpr std::string_view tk[] = {"clientStartTime", "clientRpcSendTime", "clientSettleTime",
                                                    "clientEndTime"};
          // These pointers stand in the order of `tk`, since `j` indexes both. Reordering one list
          // alone would put times into the wrong fields.
          double* fields[] = {&ti.ClientStartTime, &ti.ClientRpcSendTime, &ti.ClientSettleTime, &ti.ClientEndTime};
          return Members(t, tk, [&](size_t j, const JSONNode& y) { return Dbl(y, *fields[j]); });
        });
      case 7: return Nested(x, b.ToolFormerData, Tool);
      default:
        return Nested(x, b.ModelInfo, [](const JSONNode& t, std::string& s) { return TextMember(t, s, "modelName"); });
    }
  });
}

bool Header(const JSONNode& v, ComposerConversationHeader& h) {
  static constexpr std::string_view keys[] = {"bubbleId", "type", "grouping", "contentHeightHint", "createdAt"};
  return Members(v, keys, [&](size_t i, const JSONNode& x) {
    switch (i) {
      case 0: return Str(x, h.BubbleID);
      case 1: return Int(x, h.Type);
      case 2:
        return Nested(x, h.Grouping, [](const JSONNode& g, BubbleGrouping& bg) {
          static constexpr std::string_view gk[] = {"isRenderable", "hasText"};
          // `j` is 0 for isRenderable and 1 for hasText, so the order of `gk` decides which flag
          // is written.
          return Members(g, gk,
                         [&](size_t j, const JSONNode& y) { return Bool(y, j ? bg.HasText : bg.IsRenderable); });
        });
      case 3: return Int(x, h.ContentHeightHint);
      default: return Str(x, h.CreatedAt);
    }
  });
}

// A list of records: null leaves it as it is; every item must decode.
template <typename T, typename F>
bool List(const JSONNode& v, std::vector<T>& out, F&& decode) {
  if (v.IsNull()) return true;
  if (!v.IsArray()) return false;
  // Items collect in a local vector that replaces `out` only once the whole array has decoded. A
  // null or other non-object element fails the list, because the tree decoder reports such an
  // element as an error.
  std::vector<T> items;
  const bool ok = v.EachItem([&](const JSONNode& x) {
    T t{};
    if (!x.IsObject() || !decode(x, t)) return false;
    items.push_back(std::move(t));
    return true;
  });
  if (!ok) return false;
  out = std::move(items);
  return true;
}

// The struct keyword names the record type, since this function has the same name.
bool Capability(const JSONNode& v, struct Capability& cap) {
  static constexpr std::string_view keys[] = {"type", "data"};
  return Members(v, keys, [&](size_t i, const JSONNode& x) {
    if (i == 0) return Int(x, cap.Type);
    if (x.IsNull()) return true;
    if (!x.IsObject()) return false;
    static constexpr std::string_view dk[] = {"customInstructions", "bubbleDataMap", "result"};
    return Members(x, dk, [&](size_t j, const JSONNode& y) {
      switch (j) {
        case 0: return Str(y, cap.Data.CustomInstructions);
        case 1:
          if (y.IsNull()) return true;
          if (!ToValue(y, cap.Data.BubbleDataMap)) return false;
          // The flag tells a given map from an absent one. Null returns earlier and leaves it
          // false, in line with the IsNull test on the tree path, while an empty object sets it
          // and is therefore written out again by the encoder.
          cap.Data.HasBubbleDataMap = true;
          return true;
        default: return Str(y, cap.Data.Result);
      }
    });
  });
}

bool WorkspaceIdentifier(const JSONNode& v, ComposerWorkspaceIdentifier& id) {
  static constexpr std::string_view keys[] = {"id", "uri"};
  return Members(v, keys, [&](size_t i, const JSONNode& x) {
    if (i == 0) return Str(x, id.ID);
    return Nested(x, id.FsPath, [](const JSONNode& u, std::string& s) { return TextMember(u, s, "fsPath"); });
  });
}

bool Composer(const JSONNode& v, ComposerData& c) {
  static constexpr std::string_view keys[] = {"composerId",   "name",      "_v",
                                              "conversation", "fullConversationHeadersOnly",
                                              "capabilities", "modelConfig", "createdAt",
                                              "lastUpdatedAt", "workspaceIdentifier"};
  return Members(v, keys, [&](size_t i, const JSONNode& x) {
    switch (i) {
      case 0: return Str(x, c.ComposerID);
      case 1: return Str(x, c.Name);
      case 2: return Int(x, c.Version);
      case 3: return List(x, c.Conversation, Bubble);
      case 4: {
        // List accepts null as success, so without this check a null would go on to set the
        // optional to an empty vector and be written back as [] instead of null.
        if (x.IsNull()) return true;
        std::vector<ComposerConversationHeader> hs;
        if (!List(x, hs, Header)) return false;
        c.FullConversationHeadersOnly = std::move(hs);
        return true;
      }
      case 5: return List(x, c.Capabilities, Capability);
      case 6:
        return Nested(x, c.ModelConfig, [](const JSONNode& t, std::string& s) { return TextMember(t, s, "modelName"); });
      case 7: return Int(x, c.CreatedAt);
      case 8: return Int(x, c.LastUpdatedAt);
      default: return Nested(x, c.WorkspaceIdentifier, WorkspaceIdentifier);
    }
  });
}

// An empty result is not an error; it tells the caller to use the tree decoder. The return value
// of WithDocument is dropped because `out` already shows whether `decode` succeeded.
template <typename T, typename F>
std::optional<T> Decode(std::string_view json, F&& decode) {
  std::optional<T> out;
  WithDocument(json, [&](const JSONNode& root) {
    T t{};
    if (!decode(root, t)) return false;
    out = std::move(t);
    return true;
  });
  return out;
}

}  // namespace fast
}  // namespace

// The input is already a parsed Value, so the tree path is the only one here.
core::Result<BubbleConversation> DecodeBubbleConversation(const Value& v) {
  BubbleConversation t;
  std::string e;
  if (!DecodeTool(v, t, e)) return core::Error::New(e);
  return t;
}

core::Result<ComposerConversation> DecodeConversation(std::string_view json) {
  // Without std::move the record and its strings would be copied into the result, because a
  // dereferenced optional is not moved on return by itself.
  if (auto b = fast::Decode<ComposerConversation>(json, fast::Bubble)) return std::move(*b);
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  ComposerConversation b;
  std::string e;
  if (!DecodeBubble(*v, b, e)) return core::Error::New(e);
  return b;
}

core::Result<std::vector<ComposerConversationHeader>> DecodeHeaderPage(std::string_view json) {
  auto page = fast::Decode<std::vector<ComposerConversationHeader>>(
      json, [](const kit::JSONNode& v, std::vector<ComposerConversationHeader>& out) {
        // Null has to be turned away here: List would take it as an empty page, but the tree path
        // answers a null document with a type error.
        return !v.IsNull() && fast::List(v, out, fast::Header);
      });
  if (page) return std::move(*page);
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  if (!v->IsArray()) return TypeError(*v, "[]ComposerConversationHeader");
  std::vector<ComposerConversationHeader> out;
  for (const Value& item : v->AsArray()) {
    ComposerConversationHeader h;
    std::string e;
    if (!DecodeHeader(item, h, e)) return core::Error::New(e);
    out.push_back(std::move(h));
  }
  return out;
}

core::Result<ComposerData> DecodeComposerData(std::string_view json) {
  if (auto c = fast::Decode<ComposerData>(json, fast::Composer)) return std::move(*c);
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  if (!v->IsObject()) return TypeError(*v, "ComposerData");
  ComposerData c;
  Decoder d(*v);
  d.Str("composerId", c.ComposerID);
  d.Str("name", c.Name);
  d.Int("_v", c.Version);
  // The returned flag can be ignored, because a failed item has also put its error on `d`, which
  // is checked before `c` is returned.
  DecodeList(d, "conversation", c.Conversation, DecodeBubble);
  // Written out rather than done with DecodeList because the target is an optional. An empty array
  // must set it to an empty vector, which is a different state from unset.
  if (const Value* arr = d.Nested("fullConversationHeadersOnly", Type::Array)) {
    std::vector<ComposerConversationHeader> hs;
    for (const Value& item : arr->AsArray()) {
      ComposerConversationHeader h;
      std::string e;
      if (!DecodeHeader(item, h, e)) {
        d.Fail(e);
        break;
      }
      hs.push_back(std::move(h));
    }
    c.FullConversationHeadersOnly = std::move(hs);
  }
  DecodeList(d, "capabilities", c.Capabilities, [](const Value& item, Capability& cap, std::string& e) {
    if (!item.IsObject()) {
      e = TypeError(item, "Capability").Text();
      return false;
    }
    Decoder cd(item);
    cd.Int("type", cap.Type);
    if (const Value* data = cd.Nested("data", Type::Object)) {
      Decoder dd(*data);
      dd.Str("customInstructions", cap.Data.CustomInstructions);
      dd.Any("bubbleDataMap", cap.Data.BubbleDataMap);
      cap.Data.HasBubbleDataMap = !cap.Data.BubbleDataMap.IsNull();
      dd.Str("result", cap.Data.Result);
      if (!dd.ok()) cd.Fail(dd.error());
    }
    e = cd.error();
    return cd.ok();
  });
  if (const Value* mc = d.Nested("modelConfig", Type::Object)) {
    std::string s;
    Decoder md(*mc);
    md.Str("modelName", s);
    if (!md.ok()) d.Fail(md.error());
    c.ModelConfig = s;
  }
  d.Int("createdAt", c.CreatedAt);
  d.Int("lastUpdatedAt", c.LastUpdatedAt);
  if (const Value* wi = d.Nested("workspaceIdentifier", Type::Object)) {
    ComposerWorkspaceIdentifier id;
    Decoder wd(*wi);
    wd.Str("id", id.ID);
    if (const Value* uri = wd.Nested("uri", Type::Object)) {
      std::string fs;
      Decoder ud(*uri);
      ud.Str("fsPath", fs);
      // Errors climb one level at a time, from `ud` to `wd` to `d`. Without one of these steps a
      // bad fsPath would go unreported.
      if (!ud.ok()) wd.Fail(ud.error());
      id.FsPath = fs;
    }
    if (!wd.ok()) d.Fail(wd.error());
    c.WorkspaceIdentifier = std::move(id);
  }
  if (!d.ok()) return core::Error::New(d.error());
  return c;
}

namespace {

// tool and name are written even when 0 or empty; the other members appear only when they have
// content. A result of "" in the source is therefore gone after a decode and an encode.
void EncodeTool(encoding::Writer& w, const BubbleConversation& t) {
  w.BeginObject();
  w.Key("tool").Int(t.Tool);
  w.Key("name").String(t.Name);
  if (!t.RawArgs.empty()) w.Key("rawArgs").String(t.RawArgs);
  if (!t.Params.empty()) w.Key("params").String(t.Params);
  if (!t.Result.empty()) w.Key("result").String(t.Result);
  if (!t.Status.empty()) w.Key("status").String(t.Status);
  if (!t.Error.empty()) w.Key("error").String(t.Error);
  if (t.AdditionalData.IsObject() && !t.AdditionalData.Empty()) w.Key("additionalData").Val(t.AdditionalData);
  if (!t.UserDecision.empty()) w.Key("userDecision").String(t.UserDecision);
  w.EndObject();
}

// bubbleId, type and text are written in every case, the two mode numbers only when not 0, and
// optionals only when set. A set but empty Thinking still writes its text member, while an empty
// ModelInfo becomes {}.
void EncodeBubble(encoding::Writer& w, const ComposerConversation& b) {
  w.BeginObject();
  w.Key("bubbleId").String(b.BubbleID);
  w.Key("type").Int(b.Type);
  w.Key("text").String(b.Text);
  if (b.Thinking) w.Key("thinking").BeginObject().Key("text").String(*b.Thinking).EndObject();
  if (b.CapabilityType) w.Key("capabilityType").Int(b.CapabilityType);
  if (b.UnifiedMode) w.Key("unifiedMode").Int(b.UnifiedMode);
  if (b.Timing) {
    w.Key("timingInfo").BeginObject();
    // A time of 0 counts as not given: timing data with only clientEndTime at 5 is written with
    // that one member, and with four zeros it becomes {}.
    if (b.Timing->ClientStartTime) w.Key("clientStartTime").Double(b.Timing->ClientStartTime);
    if (b.Timing->ClientRpcSendTime) w.Key("clientRpcSendTime").Double(b.Timing->ClientRpcSendTime);
    if (b.Timing->ClientSettleTime) w.Key("clientSettleTime").Double(b.Timing->ClientSettleTime);
    if (b.Timing->ClientEndTime) w.Key("clientEndTime").Double(b.Timing->ClientEndTime);
    w.EndObject();
  }
  if (b.ToolFormerData) {
    w.Key("toolFormerData");
    EncodeTool(w, *b.ToolFormerData);
  }
  if (b.ModelInfo) {
    w.Key("modelInfo").BeginObject();
    if (!b.ModelInfo->empty()) w.Key("modelName").String(*b.ModelInfo);
    w.EndObject();
  }
  w.EndObject();
}

// With sorted keys, free maps with equal content come out alike whatever order their members were
// read in.
encoding::EncodeOptions RawOptions() {
  encoding::EncodeOptions o;
  o.sort_keys = true;  // free maps (additionalData, bubbleDataMap) in key order
  return o;
}

}  // namespace

// Appends one object to a writer the caller owns, so it also serves for items inside an open
// array. Unlike in a bubble, a type of 0 is left out.
void EncodeHeader(encoding::Writer& w, const ComposerConversationHeader& h) {
  w.BeginObject();
  w.Key("bubbleId").String(h.BubbleID);
  if (h.Type) w.Key("type").Int(h.Type);
  if (h.Grouping) {
    w.Key("grouping").BeginObject().Key("isRenderable").Bool(h.Grouping->IsRenderable);
    if (h.Grouping->HasText) w.Key("hasText").Bool(true);
    w.EndObject();
  }
  if (h.ContentHeightHint) w.Key("contentHeightHint").Int(h.ContentHeightHint);
  if (!h.CreatedAt.empty()) w.Key("createdAt").String(h.CreatedAt);
  w.EndObject();
}

std::string EncodeConversation(const ComposerConversation& b) {
  std::string out;
  encoding::Writer w(out, RawOptions());
  EncodeBubble(w, b);
  return out;
}

namespace {

// About the encoded size of a composer, so that its raw data is written
// into one buffer instead of one regrown (and copied) many times over.
size_t EncodedSizeHint(const ComposerData& c) {
  // A composer with no name and one bubble with a 36-byte id and 100 bytes of text counts 1024 +
  // 192 + 136 = 1352, and the added eighth (169) makes 1521. Capabilities and additionalData are
  // not counted; the string grows as usual if they need more.
  size_t n = 1024 + c.Name.size();
  for (const auto& b : c.Conversation) {
    n += 192 + b.BubbleID.size() + b.Text.size() + (b.Thinking ? b.Thinking->size() : 0);
    if (const auto& t = b.ToolFormerData) {
      n += 128 + t->Name.size() + t->RawArgs.size() + t->Params.size() + t->Result.size() + t->Status.size() +
           t->Error.size() + t->UserDecision.size();
    }
  }
  if (c.FullConversationHeadersOnly) {
    for (const auto& h : *c.FullConversationHeadersOnly) n += 96 + h.BubbleID.size() + h.CreatedAt.size();
  }
  // Escapes (newlines, quotes, <, >, &) lengthen text a little.
  return n + n / 8;
}

}  // namespace

std::string EncodeComposerData(const ComposerData& c) {
  std::string out;
  out.reserve(EncodedSizeHint(c));
  encoding::Writer w(out, RawOptions());
  w.BeginObject();
  w.Key("composerId").String(c.ComposerID);
  if (!c.Name.empty()) w.Key("name").String(c.Name);
  if (c.Version) w.Key("_v").Int(c.Version);
  if (!c.Conversation.empty()) {
    w.Key("conversation").BeginArray();
    for (const auto& b : c.Conversation) EncodeBubble(w, b);
    w.EndArray();
  }
  // Written in every case, as null, [] or a filled list, so the difference between unset and empty
  // headers survives a round trip.
  w.Key("fullConversationHeadersOnly");
  if (!c.FullConversationHeadersOnly) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& h : *c.FullConversationHeadersOnly) EncodeHeader(w, h);
    w.EndArray();
  }
  if (!c.Capabilities.empty()) {
    w.Key("capabilities").BeginArray();
    for (const auto& cap : c.Capabilities) {
      // Both type and data are written for each capability, so one with type 3 and no content
      // becomes {"type":3,"data":{}}.
      w.BeginObject().Key("type").Int(cap.Type).Key("data").BeginObject();
      if (!cap.Data.CustomInstructions.empty()) w.Key("customInstructions").String(cap.Data.CustomInstructions);
      if (cap.Data.HasBubbleDataMap) w.Key("bubbleDataMap").Val(cap.Data.BubbleDataMap);
      if (!cap.Data.Result.empty()) w.Key("result").String(cap.Data.Result);
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  if (c.ModelConfig) {
    w.Key("modelConfig").BeginObject();
    if (!c.ModelConfig->empty()) w.Key("modelName").String(*c.ModelConfig);
    w.EndObject();
  }
  // createdAt is written even at 0, while lastUpdatedAt is left out then.
  w.Key("createdAt").Int(c.CreatedAt);
  if (c.LastUpdatedAt) w.Key("lastUpdatedAt").Int(c.LastUpdatedAt);
  if (c.WorkspaceIdentifier) {
    w.Key("workspaceIdentifier").BeginObject().Key("id").String(c.WorkspaceIdentifier->ID);
    // An unset FsPath means no uri member; a set but empty one gives an empty uri object, which
    // decodes back to the same state.
    if (c.WorkspaceIdentifier->FsPath) {
      w.Key("uri").BeginObject();
      if (!c.WorkspaceIdentifier->FsPath->empty()) w.Key("fsPath").String(*c.WorkspaceIdentifier->FsPath);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace vellumark::providers::cursoride
