// How `droid` runs for the user: the command (a custom command line or
// `droid`), the resumed session's ID after "--resume" (or an "-r" already
// given), and the store watched on a thread while it runs with a final
// sweep after its exit, all told to the terminal-agent kit.
#pragma once

#include <string>

#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::droidcli {

// How Droid runs: the kit's description of it.
const kit::TerminalAgent& DroidAgent();

}  // namespace vellumark::providers::droidcli
