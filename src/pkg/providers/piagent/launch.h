// Launching Pi for the user: the command (a custom command line or `pi`),
// the resumed session's ID after "--session-id", running it on the user's
// terminal in the project, and the two live entry points that wrap the run
// (or a plain watch) in the process's one session watcher, all told to the
// terminal-agent kit.
#pragma once

#include <string>
#include <vector>

#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::piagent {

// How Pi runs: the kit's description of it.
const kit::TerminalAgent& PiAgent();

// Each present error kept, one message per line; the first error's details
// (an AgentExitError) stay reachable.
using kit::JoinErrors;

}  // namespace vellumark::providers::piagent
