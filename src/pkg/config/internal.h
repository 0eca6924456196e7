// Helpers shared by the configuration sources; not part of the package API.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vellumark::config::internal {

// strerror text starting in lower case.
std::string ErrnoText(int e);
// Creates dir and its missing parents with the given mode.
core::Error MkdirAll(const std::string& dir, mode_t mode);
// A TOML basic string: quotes, backslashes and control characters escaped.
std::string QuoteTOMLString(std::string_view s);

}  // namespace vellumark::config::internal
