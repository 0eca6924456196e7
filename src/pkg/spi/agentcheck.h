// The install check of a command-line agent: `<program> --version` with a
// time limit, and the help text a failure shows. Agents differ only in the
// names and hints they pass in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/spi/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::spi {

struct AgentCheckHelp {
  std::string AgentName;  // "Grok Build"
  std::string Binary;     // "grok"
  // Who may have installed the binary as root, e.g. "Some installers place".
  std::string RootInstaller;
  // The lines shown when the default command is not found (without "• ").
  std::vector<std::string> InstallHints;
  // What a reinstall refreshes, e.g. "its dependencies".
  std::string Refreshes;
};

// The help text for a failure class: permission denied, not found (custom
// command or not), or a failed run with its error output.
std::string BuildAgentCheckMessage(const AgentCheckHelp& help, const std::string& error_type,
                                   const std::string& command, bool custom_command, const std::string& error_output);

// The help text of a failure: its class, the command as shown and the
// details RunInstallCheck hands over.
using AgentCheckHelpText =
    std::function<std::string(const std::string& error_type, const std::string& shown, const std::string& details)>;

// RunInstallCheck of `<program> --version`. The help text shows the program
// as found on PATH, except when it was not found or may not be run: then as
// given.
CheckResult RunAgentVersionCheck(const std::string& provider_id, const std::string& program, bool custom_command,
                                 const ProbeOptions& probe, const AgentCheckHelpText& help);

}  // namespace vellumark::spi
