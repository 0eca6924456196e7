// The `sync` command: turn the existing sessions of the current project into
// Markdown history files, or print named sessions.
#pragma once

#include <memory>

#include "pkg/cli/cli.h"

// Builds `sync` with its local flags (the shared ones bound to the
// process-wide switches and texts).
std::unique_ptr<vellumark::cli::Command> createSyncCommand();
