// Launching Copilot CLI for the user: the custom command line, the resume
// argument placed before any "--", the run in the project on the user's
// terminal, and the watcher around it.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/providers/copilotcli/watcher.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::copilotcli {

struct CopilotCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};

// The custom command's words ("copilot" when blank), "~/" of the executable
// expanded to the home directory.
CopilotCommand ParseCommand(const std::string& custom_command);
std::string ExpandTilde(const std::string& path);
// The arguments with the session to resume placed: an existing --resume or
// -r (before "--") gets the ID, else "--resume=<id>" goes before "--".
std::vector<std::string> ResumeArgs(const std::vector<std::string>& args, const std::string& session_id);
// A copy with the argument inserted before the first "--", or appended.
std::vector<std::string> InsertBeforeSeparator(const std::vector<std::string>& args, const std::string& arg);

// Runs copilot in the project on the inherited terminal until it exits; a
// non-zero exit is an AgentExitError of "Copilot CLI".
core::Error ExecuteCopilot(const std::string& project_path, const std::string& custom_command,
                           const std::string& resume_session_id);

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback,
                              const WatcherOptions& options = {});
core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback, const WatcherOptions& options = {});

}  // namespace vellumark::providers::copilotcli
