#include "pkg/providers/opencode/launch.h"

#include <memory>

#include "pkg/log/log.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/opencode/watcher.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::opencode {

namespace {

class RunWatcher : public kit::HeldWatcher<SessionWatcher> {
 public:
  core::Error Start(const kit::WatcherStart& s) override {
    // Without a callback nothing is saved live: the agent just runs.
    if (!s.Callback) return {};
    return Keep(SessionWatcher::Start(s.Dir, s.DebugRaw, s.Callback));
  }
};

}  // namespace

const kit::TerminalAgent& OpenCodeAgent() {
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

OpenCodeCommand ParseOpenCodeCommand(const std::string& custom_command) {
  return kit::ParseAgentCommand(OpenCodeAgent(), custom_command);
}

const kit::TerminalAgent& Provider::Terminal() const { return OpenCodeAgent(); }

}  // namespace vellumark::providers::opencode
