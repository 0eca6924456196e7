// The OpenCode installation check on the kit: `opencode --version` (a
// version on standard error counts), and the help shown when it fails.
#include <fmt/core.h>

#include "pkg/providers/opencode/launch.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/kit/agentcheck.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::opencode {

namespace {

constexpr const char* kWebSite = "https://opencode.ai";

}  // namespace

kit::AgentCheck Provider::InstallCheck(const std::string& custom_command) const {
  kit::AgentCheck a = kit::CheckFor(OpenCodeAgent(), kRegistryID);
  a.CustomWhenNonEmpty = true;
  a.ProbeWithCommandArgs = true;
  // A version printed only on standard error counts.
  a.VersionFromStderr = true;
  a.Message = [custom_command, command = ParseOpenCodeCommand(custom_command)](
                  const std::string& type, const std::string&, bool custom, const std::string& details) {
    // A lookup failure shows the program; a failed probe the probe's command
    // line (and its resolved path in the permission hint).
    auto resolved = kit::LookPathForCheck(command.program);
    if (!resolved.ok()) return BuildCheckErrorMessage(type, command.program, "", custom, details);
    std::string probe_text = custom ? custom_command : command.program;
    probe_text += " --version";
    return BuildCheckErrorMessage(type, probe_text, *resolved, custom, details);
  };
  a.UsualLogs = true;
  a.FailedLogResolved = true;
  return a;
}

std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command_text,
                                   const std::string& resolved_path, bool custom_command,
                                   const std::string& error_output) {
  std::string m;
  if (error_type == kit::kCheckPermissionDenied) {
    m = "OpenCode exists but isn't executable.\n\n";
    m += fmt::format("• Fix permissions: `chmod +x {}`\n", resolved_path.empty() ? command_text : resolved_path);
    m += "• Some package managers install the binary as root; run Vellumark with a path you can execute.\n";
    return m;
  }
  if (error_type == kit::kCheckNotFound) {
    m = "OpenCode could not be found.\n\n";
    if (custom_command) {
      m += "• Verify the path you supplied actually points to the `opencode` executable.\n";
      m += fmt::format("• Provided command: {}\n", command_text);
    } else {
      m += fmt::format("• Install OpenCode ({}) and ensure `opencode` is on your PATH.\n", kWebSite);
      m += "• Or pass a custom command via `vellumark check opencode -c \"path/to/opencode\"`.\n";
    }
    return m;
  }
  m = fmt::format("`{}` failed.\n\n", command_text);
  if (!error_output.empty()) m += fmt::format("Error output:\n{}\n\n", error_output);
  m += fmt::format("• Try running `{}` directly in your terminal.\n", command_text);
  m += "• If you upgraded recently, reinstall OpenCode to refresh its installation.\n";
  return m;
}

}  // namespace vellumark::providers::opencode
