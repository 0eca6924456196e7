// The Gemini CLI installation check: `gemini --version` must run (within the
// shared probe time-out); failures come back with a help text.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::geminicli {

inline constexpr const char* kGetStartedURL = "https://github.com/google-gemini/gemini-cli#-quickstart";


// The help text of a failed check; every line ends with a newline.
std::string BuildGeminiCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom,
                                         const std::string& error_output);

}  // namespace vellumark::providers::geminicli
