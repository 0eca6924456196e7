// The Qwen Code installation check: `qwen --version` answers with any
// version text; a failure comes back with a help text for the user. The
// probe has a time limit, so an agent that hangs cannot hang `check`.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::qwencode {

inline constexpr const char* kQwenRepository = "https://github.com/QwenLM/qwen-code";

spi::CheckResult CheckQwen(const std::string& custom_command, const kit::ProbeOptions& probe = {});

}  // namespace vellumark::providers::qwencode
