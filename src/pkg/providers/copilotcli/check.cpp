#include "pkg/providers/copilotcli/check.h"

#include <fmt/core.h>

#include "pkg/analytics/analytics.h"
#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/launch.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::copilotcli {

namespace {
constexpr const char* kVersionFlag = "--version";
}

std::string ParseVersion(std::string_view output) {
  std::string_view t = kit::TrimUnicodeSpace(output);
  t = t.substr(0, t.find('\n'));
  auto words = kit::SplitUnicodeFields(t);
  if (words.empty()) return "unknown";
  std::string v(words.back());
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
  m += fmt::format("`{} {}` failed.\n\n", command, kVersionFlag);
  if (!error_output.empty()) m += fmt::format("Error output:\n{}\n\n", error_output);
  m += fmt::format("• Try running `{} {}` directly in your terminal.\n", command, kVersionFlag);
  return m;
}

spi::CheckResult CheckCopilot(const std::string& custom_command, const kit::ProbeOptions& probe) {
  const CopilotCommand command = ParseCommand(custom_command);
  const bool custom = !kit::TrimUnicodeSpace(custom_command).empty();
  log::Info("Check: verifying Copilot CLI installation", {{"command", command.program}, {"customCommand", custom}});

  analytics::CheckAttempt attempt;
  attempt.provider = kRegistryID;
  attempt.custom_command = custom;
  attempt.command_path = command.program;
  attempt.version_flag = kVersionFlag;

  spi::CheckResult result;
  auto resolved = kit::LookPathForCheck(command.program);
  if (!resolved) {
    result.ErrorType = kit::ClassifyCheckError(resolved.error());
    log::Info("Check: binary lookup failed", {{"command", command.program}, {"error", resolved.error()}});
    analytics::TrackCheckFailure(result.ErrorType, resolved.error().Text(), "", attempt);
    result.ErrorMessage = BuildCheckErrorMessage(result.ErrorType, command.program, custom, "");
    return result;
  }
  attempt.resolved_path = *resolved;

  // A copilot that never answers must not hang the check: the shared probe
  // time-out ends it and the failure is "unknown".
  kit::ProbeResult run = kit::RunVersionProbe(*resolved, InsertBeforeSeparator(command.args, kVersionFlag), probe);
  if (!run.Err) {
    result.Success = true;
    result.Version = ParseVersion(run.Stdout);
    result.Location = *resolved;
    log::Info("Check: succeeded", {{"resolved", *resolved}, {"version", result.Version}});
    analytics::TrackCheckSuccess(result.Version, attempt);
    return result;
  }
  result.ErrorType = kit::ClassifyCheckExecutionError(run.Err);
  const std::string stderr_text = core::TrimSpace(run.Stderr);
  log::Info("Check: version probe failed", {{"resolved", *resolved},
                                            {"errorType", result.ErrorType},
                                            {"stderr", stderr_text},
                                            {"error", run.Err}});
  if (!kit::ProbesCancelled()) analytics::TrackCheckFailure(result.ErrorType, run.Err.Text(), stderr_text, attempt);
  std::string shown = *resolved;
  if (result.ErrorType != kit::kCheckPermissionDenied) {
    for (const std::string& a : command.args) shown += " " + a;
  }
  result.Location = *resolved;
  result.ErrorMessage = BuildCheckErrorMessage(result.ErrorType, shown, custom, stderr_text);
  return result;
}

}  // namespace vellumark::providers::copilotcli
