// The Claude Code installation check: `claude -v` must answer with a line
// naming Claude Code; failures come back with a help text for the user.
#pragma once

#include <string>

#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

inline constexpr const char* kQuickstartURL = "https://docs.anthropic.com/en/docs/claude-code/quickstart";
inline constexpr const char* kQuickstartURLAlt = "https://docs.claude.com/en/docs/claude-code/quickstart";

// Resolves and probes the command (the custom command's first word, or the
// default command), reports the attempt to usage analytics and returns the
// outcome; never fails by itself.
spi::CheckResult CheckClaude(const std::string& custom_command, const kit::ProbeOptions& probe = {});

// The help text for a failed check.
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command_path,
                                   bool custom_command_given, const std::string& details);

}  // namespace vellumark::providers::claudecode
