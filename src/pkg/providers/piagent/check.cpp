#include "pkg/providers/piagent/check.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/piagent/launch.h"
#include "pkg/providers/piagent/provider.h"

namespace vellumark::providers::piagent {

std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                   const std::string& error_output) {
  std::string m;
  if (error_type == spi::kCheckPermissionDenied) {
    m += "Vellumark cannot execute the pi binary due to permissions.\n\n";
    m += fmt::format("Verify execute permissions for the binary in: {}\n", command);
    return m;
  }
  if (error_type == spi::kCheckNotFound) {
    m += "The pi coding agent was not found.\n\n";
    if (custom_command) {
      m += "• Verify the custom command/path you provided exists and is executable.\n";
      m += fmt::format("• Provided command: {}\n", command);
    } else {
      m += fmt::format(
          "• Install pi (`npm install -g @earendil-works/pi-coding-agent`, see {}) and ensure `pi` is on your PATH.\n",
          kPiWebsite);
      m += "• Re-run `vellumark check pi` after installation.\n";
    }
    return m;
  }
  m += fmt::format("`{} {}` failed.\n\n", command, "--version");
  if (!error_output.empty()) m += "Error output:\n" + error_output + "\n\n";
  m += fmt::format("Run `{} {}` manually to diagnose, then retry.", command, "--version");
  return m;
}

spi::CheckResult CheckPi(const std::string& custom_command, const spi::ProbeOptions& probe) {
  const bool custom = !core::TrimSpace(custom_command).empty();
  PiCommand cmd = ParsePiCommand(custom_command);
  const std::string shown = custom ? core::TrimSpace(custom_command) : cmd.program;
  log::Info("Check: starting Pi version probe", {{"command", shown}});
  spi::InstallCheck check;
  check.ProviderID = kRegistryID;
  check.CommandPath = cmd.program;
  check.CustomCommand = custom;
  check.VersionFlag = "--version";
  check.ProbeArgs = cmd.args;
  check.ProbeArgs.push_back("--version");
  check.Probe = probe;
  std::string version;
  check.Judge = [&](const std::string& out, const std::string& err) {
    version = core::TrimSpace(out);
    if (version.empty()) version = core::TrimSpace(err);
    if (version.empty()) version = "unknown";
    return std::string();
  };
  check.HelpText = [&](const std::string& type, const std::string& details) {
    return BuildCheckErrorMessage(type, shown, custom, details);
  };
  spi::CheckResult r = spi::RunInstallCheck(check);
  if (r.Success) {
    r.Version = version;
  } else {
    log::Error("Check: Pi version probe failed", {{"command", shown}, {"errorType", r.ErrorType}});
  }
  log::Info("Check: Pi version probe finished", {{"success", r.Success}, {"version", r.Version}});
  return r;
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckPi(custom_command); }

}  // namespace vellumark::providers::piagent
