// Decoding a session file straight into its record: the kit's strict parse
// checks the whole file in place, then every string is copied once, from
// the parser's buffer into its field. Anything the direct decoder does not
// settle on its own (a key in another case or repeated, a field of the
// wrong type, a fractional number in a tool input, invalid UTF-8, deep
// nesting) sends the text to the tree decoder, so both always agree.
#include <string>

#include "pkg/kit/fastjson.h"
#include "pkg/providers/deepseektui/transcript.h"

namespace vellumark::providers::deepseektui {

namespace {

using encoding::Type;
using kit::JSONNode;

static_assert(kDecodePadding >= kit::kJSONPadding);

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs fn(index, value) for each known member of an object (null: none);
// false when the object is the tree's to decode.
template <size_t N, class Fn>
bool Members(const JSONNode& e, const std::string_view (&names)[N], Fn&& fn) {
  if (e.IsNull()) return true;
  if (!e.IsObject()) return false;
  kit::UniqueFields fields(names, true);
  return e.EachMember([&](std::string_view key, const JSONNode& v) {
    const int i = fields.Match(key);
    if (i == kit::UniqueFields::kUnsure) return false;
    return i < 0 || fn(i, v);
  });
}

// An array (null: none) as the elements of a vector.
template <class T, class Fn>
bool Elements(const JSONNode& e, std::vector<T>& out, Fn&& fn) {
  if (e.IsNull()) return true;
  if (!e.IsArray()) return false;
  return e.EachItem([&](const JSONNode& item) { return fn(item, out.emplace_back()); });
}

constexpr std::string_view kTopKeys[] = {"schema_version", "metadata", "messages", "system_prompt"};
constexpr std::string_view kMetadataKeys[] = {"id",           "title", "created_at", "updated_at", "message_count",
                                              "total_tokens", "model", "workspace",  "mode"};
constexpr std::string_view kMessageKeys[] = {"role", "content"};
constexpr std::string_view kPartKeys[] = {"type", "text", "thinking", "name", "id", "input", "content", "tool_use_id"};

bool Part(kit::JSONText& doc, const JSONNode& e, DsContentPart& p) {
  return Members(e, kPartKeys, [&](int i, const JSONNode& v) {
    switch (i) {
      case 0: return v.ReadStr(p.type);
      case 1: return v.ReadStr(p.text);
      case 2: return v.ReadStr(p.thinking);
      case 3: return v.ReadStr(p.name);
      case 4: return v.ReadStr(p.id);
      case 5:
        // Numbers keep their literal: a fraction (or a 0 that may be "-0")
        // is the tree's.
        if (v.IsNull()) return true;
        return v.IsObject() && v.ToValue(p.input, doc);
      case 6: return v.ReadStr(p.content);
      default: return v.ReadStr(p.tool_use_id);
    }
  });
}

bool Message(kit::JSONText& doc, const JSONNode& e, DsMessage& m) {
  return Members(e, kMessageKeys, [&](int i, const JSONNode& v) {
    if (i == 0) return v.ReadStr(m.role);
    return Elements(v, m.content, [&](const JSONNode& pe, DsContentPart& p) { return Part(doc, pe, p); });
  });
}

bool Metadata(const JSONNode& e, DsMetadata& md) {
  std::string* strs[] = {&md.id,  &md.title, &md.created_at, &md.updated_at, nullptr,
                         nullptr, &md.model, &md.workspace,  &md.mode};
  return Members(e, kMetadataKeys, [&](int i, const JSONNode& v) {
    if (i == 4) return v.ReadInt(md.message_count);
    if (i == 5) return v.ReadInt(md.total_tokens);
    return v.ReadStr(*strs[i]);
  });
}

}  // namespace

bool DecodeSessionFast(const char* data, size_t size, size_t capacity, DsSession& out) {
  // A top-level value that is not an object gets the tree's error.
  size_t b = 0;
  while (b < size && IsSpace(data[b])) ++b;
  if (b == size || data[b] != '{') return false;
  JSONNode root;
  bool ok = kit::ParseStrictJSON(data, size, capacity, root) != kit::JSONCheck::kUnsure && root.IsObject();
  DsSession s;
  if (ok) {
    kit::JSONText doc(std::string_view(data, size));
    ok = Members(root, kTopKeys, [&](int i, const JSONNode& v) {
      switch (i) {
        case 0: return v.ReadInt(s.schema_version);
        case 1: return Metadata(v, s.metadata);
        case 2:
          return Elements(v, s.messages, [&](const JSONNode& me, DsMessage& m) { return Message(doc, me, m); });
        default: return v.ReadStr(s.system_prompt);
      }
    });
  }
  // A parser grown for a very large file does not keep its memory.
  kit::ReleaseJSONBuffers();
  if (ok) out = std::move(s);
  return ok;
}

}  // namespace vellumark::providers::deepseektui
