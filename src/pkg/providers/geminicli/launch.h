// Launching Gemini CLI for the user: the command (custom command line or
// "gemini"), the resume flag, running it on the user's terminal in the
// project, and tying the run to the live watcher with a final sweep of the
// project's chats that changed during the run, all told to the
// terminal-agent kit.
#pragma once

#include <string>
#include <vector>

#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::geminicli {

using GeminiCommand = kit::AgentCommand;

// How Gemini CLI runs: the kit's description of it.
const kit::TerminalAgent& GeminiAgent();

// The custom command's words, or "gemini" with no arguments.
GeminiCommand ParseGeminiCommand(const std::string& custom_command);
// The arguments with the session ID given to "--resume"/"-r" (inserted when
// neither is there).
std::vector<std::string> EnsureResumeArgs(const std::vector<std::string>& args, const std::string& session_id);

}  // namespace vellumark::providers::geminicli
