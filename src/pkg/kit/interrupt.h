// The command's interrupt context, for providers whose `run` has no agent
// process to end on Ctrl-C (an editor is opened and its stores watched until
// the user interrupts).
#pragma once

#include "pkg/core/context.h"

namespace vellumark::kit {

// Set once by the command that owns the signal handling.
void SetInterruptContext(const core::Context& ctx);
// The context set above; one that is never cancelled when none was set.
core::Context InterruptContext();

}  // namespace vellumark::kit
