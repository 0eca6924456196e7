/*
 * Supplies the Copilot-specific parts of an installation check that the shared kit carries out:
 * reading a version out of the probe's output and wording the help text for a failure.
 * InstallCheck starts from the CopilotAgent description and hands both functions over as
 * callbacks, so neither runs until the check calls it. The help text has three forms, picked by
 * the error type: not executable, not found, and anything else.
 */
#include "pkg/providers/copilotcli/check.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/providers/copilotcli/launch.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::copilotcli {

std::string ParseVersion(std::string_view output) {
  std::string_view t = core::TrimUnicodeSpace(output);
  // Without a newline, find returns npos and substr keeps the whole text.
  t = t.substr(0, t.find('\n'));
  auto words = kit::SplitUnicodeFields(t);
  if (words.empty()) return "unknown";
  std::string v(words.back());
  // One dot goes, so "GitHub Copilot CLI 1.0.34." gives "1.0.34", while "v1.." still ends in a dot
  // as "v1.".
  if (!v.empty() && v.back() == '.') v.pop_back();
  return v;
}

std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom,
                                   const std::string& error_output) {
  std::string m;
  if (error_type == kit::kCheckPermissionDenied) {
    m += "Copilot CLI exists but isn't executable.\n\n";
    m += fmt::format("• Fix permissions: `chmod +x {}`\n", command);
    return m;
  }
  if (error_type == kit::kCheckNotFound) {
    m += "Copilot CLI could not be found.\n\n";
    if (custom) {
      m += "• Verify the path you supplied points to the `copilot` executable.\n";
      m += fmt::format("• Provided command: {}\n", command);
    } else {
      m += "• Install GitHub Copilot CLI and ensure `copilot` is on your PATH.\n";
      m += "• Or pass a custom command via `vellumark check copilot -c \"path/to/copilot\"`.\n";
    }
    return m;
  }
  // Error types other than the two above end up here, so an unfamiliar one still gets a message.
  m += fmt::format("`{} --version` failed.\n\n", command);
  if (!error_output.empty()) m += fmt::format("Error output:\n{}\n\n", error_output);
  m += fmt::format("• Try running `{} --version` directly in your terminal.\n", command);
  return m;
}

kit::AgentCheck Provider::InstallCheck(const std::string& custom_command) const {
  kit::AgentCheck a = kit::CheckFor(CopilotAgent(), kRegistryID);
  a.CustomUnlessUnicodeBlank = true;
  a.ProbeWithCommandArgs = true;
  a.VersionFlagBeforeSeparator = true;
  a.ParseVersion = [](const std::string& out) { return ParseVersion(out); };
  // ParseVersion already names a silent probe "unknown".
  a.EmptyVersion = "";
  // A failed lookup names the program; a failed run what ran, with the
  // custom command's arguments unless it could not be executed at all.
  a.Message = [command = ParseCommand(custom_command)](const std::string& type, const std::string&, bool custom,
                                                        const std::string& details) {
    // The lookup happens here, when a failure is being worded, so the message can show the
    // resolved path rather than the word the user typed.
    auto resolved = kit::LookPathForCheck(command.program);
    if (!resolved.ok()) return BuildCheckErrorMessage(type, command.program, custom, details);
    std::string shown = *resolved;
    // The permission text puts this string after chmod +x, where arguments would read as further
    // file names.
    if (type != kit::kCheckPermissionDenied) {
      for (const std::string& arg : command.args) shown += " " + arg;
    }
    return BuildCheckErrorMessage(type, shown, custom, details);
  };
  a.UsualLogs = true;
  a.LookupFailedLog = "Check: binary lookup failed";
  a.ProbeFailedLog = "Check: version probe failed";
  return a;
}

}  // namespace vellumark::providers::copilotcli
