#include "pkg/providers/qwencode/check.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/qwencode/launch.h"
#include "pkg/providers/qwencode/provider.h"

namespace vellumark::providers::qwencode {

std::string BuildQwenCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                       const std::string& error_output) {
  std::string m;
  if (error_type == spi::kCheckPermissionDenied) {
    m += "Qwen Code exists but isn't executable.\n\n";
    m += fmt::format("• Fix permissions: `chmod +x {}`\n", command);
    m += "• Some package managers install the binary as root; run Vellumark with a path you can execute.\n";
    return m;
  }
  if (error_type == spi::kCheckNotFound) {
    m += "Qwen Code could not be found.\n\n";
    if (custom_command) {
      m += "• Verify the path you supplied actually points to the `qwen` executable.\n";
      m += fmt::format("• Provided command: {}\n", command);
    } else {
      m += fmt::format("• Install Qwen Code with `npm install -g @qwen-code/qwen-code` or see {}\n", kQwenRepository);
      m += "• Ensure `qwen` is on your PATH or pass a custom command via `vellumark check qwen -c \"path/to/qwen\"`.\n";
    }
    return m;
  }
  m += fmt::format("`{} {}` failed.\n\n", command, "--version");
  if (!error_output.empty()) m += fmt::format("Error output:\n{}\n\n", error_output);
  m += "• Try running `qwen --version` directly in your terminal.\n";
  m += "• If you upgraded recently, reinstall the CLI to refresh dependencies.\n";
  return m;
}

spi::CheckResult CheckQwen(const std::string& custom_command, const spi::ProbeOptions& probe) {
  log::Info("Check: Starting Qwen Code check", {{"command", custom_command}});
  const bool custom = !custom_command.empty();
  const QwenCommand cmd = ParseQwenCommand(custom_command);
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
    return BuildQwenCheckErrorMessage(type, shown, custom, details);
  };
  spi::CheckResult r = spi::RunInstallCheck(check);
  if (r.Success) {
    if (r.Version.empty()) r.Version = "unknown";
    log::Info("Check: Qwen Code check succeeded", {{"version", r.Version}, {"resolved", r.Location}});
  } else {
    log::Info("Check: Qwen Code unavailable", {{"command", cmd.program}, {"error", r.ErrorType}});
  }
  return r;
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckQwen(custom_command); }

}  // namespace vellumark::providers::qwencode
