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
// Writes a configuration file whole, so that a killed write leaves the old
// file or none, never a part: through a temporary file beside it (locked
// while it is written) and a rename, or with only_new only where no file is
// yet. Stale temporary files are removed first. The file gets exactly `mode`.
core::Error WriteConfigFile(const std::string& path, std::string_view content, mode_t mode, bool only_new);
// Removes the temporary files of WriteConfigFile's naming for path
// ("." + name + ".tmp" + digits) that killed writers left: those on which
// no writer holds a lock.
void RemoveStaleConfigTemps(const std::string& path);

}  // namespace vellumark::config::internal
