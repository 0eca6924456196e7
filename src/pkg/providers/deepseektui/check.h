// The DeepSeek TUI installation check: `deepseek --version` through the
// shared probe, whose time limit keeps a hung agent from hanging `check`.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::deepseektui {

spi::CheckResult CheckDeepSeek(const std::string& custom_command, const kit::ProbeOptions& probe = {});

}  // namespace vellumark::providers::deepseektui
