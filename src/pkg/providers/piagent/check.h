// The Pi installation check: `pi --version` answers with any version text;
// a failure comes back with a help text for the user. The probe has a time
// limit, so an agent that hangs cannot hang `check`.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::piagent {

inline constexpr const char* kPiWebsite = "https://www.npmjs.com/package/@earendil-works/pi-coding-agent";

spi::CheckResult CheckPi(const std::string& custom_command, const kit::ProbeOptions& probe = {});
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                   const std::string& error_output);

}  // namespace vellumark::providers::piagent
