// Fast checks of JSON documents held by store readers: documents are copied
// once into padded buffers so that the SIMD parser can read them in place,
// and a strict validating pass tells whether a document is JSON and whether
// it is already compact, without building a tree. A parsed document can
// also be read in place through JSONNode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/kit/jsonrecord.h"

namespace vellumark::kit {

// Bytes the fast parser may read past the end of a document.
inline constexpr size_t kJSONPadding = 64;

// dst = src, with at least kJSONPadding zero bytes of capacity after it.
void AssignPadded(std::string& dst, std::string_view src);
// Whether s can be handed to the fast parser in place.
inline bool IsPadded(const std::string& s) { return s.capacity() >= s.size() + kJSONPadding; }

enum class JSONCheck {
  kCompact,  // valid JSON, strictly so (UTF-8 too), without insignificant white space
  kValid,    // valid JSON, strictly so, with insignificant white space
  kUnsure,   // refused by the strict parser (malformed, invalid UTF-8, nested
             // deeper than kStrictJSONDepth): the caller decides with the tree layer
};
inline constexpr size_t kStrictJSONDepth = 512;
// doc must be padded (IsPadded).
JSONCheck CheckJSON(const std::string& doc);
// The document without insignificant white space (for a kValid document).
std::string MinifyJSON(std::string_view doc);

// CheckJSON that keeps the parsed document for reading through root until
// the next parse on this thread. Only with compact is kCompact told from
// kValid (any strict document is then kCompact); *compact is a kValid
// document's compact form, valid as long as root.
JSONCheck ParseStrictJSON(const std::string& doc, JSONNode& root, std::string_view* compact = nullptr);
// The same for size bytes at data in a buffer its reader padded already:
// capacity bytes are readable, at least size + kJSONPadding. kCompact or
// kUnsure.
JSONCheck ParseStrictJSON(const char* data, size_t size, size_t capacity, JSONNode& root);

// A whole document read from a store (size bytes at data, kJSONPadding
// zero bytes after them) parsed by the thread's document parser, nesting
// up to 1024 levels; root stays valid until the next parse on this thread
// and does not need the text. The error is the parser's own message. With
// as_generic, text the fast parser refuses but the generic one reads is
// parsed again as that one reads it: invalid UTF-8, and an escaped
// surrogate without its partner, become U+FFFD, and a document with
// numbers beyond 64 bits (1e999, a 25-digit integer) is read through the
// generic parser's tree. invalid_utf8, when given, tells whether the text
// was refused for invalid UTF-8, and out_of_range whether it was refused
// only for numbers beyond 64 bits that the generic parser reads (both only
// without as_generic), for a reader that reads such text its own way.
core::Error ParseJSONDocument(const char* data, size_t size, JSONNode& root, bool as_generic,
                              bool* invalid_utf8 = nullptr, bool* out_of_range = nullptr);

// Drops the buffers a very large document grew, once its nodes are no
// longer read.
void ReleaseJSONBuffers();

// The working memory of the thread's strict and document parsers, by the
// document size it serves, and giving it back parser by parser: for a
// reader with its own rule of when that memory is worth keeping.
struct JSONParserCapacity {
  size_t strict = 0;
  size_t document = 0;
};
JSONParserCapacity ThreadJSONParserCapacity();
void ReleaseJSONParsers(bool strict, bool document);

}  // namespace vellumark::kit
