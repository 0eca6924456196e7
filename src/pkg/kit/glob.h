// Shell-style file-name patterns: "*" (any run of characters other than
// "/"), "?" (one such character), "[...]" classes with ranges and "^"
// negation, and "\" escapes. "/" separates directory levels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::kit {

// "syntax error in pattern".
const core::Error& ErrBadPattern();

// Whether name matches the whole pattern. A malformed pattern is an error
// even when the name would not match.
core::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// The paths below dir that match pattern (relative to dir), each as dir
// joined with the match, sorted within each directory level. Unreadable
// directories are skipped; only a malformed pattern is an error.
core::Result<std::vector<std::string>> GlobIn(const std::string& dir, std::string_view pattern);

}  // namespace vellumark::kit
