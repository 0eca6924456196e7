/*
 * Turns the chat files of a project directory into GeminiSession records and writes such records
 * back out as JSON. VisitSessions lists the chats directory, groups files by the short ID in their
 * names, then reads, decodes and merges a group, attaches log entries by session ID, normalises
 * the messages and passes the session to a callback. Reading and parsing reuse a buffer and a
 * simdjson parser kept per thread, so one file must be decoded before the next is read on that
 * thread. The later functions turn the stored raw JSON into display text or encoding values.
 */
#include "pkg/providers/geminicli/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/spi/fileio.h"
#include "pkg/spi/oserror.h"
#include "pkg/spi/paths.h"
#include "pkg/spi/slug.h"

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
// Bounds the recursion of RecordDecoder::Build. Map starts at depth 1, so a value at depth 512 is
// still accepted and one at 513 fails the record.
constexpr int kMaxDepth = 512;

// ---- Reading files ----

// Files up to this size are read into one buffer kept by the thread, so
// reading many chat files does not fault in fresh pages for each; larger
// ones get a buffer of their own, freed as soon as they are parsed.
constexpr size_t kReuseBufferBytes = 16u << 20;

// ptr refers either to own or to the thread's shared buffer, in which case own stays empty. Bytes
// in the shared buffer last only until the next ReadPadded on the same thread, so two small files
// cannot be held at once.
struct PaddedFile {
  std::unique_ptr<char[]> own;
  char* ptr = nullptr;
  size_t size = 0;
  char* get() const { return ptr; }
  // Frees memory only when the file had a buffer of its own; the shared one stays with the thread.
  // A second call does nothing more, which DecodeSession relies on because it may release twice.
  void reset() {
    own.reset();
    ptr = nullptr;
  }
};

// Grows to the largest size asked for so far and does not shrink. Growing discards the old
// contents and moves the buffer, so pointers from an earlier call become invalid.
char* ReusableBuffer(size_t need) {
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t cap = 0;
  if (cap < need) {
    buf.reset(new char[need]);
    cap = need;
  }
  return buf.get();
}

// Reads at most the size reported at open time, so bytes appended meanwhile are left out. A limit
// of 0 means no cap. The descriptor is closed on each path after a successful open.
core::Error ReadPadded(const std::string& path, PaddedFile& out, size_t limit = 0) {
  struct stat st;
  auto opened = spi::OpenRegularFile(path, "read", &st);
  if (!opened) return opened.error();
  const int fd = *opened;
  size_t size = static_cast<size_t>(st.st_size);
  if (limit && size > limit) {
    ::close(fd);
    return core::Error::Make<spi::FileTooLargeError>(path, size);
  }
  // simdjson may read past the end of its input, so the buffer must hold SIMDJSON_PADDING more
  // bytes than the file. The padding counts towards the reuse threshold too.
  const size_t need = size + simdjson::SIMDJSON_PADDING;
  if (need <= kReuseBufferBytes) {
    out.ptr = ReusableBuffer(need);
  } else {
    out.own.reset(new char[need]);
    out.ptr = out.own.get();
  }
  size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on from the offset reached. A
  // signal that interrupts it before any data arrives (EINTR) just repeats the call.
  while (got < size) {
    ssize_t n = ::read(fd, out.ptr + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close can overwrite it.
      int e = errno;
      ::close(fd);
      return spi::NewOSError("read", path, e);
    }
    if (n == 0) break;  // the file shrank while being read
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.size = got;
  // Zeroes from the bytes really read, not from the expected size: after a short read the old
  // contents of a reused buffer would otherwise follow the text directly.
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
  token = spi::TrimJSONSpace(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  std::string_view s = token.substr(1, token.size() - 2);
  // Without a backslash the inner text is already the value and is copied in one go.
  const char* bs = static_cast<const char*>(std::memchr(s.data(), '\\', s.size()));
  if (!bs) {
    out.assign(s.data(), s.size());
    return true;
  }
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Copies the run up to the next backslash in one append, then handles a single escape. When no
    // backslash is left, the run reaches the end of the text and the loop stops.
    const char* p = static_cast<const char*>(std::memchr(s.data() + i, '\\', s.size() - i));
    size_t j = p ? static_cast<size_t>(p - s.data()) : s.size();
    out.append(s.data() + i, j - i);
    if (j >= s.size()) break;
    // A backslash as the last inner character means that the closing quote was itself escaped, as
    // in "abc\", so the token has no real end.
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
  // The exact pass covers the whole table before the case-insensitive one starts, so a key that
  // equals a later name is not taken by an earlier name differing only in case. The result is the
  // index into names, or -1 for an unknown key.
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
  // One bit per key index, so a key table may have at most 32 names; the longest one here has 10.
  uint32_t exact = 0;
  bool Take(int i, bool is_exact) {
    // After "id" was seen, a later "ID" is refused. In the other order both are taken and "id",
    // coming last, wins. Repeated exact keys are all taken, so the last one counts.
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
      // Both characters are three bytes long (E2 80 A8 and E2 80 A9). This skips two of them and
      // the loop's own step skips the third.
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

  // Keeps the first message, which comes from the innermost failure, while the false result
  // travels up through the callers. Returning false lets a decoder end with return Fail(...).
  bool Fail(std::string msg) {
    if (err.empty()) err = std::move(msg);
    return false;
  }
  bool TypeError(element_type t, std::string_view field, std::string_view want) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(t), field, want));
  }

  bool Str(element v, std::string_view field, std::string& out) {
    element_type t = v.type();
    // null counts as success and leaves out untouched. With a repeated key, "id":"a" followed by
    // "id":null therefore keeps "a"; callers that need null to clear a field reset it before
    // decoding.
    if (t == element_type::NULL_VALUE) return true;
    if (t != element_type::STRING) return TypeError(t, field, "string");
    std::string_view s = v.get_string().value_unsafe();
    out.assign(s.data(), s.size());
    return true;
  }
  bool Int(element v, std::string_view field, int64_t& out) {
    element_type t = v.type();
    if (t == element_type::NULL_VALUE) return true;
    // simdjson gives INT64 to integers that fit, UINT64 only to larger ones such as
    // 9223372036854775808, and DOUBLE to a number written with a fraction or exponent. So 5 is
    // accepted here, while 5.0 fails the record.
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
      // An empty string stands for null or an absent field. A JSON empty string is still distinct
      // from it, because it is stored with its two quotes.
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
        // Integers are carried as decimal text, since a double cannot hold every integer above
        // 2^53.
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
          // The slot is added first and then filled in place. The recursive call works on
          // containers of its own, so the reference to the last item stays valid while it runs.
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
          // Members are appended without looking for an equal key, so duplicates in the input stay
          // side by side and in file order.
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
    // is_null lets the caller tell null from an empty object, since both return true without
    // calling fn.
    is_null = t == element_type::NULL_VALUE;
    if (is_null) return true;
    if (t != element_type::OBJECT) return TypeError(t, field, type);
    simdjson::dom::object o;
    if (v.get_object().get(o)) return Fail("json: bad object");
    for (auto f : o) {
      // The first false from fn ends the walk. fn is expected to have set err through Fail;
      // otherwise ParseDocument reports a general message.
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
      // The pointers must stand in the same order as kKeys, because the matched index selects both
      // the target and the field name used in errors.
      std::string* dst[] = {&out.Subject, &out.Description, &out.Timestamp};
      return Str(fv, kKeys[i], *dst[i]);
    });
  }

  bool Tokens(element v, std::optional<GeminiTokens>& out) {
    static constexpr std::array<std::string_view, 6> kKeys = {"input", "output", "cached", "thoughts", "tool", "total"};
    // Decoded into a local and stored only when the object was complete and not null. An empty
    // object thus gives an engaged optional with the struct's initial values, while null leaves
    // out as the caller set it.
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
      // Map leaves its target alone on null, so the value of an earlier duplicate key is cleared
      // first.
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
          // The list is built aside and moved in once complete, so a repeated "result" key
          // replaces the earlier list instead of adding to it.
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
            // A null element, or one without functionResponse, still adds an empty result, so the
            // list keeps the length and order of the JSON array.
            results.push_back(std::move(r));
            return eok;
          });
          if (!ok) return false;
          // null clears the optional, while [] stores an empty vector. SessionRawJSON and
          // ToolCallsValue write the two back differently, as null and [].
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
            // The element is decoded in place. calls does not grow again until ToolCall has
            // returned, so the reference from back() holds.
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
        // Reset first because Tokens does not touch the optional on null; a later null then clears
        // earlier counts.
        default: out.Tokens.reset(); return Tokens(fv, out.Tokens);
      }
    });
  }

  bool Session(element v, GeminiSession& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {"sessionId", "projectHash", "startTime", "lastUpdated",
                                                              "messages"};
    FieldSeen seen;
    bool null = false;
    // The root has no field name, hence the empty one in error texts. A document that is just null
    // succeeds and leaves the session as it was passed in.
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
          // One message with a wrongly typed field makes the whole session fail; there is no
          // partial list.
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

// One parser per thread, created on first use. A new parse overwrites the document of the previous
// one, so elements must not be kept across parses.
simdjson::dom::parser& Parser() {
  thread_local std::unique_ptr<simdjson::dom::parser> p;
  if (!p) p = std::make_unique<simdjson::dom::parser>();
  return *p;
}

void TrimParser() {
  simdjson::dom::parser& p = Parser();
  // Replacing the parser also frees the parsed document, so this must run after decoding has
  // copied out what it needs.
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
  // The false tells simdjson not to copy the input into a padded buffer, which obliges the caller
  // to supply SIMDJSON_PADDING readable bytes after size.
  auto e = parser.parse(data, size, false).get(root);
  // Released only after a successful parse, when simdjson holds strings and numbers in its own
  // buffers. After a failed parse the bytes must remain, because DecodeSession repairs them and
  // tries again.
  if (!e && release) release();
  if (e) {
    result = core::Error::New(simdjson::error_message(e));
  } else {
    RecordDecoder dec;
    // decode reports failure by its return value; the fallback text covers the case where it left
    // no message.
    if (!decode(dec, root)) result = core::Error::New(dec.err.empty() ? "invalid JSON" : dec.err);
  }
  TrimParser();
  return result;
}

core::Result<GeminiSession> DecodeSession(const char* data, size_t size, const std::function<void()>& release) {
  // Parses once as given and, for two particular errors, again on a repaired copy. Both retries
  // can happen in turn: a file with broken UTF-8 may then turn out to hold a lone surrogate escape
  // as well.
  GeminiSession s;
  auto decode = [&](RecordDecoder& dec, element& root) { return dec.Session(root, s); };
  auto err = ParseDocument(data, size, release, decode);
  std::string fixed;
  auto retry = [&] {
    // n is the length of the text without padding, and that is what the parser is told. The
    // padding is cut off again afterwards so that a further repair works on the text alone.
    const size_t n = fixed.size();
    fixed.append(simdjson::SIMDJSON_PADDING, '\0');
    // Starts from an empty record, so nothing from an earlier attempt can remain in the result.
    s = GeminiSession();
    err = ParseDocument(fixed.data(), n, nullptr, decode);
    fixed.resize(n);
  };
  // The error carries only its message here, so the simdjson code is recognised by comparing
  // texts. Such an error comes from the parse step, so release has not run yet and data is still
  // readable.
  if (err && err.Text() == simdjson::error_message(simdjson::UTF8_ERROR)) {
    // Invalid UTF-8 becomes U+FFFD instead of failing the whole file.
    fixed = encoding::ToValidUTF8(std::string_view(data, size));
    retry();
  }
  if (err && err.Text() == simdjson::error_message(simdjson::STRING_ERROR)) {
    // So does an escaped surrogate without its partner, as the generic
    // decoder reads it: the agent writes one for text cut inside a pair.
    if (fixed.empty()) fixed.assign(data, size);
    // Without a replacement the text is unchanged and would fail again in the same way, so no
    // retry is made.
    if (encoding::ReplaceLoneSurrogateEscapes(fixed)) retry();
  }
  // Covers the paths on which the first parse failed and kept the bytes. After a successful one
  // this is a second call, so release must tolerate being repeated.
  if (release) release();
  if (err) return err;
  return s;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool IsHexDigits(std::string_view s) {
  // An empty string passes, so the caller has to check the length itself.
  for (char c : s) {
    if (Hex(c) < 0) return false;
  }
  return true;
}

}  // namespace

// ---- Records ----

std::vector<GeminiLogEntry> GeminiSession::LogsForMessage(std::string_view text) const {
  if (Logs.empty()) return {};
  // The index is built on the first call from Logs as they are at that moment and then kept, so
  // Logs must be complete before it. VisitSessions attaches them before it hands the session on.
  if (!log_index_) {
    log_index_ = std::make_shared<std::map<std::string, std::vector<GeminiLogEntry>>>();
    for (const auto& e : Logs) {
      std::string key = NormalizeLogKey(e.Message);
      // Blank messages get no entry. Several entries with the same normalised text are kept in the
      // order of Logs and returned together.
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
  // Index and lookup both go through this function, so " Fix It " finds an entry logged as "fix
  // it". Text made only of white space gives an empty key, which LogsForMessage treats as no
  // match.
  std::string s(spi::TrimUnicodeSpace(text));
  // Lower-casing of ASCII letters covers the logged inputs; other letters
  // are compared as they are.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// ---- File names ----

std::string ExtractSessionIDFromFilename(std::string_view name) {
  // For "session-x-1a2b3c4d.json" the middle part is "x-1a2b3c4d" and the eight hex digits after
  // the last dash are returned. An empty result means that the name does not fit the pattern or
  // has nothing after "session-".
  if (!HasSuffix(name, ".json")) return {};
  std::string_view stem = name.substr(0, name.size() - 5);
  if (!HasPrefix(stem, "session-")) return {};
  std::string_view middle = stem.substr(8);
  size_t dash = middle.rfind('-');
  if (dash != std::string_view::npos) {
    std::string_view tail = middle.substr(dash + 1);
    if (tail.size() == 8 && IsHexDigits(tail)) return std::string(tail);
  }
  // Without such a tail the first eight characters of the middle part serve as the ID:
  // "session-abcdefghij.json" gives "abcdefgh", and shorter parts are taken whole.
  return std::string(middle.substr(0, std::min<size_t>(8, middle.size())));
}

bool IsJSONLChatFileName(std::string_view name) { return HasPrefix(name, "session-") && HasSuffix(name, ".jsonl"); }

// ---- Parsing ----

core::Result<GeminiSession> ParseSessionJSON(std::string_view json) {
  // A string_view promises nothing about the bytes after its end, so the text is copied to gain
  // the padding. The length passed on is still that of the original text.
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
  // file must outlive this call, since the callback resets it as soon as its bytes are no longer
  // needed. The session holds copies and does not point into the buffer.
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

core::Result<GeminiSession> ParseAndMergeSessionFiles(const std::string& short_id,
                                                      const std::vector<std::string>& paths) {
  if (paths.empty()) return core::Error::Format("no files provided for session with short ID {}", short_id);
  log::Debug("parseAndMergeSessionFiles: Parsing session files", {{"shortID", short_id}, {"fileCount", paths.size()}});
  std::vector<GeminiSession> records;
  for (const auto& p : paths) {
    auto s = ParseSessionFile(p);
    if (!s) {
      log::Warn("parseAndMergeSessionFiles: Failed to parse session file, skipping",
                {{"shortID", short_id}, {"file", p}, {"error", s.error()}});
      continue;
    }
    // A mismatch is only logged. The file stays in the group, and the ID inside it, not the one in
    // its name, is what log entries are matched by later.
    if (!HasPrefix(s->ID, short_id)) {
      log::Warn("parseAndMergeSessionFiles: Session ID mismatch",
                {{"expectedPrefix", short_id}, {"actualID", s->ID}, {"file", p}});
    }
    records.push_back(std::move(*s));
  }
  if (records.empty()) return core::Error::Format("no valid session files found for short ID {}", short_id);
  // A lone record is returned as parsed, without sorting or removal of duplicate IDs;
  // NormalizeGeminiSession does the sorting later.
  if (records.size() == 1) return std::move(records[0]);

  // Times are compared as text, which follows real time only while the stamps share one format.
  // Records with equal start times keep the order of paths.
  std::stable_sort(records.begin(), records.end(),
                   [](const GeminiSession& a, const GeminiSession& b) { return a.StartTime < b.StartTime; });
  // The earliest record supplies the ID, project hash, start time and file path of the merged
  // session; from the others only messages and a later LastUpdated are taken.
  GeminiSession base = std::move(records[0]);
  std::vector<GeminiMessage> all = base.Messages ? std::move(*base.Messages) : std::vector<GeminiMessage>();
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].Messages) {
      for (auto& m : *records[i].Messages) all.push_back(std::move(m));
    }
    if (records[i].LastUpdated > base.LastUpdated) base.LastUpdated = records[i].LastUpdated;
  }
  // Sorted before duplicates are dropped, so the copy with the earliest timestamp survives. On a
  // tie it is the one from the record that started first.
  std::stable_sort(all.begin(), all.end(),
                   [](const GeminiMessage& a, const GeminiMessage& b) { return a.Timestamp < b.Timestamp; });
  if (all.size() >= 2) {
    // Only real IDs identify a copy: messages without one are all kept.
    std::vector<GeminiMessage> kept;
    // This reservation is needed for correctness, not just speed: seen_ids holds views into the ID
    // strings inside kept, and a reallocation would move those strings.
    kept.reserve(all.size());
    std::map<std::string_view, bool> seen_ids;
    for (auto& m : all) {
      if (!m.ID.empty()) {
        if (seen_ids.count(m.ID)) continue;
      }
      kept.push_back(std::move(m));
      // The view is taken after the move, from the string's final place. A view of m.ID would
      // refer to a moved-from string.
      if (!kept.back().ID.empty()) seen_ids.emplace(kept.back().ID, true);
    }
    all = std::move(kept);
  }
  const size_t total = all.size();
  base.Messages = std::move(all);
  log::Info("parseAndMergeSessionFiles: Successfully merged session files",
            {{"sessionId", base.ID},
             {"fileCount", records.size()},
             {"totalMessages", total},
             {"startTime", base.StartTime},
             {"lastUpdated", base.LastUpdated}});
  return base;
}

std::map<std::string, std::vector<GeminiLogEntry>> ReadGeminiLogs(const std::string& project_dir) {
  std::map<std::string, std::vector<GeminiLogEntry>> out;
  const std::string path = spi::JoinPath(project_dir, "logs.json");
  log::Debug("readGeminiLogs: Attempting to read logs file", {{"logFile", path}});
  PaddedFile file;
  // A log that cannot be read gives an empty map and no error, because sessions are usable without
  // their log entries.
  if (auto err = ReadPadded(path, file, kMaxLogsBytes)) {
    log::Debug("readGeminiLogs: Could not read logs file", {{"logFile", path}, {"error", err}});
    return out;
  }
  std::vector<GeminiLogEntry> entries;
  // The root must be an array. One badly typed entry rejects the whole log, and entries decoded
  // before it are dropped as well.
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
  // Puts each session's entries in order of message ID; equal IDs keep their order in the file.
  std::stable_sort(entries.begin(), entries.end(), [](const GeminiLogEntry& a, const GeminiLogEntry& b) {
    if (a.SessionID != b.SessionID) return a.SessionID < b.SessionID;
    return a.MessageID < b.MessageID;
  });
  // The entries are moved out one by one, but the vector keeps its length, so the count logged
  // below is still right.
  for (auto& e : entries) out[e.SessionID].push_back(std::move(e));
  log::Info("readGeminiLogs: Successfully loaded logs",
            {{"logFile", path}, {"totalEntries", entries.size()}, {"sessionsWithLogs", out.size()}});
  return out;
}

// ---- Normalising ----

std::vector<GeminiMessage> TrimWarmupMessages(std::vector<GeminiMessage> messages) {
  // Counts leading user messages that are blank, begin with a slash or begin with "git " in either
  // case. For "/help", "git status", "Fix the bug" the count is 2 and the list starts at the
  // third. The first message of another type ends the count.
  size_t i = 0;
  for (; i < messages.size(); ++i) {
    const GeminiMessage& m = messages[i];
    if (m.Type != "user") break;
    std::string text(spi::TrimUnicodeSpace(MsgContent(m)));
    if (text.empty() || text[0] == '/') continue;
    if (text.size() >= 4) {
      std::string head = text.substr(0, 4);
      for (char& c : head) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (head == "git ") continue;
    }
    break;
  }
  // If the whole list is warm-up it is returned unchanged, so a session does not lose its entire
  // content.
  if (i == 0 || i == messages.size()) return messages;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(i));
  return messages;
}

void NormalizeGeminiSession(GeminiSession& session) {
  if (!session.HasMessages()) return;
  auto& msgs = *session.Messages;
  // Sorting must come before trimming, which looks only at the front of the list and needs the
  // oldest messages there.
  std::stable_sort(msgs.begin(), msgs.end(),
                   [](const GeminiMessage& a, const GeminiMessage& b) { return a.Timestamp < b.Timestamp; });
  msgs = TrimWarmupMessages(std::move(msgs));
}

// ---- Finding sessions ----

core::Error VisitSessions(const std::string& project_dir, const std::function<void(GeminiSession&&)>& visit,
                          ScanStats* stats, const std::function<void(int, int)>& progress) {
  const std::string chats = spi::JoinPath(project_dir, "chats");
  log::Debug("FindSessions: Scanning chats directory", {{"projectDir", project_dir}, {"chatsDir", chats}});
  struct stat st;
  // A missing directory just means that there are no sessions. Other stat failures fall through to
  // opendir, which reports them as an error.
  if (::stat(chats.c_str(), &st) != 0 && errno == ENOENT) {
    log::Debug("FindSessions: Chats directory does not exist", {{"chatsDir", chats}});
    return {};
  }
  DIR* d = ::opendir(chats.c_str());
  if (!d) {
    core::Error err = spi::NewOSError("open", chats, errno);
    log::Error("FindSessions: Failed to read chats directory", {{"chatsDir", chats}, {"error", err}});
    return err.Wrap("failed to read chats directory");
  }
  struct Entry {
    std::string name;
    bool dir;
  };
  std::vector<Entry> entries;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the kind is looked up with stat. If that fails
    // the entry counts as a file, and a problem with it surfaces when it is read.
    if (e->d_type == DT_UNKNOWN) dir = ::stat((chats + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({std::move(name), dir});
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting by name makes the order of groups, and of files inside a
  // group, the same on every run.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  log::Debug("FindSessions: Found entries in chats directory", {{"chatsDir", chats}, {"entryCount", entries.size()}});

  auto logs = ReadGeminiLogs(project_dir);
  if (!logs.empty()) log::Debug("FindSessions: Loaded logs for sessions", {{"sessionCount", logs.size()}});

  ScanStats local;
  // Counts are added to what the caller's struct already holds, so one struct passed to several
  // scans collects their sums. Without a struct they go to a local one.
  ScanStats& s = stats ? *stats : local;
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& e : entries) {
    if (e.dir) continue;
    // These files are counted but not parsed here.
    if (IsJSONLChatFileName(e.name)) {
      ++s.jsonl_chats;
      continue;
    }
    if (!HasPrefix(e.name, "session-") || !HasSuffix(e.name, ".json")) continue;
    std::string short_id = ExtractSessionIDFromFilename(e.name);
    if (short_id.empty()) {
      log::Warn("FindSessions: Could not extract session ID from filename, skipping", {{"file", e.name}});
      ++s.skipped_files;
      continue;
    }
    auto [it, added] = groups.try_emplace(short_id);
    // The map is sorted by ID, so order separately remembers when an ID was first met.
    if (added) order.push_back(short_id);
    it->second.push_back(spi::JoinPath(chats, e.name));
  }
  log::Debug("FindSessions: Grouped session files", {{"uniqueSessions", groups.size()}, {"skippedFiles", s.skipped_files}});
  // Groups go in the order of their first file name.
  int found = 0;
  int handled = 0;
  const int total = static_cast<int>(order.size());
  for (const auto& short_id : order) {
    ++s.groups;
    ++handled;
    auto& paths = groups[short_id];
    auto merged = ParseAndMergeSessionFiles(short_id, paths);
    if (!merged) {
      log::Warn("FindSessions: Failed to parse/merge session files, skipping",
                {{"shortID", short_id}, {"fileCount", paths.size()}, {"error", merged.error()}});
      ++s.parse_failures;
      // Progress is reported after a failed group too, so handled still reaches total.
      if (progress) progress(handled, total);
      continue;
    }
    // Looked up by the full ID from the file's content, since the short one from the name would
    // not match the log's session IDs.
    if (auto it = logs.find(merged->ID); it != logs.end()) {
      merged->Logs = it->second;
      log::Debug("FindSessions: Attached logs to merged session",
                 {{"sessionId", merged->ID}, {"logCount", merged->Logs.size()}});
    }
    NormalizeGeminiSession(*merged);
    ++found;
    // The session is handed over before the next group is read, so the scan itself does not hold
    // all sessions at once. It must not be used here afterwards.
    visit(std::move(*merged));
    if (progress) progress(handled, total);
  }
  log::Info("FindSessions: Completed scan", {{"projectDir", project_dir},
                                             {"sessionsFound", found},
                                             {"totalFiles", static_cast<int>(entries.size()) - s.skipped_files},
                                             {"parseFailures", s.parse_failures}});
  return {};
}

core::Result<std::vector<GeminiSession>> FindSessions(const std::string& project_dir, ScanStats* stats) {
  std::vector<GeminiSession> out;
  if (auto err = VisitSessions(project_dir, [&](GeminiSession&& s) { out.push_back(std::move(s)); }, stats)) {
    return err;
  }
  // Latest update first; sessions with equal stamps keep the order in which they were visited.
  std::stable_sort(out.begin(), out.end(),
                   [](const GeminiSession& a, const GeminiSession& b) { return a.LastUpdated > b.LastUpdated; });
  return out;
}

// ---- Content values ----

std::string CompactSorted(const Value& v) {
  // Sorted keys make the text independent of the order in which the members were stored.
  encoding::EncodeOptions o;
  o.sort_keys = true;
  o.escape_html = true;
  return encoding::Encode(v, o);
}

std::string DecodeContent(std::string_view raw) {
  raw = spi::TrimJSONSpace(raw);
  // Empty raw text is how the decoder stores null, so both forms give an empty string.
  if (raw.empty() || raw == "null") return {};
  if (raw.front() == '"') {
    std::string s;
    if (UnescapeToken(raw, s)) return s;
  } else if (raw.front() == '[' || raw.front() == '{') {
    auto parsed = encoding::Parse(raw);
    if (parsed.ok() && parsed->IsArray()) {
      bool all_objects = true;
      for (const auto& e : parsed->AsArray()) {
        // null elements are tolerated and skipped below. One string, number or nested array sends
        // the whole list to the fallback at the end.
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
            // The line break goes only between non-empty texts: parts with "a", "" and "b" give
            // "a", a line break and "b".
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
      // An object without usable text is shown as JSON. An empty one falls through and comes out
      // as its raw text, {}.
      if (!parsed->Empty()) return CompactSorted(*parsed);
    }
  }
  // Reached by numbers, booleans, malformed text and arrays without usable text. The raw text is
  // returned with quotes stripped from both ends, so [1,2] stays [1,2].
  std::string_view s = raw;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string MsgContent(const GeminiMessage& m) { return DecodeContent(m.Content); }

std::string ResultDisplayString(std::string_view raw) {
  raw = spi::TrimJSONSpace(raw);
  if (raw.empty() || raw == "null") return {};
  if (raw.front() == '"') {
    std::string s;
    if (UnescapeToken(raw, s)) return s;
    // Unlike DecodeContent, this gives nothing for malformed text, arrays or plain numbers instead
    // of falling back to the raw JSON.
    return {};
  }
  if (raw.front() != '{') return {};
  auto parsed = encoding::Parse(raw);
  if (!parsed.ok() || !parsed->IsObject()) return {};
  // The order is a preference: a non-empty fileDiff wins over output, and an empty or non-string
  // one is passed over.
  for (const char* key : {"fileDiff", "output"}) {
    const Value* v = parsed->Find(key);
    if (v && v->IsString() && !v->AsString().empty()) return v->AsString();
  }
  return {};
}

// ---- Chat-file forms ----

Value TokensValue(const std::optional<GeminiTokens>& t) {
  // An absent optional becomes a null value, distinct from an object whose counts are zero.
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
  // Text that is empty or does not parse becomes null, so a bad fragment does not prevent the rest
  // of the tool call from being built.
  if (raw.empty()) return Value();
  auto v = encoding::Parse(raw);
  return v.ok() ? std::move(*v) : Value();
}
}  // namespace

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
          // The key is written even without a response, so each result object has the same shape.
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
  switch (v.type()) {
    case encoding::Type::String: return v.AsString().size() + 2;
    case encoding::Type::Array: {
      size_t n = 2;
      for (const auto& e : v.AsArray()) n += ApproxSize(e) + 1;
      return n;
    }
    case encoding::Type::Object: {
      size_t n = 2;
      // The 4 is added to the key length for each member. {"a":"xy"} gives 2 + 1 + 4 + (2 + 2) =
      // 11 against 10 real characters.
      for (const auto& [k, e] : v.AsObject()) n += k.size() + 4 + ApproxSize(e);
      return n;
    }
    default: return 8;
  }
}

// Only a hint for reserving memory. Too low a figure costs a reallocation and too high a one some
// spare memory; the output is the same either way.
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

std::string SessionRawJSON(const GeminiSession& s) {
  std::string out;
  // One allocation of about the final size: a session can be tens of MB.
  out.reserve(ApproxRawSize(s) + ApproxRawSize(s) / 16);
  encoding::Writer w(out);
  // Content and result displays are kept as compact, escaped JSON text.
  auto raw = [&](const std::string& text) {
    // Empty text goes back to null, the reverse of RecordDecoder::Raw. Other text is inserted
    // without being parsed, so it must already be valid JSON.
    if (text.empty()) {
      w.Null();
    } else {
      w.Raw(text);
    }
  };
  encoding::EncodeOptions sorted_opts;
  sorted_opts.sort_keys = true;
  auto sorted = [&](const Value& v) {
    // EncodeTo appends straight to out behind the writer's back. The empty Raw makes the writer
    // emit what belongs before the value, so it has to come first.
    w.Raw(std::string_view());  // the separator
    encoding::EncodeTo(out, v, sorted_opts);
  };
  // Keys are written in a fixed order with absent parts as null. The file path and attached log
  // entries are not part of the output.
  w.BeginObject();
  w.Key("sessionId").String(s.ID);
  w.Key("projectHash").String(s.ProjectHash);
  w.Key("startTime").String(s.StartTime);
  w.Key("lastUpdated").String(s.LastUpdated);
  w.Key("messages");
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
          // Keeps null apart from an empty list, as decoded; the same is done for messages and
          // tool calls.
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
      // Thoughts go through ThoughtsValue and are encoded to text first; an absent list arrives as
      // a null value.
      w.Key("thoughts").Raw(encoding::Encode(ThoughtsValue(m.Thoughts)));
      w.Key("model").String(m.Model);
      w.Key("tokens");
      if (!m.Tokens) {
        w.Null();
      } else {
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
