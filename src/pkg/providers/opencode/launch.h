// How `opencode` runs for the user, told to the terminal-agent kit: the
// command (a custom command line or `opencode`), the resumed session after
// "--session", the staged import before the launch, and the database
// watched while it runs.
#pragma once

#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::opencode {

// How OpenCode runs: the kit's description of it.
const kit::TerminalAgent& OpenCodeAgent();

}  // namespace vellumark::providers::opencode
