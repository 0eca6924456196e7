// Launching Pi for the user: the command (a custom command line or `pi`),
// the resumed session's ID after "--session-id", running it on the user's
// terminal in the project, and the two live entry points that wrap the run
// (or a plain watch) in the process's one session watcher.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::piagent {

struct PiCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};
// The custom command's words (first word tilde-expanded), or `pi`.
PiCommand ParsePiCommand(const std::string& custom_command);
// ParsePiCommand with the trimmed resume ID given to "--session-id".
PiCommand ParsePiRunCommand(const std::string& custom_command, const std::string& resume_session_id);

// Runs pi in the project on the inherited terminal until it exits; a
// non-zero exit is an AgentExitError.
core::Error ExecutePi(const std::string& project_path, const std::string& custom_command,
                      const std::string& resume_session_id);

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback);
core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback);

// Each present error kept, one message per line; the first error's details
// (an AgentExitError) stay reachable.
core::Error JoinErrors(const core::Error& a, const core::Error& b);

}  // namespace vellumark::providers::piagent
