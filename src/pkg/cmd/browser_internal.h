// Small helpers shared by the session browser's model files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/sessionindex/store.h"

namespace vellumark::cmd {

// Positions the cursor on the first row with this session ID, else row 0.
inline int FindSession(const std::vector<sessionindex::Session>& rows, const std::string& id) {
  if (id.empty()) return 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].SessionID == id) return static_cast<int>(i);
  return 0;
}

// IDs that become URL path segments: "." and ".." would be dropped as dot
// segments by the HTTP layer and address another resource.
inline bool CloudPathSafe(const std::string& id) { return !id.empty() && id != "." && id != ".."; }

}  // namespace vellumark::cmd
