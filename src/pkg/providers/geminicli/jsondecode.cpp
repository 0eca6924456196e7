// The chat file's own decoding: a chat file's or logs.json's text parsed
// whole by the kit's document parser and decoded straight into the records,
// with the decoding rules of every record (unknown keys ignored, null leaves a field
// empty, a known key of the wrong type fails the record, keys matched
// case-insensitively when no exact match exists). Content values keep their
// raw JSON and are decoded to text here as well.
#include "pkg/providers/geminicli/jsondecode.h"

#include <array>
#include <cstring>
#include <functional>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/jsonrecord.h"

namespace vellumark::providers::geminicli {

using encoding::Value;

namespace {

// ---- Strings ----

inline int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a raw string token (quotes included, trailing space allowed).
// The document's UTF-8 was validated by the parser; a lone surrogate escape
// becomes U+FFFD. False on a malformed token.
bool UnescapeToken(std::string_view token, std::string& out) {
  token = core::TrimJSONSpace(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  std::string_view s = token.substr(1, token.size() - 2);
  const char* bs = static_cast<const char*>(std::memchr(s.data(), '\\', s.size()));
  if (!bs) {
    out.assign(s.data(), s.size());
    return true;
  }
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char* p = static_cast<const char*>(std::memchr(s.data() + i, '\\', s.size() - i));
    size_t j = p ? static_cast<size_t>(p - s.data()) : s.size();
    out.append(s.data() + i, j - i);
    if (j >= s.size()) break;
    if (j + 1 >= s.size()) return false;
    char c = s[j + 1];
    i = j + 2;
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at, uint32_t& v) {
          if (at + 4 > s.size()) return false;
          v = 0;
          for (size_t k = 0; k < 4; ++k) {
            int h = Hex(s[at + k]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t r;
        if (!hex4(i, r)) return false;
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          uint32_t lo;
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && hex4(i + 2, lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        encoding::AppendRune(out, r);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// ---- Decoding records ----

// Raw JSON text with <, >, & and U+2028/2029 escaped as every encoded value
// of the system is (outside strings none of them can occur).
std::string EscapeRawJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

using kit::JSONNode;
using Type = encoding::Type;

// A map field nested deeper than this fails the record.
constexpr int kMaxDepth = 512;

// Decodes the records of a chat file from a parsed document: unknown keys
// are ignored, null leaves a field empty, a known key of the wrong type
// fails the whole record, keys match case-insensitively when no exact
// match exists.
class RecordDecoder {
 public:
  std::string err;

  bool Fail(std::string msg) {
    if (err.empty()) err = std::move(msg);
    return false;
  }
  bool TypeError(const JSONNode& v, std::string_view field, std::string_view want) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", encoding::TypeName(v.type()), field, want));
  }

  bool Str(const JSONNode& v, std::string_view field, std::string& out) {
    return v.ReadStr(out) || TypeError(v, field, "string");
  }
  bool Int(const JSONNode& v, std::string_view field, int64_t& out) {
    if (v.ReadInt(out)) return true;
    if (v.IsNumber()) {
      return Fail(fmt::format("json: cannot unmarshal number {} into field {} of type int64", v.Minified(), field));
    }
    return TypeError(v, field, "int64");
  }
  bool Bool(const JSONNode& v, std::string_view field, bool& out) {
    return v.ReadBool(out) || TypeError(v, field, "bool");
  }
  // The JSON text of any value, compact; null leaves it empty.
  bool Raw(const JSONNode& v, std::string& out) {
    switch (v.type()) {
      case Type::Null:
        out.clear();
        break;
      case Type::String:
        out.clear();
        encoding::AppendQuoted(out, v.AsString(), true);
        break;
      default:
        out = EscapeRawJSON(v.Minified());
    }
    return true;
  }
  // A map field: an object, or null (numbers keep their value as read).
  bool Map(const JSONNode& v, std::string_view field, Value& out) {
    const Type t = v.type();
    if (t == Type::Null) return true;
    if (t != Type::Object) return TypeError(v, field, "map[string]interface {}");
    return v.ToParsedValue(out, kMaxDepth) || Fail("json: exceeded max depth");
  }

  // Calls fn(field index, value) for the members of an object value that
  // name one of its fields (null: none).
  template <size_t N, typename Fn>
  bool Object(const JSONNode& v, std::string_view field, std::string_view type,
              const std::array<std::string_view, N>& keys, bool& is_null, Fn&& fn) {
    const Type t = v.type();
    is_null = t == Type::Null;
    if (is_null) return true;
    if (t != Type::Object) return TypeError(v, field, type);
    kit::FoldedFields fields(keys);
    return v.EachMember([&](std::string_view k, const JSONNode& fv) {
      const int i = fields.Match(k);
      return i < 0 || fn(i, fv);
    });
  }
  // Calls fn(element) for the elements of an array value into out (null
  // leaves out unset).
  template <typename T, typename Fn>
  bool Array(const JSONNode& v, std::string_view field, std::string_view type, std::optional<std::vector<T>>& out,
             Fn&& fn) {
    const Type t = v.type();
    if (t == Type::Null) {
      out.reset();
      return true;
    }
    if (t != Type::Array) return TypeError(v, field, type);
    std::vector<T> items;
    if (!v.EachItem([&](const JSONNode& e) { return fn(e, items.emplace_back()); })) return false;
    out = std::move(items);
    return true;
  }

  bool Thought(const JSONNode& v, GeminiThought& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"subject", "description", "timestamp"};
    bool null = false;
    return Object(v, "thoughts", "GeminiThought", kKeys, null, [&](int i, const JSONNode& fv) {
      std::string* dst[] = {&out.Subject, &out.Description, &out.Timestamp};
      return Str(fv, kKeys[i], *dst[i]);
    });
  }

  bool Tokens(const JSONNode& v, std::optional<GeminiTokens>& out) {
    static constexpr std::array<std::string_view, 6> kKeys = {"input", "output", "cached", "thoughts", "tool", "total"};
    GeminiTokens tk;
    bool null = false;
    bool ok = Object(v, "tokens", "GeminiTokens", kKeys, null, [&](int i, const JSONNode& fv) {
      int64_t* dst[] = {&tk.Input, &tk.Output, &tk.Cached, &tk.Thoughts, &tk.Tool, &tk.Total};
      return Int(fv, kKeys[i], *dst[i]);
    });
    if (ok && !null) out = tk;
    return ok;
  }

  bool FunctionResponse(const JSONNode& v, std::optional<GeminiFunctionResponse>& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"id", "name", "response"};
    GeminiFunctionResponse fr;
    bool null = false;
    bool ok = Object(v, "functionResponse", "GeminiFunctionResponse", kKeys, null, [&](int i, const JSONNode& fv) {
      if (i == 0) return Str(fv, "id", fr.ID);
      if (i == 1) return Str(fv, "name", fr.Name);
      fr.Response = Value();
      return Map(fv, "response", fr.Response);
    });
    if (ok && !null) out = std::move(fr);
    return ok;
  }

  bool ToolResult(const JSONNode& v, GeminiToolResult& out) {
    static constexpr std::array<std::string_view, 1> kKeys = {"functionResponse"};
    bool null = false;
    return Object(v, "result", "GeminiToolResult", kKeys, null, [&](int, const JSONNode& fv) {
      out.FunctionResponse.reset();
      return FunctionResponse(fv, out.FunctionResponse);
    });
  }

  bool ToolCall(const JSONNode& v, GeminiToolCall& out) {
    static constexpr std::array<std::string_view, 10> kKeys = {
        "id",        "name",          "args",        "result",      "status",
        "timestamp", "resultDisplay", "displayName", "description", "renderOutputAsMarkdown"};
    bool null = false;
    return Object(v, "toolCalls", "GeminiToolCall", kKeys, null, [&](int i, const JSONNode& fv) {
      switch (i) {
        case 0: return Str(fv, "id", out.ID);
        case 1: return Str(fv, "name", out.Name);
        case 2: out.Args = Value(); return Map(fv, "args", out.Args);
        case 3:
          return Array(fv, "result", "[]GeminiToolResult", out.Result,
                       [&](const JSONNode& e, GeminiToolResult& r) { return ToolResult(e, r); });
        case 4: return Str(fv, "status", out.Status);
        case 5: return Str(fv, "timestamp", out.Timestamp);
        case 6: return Raw(fv, out.ResultDisplay);
        case 7: return Str(fv, "displayName", out.DisplayName);
        case 8: return Str(fv, "description", out.Description);
        default: return Bool(fv, "renderOutputAsMarkdown", out.RenderOutputAsMarkdown);
      }
    });
  }

  bool Message(const JSONNode& v, GeminiMessage& out) {
    static constexpr std::array<std::string_view, 8> kKeys = {"id",       "timestamp", "type",  "content",
                                                               "toolCalls", "thoughts", "model", "tokens"};
    bool null = false;
    return Object(v, "messages", "GeminiMessage", kKeys, null, [&](int i, const JSONNode& fv) {
      switch (i) {
        case 0: return Str(fv, "id", out.ID);
        case 1: return Str(fv, "timestamp", out.Timestamp);
        case 2: return Str(fv, "type", out.Type);
        case 3: return Raw(fv, out.Content);
        case 4:
          return Array(fv, "toolCalls", "[]GeminiToolCall", out.ToolCalls,
                       [&](const JSONNode& e, GeminiToolCall& c) { return ToolCall(e, c); });
        case 5:
          return Array(fv, "thoughts", "[]GeminiThought", out.Thoughts,
                       [&](const JSONNode& e, GeminiThought& t) { return Thought(e, t); });
        case 6: return Str(fv, "model", out.Model);
        default: out.Tokens.reset(); return Tokens(fv, out.Tokens);
      }
    });
  }

  bool Session(const JSONNode& v, GeminiSession& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {"sessionId", "projectHash", "startTime", "lastUpdated",
                                                              "messages"};
    bool null = false;
    return Object(v, "", "GeminiSession", kKeys, null, [&](int i, const JSONNode& fv) {
      switch (i) {
        case 0: return Str(fv, "sessionId", out.ID);
        case 1: return Str(fv, "projectHash", out.ProjectHash);
        case 2: return Str(fv, "startTime", out.StartTime);
        case 3: return Str(fv, "lastUpdated", out.LastUpdated);
        default:
          return Array(fv, "messages", "[]GeminiMessage", out.Messages,
                       [&](const JSONNode& e, GeminiMessage& m) { return Message(e, m); });
      }
    });
  }

  bool LogEntry(const JSONNode& v, GeminiLogEntry& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {"sessionId", "messageId", "type", "message", "timestamp"};
    bool null = false;
    return Object(v, "", "GeminiLogEntry", kKeys, null, [&](int i, const JSONNode& fv) {
      switch (i) {
        case 0: return Str(fv, "sessionId", out.SessionID);
        case 1: return Int(fv, "messageId", out.MessageID);
        case 2: return Str(fv, "type", out.Type);
        case 3: return Str(fv, "message", out.Message);
        default: return Str(fv, "timestamp", out.Timestamp);
      }
    });
  }
};

// Parses a padded document whole and runs `decode` on its root; with
// as_generic, text the fast parser refuses as the generic decoder reads it
// (the agent writes an escaped surrogate without its partner for text cut
// inside a pair). `release` is called once the input is no longer needed,
// before decoding, so the file's bytes and the decoded record are not both
// held.
template <typename Fn>
core::Error DecodeDocument(const char* data, size_t size, bool as_generic, const std::function<void()>& release,
                           Fn&& decode) {
  JSONNode root;
  core::Error err = kit::ParseJSONDocument(data, size, root, as_generic);
  if (release) release();
  if (!err) {
    RecordDecoder dec;
    if (!decode(dec, root)) err = core::Error::New(dec.err.empty() ? "invalid JSON" : dec.err);
  }
  kit::ReleaseJSONBuffers();
  return err;
}

}  // namespace

core::Result<GeminiSession> DecodeSession(const char* data, size_t size, const std::function<void()>& release) {
  GeminiSession s;
  auto err = DecodeDocument(data, size, true, release, [&](RecordDecoder& dec, const JSONNode& root) {
    return dec.Session(root, s);
  });
  if (err) return err;
  return s;
}

core::Result<std::vector<GeminiLogEntry>> DecodeLogEntries(const char* data, size_t size) {
  std::vector<GeminiLogEntry> entries;
  auto err = DecodeDocument(data, size, false, nullptr, [&](RecordDecoder& dec, const JSONNode& root) {
    if (root.IsNull()) return true;
    if (!root.IsArray()) return dec.TypeError(root, "", "[]GeminiLogEntry");
    return root.EachItem([&](const JSONNode& e) { return dec.LogEntry(e, entries.emplace_back()); });
  });
  if (err) return err;
  return entries;
}

// ---- Parsing ----

core::Result<GeminiSession> ParseSessionJSON(std::string_view json) {
  std::string padded;
  kit::AssignPadded(padded, json);
  auto s = DecodeSession(padded.data(), json.size(), nullptr);
  if (!s) return s.error().Wrap("failed to parse JSON");
  return s;
}

// ---- Content values ----

std::string CompactSorted(const Value& v) {
  encoding::EncodeOptions o;
  o.sort_keys = true;
  o.escape_html = true;
  return encoding::Encode(v, o);
}

std::string DecodeContent(std::string_view raw) {
  raw = core::TrimJSONSpace(raw);
  if (raw.empty() || raw == "null") return {};
  if (raw.front() == '"') {
    std::string s;
    if (UnescapeToken(raw, s)) return s;
  } else if (raw.front() == '[' || raw.front() == '{') {
    auto parsed = encoding::Parse(raw);
    if (parsed.ok() && parsed->IsArray()) {
      bool all_objects = true;
      for (const auto& e : parsed->AsArray()) {
        if (!e.IsObject() && !e.IsNull()) {
          all_objects = false;
          break;
        }
      }
      if (all_objects) {
        std::string out;
        bool any = false;
        for (const auto& e : parsed->AsArray()) {
          const Value* t = e.IsObject() ? e.Find("text") : nullptr;
          if (t && t->IsString() && !t->AsString().empty()) {
            if (any) out.push_back('\n');
            out += t->AsString();
            any = true;
          }
        }
        if (any) return out;
      }
    } else if (parsed.ok() && parsed->IsObject()) {
      const Value* t = parsed->Find("text");
      if (t && t->IsString() && !t->AsString().empty()) return t->AsString();
      if (!parsed->Empty()) return CompactSorted(*parsed);
    }
  }
  return std::string(core::TrimBytes(raw, "\""));
}

std::string MsgContent(const GeminiMessage& m) { return DecodeContent(m.Content); }

std::string ResultDisplayString(std::string_view raw) {
  raw = core::TrimJSONSpace(raw);
  if (raw.empty() || raw == "null") return {};
  if (raw.front() == '"') {
    std::string s;
    if (UnescapeToken(raw, s)) return s;
    return {};
  }
  if (raw.front() != '{') return {};
  auto parsed = encoding::Parse(raw);
  if (!parsed.ok() || !parsed->IsObject()) return {};
  for (const char* key : {"fileDiff", "output"}) {
    const Value* v = parsed->Find(key);
    if (v && v->IsString() && !v->AsString().empty()) return v->AsString();
  }
  return {};
}

}  // namespace vellumark::providers::geminicli
