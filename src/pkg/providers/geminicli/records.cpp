// The records' own forms: the chat-file JSON of a session, written back as
// the raw data of a delivery, and the lookup of a message's logs.json entries.
#include "pkg/providers/geminicli/records.h"

#include <algorithm>

#include "pkg/core/strings.h"
#include "pkg/providers/geminicli/jsondecode.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::geminicli {

using encoding::Value;

// ---- Records ----

std::vector<GeminiLogEntry> GeminiSession::LogsForMessage(std::string_view text) const {
  // Finds log entries by normalised message text. The index is built on the first call with logs
  // present and then reused, so entries added to Logs after that are not found. That first call
  // writes log_index_ although the method is const, so concurrent first calls need outside
  // locking.
  if (Logs.empty()) return {};
  if (!log_index_) {
    log_index_ = std::make_shared<std::map<std::string, std::vector<GeminiLogEntry>>>();
    for (const auto& e : Logs) {
      std::string key = NormalizeLogKey(e.Message);
      // Blank log messages are left out. Entries with the same text share one key and keep their
      // order in Logs, so a repeated input returns all its entries.
      if (!key.empty()) (*log_index_)[key].push_back(e);
    }
  }
  std::string key = NormalizeLogKey(text);
  if (key.empty()) return {};
  auto it = log_index_->find(key);
  if (it == log_index_->end()) return {};
  return it->second;
}

std::string NormalizeLogKey(std::string_view text) {
  // Both the logged messages and the text looked up pass through here, so a change affects both
  // sides alike. "  Fix The Bug " becomes "fix the bug"; spaces inside the text are kept.
  std::string s(core::TrimUnicodeSpace(text));
  // Lower-casing of ASCII letters covers the logged inputs; other letters
  // are compared as they are.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// ---- Chat-file forms ----

Value TokensValue(const std::optional<GeminiTokens>& t) {
  // Absent tokens give a null value, which stays distinct from a present record whose counts are
  // all zero.
  if (!t) return Value();
  Value v = Value::NewObject();
  v.Set("input", t->Input);
  v.Set("output", t->Output);
  v.Set("cached", t->Cached);
  v.Set("thoughts", t->Thoughts);
  v.Set("tool", t->Tool);
  v.Set("total", t->Total);
  return v;
}

Value ThoughtsValue(const std::optional<std::vector<GeminiThought>>& thoughts) {
  // No list gives null, while an empty list gives an empty array; the two must not be merged.
  if (!thoughts) return Value();
  Value arr = Value::NewArray();
  for (const auto& t : *thoughts) {
    Value v = Value::NewObject();
    v.Set("subject", t.Subject);
    v.Set("description", t.Description);
    v.Set("timestamp", t.Timestamp);
    arr.Push(std::move(v));
  }
  return arr;
}

namespace {
Value RawValue(const std::string& raw) {
  // Empty text and text that does not parse both become null, so one bad result display cannot
  // fail the whole conversion.
  if (raw.empty()) return Value();
  auto v = encoding::Parse(raw);
  return v.ok() ? std::move(*v) : Value();
}
}  // namespace

// The tree form of what SessionRawJSON writes directly as text. Both list the same keys in the
// same order, so a field added to one belongs in the other too.
Value ToolCallsValue(const std::optional<std::vector<GeminiToolCall>>& calls) {
  if (!calls) return Value();
  Value arr = Value::NewArray();
  for (const auto& c : *calls) {
    Value v = Value::NewObject();
    v.Set("id", c.ID);
    v.Set("name", c.Name);
    v.Set("args", c.Args);
    if (c.Result) {
      Value results = Value::NewArray();
      for (const auto& r : *c.Result) {
        Value rv = Value::NewObject();
        if (r.FunctionResponse) {
          Value fr = Value::NewObject();
          fr.Set("id", r.FunctionResponse->ID);
          fr.Set("name", r.FunctionResponse->Name);
          fr.Set("response", r.FunctionResponse->Response);
          rv.Set("functionResponse", std::move(fr));
        } else {
          // A result without a function response still takes its place in the array, with a null
          // member, so the results keep their number and positions.
          rv.Set("functionResponse", Value());
        }
        results.Push(std::move(rv));
      }
      v.Set("result", std::move(results));
    } else {
      v.Set("result", Value());
    }
    v.Set("status", c.Status);
    v.Set("timestamp", c.Timestamp);
    // The display is held as JSON text and is parsed here so that it nests as a value; set
    // directly, it would become a quoted string.
    v.Set("resultDisplay", RawValue(c.ResultDisplay));
    v.Set("displayName", c.DisplayName);
    v.Set("description", c.Description);
    v.Set("renderOutputAsMarkdown", c.RenderOutputAsMarkdown);
    arr.Push(std::move(v));
  }
  return arr;
}

Value LogEntryValue(const GeminiLogEntry& e) {
  Value v = Value::NewObject();
  v.Set("sessionId", e.SessionID);
  v.Set("messageId", e.MessageID);
  v.Set("type", e.Type);
  v.Set("message", e.Message);
  v.Set("timestamp", e.Timestamp);
  return v;
}

namespace {
// Bytes of the JSON text of a value, roughly (strings unescaped).
size_t ApproxSize(const Value& v) {
  // Counts two for quotes or brackets, one comma per array element, and four per object member for
  // the key's quotes, colon and comma. {"a":"xy"} gives 2 + (1 + 4) + (2 + 2) = 11 against 10 real
  // bytes. Numbers, booleans and null count a flat 8.
  switch (v.type()) {
    case encoding::Type::String: return v.AsString().size() + 2;
    case encoding::Type::Array: {
      size_t n = 2;
      for (const auto& e : v.AsArray()) n += ApproxSize(e) + 1;
      return n;
    }
    case encoding::Type::Object: {
      size_t n = 2;
      for (const auto& [k, e] : v.AsObject()) n += k.size() + 4 + ApproxSize(e);
      return n;
    }
    default: return 8;
  }
}

// An estimate used only to reserve memory: too low costs a reallocation, never a wrong result.
// Fixed amounts stand for keys and punctuation, and the variable parts are added by length.
size_t ApproxRawSize(const GeminiSession& s) {
  size_t n = 256;
  if (!s.Messages) return n;
  for (const auto& m : *s.Messages) {
    n += 160 + m.ID.size() + m.Timestamp.size() + m.Content.size() + m.Model.size();
    if (m.Thoughts) {
      for (const auto& t : *m.Thoughts) n += 60 + t.Subject.size() + t.Description.size() + t.Timestamp.size();
    }
    if (!m.ToolCalls) continue;
    for (const auto& c : *m.ToolCalls) {
      // ResultDisplay is already JSON text, so its length is taken as it is, while Args is a
      // decoded tree and has to be walked.
      n += 220 + c.ID.size() + c.Name.size() + ApproxSize(c.Args) + c.ResultDisplay.size() + c.Description.size();
      if (c.Result) {
        for (const auto& r : *c.Result) {
          if (r.FunctionResponse) n += 80 + ApproxSize(r.FunctionResponse->Response);
        }
      }
    }
  }
  return n;
}
}  // namespace

// Writes the text straight into one string instead of building a Value tree of the session first.
// The record keys come out in the order of the calls below; only args and response have their keys
// sorted.
std::string SessionRawJSON(const GeminiSession& s) {
  std::string out;
  // One allocation of about the final size: a session can be tens of MB.
  out.reserve(ApproxRawSize(s) + ApproxRawSize(s) / 16);
  encoding::Writer w(out);
  // Content and result displays are kept as compact, escaped JSON text.
  auto raw = [&](const std::string& text) {
    // An empty string means no value was kept. Null has to be written for it, since a key with
    // nothing after it is not valid JSON.
    if (text.empty()) {
      w.Null();
    } else {
      // The text goes in as it stands, so it must already be one complete JSON value.
      w.Raw(text);
    }
  };
  encoding::EncodeOptions sorted_opts;
  sorted_opts.sort_keys = true;
  auto sorted = [&](const Value& v) {
    // EncodeTo appends to out without the writer knowing. The empty Raw call must come first, so
    // that the writer treats the value as written and places separators correctly around it.
    w.Raw(std::string_view());  // the separator
    encoding::EncodeTo(out, v, sorted_opts);
  };
  w.BeginObject();
  w.Key("sessionId").String(s.ID);
  w.Key("projectHash").String(s.ProjectHash);
  w.Key("startTime").String(s.StartTime);
  w.Key("lastUpdated").String(s.LastUpdated);
  w.Key("messages");
  // A session without a message list writes null, one with an empty list writes []. Tool calls and
  // results below keep the same distinction.
  if (!s.Messages) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : *s.Messages) {
      w.BeginObject();
      w.Key("id").String(m.ID);
      w.Key("timestamp").String(m.Timestamp);
      w.Key("type").String(m.Type);
      w.Key("content");
      raw(m.Content);
      w.Key("toolCalls");
      if (!m.ToolCalls) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& c : *m.ToolCalls) {
          w.BeginObject();
          w.Key("id").String(c.ID);
          w.Key("name").String(c.Name);
          w.Key("args");
          sorted(c.Args);
          w.Key("result");
          if (!c.Result) {
            w.Null();
          } else {
            w.BeginArray();
            for (const auto& r : *c.Result) {
              w.BeginObject().Key("functionResponse");
              if (!r.FunctionResponse) {
                w.Null();
              } else {
                w.BeginObject();
                w.Key("id").String(r.FunctionResponse->ID);
                w.Key("name").String(r.FunctionResponse->Name);
                w.Key("response");
                sorted(r.FunctionResponse->Response);
                w.EndObject();
              }
              w.EndObject();
            }
            w.EndArray();
          }
          w.Key("status").String(c.Status);
          w.Key("timestamp").String(c.Timestamp);
          w.Key("resultDisplay");
          raw(c.ResultDisplay);
          w.Key("displayName").String(c.DisplayName);
          w.Key("description").String(c.Description);
          w.Key("renderOutputAsMarkdown").Bool(c.RenderOutputAsMarkdown);
          w.EndObject();
        }
        w.EndArray();
      }
      // Thoughts are the one part that goes through its Value form; the encoded text is then
      // inserted whole, and is null when the message has none.
      w.Key("thoughts").Raw(encoding::Encode(ThoughtsValue(m.Thoughts)));
      w.Key("model").String(m.Model);
      w.Key("tokens");
      if (!m.Tokens) {
        w.Null();
      } else {
        // These keys repeat those of TokensValue in the same order, so the two need to change
        // together.
        w.BeginObject();
        w.Key("input").Int(m.Tokens->Input);
        w.Key("output").Int(m.Tokens->Output);
        w.Key("cached").Int(m.Tokens->Cached);
        w.Key("thoughts").Int(m.Tokens->Thoughts);
        w.Key("tool").Int(m.Tokens->Tool);
        w.Key("total").Int(m.Tokens->Total);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace vellumark::providers::geminicli
