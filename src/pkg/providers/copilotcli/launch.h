// Launching Copilot CLI for the user, told to the terminal-agent kit: the
// custom command line, the resume argument placed before any "--", the run
// in the project on the user's terminal, and the watcher around it, started
// with the resumed session's ID.
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::copilotcli {

// How Copilot CLI runs: the kit's description of it.
const kit::TerminalAgent& CopilotAgent();

using CopilotCommand = kit::AgentCommand;

// The custom command's words ("copilot" when blank), "~/" of the executable
// expanded to the home directory.
CopilotCommand ParseCommand(const std::string& custom_command);
std::string ExpandTilde(const std::string& path);

}  // namespace vellumark::providers::copilotcli
