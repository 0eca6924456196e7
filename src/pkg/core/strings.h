// Small text helpers every package needs.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::core {

// Removes leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view s);
// The same, as a view into s.
std::string_view TrimASCIISpace(std::string_view s);
// Trimmed of the white space JSON allows around a value (space, \t, \n, \r).
std::string_view TrimJSONSpace(std::string_view s);

}  // namespace vellumark::core
