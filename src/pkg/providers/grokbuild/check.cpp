#include "pkg/providers/grokbuild/check.h"

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/launch.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/spi/agentcheck.h"

namespace vellumark::providers::grokbuild {

std::string BuildGrokCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                       const std::string& error_output) {
  static const spi::AgentCheckHelp kHelp{
      kAgentName,
      "grok",
      "Some installers place",
      {fmt::format("Install Grok Build with `curl -fsSL {} | bash` or see {}", kGrokInstallScript, kGrokCLIPage),
       "Ensure `grok` is on your PATH or pass a custom command via `vellumark check grok -c \"path/to/grok\"`."},
      "its dependencies"};
  return spi::BuildAgentCheckMessage(kHelp, error_type, command, custom_command, error_output);
}

spi::CheckResult CheckGrok(const std::string& custom_command, const spi::ProbeOptions& probe) {
  const bool custom = !custom_command.empty();
  const GrokCommand cmd = ParseGrokCommand(custom_command);
  log::Info("Check: verifying Grok Build installation", {{"command", cmd.program}, {"customCommand", custom}});
  spi::CheckResult r = spi::RunAgentVersionCheck(
      kRegistryID, cmd.program, custom, probe,
      [&](const std::string& type, const std::string& shown, const std::string& details) {
        return BuildGrokCheckErrorMessage(type, shown, custom, details);
      });
  if (r.Success) {
    log::Info("Check: succeeded", {{"resolved", r.Location}, {"version", r.Version}});
  } else {
    log::Info("Check: Grok Build unavailable", {{"command", cmd.program}, {"error", r.ErrorType}});
  }
  return r;
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckGrok(custom_command); }

}  // namespace vellumark::providers::grokbuild
