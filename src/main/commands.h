// The commands of the executable and the configuration they read.
#pragma once

#include "pkg/cli/cli.h"
#include "pkg/config/config.h"

// The configuration in force after start-up.
const vellumark::config::Config& GetConfig();
void SetConfig(const vellumark::config::Config& cfg);

// Adds every command to the root, in help order.
void AddCommands(vellumark::cli::Command& root);
