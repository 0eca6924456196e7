// The `check` command: are both configuration files valid, and are the
// agents installed and runnable?
#pragma once

#include <memory>
#include <string>

#include "pkg/cli/cli.h"
#include "pkg/spi/provider.h"

namespace vellumark::cmd {

std::unique_ptr<cli::Command> CreateCheckCommand();

// The text shown for a failed provider check; `batch` is the short form of
// the all-providers check.
std::string FormatCheckFailure(const std::string& provider_id, const std::string& name,
                               const std::string& custom_command, bool batch, const spi::CheckResult& result);

}  // namespace vellumark::cmd
