// Launching Gemini CLI for the user: the command (custom command line or
// "gemini"), the resume flag, running it on the user's terminal in the
// project, and tying the run to the live watcher with a final sweep of the
// project's chats that changed during the run.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::geminicli {

struct GeminiCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};

// The custom command's words, or "gemini" with no arguments.
GeminiCommand ParseGeminiCommand(const std::string& custom_command);
// The arguments with the session ID given to "--resume"/"-r" (inserted when
// neither is there).
std::vector<std::string> EnsureResumeArgs(const std::vector<std::string>& args, const std::string& session_id);

// Runs Gemini CLI in the project on the inherited terminal until it exits.
// A non-zero exit is an AgentExitError (code -1 when a signal ended it).
core::Error ExecuteGemini(const std::string& project_path, const std::string& custom_command,
                          const std::string& session_id);

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback);
core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback);

}  // namespace vellumark::providers::geminicli
