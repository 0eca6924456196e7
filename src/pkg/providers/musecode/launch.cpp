#include "pkg/providers/musecode/launch.h"

#include "pkg/log/log.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/watcher.h"

namespace vellumark::providers::musecode {

namespace {

class RunWatcher : public kit::AgentWatcher {
 public:
  core::Error Start(const kit::WatcherStart& s) override {
    watcher_.SetDebugRaw(s.DebugRaw);
    return watcher_.Start(s.Dir, s.Callback);
  }
  core::Error Stop() override {
    watcher_.Stop();
    return {};
  }

 private:
  MuseWatcher watcher_;
};

}  // namespace

const kit::TerminalAgent& MuseAgent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "muse";
    a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
    a.ExpandTilde = false;
    a.ResumeSubcommand = "resume";
    a.PathVars = {"XDG_DATA_HOME"};
    a.InvalidIDContext = "muse: invalid resume session id";
    a.ResumeLog = "ExecuteMuse: Resuming Muse Code session";
    a.StartLog = "ExecuteMuse: Starting Muse Code process";
    a.StartLogAttrs = kit::TerminalAgent::StartAttrs::kCommand;
    a.StartFailureContext = "failed to start muse";
    a.WaitLog = "ExecuteMuse: Waiting for Muse Code to exit";
    a.ExitedNormallyLog = "ExecuteMuse: Muse Code exited normally";
    a.ExitedLog = "ExecuteMuse: Muse Code exited";
    a.FailureContext = "muse execution failed";

    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    a.RunStartLog = "ExecAgentAndWatch: Starting Muse Code";
    a.WatcherFailedLog = "Failed to start watcher";
    // The agent still runs, but nothing it writes is saved live: say so.
    a.WatcherFailureNotice = [](const core::Error& err) {
      log::UserWarn("Muse Code sessions will not be saved while the agent runs: {}", err.Text());
      log::UserMessage("Run `vellumark sync muse` afterwards to save them.\n");
    };
    a.RunResumeLog = "Attempting to resume Muse Code session";
    a.WatchStartLog = "WatchAgent: Starting Muse Code activity monitoring";
    a.WatchStartFailedLog = "WatchAgent: Failed to start Muse session watcher";
    a.UsualWatchLogs = true;
    return a;
  }();
  return agent;
}

MuseCommand ParseMuseCommand(const std::string& custom_command) {
  return kit::ParseAgentCommand(MuseAgent(), custom_command);
}

MuseCommand ParseMuseRunCommand(const std::string& custom_command, const std::string& resume_session_id) {
  return kit::ParseRunCommand(MuseAgent(), custom_command, resume_session_id);
}

core::Error ExecuteMuse(const std::string& project_path, const std::string& custom_command,
                        const std::string& resume_session_id) {
  return kit::ExecuteAgent(MuseAgent(), project_path, custom_command, resume_session_id);
}

const kit::TerminalAgent& Provider::Terminal() const { return MuseAgent(); }

}  // namespace vellumark::providers::musecode
