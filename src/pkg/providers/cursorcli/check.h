// The Cursor CLI installation check: find `cursor-agent` (or the custom
// command), ask it for its version under the shared probe time-out, and
// explain a failure to the user.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursorcli {

spi::CheckResult CheckCursor(const std::string& custom_command, const kit::ProbeOptions& probe = {});
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom,
                                   const std::string& error_output);

}  // namespace vellumark::providers::cursorcli
