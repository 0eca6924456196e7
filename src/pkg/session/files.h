// File reading helpers of the session package.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vellumark::session::internal {

// The whole file; OSError values on failure (ENOENT when missing).
core::Result<std::string> ReadWholeFile(const std::string& path);

// Whether a readable file is at path (`exists`) and holds exactly `want`
// (`equal`). A file whose size differs is not read at all.
struct FileComparison {
  bool exists = false;
  bool equal = false;
};
FileComparison CompareFileContent(const std::string& path, std::string_view want);

}  // namespace vellumark::session::internal
