// Launching Grok Build for the user: the command (a custom command line or
// `grok`), the resumed session's ID after "--resume" (or an "-r" already
// given), GROK_HOME passed on absolute, and the two live entry points that
// wrap the run (or a plain watch) in the process's one watcher, all told to
// the terminal-agent kit.
#pragma once

#include <string>

#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::grokbuild {

// How Grok Build runs: the kit's description of it.
const kit::TerminalAgent& GrokAgent();

}  // namespace vellumark::providers::grokbuild
