#include "pkg/providers/musecode/check.h"

#include "pkg/log/log.h"
#include "pkg/providers/musecode/launch.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/spi/agentcheck.h"

namespace vellumark::providers::musecode {

std::string BuildMuseCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                       const std::string& error_output) {
  static const spi::AgentCheckHelp kHelp{
      kAgentName,
      "muse",
      "Some package managers install",
      {"Install Muse Code and ensure `muse` is on your PATH.",
       "Or pass a custom command via `vellumark check muse -c \"path/to/muse\"`."},
      "dependencies"};
  return spi::BuildAgentCheckMessage(kHelp, error_type, command, custom_command, error_output);
}

spi::CheckResult CheckMuse(const std::string& custom_command, const spi::ProbeOptions& probe) {
  const bool custom = !custom_command.empty();
  const MuseCommand cmd = ParseMuseCommand(custom_command);
  log::Info("Check: verifying Muse Code installation", {{"command", cmd.program}, {"customCommand", custom}});
  spi::CheckResult r = spi::RunAgentVersionCheck(
      kRegistryID, cmd.program, custom, probe,
      [&](const std::string& type, const std::string& shown, const std::string& details) {
        return BuildMuseCheckErrorMessage(type, shown, custom, details);
      });
  if (r.Success) {
    if (r.Version.empty()) r.Version = "unknown";
    log::Info("Check: succeeded", {{"resolved", r.Location}, {"version", r.Version}});
  }
  return r;
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckMuse(custom_command); }

}  // namespace vellumark::providers::musecode
