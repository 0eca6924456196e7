#include "pkg/providers/grokbuild/check.h"

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/launch.h"
#include "pkg/providers/grokbuild/provider.h"

namespace vellumark::providers::grokbuild {

std::string BuildGrokCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                       const std::string& error_output) {
  std::string m;
  if (error_type == spi::kCheckPermissionDenied) {
    m += "Grok Build exists but isn't executable.\n\n";
    m += fmt::format("• Fix permissions: `chmod +x {}`\n", command);
    m += "• Some installers place the binary as root; run Vellumark with a path you can execute.\n";
    return m;
  }
  if (error_type == spi::kCheckNotFound) {
    m += "Grok Build could not be found.\n\n";
    if (custom_command) {
      m += "• Verify the path you supplied actually points to the `grok` executable.\n";
      m += fmt::format("• Provided command: {}\n", command);
    } else {
      m += fmt::format("• Install Grok Build with `curl -fsSL {} | bash` or see {}\n", kGrokInstallScript, kGrokCLIPage);
      m += "• Ensure `grok` is on your PATH or pass a custom command via `vellumark check grok -c \"path/to/grok\"`.\n";
    }
    return m;
  }
  m += "`grok --version` failed.\n\n";
  if (!error_output.empty()) m += fmt::format("Error output:\n{}\n\n", error_output);
  m += "• Try running `grok --version` directly in your terminal.\n";
  m += "• If you upgraded recently, reinstall the CLI to refresh its dependencies.\n";
  return m;
}

spi::CheckResult CheckGrok(const std::string& custom_command, const spi::ProbeOptions& probe) {
  const bool custom = !custom_command.empty();
  const GrokCommand cmd = ParseGrokCommand(custom_command);
  log::Info("Check: verifying Grok Build installation", {{"command", cmd.program}, {"customCommand", custom}});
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
    return BuildGrokCheckErrorMessage(type, shown, custom, details);
  };
  spi::CheckResult r = spi::RunInstallCheck(check);
  if (r.Success) {
    log::Info("Check: succeeded", {{"resolved", r.Location}, {"version", r.Version}});
  } else {
    log::Info("Check: Grok Build unavailable", {{"command", cmd.program}, {"error", r.ErrorType}});
  }
  return r;
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckGrok(custom_command); }

}  // namespace vellumark::providers::grokbuild
