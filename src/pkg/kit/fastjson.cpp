#include "pkg/kit/fastjson.h"

#include <simdjson.h>

#include <cstring>
#include <memory>

namespace vellumark::kit {

static_assert(kJSONPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// A very large document's buffers are not kept for the thread's life.
constexpr size_t kKeepCapacity = 64u << 20;

struct Checker {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> minified;
  size_t minified_cap = 0;
  bool ready = false;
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

JSONCheck CheckJSON(const std::string& doc) {
  Checker& c = ThreadChecker();
  if (!c.ready || !IsPadded(doc)) return JSONCheck::kUnsure;
  simdjson::dom::element el;
  const bool ok = c.parser.parse(doc.data(), doc.size(), false).get(el) == simdjson::SUCCESS;
  JSONCheck out = JSONCheck::kUnsure;
  if (ok) {
    size_t len = 0;
    char* dst = MinifyBuffer(c, doc.size());
    if (simdjson::minify(doc.data(), doc.size(), dst, len) == simdjson::SUCCESS) {
      out = len == doc.size() ? JSONCheck::kCompact : JSONCheck::kValid;
    }
  }
  Release(c);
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

}  // namespace vellumark::kit
