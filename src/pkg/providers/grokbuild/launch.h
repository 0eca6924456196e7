// Launching Grok Build for the user: the command (a custom command line or
// `grok`), the resumed session's ID after "--resume" (or an "-r" already
// given), GROK_HOME passed on absolute, and the two live entry points that
// wrap the run (or a plain watch) in the process's one watcher.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::grokbuild {

struct GrokCommand {
  std::string program;
  std::vector<std::string> args;
};

GrokCommand ParseGrokCommand(const std::string& custom_command);
GrokCommand ParseGrokRunCommand(const std::string& custom_command, const std::string& resume_session_id);
core::Error ExecuteGrok(const std::string& project_path, const std::string& custom_command,
                        const std::string& resume_session_id);
core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback);
core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback);

}  // namespace vellumark::providers::grokbuild
