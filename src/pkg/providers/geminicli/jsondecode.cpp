// The chat file's own JSON decoder: a chat file or logs.json parsed whole by
// simdjson's DOM parser and decoded straight into the records, with the
// decoding rules of every record (unknown keys ignored, null leaves a field
// empty, a known key of the wrong type fails the record, keys matched
// case-insensitively when no exact match exists). Content values keep their
// raw JSON and are decoded to text here as well.
#include "pkg/providers/geminicli/jsondecode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::geminicli {

using encoding::Value;

namespace {

// logs.json beyond this size is not read: the log only feeds debug dumps.
constexpr size_t kMaxLogsBytes = 32u << 20;
// A chat file is one JSON document read whole: past this it is refused
// rather than allowed to exhaust memory and stop the whole run.
constexpr size_t kMaxChatBytes = size_t{1} << 30;
// A parser that grew beyond this for one huge file is dropped afterwards, so
// its buffers do not stay resident for the rest of the process.
constexpr size_t kParserKeepBytes = 16u << 20;
constexpr int kMaxDepth = 512;

// ---- Reading files ----

// Files up to this size are read into one buffer kept by the thread, so
// reading many chat files does not fault in fresh pages for each; larger
// ones get a buffer of their own, freed as soon as they are parsed.
constexpr size_t kReuseBufferBytes = 16u << 20;

struct PaddedFile {
  std::unique_ptr<char[]> own;
  char* ptr = nullptr;
  size_t size = 0;
  char* get() const { return ptr; }
  void reset() {
    own.reset();
    ptr = nullptr;
  }
};

char* ReusableBuffer(size_t need) {
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t cap = 0;
  if (cap < need) {
    buf.reset(new char[need]);
    cap = need;
  }
  return buf.get();
}

core::Error ReadPadded(const std::string& path, PaddedFile& out, size_t limit = 0) {
  struct stat st;
  auto opened = kit::OpenRegularFile(path, "read", &st);
  if (!opened) return opened.error();
  const int fd = *opened;
  size_t size = static_cast<size_t>(st.st_size);
  if (limit && size > limit) {
    ::close(fd);
    return core::Error::Make<kit::FileTooLargeError>(path, size);
  }
  const size_t need = size + simdjson::SIMDJSON_PADDING;
  if (need <= kReuseBufferBytes) {
    out.ptr = ReusableBuffer(need);
  } else {
    out.own.reset(new char[need]);
    out.ptr = out.own.get();
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out.ptr + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return kit::NewOSError("read", path, e);
    }
    if (n == 0) break;  // the file shrank while being read
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.size = got;
  std::memset(out.ptr + got, 0, simdjson::SIMDJSON_PADDING);
  return {};
}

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

// Field lookup by JSON key: an exact match, else a case-insensitive one.
template <size_t N>
int MatchKey(std::string_view key, const std::array<std::string_view, N>& names, bool& exact) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) {
      exact = true;
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (key.size() == names[i].size() && strncasecmp(key.data(), names[i].data(), key.size()) == 0) {
      exact = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Tracks which fields an exact key set, so a case-insensitive duplicate
// does not override it.
struct FieldSeen {
  uint32_t exact = 0;
  bool Take(int i, bool is_exact) {
    if (!is_exact && (exact & (1u << i))) return false;
    if (is_exact) exact |= 1u << i;
    return true;
  }
};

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

using simdjson::dom::element;
using simdjson::dom::element_type;

const char* TypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

// Decodes the records of a chat file from a parsed document: unknown keys
// are ignored, null leaves a field empty, a known key of the wrong type
// fails the whole record.
class RecordDecoder {
 public:
  std::string err;

  bool Fail(std::string msg) {
    if (err.empty()) err = std::move(msg);
    return false;
  }
  bool TypeError(element_type t, std::string_view field, std::string_view want) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(t), field, want));
  }

  bool Str(element v, std::string_view field, std::string& out) {
    element_type t = v.type();
    if (t == element_type::NULL_VALUE) return true;
    if (t != element_type::STRING) return TypeError(t, field, "string");
    std::string_view s = v.get_string().value_unsafe();
    out.assign(s.data(), s.size());
    return true;
  }
  bool Int(element v, std::string_view field, int64_t& out) {
    element_type t = v.type();
    if (t == element_type::NULL_VALUE) return true;
    if (t != element_type::INT64) {
      if (t == element_type::UINT64 || t == element_type::DOUBLE) {
        return Fail(fmt::format("json: cannot unmarshal number {} into field {} of type int64",
                                simdjson::minify(v), field));
      }
      return TypeError(t, field, "int64");
    }
    out = v.get_int64().value_unsafe();
    return true;
  }
  bool Bool(element v, std::string_view field, bool& out) {
    element_type t = v.type();
    if (t == element_type::NULL_VALUE) return true;
    if (t != element_type::BOOL) return TypeError(t, field, "bool");
    out = v.get_bool().value_unsafe();
    return true;
  }
  // The JSON text of any value, compact; null leaves it empty.
  bool Raw(element v, std::string& out) {
    element_type t = v.type();
    if (t == element_type::NULL_VALUE) {
      out.clear();
    } else if (t == element_type::STRING) {
      out.clear();
      encoding::AppendQuoted(out, v.get_string().value_unsafe(), true);
    } else {
      out = EscapeRawJSON(simdjson::minify(v));
    }
    return true;
  }
  // Any value as a Value (numbers keep their value as read).
  bool Build(element v, Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("json: exceeded max depth");
    switch (v.type()) {
      case element_type::NULL_VALUE:
        out = Value();
        return true;
      case element_type::BOOL:
        out = Value(v.get_bool().value_unsafe());
        return true;
      case element_type::INT64:
        out = Value::NumberLiteral(std::to_string(v.get_int64().value_unsafe()));
        return true;
      case element_type::UINT64:
        out = Value::NumberLiteral(std::to_string(v.get_uint64().value_unsafe()));
        return true;
      case element_type::DOUBLE:
        out = Value(v.get_double().value_unsafe());
        return true;
      case element_type::STRING: {
        std::string_view s = v.get_string().value_unsafe();
        out = Value(std::string(s.data(), s.size()));
        return true;
      }
      case element_type::ARRAY: {
        encoding::Array items;
        simdjson::dom::array a;
        if (v.get_array().get(a)) return Fail("json: bad array");
        items.reserve(a.size());
        for (element child : a) {
          items.emplace_back();
          if (!Build(child, items.back(), depth + 1)) return false;
        }
        out = Value(std::move(items));
        return true;
      }
      case element_type::OBJECT: {
        encoding::Object members;
        simdjson::dom::object o;
        if (v.get_object().get(o)) return Fail("json: bad object");
        members.reserve(o.size());
        for (auto field : o) {
          members.emplace_back(std::string(field.key), Value());
          if (!Build(field.value, members.back().second, depth + 1)) return false;
        }
        out = Value(std::move(members));
        return true;
      }
    }
    return Fail("json: unknown value");
  }
  // A map field: an object, or null.
  bool Map(element v, std::string_view field, Value& out) {
    element_type t = v.type();
    if (t == element_type::NULL_VALUE) return true;
    if (t != element_type::OBJECT) return TypeError(t, field, "map[string]interface {}");
    return Build(v, out, 1);
  }

  // Iterates the members of an object value (null: none); fn(key, value).
  template <typename Fn>
  bool Object(element v, std::string_view field, std::string_view type, bool& is_null, Fn&& fn) {
    element_type t = v.type();
    is_null = t == element_type::NULL_VALUE;
    if (is_null) return true;
    if (t != element_type::OBJECT) return TypeError(t, field, type);
    simdjson::dom::object o;
    if (v.get_object().get(o)) return Fail("json: bad object");
    for (auto f : o) {
      if (!fn(f.key, f.value)) return false;
    }
    return true;
  }
  // Iterates the elements of an array value (null: absent); fn(value).
  template <typename Fn>
  bool Array(element v, std::string_view field, std::string_view type, bool& is_null, Fn&& fn) {
    element_type t = v.type();
    is_null = t == element_type::NULL_VALUE;
    if (is_null) return true;
    if (t != element_type::ARRAY) return TypeError(t, field, type);
    simdjson::dom::array a;
    if (v.get_array().get(a)) return Fail("json: bad array");
    for (element e : a) {
      if (!fn(e)) return false;
    }
    return true;
  }

  bool Thought(element v, GeminiThought& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"subject", "description", "timestamp"};
    FieldSeen seen;
    bool null = false;
    return Object(v, "thoughts", "GeminiThought", null, [&](std::string_view k, element fv) {
      bool exact = false;
      int i = MatchKey(k, kKeys, exact);
      if (i < 0 || !seen.Take(i, exact)) return true;
      std::string* dst[] = {&out.Subject, &out.Description, &out.Timestamp};
      return Str(fv, kKeys[i], *dst[i]);
    });
  }

  bool Tokens(element v, std::optional<GeminiTokens>& out) {
    static constexpr std::array<std::string_view, 6> kKeys = {"input", "output", "cached", "thoughts", "tool", "total"};
    GeminiTokens tk;
    FieldSeen seen;
    bool null = false;
    bool ok = Object(v, "tokens", "GeminiTokens", null, [&](std::string_view k, element fv) {
      bool exact = false;
      int i = MatchKey(k, kKeys, exact);
      if (i < 0 || !seen.Take(i, exact)) return true;
      int64_t* dst[] = {&tk.Input, &tk.Output, &tk.Cached, &tk.Thoughts, &tk.Tool, &tk.Total};
      return Int(fv, kKeys[i], *dst[i]);
    });
    if (ok && !null) out = tk;
    return ok;
  }

  bool FunctionResponse(element v, std::optional<GeminiFunctionResponse>& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"id", "name", "response"};
    GeminiFunctionResponse fr;
    FieldSeen seen;
    bool null = false;
    bool ok = Object(v, "functionResponse", "GeminiFunctionResponse", null, [&](std::string_view k, element fv) {
      bool exact = false;
      int i = MatchKey(k, kKeys, exact);
      if (i < 0 || !seen.Take(i, exact)) return true;
      if (i == 0) return Str(fv, "id", fr.ID);
      if (i == 1) return Str(fv, "name", fr.Name);
      fr.Response = Value();
      return Map(fv, "response", fr.Response);
    });
    if (ok && !null) out = std::move(fr);
    return ok;
  }

  bool ToolCall(element v, GeminiToolCall& out) {
    static constexpr std::array<std::string_view, 10> kKeys = {
        "id",        "name",          "args",        "result",      "status",
        "timestamp", "resultDisplay", "displayName", "description", "renderOutputAsMarkdown"};
    FieldSeen seen;
    bool null = false;
    return Object(v, "toolCalls", "GeminiToolCall", null, [&](std::string_view k, element fv) {
      bool exact = false;
      int i = MatchKey(k, kKeys, exact);
      if (i < 0 || !seen.Take(i, exact)) return true;
      switch (i) {
        case 0: return Str(fv, "id", out.ID);
        case 1: return Str(fv, "name", out.Name);
        case 2: out.Args = Value(); return Map(fv, "args", out.Args);
        case 3: {
          std::vector<GeminiToolResult> results;
          bool rnull = false;
          bool ok = Array(fv, "result", "[]GeminiToolResult", rnull, [&](element ev) {
            GeminiToolResult r;
            static constexpr std::array<std::string_view, 1> kRKeys = {"functionResponse"};
            FieldSeen rseen;
            bool enull = false;
            bool eok = Object(ev, "result", "GeminiToolResult", enull, [&](std::string_view rk, element rv) {
              bool rexact = false;
              int ri = MatchKey(rk, kRKeys, rexact);
              if (ri < 0 || !rseen.Take(ri, rexact)) return true;
              r.FunctionResponse.reset();
              return FunctionResponse(rv, r.FunctionResponse);
            });
            results.push_back(std::move(r));
            return eok;
          });
          if (!ok) return false;
          if (rnull) out.Result.reset(); else out.Result = std::move(results);
          return true;
        }
        case 4: return Str(fv, "status", out.Status);
        case 5: return Str(fv, "timestamp", out.Timestamp);
        case 6: return Raw(fv, out.ResultDisplay);
        case 7: return Str(fv, "displayName", out.DisplayName);
        case 8: return Str(fv, "description", out.Description);
        default: return Bool(fv, "renderOutputAsMarkdown", out.RenderOutputAsMarkdown);
      }
    });
  }

  bool Message(element v, GeminiMessage& out) {
    static constexpr std::array<std::string_view, 8> kKeys = {"id",       "timestamp", "type",  "content",
                                                               "toolCalls", "thoughts", "model", "tokens"};
    FieldSeen seen;
    bool null = false;
    return Object(v, "messages", "GeminiMessage", null, [&](std::string_view k, element fv) {
      bool exact = false;
      int i = MatchKey(k, kKeys, exact);
      if (i < 0 || !seen.Take(i, exact)) return true;
      switch (i) {
        case 0: return Str(fv, "id", out.ID);
        case 1: return Str(fv, "timestamp", out.Timestamp);
        case 2: return Str(fv, "type", out.Type);
        case 3: return Raw(fv, out.Content);
        case 4: {
          std::vector<GeminiToolCall> calls;
          bool anull = false;
          bool ok = Array(fv, "toolCalls", "[]GeminiToolCall", anull, [&](element ev) {
            calls.emplace_back();
            return ToolCall(ev, calls.back());
          });
          if (!ok) return false;
          if (anull) out.ToolCalls.reset(); else out.ToolCalls = std::move(calls);
          return true;
        }
        case 5: {
          std::vector<GeminiThought> thoughts;
          bool anull = false;
          bool ok = Array(fv, "thoughts", "[]GeminiThought", anull, [&](element ev) {
            thoughts.emplace_back();
            return Thought(ev, thoughts.back());
          });
          if (!ok) return false;
          if (anull) out.Thoughts.reset(); else out.Thoughts = std::move(thoughts);
          return true;
        }
        case 6: return Str(fv, "model", out.Model);
        default: out.Tokens.reset(); return Tokens(fv, out.Tokens);
      }
    });
  }

  bool Session(element v, GeminiSession& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {"sessionId", "projectHash", "startTime", "lastUpdated",
                                                              "messages"};
    FieldSeen seen;
    bool null = false;
    return Object(v, "", "GeminiSession", null, [&](std::string_view k, element fv) {
      bool exact = false;
      int i = MatchKey(k, kKeys, exact);
      if (i < 0 || !seen.Take(i, exact)) return true;
      switch (i) {
        case 0: return Str(fv, "sessionId", out.ID);
        case 1: return Str(fv, "projectHash", out.ProjectHash);
        case 2: return Str(fv, "startTime", out.StartTime);
        case 3: return Str(fv, "lastUpdated", out.LastUpdated);
        default: {
          std::vector<GeminiMessage> msgs;
          bool anull = false;
          bool ok = Array(fv, "messages", "[]GeminiMessage", anull, [&](element ev) {
            msgs.emplace_back();
            return Message(ev, msgs.back());
          });
          if (!ok) return false;
          if (anull) out.Messages.reset(); else out.Messages = std::move(msgs);
          return true;
        }
      }
    });
  }

  bool LogEntry(element v, GeminiLogEntry& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {"sessionId", "messageId", "type", "message", "timestamp"};
    FieldSeen seen;
    bool null = false;
    return Object(v, "", "GeminiLogEntry", null, [&](std::string_view k, element fv) {
      bool exact = false;
      int i = MatchKey(k, kKeys, exact);
      if (i < 0 || !seen.Take(i, exact)) return true;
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

simdjson::dom::parser& Parser() {
  thread_local std::unique_ptr<simdjson::dom::parser> p;
  if (!p) p = std::make_unique<simdjson::dom::parser>();
  return *p;
}

void TrimParser() {
  simdjson::dom::parser& p = Parser();
  if (p.capacity() > kParserKeepBytes) p = simdjson::dom::parser();
}

// Parses a padded document whole (simdjson's DOM parser picks the fastest
// kernel of this CPU at run time) and runs `decode` on its root. `release`
// is called once the input is no longer needed, before decoding, so the
// file's bytes and the decoded record are not both held.
template <typename Fn>
core::Error ParseDocument(const char* data, size_t size, const std::function<void()>& release, Fn&& decode) {
  simdjson::dom::parser& parser = Parser();
  core::Error result;
  element root;
  auto e = parser.parse(data, size, false).get(root);
  if (!e && release) release();
  if (e) {
    result = core::Error::New(simdjson::error_message(e));
  } else {
    RecordDecoder dec;
    if (!decode(dec, root)) result = core::Error::New(dec.err.empty() ? "invalid JSON" : dec.err);
  }
  TrimParser();
  return result;
}

core::Result<GeminiSession> DecodeSession(const char* data, size_t size, const std::function<void()>& release) {
  GeminiSession s;
  auto decode = [&](RecordDecoder& dec, element& root) { return dec.Session(root, s); };
  auto err = ParseDocument(data, size, release, decode);
  std::string fixed;
  auto retry = [&] {
    const size_t n = fixed.size();
    fixed.append(simdjson::SIMDJSON_PADDING, '\0');
    s = GeminiSession();
    err = ParseDocument(fixed.data(), n, nullptr, decode);
    fixed.resize(n);
  };
  if (err && err.Text() == simdjson::error_message(simdjson::UTF8_ERROR)) {
    // Invalid UTF-8 becomes U+FFFD instead of failing the whole file.
    fixed = encoding::ToValidUTF8(std::string_view(data, size));
    retry();
  }
  if (err && err.Text() == simdjson::error_message(simdjson::STRING_ERROR)) {
    // So does an escaped surrogate without its partner, as the generic
    // decoder reads it: the agent writes one for text cut inside a pair.
    if (fixed.empty()) fixed.assign(data, size);
    if (encoding::ReplaceLoneSurrogateEscapes(fixed)) retry();
  }
  if (release) release();
  if (err) return err;
  return s;
}

}  // namespace

// ---- Parsing ----

core::Result<GeminiSession> ParseSessionJSON(std::string_view json) {
  std::string padded(json);
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  auto s = DecodeSession(padded.data(), json.size(), nullptr);
  if (!s) return s.error().Wrap("failed to parse JSON");
  return s;
}

core::Result<GeminiSession> ParseSessionFile(const std::string& path) {
  log::Debug("ParseSessionFile: Reading session file", {{"path", path}});
  PaddedFile file;
  if (auto err = ReadPadded(path, file, kMaxChatBytes)) {
    log::Error("ParseSessionFile: Failed to read session file", {{"path", path}, {"error", err}});
    return err.Wrap("failed to read file");
  }
  auto s = DecodeSession(file.get(), file.size, [&] { file.reset(); });
  if (!s) {
    log::Error("ParseSessionFile: Failed to parse session JSON", {{"path", path}, {"error", s.error()}});
    return s.error().Wrap("failed to parse JSON");
  }
  s->FilePath = path;
  log::Info("ParseSessionFile: Successfully parsed session",
            {{"path", path},
             {"sessionId", s->ID},
             {"startTime", s->StartTime},
             {"messageCount", s->Messages ? s->Messages->size() : size_t(0)}});
  return s;
}

std::map<std::string, std::vector<GeminiLogEntry>> ReadGeminiLogs(const std::string& project_dir) {
  std::map<std::string, std::vector<GeminiLogEntry>> out;
  const std::string path = kit::JoinPath(project_dir, "logs.json");
  log::Debug("readGeminiLogs: Attempting to read logs file", {{"logFile", path}});
  PaddedFile file;
  if (auto err = ReadPadded(path, file, kMaxLogsBytes)) {
    log::Debug("readGeminiLogs: Could not read logs file", {{"logFile", path}, {"error", err}});
    return out;
  }
  std::vector<GeminiLogEntry> entries;
  auto err = ParseDocument(file.get(), file.size, nullptr, [&](RecordDecoder& dec, element& root) {
    bool null = false;
    return dec.Array(root, "", "[]GeminiLogEntry", null, [&](element ev) {
      entries.emplace_back();
      return dec.LogEntry(ev, entries.back());
    });
  });
  if (err) {
    log::Warn("readGeminiLogs: Failed to parse logs JSON", {{"logFile", path}, {"error", err}});
    return out;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const GeminiLogEntry& a, const GeminiLogEntry& b) {
    if (a.SessionID != b.SessionID) return a.SessionID < b.SessionID;
    return a.MessageID < b.MessageID;
  });
  for (auto& e : entries) out[e.SessionID].push_back(std::move(e));
  log::Info("readGeminiLogs: Successfully loaded logs",
            {{"logFile", path}, {"totalEntries", entries.size()}, {"sessionsWithLogs", out.size()}});
  return out;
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
  std::string_view s = raw;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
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
