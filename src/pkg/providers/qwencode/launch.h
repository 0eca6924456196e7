// Launching Qwen Code for the user: the command (a custom command line or
// `qwen`), the resumed session's ID after "--resume" (or an "-r" already
// given), the store variables passed on absolute, and the two live entry
// points that wrap the run (or a plain watch) in the process's one watcher,
// all told to the terminal-agent kit.
#pragma once

#include <string>

#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::qwencode {

// How Qwen Code runs: the kit's description of it.
const kit::TerminalAgent& QwenAgent();

}  // namespace vellumark::providers::qwencode
