/*
 * Builds the text shown when an agent's install check fails, choosing one of three layouts by
 * failure class and filling it from the agent's names and hints.
 */
#include "pkg/kit/agentcheck.h"

#include <fmt/core.h>

namespace vellumark::kit {

std::string BuildAgentCheckMessage(const AgentCheckHelp& help, const std::string& error_type,
                                   const std::string& command, bool custom_command, const std::string& error_output) {
  std::string m;
  if (error_type == kCheckPermissionDenied) {
    m += fmt::format("{} exists but isn't executable.\n\n", help.AgentName);
    m += fmt::format("• Fix permissions: `chmod +x {}`\n", command);
    m += fmt::format("• {} the binary as root; run Vellumark with a path you can execute.\n", help.RootInstaller);
    return m;
  }
  if (error_type == kCheckNotFound) {
    m += fmt::format("{} could not be found.\n\n", help.AgentName);
    // Install hints appear only for the default command; a custom one is echoed back instead.
    if (custom_command) {
      m += fmt::format("• Verify the path you supplied actually points to the `{}` executable.\n", help.Binary);
      m += fmt::format("• Provided command: {}\n", command);
    } else {
      for (const auto& hint : help.InstallHints) m += fmt::format("• {}\n", hint);
    }
    return m;
  }
  // Any class other than the two above ends here. For command "/usr/bin/grok" and Binary "grok"
  // the heading names `grok --version`, or the full path when ProbeAsShown is set.
  m += fmt::format("`{} --version` failed.\n\n", help.ProbeAsShown ? command : help.Binary);
  if (!error_output.empty()) m += fmt::format("Error output:\n{}\n\n", error_output);
  m += fmt::format("• Try running `{} --version` directly in your terminal.\n", help.Binary);
  m += fmt::format("• If you upgraded recently, reinstall the CLI to refresh {}.\n", help.Refreshes);
  return m;
}

}  // namespace vellumark::kit
