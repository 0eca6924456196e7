// The Copilot CLI installation check: find `copilot` (or the custom
// command), ask it for its version under the shared probe time-out, and
// explain a failure to the user.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::copilotcli {


// The last word of the first line, one trailing "." removed; "unknown"
// for empty output.
std::string ParseVersion(std::string_view output);
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom,
                                   const std::string& error_output);

}  // namespace vellumark::providers::copilotcli
