#include "pkg/providers/antigravitycli/check.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/launch.h"
#include "pkg/providers/antigravitycli/provider.h"

namespace vellumark::providers::antigravitycli {

std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& path, bool custom_command,
                                   const std::string& error_output) {
  std::string m;
  if (error_type == spi::kCheckPermissionDenied) {
    m += "Vellumark cannot execute the Antigravity CLI due to permissions.\n\n";
    m += fmt::format("Try: chmod +x {}\n", path);
    return m;
  }
  if (error_type == spi::kCheckNotFound) {
    m += "Antigravity CLI was not found.\n\n";
    if (custom_command) {
      m += "• Verify the custom path you provided is executable.\n";
      m += fmt::format("• Provided command: {}\n", path);
    } else {
      m += "• Install the Antigravity CLI and ensure `agy` is on your PATH.\n";
      m += "• Re-run `vellumark check antigravity` after installation.\n";
    }
    return m;
  }
  m += fmt::format("`{} --version` failed.\n\n", path);
  if (!error_output.empty()) m += "Error output:\n" + error_output + "\n\n";
  m += fmt::format("Run `{} --version` manually to diagnose, then retry.", path);
  return m;
}

spi::CheckResult CheckAntigravity(const std::string& custom_command, const spi::ProbeOptions& probe) {
  const bool custom = !core::TrimSpace(custom_command).empty();
  AgyCommand cmd = ParseCommand(custom_command);
  log::Info("Check: verifying Antigravity CLI installation", {{"command", cmd.program}, {"customCommand", custom}});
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
  std::string resolved = cmd.program;
  if (auto p = spi::LookPathForCheck(cmd.program)) resolved = *p;
  check.HelpText = [&](const std::string& type, const std::string& details) {
    // A failed lookup names the command as given, a failed run what ran.
    return BuildCheckErrorMessage(type, resolved, custom, details);
  };
  spi::CheckResult r = spi::RunInstallCheck(check);
  if (r.Success) {
    log::Info("Check: succeeded", {{"resolved", r.Location}, {"version", r.Version}});
  } else {
    log::Info("Check: failed", {{"command", cmd.program}, {"errorType", r.ErrorType}});
  }
  return r;
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckAntigravity(custom_command); }

}  // namespace vellumark::providers::antigravitycli
