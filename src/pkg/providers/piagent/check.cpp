// The Pi installation check: `pi --version` answers with any version text;
// a failure comes back with a help text for the user. The probe has a time
// limit, so an agent that hangs cannot hang `check`.
#include <fmt/core.h>

#include "pkg/providers/piagent/launch.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::piagent {

namespace {

constexpr const char* kPiWebsite = "https://www.npmjs.com/package/@earendil-works/pi-coding-agent";

// Chooses the help text by error type. Permission and not-found failures return early with their
// own advice, and any other type falls through to the generic text at the end. A not-found error
// without a custom command gives the npm install hint, while the same error with one asks the user
// to verify the path they provided.
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                   const std::string& error_output) {
  std::string m;
  if (error_type == kit::kCheckPermissionDenied) {
    m += "Vellumark cannot execute the pi binary due to permissions.\n\n";
    m += fmt::format("Verify execute permissions for the binary in: {}\n", command);
    return m;
  }
  if (error_type == kit::kCheckNotFound) {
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
  // An error type unknown to this function also lands here, so the user still gets a command to
  // try by hand. The captured output is added only when there is some, which avoids an empty
  // "Error output:" section.
  m += fmt::format("`{} {}` failed.\n\n", command, "--version");
  if (!error_output.empty()) m += "Error output:\n" + error_output + "\n\n";
  m += fmt::format("Run `{} {}` manually to diagnose, then retry.", command, "--version");
  return m;
}

}  // namespace

// Starts from the shared Pi description and sets only what is particular to the check. The message
// builder is stored as a callback, so its parameter list has to stay in step with the type of the
// Message field.
kit::AgentCheck Provider::InstallCheck(const std::string&) const {
  kit::AgentCheck a = kit::CheckFor(PiAgent(), kRegistryID);
  a.ShowTypedCommand = true;
  a.ProbeWithCommandArgs = true;
  a.Message = BuildCheckErrorMessage;
  a.AnalyticsGetsEmptyVersion = true;
  a.VersionFromStderr = true;
  a.StartLog = "Check: starting Pi version probe";
  a.FailedLog = "Check: Pi version probe failed";
  a.FailedLogError = true;
  a.DoneLog = "Check: Pi version probe finished";
  return a;
}

}  // namespace vellumark::providers::piagent
