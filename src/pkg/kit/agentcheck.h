// The help texts of a command-line agent's install check in the layout most
// agents share (kit::CheckAgentInstall runs the check). Agents differ only
// in the names and hints they pass in.
#pragma once

#include <string>
#include <vector>

#include "pkg/kit/launch.h"

namespace vellumark::kit {

struct AgentCheckHelp {
  std::string AgentName;  // "Grok Build"
  std::string Binary;     // "grok"
  // Who may have installed the binary as root, e.g. "Some installers place".
  std::string RootInstaller;
  // The lines shown when the default command is not found (without "• ").
  std::vector<std::string> InstallHints;
  // What a reinstall refreshes, e.g. "its dependencies".
  std::string Refreshes;
  // A failed run names the command as shown rather than Binary.
  bool ProbeAsShown = false;
};

// The help text for a failure class: permission denied, not found (custom
// command or not), or a failed run with its error output.
std::string BuildAgentCheckMessage(const AgentCheckHelp& help, const std::string& error_type,
                                   const std::string& command, bool custom_command, const std::string& error_output);

}  // namespace vellumark::kit
