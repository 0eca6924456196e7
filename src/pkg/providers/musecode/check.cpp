#include "pkg/providers/musecode/check.h"

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/providers/musecode/launch.h"
#include "pkg/providers/musecode/provider.h"

namespace vellumark::providers::musecode {

std::string BuildMuseCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                       const std::string& error_output) {
  std::string m;
  if (error_type == spi::kCheckPermissionDenied) {
    m += "Muse Code exists but isn't executable.\n\n";
    m += fmt::format("• Fix permissions: `chmod +x {}`\n", command);
    m += "• Some package managers install the binary as root; run Vellumark with a path you can execute.\n";
    return m;
  }
  if (error_type == spi::kCheckNotFound) {
    m += "Muse Code could not be found.\n\n";
    if (custom_command) {
      m += "• Verify the path you supplied actually points to the `muse` executable.\n";
      m += fmt::format("• Provided command: {}\n", command);
    } else {
      m += "• Install Muse Code and ensure `muse` is on your PATH.\n";
      m += "• Or pass a custom command via `vellumark check muse -c \"path/to/muse\"`.\n";
    }
    return m;
  }
  m += "`muse --version` failed.\n\n";
  if (!error_output.empty()) m += fmt::format("Error output:\n{}\n\n", error_output);
  m += "• Try running `muse --version` directly in your terminal.\n";
  m += "• If you upgraded recently, reinstall the CLI to refresh dependencies.\n";
  return m;
}

spi::CheckResult CheckMuse(const std::string& custom_command, const spi::ProbeOptions& probe) {
  const bool custom = !custom_command.empty();
  const MuseCommand cmd = ParseMuseCommand(custom_command);
  log::Info("Check: verifying Muse Code installation", {{"command", cmd.program}, {"customCommand", custom}});
  spi::InstallCheck check;
  check.ProviderID = kRegistryID;
  check.CommandPath = cmd.program;
  check.CustomCommand = custom;
  check.VersionFlag = "--version";
  check.Probe = probe;
  check.HelpText = [&](const std::string& type, const std::string& details) {
    std::string shown = cmd.program;
    if (type != spi::kCheckNotFound && type != spi::kCheckPermissionDenied) {
      if (auto resolved = spi::LookPathForCheck(cmd.program); resolved.ok()) shown = *resolved;
    }
    return BuildMuseCheckErrorMessage(type, shown, custom, details);
  };
  spi::CheckResult r = spi::RunInstallCheck(check);
  if (r.Success) {
    if (r.Version.empty()) r.Version = "unknown";
    log::Info("Check: succeeded", {{"resolved", r.Location}, {"version", r.Version}});
  }
  return r;
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckMuse(custom_command); }

}  // namespace vellumark::providers::musecode
