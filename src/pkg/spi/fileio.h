// Small file-system helpers with explicit modes and typed errors.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "pkg/core/error.h"

namespace vellumark::spi {

// Creates the directory and its missing parents with the given mode (less
// the umask); existing directories keep theirs. Errors are OSError values
// ("mkdir <path>: <reason>").
core::Error MkdirAll(const std::string& path, mode_t mode = 0755);

// Writes data to path through a temporary file in the same directory and a
// rename, so that readers never see a partial file and a symbolic link at
// path is replaced rather than followed. The file gets the mode (less the
// umask).
core::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace vellumark::spi
