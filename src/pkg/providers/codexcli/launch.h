// Launching Codex CLI for the user, told to the terminal-agent kit: the
// command (a custom command line or a search of the usual Homebrew and npm
// places), a resumed session's ID after "resume", the run on the user's
// terminal in the project, and the process-wide watcher around it, started
// with the resumed session's day folder.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::codexcli {

// Time limit of the brew and npm look-ups of the default search.
void SetProbeOptionsForTest(const kit::ProbeOptions& opts);

// How Codex runs: the kit's description of it.
const kit::TerminalAgent& CodexAgent();

using CodexCommand = kit::AgentCommand;
// The custom command's words (first word tilde-expanded), or the default
// search with no arguments.
CodexCommand ParseCodexCommand(const std::string& custom_command);
std::string GetDefaultCodexCommand();
bool FindHomebrewCodex(std::string* path);
bool FindNpmCodex(std::string* path);
std::string ExpandTilde(const std::string& path);
bool IsExecutable(const std::string& path);

}  // namespace vellumark::providers::codexcli
