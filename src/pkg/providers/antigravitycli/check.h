// The Antigravity CLI installation check: `agy --version` through the
// shared probe, whose time limit keeps a hung agent from hanging `check`.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::antigravitycli {

spi::CheckResult CheckAntigravity(const std::string& custom_command, const kit::ProbeOptions& probe = {});

}  // namespace vellumark::providers::antigravitycli
