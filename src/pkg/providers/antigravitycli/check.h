// The Antigravity CLI installation check: `agy --version` through the
// shared probe, whose time limit keeps a hung agent from hanging `check`.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::antigravitycli {

spi::CheckResult CheckAntigravity(const std::string& custom_command, const kit::ProbeOptions& probe = {});
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& path, bool custom_command,
                                   const std::string& error_output);

}  // namespace vellumark::providers::antigravitycli
