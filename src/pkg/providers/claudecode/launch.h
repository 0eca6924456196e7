// Launching Claude Code for the user: choosing the command (a custom
// command line or a default found on disk), placing a resumed session's ID
// into its arguments, running it on the user's terminal in the project, and
// tying the launch to the live watcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

class Watcher;

// The resume flags, the first being the one inserted when none is given.
const std::vector<std::string>& ResumeFlags();

// "~/..." below the home directory (cleaned); anything else unchanged.
std::string ExpandTilde(const std::string& path);

// ~/.local/bin/claude when present, else "claude" when PATH has it, else
// ~/.claude/local/claude when present, else the bare name "claude".
std::string GetDefaultClaudeCommand();

struct ClaudeCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};
// The custom command's words (first word tilde-expanded) or the default
// command, with the resume session ID given to the resume flag.
ClaudeCommand ParseClaudeCommand(const std::string& custom_command, const std::string& resume_session_id);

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
core::Error ExecAgentAndWatch(Watcher& watcher, const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback);

// Watches the project's transcripts until ctx ends; returns ctx's error.
core::Error WatchAgent(Watcher& watcher, const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback);

}  // namespace vellumark::providers::claudecode
