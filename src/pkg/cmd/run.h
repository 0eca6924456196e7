// The `run` command: launch one agent with the terminal attached and keep its
// session history current while it works.
#pragma once

#include <memory>
#include <string>

#include "pkg/cli/cli.h"
#include "pkg/config/config.h"

namespace vellumark::cmd {

// Builds `run` with its local flags, which are bound to the process-wide
// switches and texts; config gives the configuration in force when it runs
// (for the providers' custom commands).
std::unique_ptr<cli::Command> CreateRunCommand(const config::Config& (*config)());

// Editor and cloud providers open a window or page instead of running in the
// terminal; the comparison is case-sensitive.
bool LaunchesTerminalAgent(const std::string& provider_id);

// The working directory under which the live index records this run's
// sessions.
std::string LiveIndexOrigin(const std::string& provider_id, const std::string& project_path);

}  // namespace vellumark::cmd
