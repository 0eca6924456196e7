/*
 * Converts sessions to compact JSON and back, and checks them against the rules of the schema.
 * Encoding hands one Writer down from session to exchange, message and tool, so the order of the
 * calls is the order of the keys in the output. Decoding walks the same tree with a Decoder for
 * each record; a failure in a nested record travels up through the err string and ends as the
 * error of the returned Result. Validation is a separate pass that neither direction runs: a
 * document that lacks required keys still decodes, and Validate is what reports it.
 */
#include "pkg/spi/schema/schema.h"

#include <cmath>
#include <string_view>

#include "pkg/log/log.h"

namespace vellumark::spi::schema {
namespace {

using encoding::Type;
using encoding::Value;
using encoding::Writer;

// The tests spell this prefix out in the log lines they expect, so the two have to change
// together.
constexpr std::string_view kPrefix = "schema validation: ";

// Exact, case-sensitive match. ValidateTool repeats the same list in its warning text, so a new
// type has to be added in both places.
bool IsToolType(std::string_view t) {
  return t == "write" || t == "read" || t == "search" || t == "shell" || t == "task" || t == "generic" ||
         t == "unknown";
}

void Warn(std::string_view text, log::Attrs attrs = {}) {
  std::string msg;
  msg.reserve(kPrefix.size() + text.size());
  msg.append(kPrefix).append(text);
  log::LogAttrs(log::Level::Warn, msg, std::move(attrs));
}

// ---- Encoding ----

// A free map is left out when it has no entries (null or an empty object).
bool MapIsEmpty(const Map& m) { return m.IsNull() || ((m.IsObject() || m.IsArray()) && m.Empty()); }

// Empty and missing are the same thing for these fields: the key is dropped here and decoding then
// leaves the string empty. A field where "" has its own meaning, such as a tool's summary, must
// not go through here.
void WriteOptString(Writer& w, std::string_view key, const std::string& s) {
  if (s.empty()) return;
  w.Key(key).String(s);
}

// Null and {} are both dropped, so a map explicitly set to {} comes back from a round trip as an
// unset one.
void WriteMap(Writer& w, std::string_view key, const Map& m) {
  if (MapIsEmpty(m)) return;
  w.Key(key).Val(m);
}

// Writes [] for an empty list. Callers write the key first and skip both calls when the list
// should be left out.
void WriteStringList(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Only zero is dropped, a negative count is still written. Usage defaults its counts to 0, so a
// dropped key decodes to the same value.
void WriteCount(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

// A usage whose counts are all zero becomes {}, which keeps "reported, but zero" apart from a
// message without usage.
void WriteUsage(Writer& w, const Usage& u) {
  w.BeginObject();
  WriteCount(w, "inputTokens", u.InputTokens);
  WriteCount(w, "outputTokens", u.OutputTokens);
  WriteCount(w, "cacheCreationInputTokens", u.CacheCreationInputTokens);
  WriteCount(w, "cacheReadInputTokens", u.CacheReadInputTokens);
  WriteCount(w, "cachedInputTokens", u.CachedInputTokens);
  WriteCount(w, "reasoningOutputTokens", u.ReasoningOutputTokens);
  WriteCount(w, "cachedTokens", u.CachedTokens);
  WriteCount(w, "thoughtTokens", u.ThoughtTokens);
  WriteCount(w, "toolTokens", u.ToolTokens);
  WriteCount(w, "thinkingTokens", u.ThinkingTokens);
  w.EndObject();
}

// Name and type are written even when empty, unlike the use id and the two maps.
void WriteTool(Writer& w, const ToolInfo& t) {
  w.BeginObject();
  w.Key("name").String(t.Name);
  w.Key("type").String(t.Type);
  WriteOptString(w, "useId", t.UseID);
  WriteMap(w, "input", t.Input);
  WriteMap(w, "output", t.Output);
  // Tests for presence, not for content: an engaged empty string gives "summary":"", while nullopt
  // leaves the key out.
  if (t.Summary) w.Key("summary").String(*t.Summary);
  if (t.FormattedMarkdown) w.Key("formattedMarkdown").String(*t.FormattedMarkdown);
  w.EndObject();
}

// Role is the one key written unconditionally. A message with only a role of agent encodes as
// {"role":"agent"}.
void WriteMessage(Writer& w, const Message& m) {
  w.BeginObject();
  WriteOptString(w, "id", m.ID);
  WriteOptString(w, "timestamp", m.Timestamp);
  w.Key("role").String(m.Role);
  WriteOptString(w, "model", m.Model);
  if (!m.Content.empty()) {
    w.Key("content").BeginArray();
    for (const auto& p : m.Content) {
      w.BeginObject();
      w.Key("type").String(p.Type);
      w.Key("text").String(p.Text);
      w.EndObject();
    }
    w.EndArray();
  }
  if (m.Tool) {
    w.Key("tool");
    WriteTool(w, *m.Tool);
  }
  if (!m.PathHints.empty()) {
    w.Key("pathHints");
    WriteStringList(w, m.PathHints);
  }
  if (m.Usage) {
    w.Key("usage");
    WriteUsage(w, *m.Usage);
  }
  WriteMap(w, "metadata", m.Metadata);
  w.EndObject();
}

void WriteExchange(Writer& w, const Exchange& e) {
  w.BeginObject();
  w.Key("exchangeId").String(e.ExchangeID);
  WriteOptString(w, "startTime", e.StartTime);
  WriteOptString(w, "endTime", e.EndTime);
  w.Key("messages");
  // The key is written in both cases. Null decodes to an unset list and [] to an engaged empty
  // one, so the difference survives a round trip.
  if (!e.Messages) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : *e.Messages) WriteMessage(w, m);
    w.EndArray();
  }
  WriteMap(w, "metadata", e.Metadata);
  w.EndObject();
}

// ---- Decoding ----
// Record keys match case-insensitively with an exact match preferred, null
// leaves a field unset, unknown keys are ignored and a known key of the
// wrong JSON type fails the whole document.

std::string TypeError(std::string_view field, std::string_view want) {
  // TypeError("notes", "string") gives "json: cannot unmarshal into field notes of type string".
  return "json: cannot unmarshal into field " + std::string(field) + " of type " + std::string(want);
}

// A missing or null list leaves out as it was. A null element becomes an empty string, so
// ["a",null] decodes to two entries, "a" and "". Any other non-string element is recorded in d,
// and the caller finds it through d.ok().
void DecodeStringList(encoding::Decoder& d, std::string_view key, std::vector<std::string>& out) {
  const Value* v = d.Nested(key, Type::Array);
  if (!v) return;
  out.clear();
  out.reserve(v->AsArray().size());
  for (const auto& item : v->AsArray()) {
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsString()) {
      out.push_back(item.AsString());
    } else {
      d.Fail(TypeError(key, "string"));
      return;
    }
  }
}

// Goes through Nested because it has to tell an absent value from an empty one: null or no key
// keeps nullopt, "" gives an engaged empty string.
void DecodeOptString(encoding::Decoder& d, std::string_view key, std::optional<std::string>& out) {
  const Value* v = d.Nested(key, Type::String);
  if (v) out = v->AsString();
}

// The decoder remembers a failed read, so one check after the last field covers them all. A
// fraction such as 1.5 or a quoted "3" fails instead of being converted.
bool DecodeUsage(const Value& v, Usage& u, std::string& err) {
  encoding::Decoder d(v, true);
  d.Int("inputTokens", u.InputTokens);
  d.Int("outputTokens", u.OutputTokens);
  d.Int("cacheCreationInputTokens", u.CacheCreationInputTokens);
  d.Int("cacheReadInputTokens", u.CacheReadInputTokens);
  d.Int("cachedInputTokens", u.CachedInputTokens);
  d.Int("reasoningOutputTokens", u.ReasoningOutputTokens);
  d.Int("cachedTokens", u.CachedTokens);
  d.Int("thoughtTokens", u.ThoughtTokens);
  d.Int("toolTokens", u.ToolTokens);
  d.Int("thinkingTokens", u.ThinkingTokens);
  if (!d.ok()) err = d.error();
  return d.ok();
}

// Checks JSON types only. A type outside the schema's list, such as "edit", decodes without error
// and is left for ValidateTool.
bool DecodeTool(const Value& v, ToolInfo& t, std::string& err) {
  encoding::Decoder d(v, true);
  d.Str("name", t.Name);
  d.Str("type", t.Type);
  d.Str("useId", t.UseID);
  d.Map("input", t.Input);
  d.Map("output", t.Output);
  DecodeOptString(d, "summary", t.Summary);
  DecodeOptString(d, "formattedMarkdown", t.FormattedMarkdown);
  if (!d.ok()) err = d.error();
  return d.ok();
}

bool DecodeContentPart(const Value& v, ContentPart& p, std::string& err) {
  encoding::Decoder d(v, true);
  d.Str("type", p.Type);
  d.Str("text", p.Text);
  if (!d.ok()) err = d.error();
  return d.ok();
}

// Decodes a list of records: null elements stay zero records, any other
// non-object element fails.
template <typename T, typename F>
bool DecodeList(encoding::Decoder& d, const Value& arr, std::string_view key, std::vector<T>& out, F decode_one,
                std::string& err) {
  out.clear();
  out.reserve(arr.AsArray().size());
  for (const auto& item : arr.AsArray()) {
    // The record is added before the element is looked at, so a null still takes up its place:
    // [null,{...}] gives two records, the first with default values, and later indexes match the
    // document.
    out.emplace_back();
    if (item.IsNull()) continue;
    if (!item.IsObject()) {
      err = TypeError(key, "object");
      return false;
    }
    // Decodes straight into the new last element. The reference stays valid because nothing adds
    // to out while decode_one runs.
    if (!decode_one(item, out.back(), err)) return false;
  }
  return true;
}

// Errors take two routes. A nested record fills err and ends the decode at once, while a bad field
// of the message itself stays in d until the check at the end.
bool DecodeMessage(const Value& v, Message& m, std::string& err) {
  encoding::Decoder d(v, true);
  d.Str("id", m.ID);
  d.Str("timestamp", m.Timestamp);
  d.Str("role", m.Role);
  d.Str("model", m.Model);
  if (const Value* c = d.Nested("content", Type::Array)) {
    if (!DecodeList(d, *c, "content", m.Content, DecodeContentPart, err)) return false;
  }
  if (const Value* t = d.Nested("tool", Type::Object)) {
    // Engaged before decoding, so "tool":{} gives a tool with empty fields, while null or a
    // missing key leaves the message without one.
    m.Tool.emplace();
    if (!DecodeTool(*t, *m.Tool, err)) return false;
  }
  DecodeStringList(d, "pathHints", m.PathHints);
  if (const Value* u = d.Nested("usage", Type::Object)) {
    m.Usage.emplace();
    if (!DecodeUsage(*u, *m.Usage, err)) return false;
  }
  d.Map("metadata", m.Metadata);
  if (!d.ok()) err = d.error();
  return d.ok();
}

bool DecodeExchange(const Value& v, Exchange& e, std::string& err) {
  encoding::Decoder d(v, true);
  d.Str("exchangeId", e.ExchangeID);
  d.Str("startTime", e.StartTime);
  d.Str("endTime", e.EndTime);
  if (const Value* ms = d.Nested("messages", Type::Array)) {
    // Engaged even when the array is empty, which is what lets [] differ from null.
    e.Messages.emplace();
    if (!DecodeList(d, *ms, "messages", *e.Messages, DecodeMessage, err)) return false;
  }
  d.Map("metadata", e.Metadata);
  if (!d.ok()) err = d.error();
  return d.ok();
}

}  // namespace

// ---- Message ----

bool Message::IsSidechain() const {
  // The type is checked before the value is read, so the string "true" counts as false, just like
  // a missing key.
  const Value* v = Metadata.Find("isSidechain");
  return v && v->IsBool() && v->AsBool();
}

// ---- Validation ----

bool ValidateContentPart(const ContentPart& p, int exchange_index, int message_index, int part_index) {
  // Only the type is checked; a part with empty text passes.
  if (p.Type == "text" || p.Type == "thinking") return true;
  Warn("contentPart.type must be 'text' or 'thinking'", {{"exchangeIndex", exchange_index},
                                                          {"messageIndex", message_index},
                                                          {"partIndex", part_index},
                                                          {"got", p.Type}});
  return false;
}

// Both checks run even if the first one fails, so a tool with no name and an unlisted type logs
// two warnings.
bool ValidateTool(const ToolInfo& t, int exchange_index, int message_index) {
  bool valid = true;
  if (t.Name.empty()) {
    Warn("tool.name is required", {{"exchangeIndex", exchange_index}, {"messageIndex", message_index}});
    valid = false;
  }
  if (!IsToolType(t.Type)) {
    Warn("tool.type must be one of: write, read, search, shell, task, generic, unknown",
         {{"exchangeIndex", exchange_index}, {"messageIndex", message_index}, {"got", t.Type}});
    valid = false;
  }
  return valid;
}

// Collects problems instead of returning at the first. The role decides which rules apply to the
// message as a whole, but parts and tool are checked whatever the role is, even an unknown one.
bool ValidateMessage(const Message& m, int exchange_index, int message_index) {
  bool valid = true;
  // Builds a fresh list for each warning, since Warn takes its attributes by value.
  auto at = [&]() -> log::Attrs { return {{"exchangeIndex", exchange_index}, {"messageIndex", message_index}}; };
  if (m.Role != "user" && m.Role != "agent") {
    log::Attrs attrs = at();
    // Added after the two indexes, the order in which the tests expect the attributes.
    attrs.emplace_back("got", m.Role);
    Warn("message.role must be 'user' or 'agent'", std::move(attrs));
    valid = false;
  } else if (m.Role == "user") {
    if (m.Content.empty()) {
      Warn("user message must have non-empty content", at());
      valid = false;
    }
    if (m.Tool) {
      Warn("user message cannot have tool", at());
      valid = false;
    }
    if (!m.Model.empty()) {
      Warn("user message cannot have model", at());
      valid = false;
    }
  } else if (m.Content.empty() && !m.Tool && m.PathHints.empty()) {
    // Usage or metadata alone does not make an agent message valid.
    Warn("agent message must have content, tool, or pathHints", at());
    valid = false;
  }
  for (size_t i = 0; i < m.Content.size(); ++i) {
    if (!ValidateContentPart(m.Content[i], exchange_index, message_index, static_cast<int>(i))) valid = false;
  }
  if (m.Tool && !ValidateTool(*m.Tool, exchange_index, message_index)) valid = false;
  return valid;
}

// Runs to the end so that one call reports all violations. The required strings are only tested
// for being non-empty; the form of createdAt is not checked.
bool SessionData::Validate() const {
  bool valid = true;
  if (SchemaVersion != kSchemaVersion) {
    Warn("schemaVersion must be '1.0'", {{"got", SchemaVersion}});
    valid = false;
  }
  // The order of the rows is the order in which the warnings are logged.
  const std::pair<const std::string*, const char*> required[] = {
      {&Provider.ID, "provider.id is required"},
      {&Provider.Name, "provider.name is required"},
      {&Provider.Version, "provider.version is required"},
      {&SessionID, "sessionId is required"},
      {&CreatedAt, "createdAt is required"},
      {&WorkspaceRoot, "workspaceRoot is required"},
  };
  for (const auto& [field, text] : required) {
    if (field->empty()) {
      Warn(text);
      valid = false;
    }
  }
  if (Exchanges) {
    for (size_t i = 0; i < Exchanges->size(); ++i) {
      const Exchange& e = (*Exchanges)[i];
      int ei = static_cast<int>(i);
      if (e.ExchangeID.empty()) {
        Warn("exchange.exchangeId is required", {{"exchangeIndex", ei}});
        valid = false;
      }
      // A missing message list is no violation, but the exchange's id has been checked by now. A
      // session without exchanges passes in the same way.
      if (!e.Messages) continue;
      for (size_t j = 0; j < e.Messages->size(); ++j) {
        if (!ValidateMessage((*e.Messages)[j], ei, static_cast<int>(j))) valid = false;
      }
    }
  }
  return valid;
}

// ---- JSON form ----

void EncodeSessionDataTo(std::string& out, const SessionData& s) {
  encoding::EncodeOptions opts;
  opts.escape_html = true;
  opts.sort_keys = true;  // record fields are written in order; only free maps are sorted
  Writer w(out, opts);
  w.BeginObject();
  w.Key("schemaVersion").String(s.SchemaVersion);
  w.Key("provider").BeginObject();
  w.Key("id").String(s.Provider.ID);
  w.Key("name").String(s.Provider.Name);
  w.Key("version").String(s.Provider.Version);
  w.EndObject();
  w.Key("sessionId").String(s.SessionID);
  w.Key("createdAt").String(s.CreatedAt);
  WriteOptString(w, "updatedAt", s.UpdatedAt);
  WriteOptString(w, "slug", s.Slug);
  w.Key("workspaceRoot").String(s.WorkspaceRoot);
  if (!s.Notes.empty()) {
    w.Key("notes");
    WriteStringList(w, s.Notes);
  }
  w.Key("exchanges");
  if (!s.Exchanges) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : *s.Exchanges) WriteExchange(w, e);
    w.EndArray();
  }
  w.EndObject();
}

std::string EncodeSessionData(const SessionData& s) {
  std::string out;
  EncodeSessionDataTo(out, s);
  return out;
}

core::Result<SessionData> DecodeSessionData(const encoding::Value& v) {
  SessionData s;
  s.SchemaVersion.clear();  // a document without the key decodes to an empty version
  // A bare null document is an empty session rather than an error, unlike an array or a scalar.
  if (v.IsNull()) return s;
  if (!v.IsObject()) return core::Error::New(TypeError("SessionData", "object"));
  std::string err;
  encoding::Decoder d(v, true);
  d.Str("schemaVersion", s.SchemaVersion);
  if (const Value* p = d.Nested("provider", Type::Object)) {
    encoding::Decoder pd(*p, true);
    pd.Str("id", s.Provider.ID);
    pd.Str("name", s.Provider.Name);
    pd.Str("version", s.Provider.Version);
    // The provider has its own decoder, which ends with this block. Its error has to be returned
    // here, as the check of d further down would not see it.
    if (!pd.ok()) return core::Error::New(pd.error());
  }
  d.Str("sessionId", s.SessionID);
  d.Str("createdAt", s.CreatedAt);
  d.Str("updatedAt", s.UpdatedAt);
  d.Str("slug", s.Slug);
  d.Str("workspaceRoot", s.WorkspaceRoot);
  DecodeStringList(d, "notes", s.Notes);
  if (const Value* ex = d.Nested("exchanges", Type::Array)) {
    s.Exchanges.emplace();
    if (!DecodeList(d, *ex, "exchanges", *s.Exchanges, DecodeExchange, err)) return core::Error::New(err);
  }
  // Covers the session's own fields and the notes list, whose failures are only recorded in d
  // until now.
  if (!d.ok()) return core::Error::New(d.error());
  return s;
}

core::Result<SessionData> DecodeSessionData(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v.ok()) return v.error();
  return DecodeSessionData(*v);
}

int64_t GetIntFromMap(const Map& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (!v || !v->IsNumber()) return 0;
  // Integers skip the double below, which cannot hold every integer above 2^53 exactly.
  if (v->IsIntegral()) return v->AsInt();
  // Rounds toward zero: 12.9 gives 12 and -7.9 gives -7.
  double d = std::trunc(v->AsDouble());
  // Out-of-range values saturate instead of overflowing the conversion.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value too large for int64_t, so >= stops
  // exactly the values the cast could not take.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace vellumark::spi::schema
