#include "pkg/core/strings.h"

namespace vellumark::core {

namespace {

std::string_view TrimBytes(std::string_view s, std::string_view bytes) {
  const size_t b = s.find_first_not_of(bytes);
  if (b == std::string_view::npos) return s.substr(0, 0);
  return s.substr(b, s.find_last_not_of(bytes) - b + 1);
}

}  // namespace

std::string TrimSpace(std::string_view s) { return std::string(TrimASCIISpace(s)); }

std::string_view TrimASCIISpace(std::string_view s) { return TrimBytes(s, " \t\n\v\f\r"); }

std::string_view TrimJSONSpace(std::string_view s) { return TrimBytes(s, " \t\n\r"); }

}  // namespace vellumark::core
