// Regular expressions (ECMAScript syntax) for tests. They are compiled in
// this optimised library, so that test files need not parse <regex>, one
// of the costliest standard headers to build.
#pragma once

#include <string>
#include <vector>

namespace vellumark::testing {

// Whether pattern matches the whole of text; the groups of the match
// (groups[0] the whole) in *groups when given.
bool RegexMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

// text with every match of pattern replaced by with ($1 etc. name groups).
std::string RegexReplace(const std::string& text, const std::string& pattern, const std::string& with);

}  // namespace vellumark::testing
