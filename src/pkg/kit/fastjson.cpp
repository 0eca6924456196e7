#include "pkg/kit/fastjson.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "pkg/encoding/text.h"
#include "pkg/kit/jsondom.h"

namespace vellumark::kit {

static_assert(kJSONPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// A very large document's buffers are not kept for the thread's life.
constexpr size_t kKeepCapacity = 64u << 20;
// The document parser reads whole files, many of them large: it keeps less.
constexpr size_t kKeepDocumentCapacity = 16u << 20;
// Its smallest size once it parses (simdjson's own minimum is 32 bytes).
constexpr size_t kFirstDocumentCapacity = 64u << 10;

struct Checker {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> minified;
  size_t minified_cap = 0;
  bool ready = false;
  // Whole documents, at the parser's own nesting limit.
  std::unique_ptr<simdjson::dom::parser> document;
  // A document read by the generic parser instead, for numbers the fast
  // one cannot hold.
  std::unique_ptr<encoding::Value> tree;
};

Checker& ThreadChecker() {
  thread_local Checker c;
  if (!c.ready) {
    c.ready = c.parser.allocate(4096, kStrictJSONDepth) == simdjson::SUCCESS;
  }
  return c;
}

char* MinifyBuffer(Checker& c, size_t n) {
  if (c.minified_cap < n + kJSONPadding) {
    c.minified_cap = n + kJSONPadding;
    c.minified.reset(new char[c.minified_cap]);
  }
  return c.minified.get();
}

void Release(Checker& c) {
  if (c.parser.capacity() > kKeepCapacity) {
    c.parser = simdjson::dom::parser();
    c.ready = false;
  }
  if (c.minified_cap > kKeepCapacity) {
    c.minified.reset();
    c.minified_cap = 0;
  }
  if (c.document && c.document->capacity() > kKeepDocumentCapacity) c.document.reset();
}

// Makes the document parser ready for `size` bytes at the next power of
// two, not at `size`: every growth hands its former buffers (some 14 bytes a
// byte of capacity) to the heap, and a thread that met longer and longer
// lines left a trail of them there (a first sync of a 600 MB Codex project
// peaked 17 MiB higher, one of 200 MB 12 MiB). Whether it is ready: if not,
// the parse asks for what it needs itself.
bool GrowDocumentParser(simdjson::dom::parser& parser, size_t size) {
  if (size <= parser.capacity() && size <= parser.doc.capacity()) return true;
  const size_t want = std::max(kFirstDocumentCapacity, std::bit_ceil(size));
  if (want > parser.max_capacity()) return false;
  if (parser.capacity() < want && parser.allocate(want, parser.max_depth()) != simdjson::SUCCESS) return false;
  return parser.doc.capacity() >= want || parser.doc.allocate(want) == simdjson::SUCCESS;
}

// Whether text the fast parser refused with a number error is refused only
// for numbers it cannot hold (beyond 64 bits, such as 1e999 or a 25-digit
// integer): the generic parser reads it, and it holds no lone escaped
// surrogate, which the two read differently. A malformed number (01, 1.)
// is refused by both.
bool OnlyNumbersOutOfRange(std::string_view text) {
  std::string copy(text);
  return !encoding::ReplaceLoneSurrogateEscapes(copy) && encoding::Parse(text).ok();
}

}  // namespace

void AssignPadded(std::string& dst, std::string_view src) {
  dst.clear();
  dst.reserve(src.size() + kJSONPadding);
  dst.append(src);
  // Zeros after the end: the parser may read them.
  dst.append(kJSONPadding, '\0');
  dst.resize(src.size());
}

JSONCheck ParseStrictJSON(const char* data, size_t size, size_t capacity, JSONNode& root) {
  Checker& c = ThreadChecker();
  if (!c.ready || capacity < size || capacity - size < kJSONPadding) return JSONCheck::kUnsure;
  simdjson::dom::element el;
  if (c.parser.parse(data, size, false).get(el) != simdjson::SUCCESS) return JSONCheck::kUnsure;
  root = JSONNodeAccess::Of(el);
  return JSONCheck::kCompact;
}

JSONCheck ParseStrictJSON(const std::string& doc, JSONNode& root, std::string_view* compact) {
  if (!IsPadded(doc) || ParseStrictJSON(doc.data(), doc.size(), doc.capacity(), root) == JSONCheck::kUnsure) {
    return JSONCheck::kUnsure;
  }
  if (!compact) return JSONCheck::kCompact;
  Checker& c = ThreadChecker();
  size_t len = 0;
  char* dst = MinifyBuffer(c, doc.size());
  if (simdjson::minify(doc.data(), doc.size(), dst, len) != simdjson::SUCCESS) return JSONCheck::kUnsure;
  if (len == doc.size()) return JSONCheck::kCompact;
  *compact = std::string_view(dst, len);
  return JSONCheck::kValid;
}

JSONCheck CheckJSON(const std::string& doc) {
  JSONNode root;
  std::string_view compact;
  const JSONCheck out = ParseStrictJSON(doc, root, &compact);
  Release(ThreadChecker());
  return out;
}

std::string MinifyJSON(std::string_view doc) {
  Checker& c = ThreadChecker();
  size_t len = 0;
  char* dst = MinifyBuffer(c, doc.size());
  std::string out;
  if (simdjson::minify(doc.data(), doc.size(), dst, len) == simdjson::SUCCESS) out.assign(dst, len);
  Release(c);
  return out;
}

core::Error ParseJSONDocument(const char* data, size_t size, JSONNode& root, bool as_generic, bool* invalid_utf8,
                              bool* out_of_range) {
  Checker& c = ThreadChecker();
  if (!c.document) c.document = std::make_unique<simdjson::dom::parser>();
  simdjson::dom::parser& parser = *c.document;
  simdjson::dom::element el;
  c.tree.reset();
  GrowDocumentParser(parser, size);
  auto e = parser.parse(data, size, false).get(el);
  if (as_generic) {
    std::string fixed;
    auto again = [&] {
      const size_t n = fixed.size();
      fixed.append(simdjson::SIMDJSON_PADDING, '\0');
      e = parser.parse(fixed.data(), n, false).get(el);
      fixed.resize(n);
    };
    if (e == simdjson::UTF8_ERROR) {
      fixed = encoding::ToValidUTF8(std::string_view(data, size));
      again();
    }
    // The generic parser reads a lone escaped surrogate as U+FFFD (an agent
    // writes one for text cut inside a pair).
    if (e == simdjson::STRING_ERROR) {
      if (fixed.empty()) fixed.assign(data, size);
      if (encoding::ReplaceLoneSurrogateEscapes(fixed)) again();
    }
    // Numbers the fast parser cannot hold: the document is read through the
    // generic parser's tree, which reads the bytes and escapes fixed above
    // the same way.
    if (e == simdjson::NUMBER_ERROR) {
      auto tree = encoding::Parse(std::string_view(data, size));
      if (tree) {
        c.tree = std::make_unique<encoding::Value>(std::move(tree).value());
        root = JSONNode(c.tree.get());
        if (invalid_utf8) *invalid_utf8 = false;
        if (out_of_range) *out_of_range = false;
        return {};
      }
    }
  }
  if (invalid_utf8) *invalid_utf8 = e == simdjson::UTF8_ERROR;
  if (out_of_range) {
    *out_of_range = e == simdjson::NUMBER_ERROR && OnlyNumbersOutOfRange(std::string_view(data, size));
  }
  if (e) return core::Error::New(simdjson::error_message(e));
  root = JSONNodeAccess::Of(el);
  return {};
}

void ReleaseJSONBuffers() { Release(ThreadChecker()); }

JSONParserCapacity ThreadJSONParserCapacity() {
  Checker& c = ThreadChecker();
  return {c.parser.capacity(), c.document ? c.document->capacity() : 0};
}

void ReleaseJSONParsers(bool strict, bool document) {
  Checker& c = ThreadChecker();
  if (strict) {
    // Allocated again, at its small size, by the next parse.
    c.parser = simdjson::dom::parser();
    c.ready = false;
  }
  if (document) {
    c.document.reset();
    c.tree.reset();
  }
}

}  // namespace vellumark::kit
