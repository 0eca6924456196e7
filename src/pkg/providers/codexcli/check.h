// The Codex CLI install check on the kit: the command as chosen, a PATH
// lookup, a version probe that tries "--version" and then "-V", and a help
// text for each kind of failure ("no_output" for a silent probe among them).
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::codexcli {

std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                   const std::string& stderr_text);


}  // namespace vellumark::providers::codexcli
