// Decoding of one transcript line into a generic JSON value with simdjson,
// reusing one parser for every line of a read.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::providers::claudecode {

// Objects become objects, arrays arrays, numbers 64-bit floats (integers
// that a float holds exactly stay integers), strings and booleans as they
// are. Invalid UTF-8 inside strings becomes U+FFFD instead of an error.
class JSONDecoder {
 public:
  JSONDecoder();
  ~JSONDecoder();
  JSONDecoder(const JSONDecoder&) = delete;
  JSONDecoder& operator=(const JSONDecoder&) = delete;

  core::Result<encoding::Value> Decode(std::string_view text);
  // Releases the parser's buffers once they grew for a very large line, so
  // one huge line does not keep its working memory for the whole read.
  void Trim();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::providers::claudecode
