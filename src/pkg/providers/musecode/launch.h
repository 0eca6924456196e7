// Launching Muse Code for the user: the command (a custom command line or
// `muse`), the "resume <id>" subcommand for a resumed session, a relative
// XDG_DATA_HOME passed on absolute, and the two live entry points, all told
// to the terminal-agent kit.
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::musecode {

// How Muse Code runs: the kit's description of it.
const kit::TerminalAgent& MuseAgent();

}  // namespace vellumark::providers::musecode
