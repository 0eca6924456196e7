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

// How Gemini CLI runs: the kit's description of it.
const kit::TerminalAgent& GeminiAgent();

}  // namespace vellumark::providers::geminicli
