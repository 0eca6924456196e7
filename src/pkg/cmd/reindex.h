// The `reindex` command: rebuilds the session index from every agent's
// store (incrementally unless --force).
#pragma once

#include <memory>

#include "pkg/cli/cli.h"

namespace vellumark::cmd {

std::unique_ptr<cli::Command> CreateReindexCommand();

}  // namespace vellumark::cmd
