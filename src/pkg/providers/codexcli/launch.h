// Launching Codex CLI for the user: choosing the command (a custom command
// line or a search of the usual Homebrew and npm places), placing a resumed
// session's ID after "resume", running Codex on the user's terminal in the
// project, and tying the launch to the process-wide watcher.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::codexcli {

// Time limit of the brew and npm look-ups of the default search.
void SetProbeOptionsForTest(const kit::ProbeOptions& opts);

struct CodexCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};
// The custom command's words (first word tilde-expanded), or the default
// search with no arguments.
CodexCommand ParseCodexCommand(const std::string& custom_command);
std::string GetDefaultCodexCommand();
bool FindHomebrewCodex(std::string* path);
bool FindNpmCodex(std::string* path);
std::string ExpandTilde(const std::string& path);
bool IsExecutable(const std::string& path);

// Runs Codex in the project on the inherited terminal until it exits. A
// non-zero exit is an AgentExitError "Codex CLI" (code -1 for a signal).
core::Error ExecuteCodex(const std::string& project_path, const std::string& custom_command,
                         const std::string& resume_session_id);

// Launches Codex with the watcher delivering the project's sessions; after
// the exit, the watcher stops and every rollout new or changed since the
// launch is delivered once more.
core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback);

// Watches until ctx ends; returns ctx's error.
core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback);

}  // namespace vellumark::providers::codexcli
