// The Muse Code installation check: `muse --version` answers with any
// version text ("unknown" when it prints none); the probe has a time limit.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::musecode {

spi::CheckResult CheckMuse(const std::string& custom_command, const kit::ProbeOptions& probe = {});

}  // namespace vellumark::providers::musecode
