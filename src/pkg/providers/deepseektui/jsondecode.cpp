// Decoding a session file straight into its record: simdjson's parse (a
// reused parser) checks the whole file, then every string is copied once,
// from the parser's buffer into its field. Anything the direct decoder does
// not settle on its own (a key in another case or repeated, a field of the
// wrong type, a fractional number in a tool input, invalid UTF-8, deep
// nesting) sends the text to the tree decoder, so both always agree.
#include <simdjson.h>

#include <memory>
#include <string>

#include "pkg/providers/deepseektui/store.h"

namespace vellumark::providers::deepseektui {

namespace {

using encoding::Value;
using simdjson::dom::element;
using simdjson::dom::element_type;

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

// Nesting the direct decoder accepts; deeper files go to the tree decoder,
// which has its own limit.
constexpr size_t kMaxDepth = 512;

// Why the direct decoder stopped: the tree decoder settles the file.
struct AskTree {};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text may hold the number -0: it reads as the integer 0, but
// the tree keeps its sign. Found by its token (after ":", "[" or ","), not
// by the "-0" inside dates and other strings.
bool MayHoldNegativeZero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    size_t b = at;
    while (b > 0 && IsSpace(text[b - 1])) --b;
    if (b == 0 || text[b - 1] == ':' || text[b - 1] == '[' || text[b - 1] == ',') return true;
  }
  return false;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Any value, as the tree keeps it: member order and duplicates as read,
  // numbers with their literal (a fraction or an exponent is left to the
  // tree, which keeps the literal as written).
  Value Build(element e) {
    switch (e.type()) {
      case element_type::OBJECT: {
        encoding::Object members;
        simdjson::dom::object o;
        if (e.get_object().get(o)) throw AskTree();
        for (auto field : o) members.emplace_back(std::string(field.key), Build(field.value));
        return Value(std::move(members));
      }
      case element_type::ARRAY: {
        encoding::Array items;
        simdjson::dom::array a;
        if (e.get_array().get(a)) throw AskTree();
        for (element item : a) items.push_back(Build(item));
        return Value(std::move(items));
      }
      case element_type::STRING: return Value(e.get_string().value_unsafe());
      case element_type::INT64: {
        int64_t i = e.get_int64().value_unsafe();
        if (i == 0 && NegativeZeroPossible()) throw AskTree();
        return Value::NumberLiteral(std::to_string(i));
      }
      case element_type::UINT64: return Value::NumberLiteral(std::to_string(e.get_uint64().value_unsafe()));
      case element_type::DOUBLE: throw AskTree();
      case element_type::BOOL: return Value(e.get_bool().value_unsafe());
      case element_type::NULL_VALUE: return Value();
    }
    throw AskTree();
  }

 private:
  bool NegativeZeroPossible() {
    if (negative_zero_ < 0) negative_zero_ = MayHoldNegativeZero(text_) ? 1 : 0;
    return negative_zero_ == 1;
  }
  std::string_view text_;
  int negative_zero_ = -1;
};

// A string field: null leaves it as it is; another type is the tree's.
void Str(element e, std::string& out) {
  if (e.type() == element_type::STRING) {
    std::string_view s = e.get_string().value_unsafe();
    out.assign(s.data(), s.size());
  } else if (e.type() != element_type::NULL_VALUE) {
    throw AskTree();
  }
}

void Int(element e, int64_t& out) {
  if (e.type() == element_type::INT64) {
    out = e.get_int64().value_unsafe();
  } else if (e.type() != element_type::NULL_VALUE) {
    throw AskTree();
  }
}

// The position of the key among the names, or -1 for an unknown key. A key
// that could match a name in another case, and a name seen twice, are left
// to the tree decoder (it settles which one wins).
template <size_t N>
int Known(std::string_view key, const std::string_view (&names)[N], uint32_t& seen) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) {
      if (seen & (1u << i)) throw AskTree();
      seen |= 1u << i;
      return static_cast<int>(i);
    }
  }
  for (unsigned char c : key) {
    if (c >= 0x80) throw AskTree();
  }
  for (const std::string_view n : names) {
    if (n.size() != key.size()) continue;
    bool fold = true;
    for (size_t i = 0; i < n.size() && fold; ++i) {
      unsigned char a = static_cast<unsigned char>(key[i]);
      if (a >= 'A' && a <= 'Z') a += 32;
      fold = a == static_cast<unsigned char>(n[i]);
    }
    if (fold) throw AskTree();
  }
  return -1;
}

// Runs fn(index, value) for each known member of an object (null: none).
template <size_t N, class Fn>
void Members(element e, const std::string_view (&names)[N], Fn&& fn) {
  if (e.type() == element_type::NULL_VALUE) return;
  if (e.type() != element_type::OBJECT) throw AskTree();
  uint32_t seen = 0;
  simdjson::dom::object o;
  if (e.get_object().get(o)) throw AskTree();
  for (auto field : o) {
    int i = Known(field.key, names, seen);
    if (i >= 0) fn(i, field.value);
  }
}

// An array (null: none) as the elements of a vector.
template <class T, class Fn>
void Elements(element e, std::vector<T>& out, Fn&& fn) {
  if (e.type() == element_type::NULL_VALUE) return;
  if (e.type() != element_type::ARRAY) throw AskTree();
  simdjson::dom::array a;
  if (e.get_array().get(a)) throw AskTree();
  out.resize(a.size());
  size_t i = 0;
  for (element item : a) fn(item, out[i++]);
}

constexpr std::string_view kTopKeys[] = {"schema_version", "metadata", "messages", "system_prompt"};
constexpr std::string_view kMetadataKeys[] = {"id",           "title", "created_at", "updated_at", "message_count",
                                              "total_tokens", "model", "workspace",  "mode"};
constexpr std::string_view kMessageKeys[] = {"role", "content"};
constexpr std::string_view kPartKeys[] = {"type", "text", "thinking", "name", "id", "input", "content", "tool_use_id"};

void Part(Reader& r, element e, DsContentPart& p) {
  Members(e, kPartKeys, [&](int i, element v) {
    switch (i) {
      case 0: return Str(v, p.type);
      case 1: return Str(v, p.text);
      case 2: return Str(v, p.thinking);
      case 3: return Str(v, p.name);
      case 4: return Str(v, p.id);
      case 5:
        if (v.type() == element_type::NULL_VALUE) return;
        if (v.type() != element_type::OBJECT) throw AskTree();
        p.input = r.Build(v);
        return;
      case 6: return Str(v, p.content);
      default: return Str(v, p.tool_use_id);
    }
  });
}

void Message(Reader& r, element e, DsMessage& m) {
  Members(e, kMessageKeys, [&](int i, element v) {
    if (i == 0) return Str(v, m.role);
    Elements(v, m.content, [&](element pe, DsContentPart& p) { Part(r, pe, p); });
  });
}

void Metadata(element e, DsMetadata& md) {
  std::string* strs[] = {&md.id,   &md.title, &md.created_at, &md.updated_at, nullptr,
                         nullptr,  &md.model, &md.workspace,  &md.mode};
  Members(e, kMetadataKeys, [&](int i, element v) {
    if (i == 4) return Int(v, md.message_count);
    if (i == 5) return Int(v, md.total_tokens);
    Str(v, *strs[i]);
  });
}

simdjson::dom::parser& Parser() {
  thread_local std::unique_ptr<simdjson::dom::parser> p;
  // A parser grown for a very large file does not keep its memory.
  if (!p || p->capacity() > (64u << 20)) {
    p = std::make_unique<simdjson::dom::parser>();
    if (p->allocate(1u << 16, kMaxDepth)) p.reset();
  }
  return *p;
}

}  // namespace

bool DecodeSessionFast(const char* data, size_t size, size_t capacity, DsSession& out) {
  if (capacity < size + simdjson::SIMDJSON_PADDING) return false;
  // A top-level value that is not an object gets the tree's error.
  size_t b = 0;
  while (b < size && IsSpace(data[b])) ++b;
  if (b == size || data[b] != '{') return false;
  simdjson::dom::parser& parser = Parser();
  element doc;
  if (parser.parse(data, size, false).get(doc) || doc.type() != element_type::OBJECT) return false;
  Reader r(std::string_view(data, size));
  DsSession s;
  try {
    Members(doc, kTopKeys, [&](int i, element v) {
      switch (i) {
        case 0: return Int(v, s.schema_version);
        case 1: return Metadata(v, s.metadata);
        case 2: return Elements(v, s.messages, [&](element me, DsMessage& m) { Message(r, me, m); });
        default: return Str(v, s.system_prompt);
      }
    });
  } catch (const AskTree&) {
    return false;
  }
  out = std::move(s);
  return true;
}

}  // namespace vellumark::providers::deepseektui
