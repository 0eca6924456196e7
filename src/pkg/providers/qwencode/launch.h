// Launching Qwen Code for the user: the command (a custom command line or
// `qwen`), the resumed session's ID after "--resume" (or an "-r" already
// given), the store variables passed on absolute, and the two live entry
// points that wrap the run (or a plain watch) in the process's one watcher.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::qwencode {

struct QwenCommand {
  std::string program;
  std::vector<std::string> args;
};
QwenCommand ParseQwenCommand(const std::string& custom_command);
QwenCommand ParseQwenRunCommand(const std::string& custom_command, const std::string& resume_session_id);

core::Error ExecuteQwen(const std::string& project_path, const std::string& custom_command,
                        const std::string& resume_session_id);
core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback);
core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback);

}  // namespace vellumark::providers::qwencode
