// Launching `agy` for the user: the command (a custom command line or
// `agy`), the resumed conversation after "--conversation", running it on the
// user's terminal in the project.
#pragma once

#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::antigravitycli {

// How Antigravity CLI runs: the kit's description of it.
const kit::TerminalAgent& AntigravityAgent();

}  // namespace vellumark::providers::antigravitycli
