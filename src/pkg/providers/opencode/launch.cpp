// How `opencode` runs for the user and how its installation is checked,
// told to the terminal-agent kit: the command (a custom command line or
// `opencode`), the resumed session after "--session", the staged import
// before the launch, and the database watched while it runs.
#include <fmt/core.h>

#include <memory>

#include "pkg/log/log.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/opencode/watcher.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::opencode {

namespace {

constexpr const char* kWebSite = "https://opencode.ai";

class RunWatcher : public kit::HeldWatcher<SessionWatcher> {
 public:
  core::Error Start(const kit::WatcherStart& s) override {
    // Without a callback nothing is saved live: the agent just runs.
    if (!s.Callback) return {};
    return Keep(SessionWatcher::Start(s.Dir, s.DebugRaw, s.Callback));
  }
};

const kit::TerminalAgent& Agent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "opencode";
    a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
    a.ExpandTilde = false;
    a.ResumeFlags = {"--session", "-s"};
    // OpenCode and the provider must see the same database.
    a.PathVars = {"XDG_DATA_HOME"};
    a.InvalidIDContext = "opencode: invalid resume session id";
    kit::UseProcessLogs(a, "executeOpenCode", "OpenCode", "opencode");
    kit::UseWatcherLogs(a, "OpenCode", "OpenCode");
    a.StartLogAttrs = kit::TerminalAgent::StartAttrs::kCommandArgsProject;

    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    a.StoreProjectPath = CanonicalProjectPath;
    // A session resumed from another agent is imported before the launch.
    a.BeforeRun = ImportStagedSession;
    a.RunStartLogKey = "projectPath";
    a.RunStartLogAttrs = kit::TerminalAgent::RunStartAttrs::kResumeDebug;
    // The ID becomes an argument of the agent: one that reads as an option
    // or a path is refused before anything starts, rather than dropped so
    // that a fresh session passes for the resumed one.
    a.ValidateIDBeforeWatch = true;
    a.WatcherFailedLog = "ExecAgentAndWatch: Failed to start OpenCode session watcher";
    // The agent still runs; the user learns that this run is not saved live
    // and how to save it afterwards.
    a.WatcherFailureNotice = [](const core::Error& err) {
      log::UserWarn("Could not watch OpenCode's sessions ({}); this run is not saved live. "
                    "Run `vellumark sync opencode` afterwards to save it.\n",
                    err.Text());
    };
    a.RunDoneLog = "ExecAgentAndWatch: OpenCode session finished";
    return a;
  }();
  return agent;
}

}  // namespace

kit::AgentCheck Provider::InstallCheck(const std::string& custom_command) const {
  kit::AgentCheck a = kit::CheckFor(Agent(), kRegistryID);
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

OpenCodeCommand ParseOpenCodeCommand(const std::string& custom_command) {
  return kit::ParseAgentCommand(Agent(), custom_command);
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

const kit::TerminalAgent& Provider::Terminal() const { return Agent(); }

}  // namespace vellumark::providers::opencode
