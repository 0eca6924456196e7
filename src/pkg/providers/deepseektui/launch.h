// Launching DeepSeek TUI for the user: the command (a custom command line
// or `deepseek`), the resumed session's ID after "--resume", running it on
// the user's terminal in the project, and the live entry points.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::deepseektui {

using DeepSeekCommand = kit::AgentCommand;
// The custom command's words (first word tilde-expanded), or `deepseek`.
DeepSeekCommand ParseCommand(const std::string& custom_command);
// ParseCommand with the resume ID given to "--resume" / "-r".
DeepSeekCommand ParseRunCommand(const std::string& custom_command, const std::string& resume_session_id);

// Runs the agent in the project on the inherited terminal; a non-zero exit
// is an AgentExitError (-1 for a signal).
core::Error ExecuteDeepSeek(const std::string& project_path, const std::string& custom_command,
                            const std::string& resume_session_id);

}  // namespace vellumark::providers::deepseektui
