#include "pkg/providers/geminicli/check.h"

#include <fmt/core.h>

#include "pkg/providers/geminicli/launch.h"
#include "pkg/providers/geminicli/provider.h"

namespace vellumark::providers::geminicli {

std::string BuildGeminiCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom,
                                         const std::string& error_output) {
  std::string m;
  if (error_type == spi::kCheckNotFound) {
    m += "Gemini CLI could not be found.\n\n";
    if (custom) {
      m += "• Verify the path you supplied actually points to the `gemini` executable.\n";
      m += fmt::format("• Provided command: {}\n", command);
    } else {
      m += fmt::format("• Install Gemini CLI from {}\n", kGetStartedURL);
      m += "• Ensure `gemini` is on your PATH or pass a custom command via `vellumark check gemini -c "
           "\"path/to/gemini\"`.\n";
    }
    return m;
  }
  if (error_type == spi::kCheckPermissionDenied) {
    m += "Gemini CLI exists but isn't executable.\n\n";
    m += fmt::format("• Fix permissions: `chmod +x {}`\n", command);
    m += "• Some package managers install the binary as root; run Vellumark with a path you can execute.\n";
    return m;
  }
  m += "`gemini --version` failed.\n\n";
  if (!error_output.empty()) m += "Error output:\n" + error_output + "\n\n";
  m += "• Try running `gemini --version` directly in your terminal.\n";
  m += "• If you upgraded recently, reinstall the CLI to refresh dependencies.\n";
  return m;
}

spi::CheckResult CheckGemini(const std::string& custom_command, const spi::ProbeOptions& probe) {
  const GeminiCommand command = ParseGeminiCommand(custom_command);
  const bool custom = !custom_command.empty();
  spi::InstallCheck check;
  check.ProviderID = kRegistryID;
  check.CommandPath = command.program;
  check.CustomCommand = custom;
  check.VersionFlag = "--version";
  check.Probe = probe;
  check.HelpText = [&](const std::string& type, const std::string& details) {
    // A failed run names the resolved executable; a failed lookup the
    // command as given.
    auto resolved = spi::LookPathForCheck(command.program);
    return BuildGeminiCheckErrorMessage(type, resolved.ok() ? *resolved : command.program, custom, details);
  };
  return spi::RunInstallCheck(check);
}

}  // namespace vellumark::providers::geminicli
