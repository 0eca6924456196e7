#include "pkg/providers/cursoride/records.h"

#include <fmt/core.h>

namespace vellumark::providers::cursoride {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

namespace {

core::Error typeError(const Value& v, std::string_view what) {
  return core::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", encoding::TypeName(v.type()), what));
}

bool decodeTool(const Value& v, BubbleConversation& out, std::string& err) {
  if (!v.IsObject()) {
    err = typeError(v, "BubbleConversation").Text();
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

bool decodeBubble(const Value& v, ComposerConversation& b, std::string& err) {
  if (!v.IsObject()) {
    err = typeError(v, "ComposerConversation").Text();
    return false;
  }
  Decoder d(v);
  d.Str("bubbleId", b.BubbleID);
  d.Int("type", b.Type);
  d.Str("text", b.Text);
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
    if (!decodeTool(*t, tool, e)) d.Fail(e);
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

bool decodeHeader(const Value& v, ComposerConversationHeader& h, std::string& err) {
  if (!v.IsObject()) {
    err = typeError(v, "ComposerConversationHeader").Text();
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

template <typename T, typename F>
bool decodeList(Decoder& d, std::string_view key, std::vector<T>& out, F each) {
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

core::Result<BubbleConversation> DecodeBubbleConversation(const Value& v) {
  BubbleConversation t;
  std::string e;
  if (!decodeTool(v, t, e)) return core::Error::New(e);
  return t;
}

core::Result<ComposerConversation> DecodeConversation(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  ComposerConversation b;
  std::string e;
  if (!decodeBubble(*v, b, e)) return core::Error::New(e);
  return b;
}

core::Result<std::vector<ComposerConversationHeader>> DecodeHeaderPage(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  if (!v->IsArray()) return typeError(*v, "[]ComposerConversationHeader");
  std::vector<ComposerConversationHeader> out;
  for (const Value& item : v->AsArray()) {
    ComposerConversationHeader h;
    std::string e;
    if (!decodeHeader(item, h, e)) return core::Error::New(e);
    out.push_back(std::move(h));
  }
  return out;
}

core::Result<ComposerData> DecodeComposerData(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  if (!v->IsObject()) return typeError(*v, "ComposerData");
  ComposerData c;
  Decoder d(*v);
  d.Str("composerId", c.ComposerID);
  d.Str("name", c.Name);
  d.Int("_v", c.Version);
  decodeList(d, "conversation", c.Conversation, decodeBubble);
  if (const Value* arr = d.Nested("fullConversationHeadersOnly", Type::Array)) {
    std::vector<ComposerConversationHeader> hs;
    for (const Value& item : arr->AsArray()) {
      ComposerConversationHeader h;
      std::string e;
      if (!decodeHeader(item, h, e)) {
        d.Fail(e);
        break;
      }
      hs.push_back(std::move(h));
    }
    c.FullConversationHeadersOnly = std::move(hs);
  }
  decodeList(d, "capabilities", c.Capabilities, [](const Value& item, Capability& cap, std::string& e) {
    if (!item.IsObject()) {
      e = typeError(item, "Capability").Text();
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

void encodeTool(encoding::Writer& w, const BubbleConversation& t) {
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

void encodeBubble(encoding::Writer& w, const ComposerConversation& b) {
  w.BeginObject();
  w.Key("bubbleId").String(b.BubbleID);
  w.Key("type").Int(b.Type);
  w.Key("text").String(b.Text);
  if (b.Thinking) w.Key("thinking").BeginObject().Key("text").String(*b.Thinking).EndObject();
  if (b.CapabilityType) w.Key("capabilityType").Int(b.CapabilityType);
  if (b.UnifiedMode) w.Key("unifiedMode").Int(b.UnifiedMode);
  if (b.Timing) {
    w.Key("timingInfo").BeginObject();
    if (b.Timing->ClientStartTime) w.Key("clientStartTime").Double(b.Timing->ClientStartTime);
    if (b.Timing->ClientRpcSendTime) w.Key("clientRpcSendTime").Double(b.Timing->ClientRpcSendTime);
    if (b.Timing->ClientSettleTime) w.Key("clientSettleTime").Double(b.Timing->ClientSettleTime);
    if (b.Timing->ClientEndTime) w.Key("clientEndTime").Double(b.Timing->ClientEndTime);
    w.EndObject();
  }
  if (b.ToolFormerData) {
    w.Key("toolFormerData");
    encodeTool(w, *b.ToolFormerData);
  }
  if (b.ModelInfo) {
    w.Key("modelInfo").BeginObject();
    if (!b.ModelInfo->empty()) w.Key("modelName").String(*b.ModelInfo);
    w.EndObject();
  }
  w.EndObject();
}

encoding::EncodeOptions rawOptions() {
  encoding::EncodeOptions o;
  o.sort_keys = true;  // free maps (additionalData, bubbleDataMap) in key order
  return o;
}

}  // namespace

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
  encoding::Writer w(out, rawOptions());
  encodeBubble(w, b);
  return out;
}

std::string EncodeComposerData(const ComposerData& c) {
  std::string out;
  encoding::Writer w(out, rawOptions());
  w.BeginObject();
  w.Key("composerId").String(c.ComposerID);
  if (!c.Name.empty()) w.Key("name").String(c.Name);
  if (c.Version) w.Key("_v").Int(c.Version);
  if (!c.Conversation.empty()) {
    w.Key("conversation").BeginArray();
    for (const auto& b : c.Conversation) encodeBubble(w, b);
    w.EndArray();
  }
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
  w.Key("createdAt").Int(c.CreatedAt);
  if (c.LastUpdatedAt) w.Key("lastUpdatedAt").Int(c.LastUpdatedAt);
  if (c.WorkspaceIdentifier) {
    w.Key("workspaceIdentifier").BeginObject().Key("id").String(c.WorkspaceIdentifier->ID);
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
