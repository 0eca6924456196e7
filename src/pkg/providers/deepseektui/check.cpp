#include "pkg/providers/deepseektui/check.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/launch.h"
#include "pkg/providers/deepseektui/provider.h"

namespace vellumark::providers::deepseektui {

std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& path, bool custom_command,
                                   const std::string& error_output) {
  std::string m;
  if (error_type == spi::kCheckPermissionDenied) {
    m += "Vellumark cannot execute DeepSeek TUI due to permissions.\n\n";
    m += fmt::format("Try: chmod +x {}\n", path);
    return m;
  }
  if (error_type == spi::kCheckNotFound) {
    m += "DeepSeek TUI was not found.\n\n";
    if (custom_command) {
      m += "• Verify the custom path you provided is executable.\n";
      m += fmt::format("• Provided command: {}\n", path);
    } else {
      m += "• Install DeepSeek TUI and ensure `deepseek` is on your PATH.\n";
      m += "• Re-run `vellumark check deepseek` after installation.\n";
    }
    return m;
  }
  m += "`deepseek --version` failed.\n\n";
  if (!error_output.empty()) m += "Error output:\n" + error_output + "\n\n";
  m += "Run `deepseek --version` manually to diagnose, then retry.";
  return m;
}

spi::CheckResult CheckDeepSeek(const std::string& custom_command, const spi::ProbeOptions& probe) {
  const bool custom = !core::TrimSpace(custom_command).empty();
  DeepSeekCommand cmd = ParseCommand(custom_command);
  log::Info("Check: verifying DeepSeek TUI installation", {{"command", cmd.program}, {"customCommand", custom}});
  spi::InstallCheck check;
  check.ProviderID = kRegistryID;
  check.CommandPath = cmd.program;
  check.CustomCommand = custom;
  check.VersionFlag = "--version";
  check.Probe = probe;
  check.ParseVersion = [](const std::string& out) {
    std::string v = core::TrimSpace(out);
    return v.empty() ? std::string("unknown") : v;
  };
  check.HelpText = [&](const std::string& type, const std::string& details) {
    return BuildCheckErrorMessage(type, cmd.program, custom, details);
  };
  spi::CheckResult r = spi::RunInstallCheck(check);
  if (r.Success) {
    log::Info("Check: succeeded", {{"resolved", r.Location}, {"version", r.Version}});
  } else {
    log::Info("Check: failed", {{"command", cmd.program}, {"errorType", r.ErrorType}});
  }
  return r;
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckDeepSeek(custom_command); }

}  // namespace vellumark::providers::deepseektui
