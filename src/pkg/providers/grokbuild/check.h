// The Grok Build installation check: `grok --version` answers with any
// version text; a failure comes back with a help text for the user. The
// probe has a time limit, so an agent that hangs cannot hang `check`.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::grokbuild {

inline constexpr const char* kGrokInstallScript = "https://x.ai/cli/install.sh";
inline constexpr const char* kGrokCLIPage = "https://x.ai/cli";

spi::CheckResult CheckGrok(const std::string& custom_command, const kit::ProbeOptions& probe = {});

}  // namespace vellumark::providers::grokbuild
