// The installation check, the command line of `opencode` and its
// foreground launch.
#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/opencode/provider.h"

namespace vellumark::providers::opencode {

namespace {

constexpr const char* kWebSite = "https://opencode.ai";

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

OpenCodeCommand ParseOpenCodeCommand(const std::string& custom_command) {
  if (!custom_command.empty()) {
    std::vector<std::string> words = kit::SplitCommandLine(custom_command);
    if (!words.empty()) return {words[0], std::vector<std::string>(words.begin() + 1, words.end())};
  }
  return {"opencode", {}};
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

spi::CheckResult Provider::Check(const std::string& custom_command) {
  const OpenCodeCommand command = ParseOpenCodeCommand(custom_command);
  const bool custom = !custom_command.empty();
  log::Info("Check: verifying OpenCode installation", {{"command", command.program}, {"customCommand", custom}});
  std::vector<std::string> probe_args = command.args;
  probe_args.push_back("--version");
  const std::string probe_text =
      custom ? custom_command + " --version" : JoinWords([&] {
        std::vector<std::string> w{command.program};
        w.insert(w.end(), probe_args.begin(), probe_args.end());
        return w;
      }());

  std::string probe_stderr;
  kit::InstallCheck check;
  check.ProviderID = kRegistryID;
  check.CommandPath = command.program;
  check.CustomCommand = custom;
  check.VersionFlag = "--version";
  check.ProbeArgs = probe_args;
  check.Probe = probe;
  // The accepted run's standard error, for a version printed only there.
  check.Judge = [&](const std::string&, const std::string& err) {
    probe_stderr = err;
    return std::string();
  };
  check.ParseVersion = [&](const std::string& out) {
    std::string v = core::TrimSpace(out);
    if (v.empty()) v = core::TrimSpace(probe_stderr);
    if (v.empty()) v = "unknown";
    return v;
  };
  check.HelpText = [&](const std::string& type, const std::string& details) {
    // A lookup failure shows the program; a failed probe the probe's
    // command line (and its resolved path in the permission hint).
    auto resolved = kit::LookPathForCheck(command.program);
    const bool looked_up = resolved.ok();
    return BuildCheckErrorMessage(type, looked_up ? probe_text : command.program, looked_up ? *resolved : "",
                                  custom, details);
  };
  spi::CheckResult r = kit::RunInstallCheck(check);
  if (r.Success) {
    log::Info("Check: succeeded", {{"resolved", r.Location}, {"version", r.Version}});
  } else {
    log::Info("Check: failed", {{"errorType", r.ErrorType}, {"resolved", r.Location}});
  }
  return r;
}

core::Error ExecuteOpenCode(const std::string& custom_command, const std::string& project_path,
                            const std::string& resume_session_id) {
  OpenCodeCommand command = ParseOpenCodeCommand(custom_command);
  command.args = kit::EnsureResumeFlagArgs(command.args, resume_session_id, {"--session", "-s"});
  kit::Command cmd(command.program, command.args);
  // OpenCode and the provider must see the same database.
  kit::RunInProject(cmd, project_path, {"XDG_DATA_HOME"});
  cmd.Stdin = cmd.Stdout = cmd.Stderr = kit::Stdio::Inherit;
  log::Info("executeOpenCode: Starting OpenCode process",
            {{"command", command.program}, {"args", JoinWords(command.args)}, {"projectPath", project_path}});
  if (auto err = cmd.Start()) return err.Wrap("failed to start opencode");
  log::Info("executeOpenCode: Waiting for OpenCode to exit");
  core::Error err = cmd.Wait();
  if (!err) {
    log::Info("executeOpenCode: OpenCode exited normally", {{"exitCode", 0}});
    return {};
  }
  if (const auto* exit = err.As<kit::ExitError>()) {
    log::Info("executeOpenCode: OpenCode exited", {{"exitCode", exit->Code}});
    return spi::NewAgentExitError(kAgentName, exit->Code);
  }
  return err.Wrap("opencode execution failed");
}

}  // namespace vellumark::providers::opencode
