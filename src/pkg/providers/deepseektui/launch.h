// Launching DeepSeek TUI for the user: the command (a custom command line
// or `deepseek`), the resumed session's ID after "--resume", running it on
// the user's terminal in the project, and the live entry points.
#pragma once

#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::deepseektui {

// How DeepSeek TUI runs: the kit's description of it.
const kit::TerminalAgent& DeepSeekAgent();

}  // namespace vellumark::providers::deepseektui
