// A small XML reader for the task-notification blocks Qwen Code writes into
// its chats: elements, attributes, character data, CDATA sections, the five
// predefined entities and numeric character references; namespace prefixes
// are dropped from names. A block that is not well-formed is refused. The
// reader is iterative and refuses nesting deeper than a fixed limit, so no
// input can exhaust the stack.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::qwencode {

struct XMLElement {
  std::string name;  // local part
  std::string text;  // the element's own character data, concatenated
  std::vector<XMLElement> children;
  std::vector<std::pair<std::string, std::string>> attributes;  // local name, value
};

inline constexpr int kMaxXMLDepth = 256;

// The first element of the text (leading white space, comments and
// processing instructions allowed before it).
core::Result<XMLElement> ParseXMLElement(std::string_view text);

}  // namespace vellumark::providers::qwencode
