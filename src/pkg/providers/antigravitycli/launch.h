// Launching `agy` for the user: the command (a custom command line or
// `agy`), the resumed conversation after "--conversation", running it on the
// user's terminal in the project.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::antigravitycli {

using AgyCommand = kit::AgentCommand;
AgyCommand ParseCommand(const std::string& custom_command);
AgyCommand ParseRunCommand(const std::string& custom_command, const std::string& resume_id);
// A non-zero exit is an AgentExitError (-1 for a signal).
core::Error ExecuteAntigravity(const std::string& project_path, const std::string& custom_command,
                               const std::string& resume_id);

}  // namespace vellumark::providers::antigravitycli
