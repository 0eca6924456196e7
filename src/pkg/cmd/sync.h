// The `sync` command: turn the existing sessions of the current project into
// Markdown history files, or print named sessions.
#pragma once

#include <memory>

#include "pkg/cli/cli.h"

namespace vellumark::cmd {

// Builds `sync` with its local flags (the shared ones bound to the
// process-wide switches and texts).
std::unique_ptr<cli::Command> CreateSyncCommand();

}  // namespace vellumark::cmd
