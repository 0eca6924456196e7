// Fast checks of JSON documents held by store readers: documents are copied
// once into padded buffers so that the SIMD parser can read them in place,
// and a strict validating pass tells whether a document is JSON and whether
// it is already compact, without building a tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace vellumark::kit
