// Removing the temporary files that killed writers leave behind, for
// namings other than WriteFileAtomic's (see RemoveStaleTempFiles in
// fileio.h, which shares the lock protocol).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vellumark::kit {

// Removes the entries of dir that is_temp_name accepts and that no writer
// holds: a writer keeps an flock on its temp file until the rename. Only
// regular files at least min_age_seconds old go. Returns how many were
// removed; errors are ignored.
int RemoveStaleTempFiles(const std::string& dir, const std::function<bool(std::string_view)>& is_temp_name,
                         int min_age_seconds = 0);

}  // namespace vellumark::kit
