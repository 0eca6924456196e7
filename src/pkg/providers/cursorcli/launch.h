// Launching Cursor CLI for the user: command resolution, --resume placed in
// the arguments, the run in the project on the user's terminal with
// FORCE_COLOR=1, interrupt forwarding, and the store watcher around it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/providers/cursorcli/watcher.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursorcli {

struct CursorCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};

CursorCommand ParseCursorCommand(const std::string& custom_command);
std::string GetDefaultCursorCommand();
std::string ExpandTilde(const std::string& path);

struct LaunchOptions {
  // How long an interrupted agent has to exit before it is killed.
  core::Duration KillAfter = std::chrono::seconds(2);
  // Cancelled by the interrupt signals; forwarded to the agent as SIGINT.
  std::optional<core::Context> Interrupt;  // absent: kit::InterruptContext()
};

core::Error ExecuteCursorCLI(const std::string& project_path, const std::string& custom_command,
                             const std::string& resume_session_id, const LaunchOptions& options = {});

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback,
                              const LaunchOptions& launch = {}, const WatcherOptions& watch = {});
core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback, const WatcherOptions& options = {});

}  // namespace vellumark::providers::cursorcli
