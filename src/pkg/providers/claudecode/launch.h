// Launching Claude Code for the user, told to the terminal-agent kit: the
// command (a custom command line or a default found on disk), a resumed
// session's ID (a UUID) given to its resume flag, the run on the user's
// terminal in the project, and the live watcher around it, rendering paths
// against the project as given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

class Watcher;

// How Claude Code runs with this watcher delivering its sessions; without
// one, each run or watch makes its own.
kit::TerminalAgent ClaudeAgent(std::shared_ptr<Watcher> watcher = nullptr);
// ... each with its own.
const kit::TerminalAgent& ProcessAgent();

// ~/.local/bin/claude when present, else "claude" when PATH has it, else
// ~/.claude/local/claude when present, else the bare name "claude".
std::string GetDefaultClaudeCommand();

// Refuses a resume session ID (already trimmed) that is not a Claude Code
// session UUID in form, or that could be read as an option or a path.
core::Error ValidateResumeSessionID(std::string_view session_id);

// Runs Claude Code in the project on the inherited terminal until it exits.
// A non-zero exit is an AgentExitError (code -1 when a signal ended it).
core::Error ExecuteClaude(const std::string& project_path, const std::string& custom_command,
                          const std::string& resume_session_id);

// Launches Claude Code and has the watcher deliver every changed session
// while it runs; after the exit, watching stops, held-back sessions are
// delivered, and every transcript new or changed since the launch is
// delivered once more. A failed run is wrapped as
// "claude Code execution failed: ...".
core::Error ExecAgentAndWatch(std::shared_ptr<Watcher> watcher, const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback);

}  // namespace vellumark::providers::claudecode
