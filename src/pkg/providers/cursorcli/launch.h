// Launching Cursor CLI for the user, told to the terminal-agent kit: the
// command (a custom command line or `cursor-agent` found on PATH or in its
// install folders), --resume placed in the arguments, the run in the project
// on the user's terminal with FORCE_COLOR=1 and interrupts passed on, and
// the store watcher around it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/providers/cursorcli/watcher.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursorcli {

// How Cursor CLI runs: the kit's description of it.
const kit::TerminalAgent& CursorAgent();

std::string GetDefaultCursorCommand();

struct LaunchOptions {
  // How long an interrupted agent has to exit before it is killed.
  core::Duration KillAfter = std::chrono::seconds(2);
  // Cancelled by the interrupt signals; forwarded to the agent as SIGINT.
  std::optional<core::Context> Interrupt;  // absent: kit::InterruptContext()
};

core::Error ExecuteCursorCLI(const std::string& project_path, const std::string& custom_command,
                             const std::string& resume_session_id, const LaunchOptions& options = {});

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback);

}  // namespace vellumark::providers::cursorcli
