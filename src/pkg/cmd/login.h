// The `login` and `logout` commands: thin drivers over the cloud client that
// own the prompts, the input rules, the attempts and the messages.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/cli/cli.h"
#include "pkg/core/error.h"

namespace vellumark::cmd {

// `cloud_url` is the process-wide cloud URL that the hidden --cloud-url sets.
std::unique_ptr<cli::Command> CreateLoginCommand(std::string* cloud_url);
std::unique_ptr<cli::Command> CreateLogoutCommand(std::string* cloud_url);

// The code without a dash after its third character, when it is then six
// ASCII letters or digits; nullopt otherwise.
std::optional<std::string> NormalizeDeviceCode(const std::string& input);

// Starts the desktop's URL opener (xdg-open) without waiting for it.
core::Error OpenBrowser(const std::string& url);

}  // namespace vellumark::cmd
