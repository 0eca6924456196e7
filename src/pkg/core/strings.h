// Small text helpers every package needs.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::core {

// Removes leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view s);

}  // namespace vellumark::core
