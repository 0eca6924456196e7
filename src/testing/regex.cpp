/*
 * Wraps std::regex for whole-text matches and replacement; each call compiles its pattern anew,
 * and a malformed one throws std::regex_error.
 */
#include "testing/regex.h"

#include <regex>

namespace vellumark::testing {

bool RegexMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) return false;
  if (groups) {
    groups->clear();
    // A group that took no part in the match gives "".
    for (const auto& g : m) groups->push_back(g.str());
  }
  return true;
}

std::string RegexReplace(const std::string& text, const std::string& pattern, const std::string& with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

}  // namespace vellumark::testing
