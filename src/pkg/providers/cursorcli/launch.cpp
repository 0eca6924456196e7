/*
 * Describes to the terminal-agent kit how cursor-agent is run and how its store is watched, and
 * leaves the process handling to the kit. CursorAgent builds one shared description, from which
 * plain runs, watched runs and the provider's Terminal hook start. A plain run copies it to set
 * its own interrupt handling, while a watched run passes it on unchanged together with the session
 * callback. The description also carries the factory for RunWatcher and the function that looks up
 * the default command.
 */
#include "pkg/providers/cursorcli/launch.h"

#include <sys/stat.h>

#include <memory>

#include "pkg/log/log.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::cursorcli {

namespace {

class RunWatcher : public kit::HeldWatcher<CursorWatcher> {
 public:
  core::Error Start(const kit::WatcherStart& s) override {
    return Keep(WatchCursorProject(s.Dir, s.DebugRaw, s.Callback));
  }
  // A watch tells a watcher that cannot be made from one that cannot start.
  core::Error StartWatch(const kit::WatcherStart& s) override {
    auto w = NewCursorWatcher(s.Dir, s.DebugRaw, s.Callback);
    if (!w) {
      log::Error("WatchAgent: Failed to create Cursor watcher", {{"error", w.error()}});
      return w.error().Wrap("failed to create watcher");
    }
    // A failed start returns before Keep is reached, so a watcher that never ran is not held.
    if (core::Error e = (*w)->Start()) {
      log::Error("WatchAgent: Failed to start Cursor watcher", {{"error", e}});
      return e.Wrap("failed to start watcher");
    }
    return Keep(std::move(*w));
  }
};

}  // namespace

// The description is built on the first call and shared from then on; C++ makes that
// initialisation happen once even with several threads. Callers get a const reference and must
// copy it to change a setting.
const kit::TerminalAgent& CursorAgent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "cursor-agent";
    a.DefaultCommand = GetDefaultCursorCommand;
    a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
    a.ResumeFlags = {"--resume"};
    a.TrimResumeID = true;
    a.PrepareLog = "Preparing to execute Cursor CLI";
    a.ResumeLog = "ExecuteCursorCLI: Resuming session";
    a.ResumeLogAfterCommand = true;
    // Replaces an inherited FORCE_COLOR instead of adding a second entry
    // that the agent's getenv would never see.
    a.Environment = [](kit::Command& cmd) {
      cmd.SetEnv("FORCE_COLOR", "1");
      return core::Error();
    };
    a.StartLog = "ExecuteCursorCLI: Starting Cursor CLI process";
    a.StartLogAttrs = kit::TerminalAgent::StartAttrs::kCommandArgs;
    a.StartFailureContext = "failed to start cursor-agent";
    a.StartedLog = "ExecuteCursorCLI: Cursor CLI started";
    a.ForwardInterrupt = true;
    a.InterruptLog = "ExecuteCursorCLI: Received signal, terminating Cursor CLI";
    a.InterruptFailedLog = "ExecuteCursorCLI: Could not interrupt child";
    a.KillFailedLog = "ExecuteCursorCLI: Could not kill child";
    a.ExitedNormallyLog = "ExecuteCursorCLI: Cursor CLI exited normally";
    a.FailureContext = "cursor-agent execution failed";
    a.RunFailureContext = "cursor CLI execution failed";

    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    kit::UseMonitoringLogs(a, "Cursor CLI");
    // The ID becomes a command-line argument.
    a.ValidateIDBeforeWatch = true;
    a.InvalidIDMessage = "invalid Cursor CLI session ID to resume: {}";
    a.EarlyResumeLog = "Resuming Cursor session";
    a.WatcherFailureContext = "failed to start Cursor watcher";
    a.RunExecLog = "Executing Cursor CLI";
    a.WatchFailureContext = "";
    return a;
  }();
  return agent;
}

// Tries PATH first, then the two install folders in order. With the home directory /home/u, the
// first candidate is /home/u/.cursor/bin/cursor-agent. If nothing is found, the bare name is still
// returned, so a missing program shows up when it is started, not here.
std::string GetDefaultCursorCommand() {
  if (kit::LookPath("cursor-agent")) {
    log::Info("Found cursor-agent in PATH");
    return "cursor-agent";
  }
  const std::string home = kit::HomeDir();
  if (!home.empty()) {
    for (const std::string& p : {kit::JoinPath({home, ".cursor", "bin", "cursor-agent"}),
                                 kit::JoinPath({home, ".local", "bin", "cursor-agent"})}) {
      struct stat st;
      // lstat examines the entry itself, so a symbolic link counts as found without being
      // followed.
      if (::lstat(p.c_str(), &st) == 0) {
        log::Info("Found cursor-agent", {{"path", p}});
        return p;
      }
    }
  }
  log::Info("Using cursor-agent from PATH (may not exist)");
  return "cursor-agent";
}

core::Error ExecuteCursorCLI(const std::string& project_path, const std::string& custom_command,
                             const std::string& resume_session_id, const LaunchOptions& options) {
  // Works on a copy, because the shared description is const and these interrupt settings belong
  // to this run alone.
  kit::TerminalAgent agent = CursorAgent();
  agent.InterruptKillAfter = options.KillAfter;
  agent.Interrupt = options.Interrupt;
  return kit::ExecuteAgent(agent, project_path, custom_command, resume_session_id);
}

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback) {
  return kit::ExecAgentAndWatch(CursorAgent(), project_path, custom_command, resume_session_id, debug_raw, callback);
}

const kit::TerminalAgent& Provider::Terminal() const { return CursorAgent(); }

}  // namespace vellumark::providers::cursorcli
