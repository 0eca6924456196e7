/*
 * Describes to the shared terminal-agent kit how Copilot CLI is started, resumed and watched.
 * CopilotAgent holds that description, and both ParseCommand and Provider::Terminal draw on it.
 * The description in turn points back at the ID validator, the tilde expansion and the watcher
 * factory defined here, which the kit calls when it needs them.
 */
#include "pkg/providers/copilotcli/launch.h"

#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/providers/copilotcli/watcher.h"

namespace vellumark::providers::copilotcli {

namespace {

// A watch starts the watcher whatever the callback; a run without one
// saves nothing live and needs none.
class RunWatcher : public kit::HeldWatcher<SessionWatcher> {
 public:
  // Without a callback this returns an empty error, which means success, so the run goes ahead
  // unwatched.
  core::Error Start(const kit::WatcherStart& s) override { return s.Callback ? StartWatch(s) : core::Error(); }
  core::Error StartWatch(const kit::WatcherStart& s) override {
    return Keep(StartWatcherWithHook(s.Dir, s.ResumeSessionID, s.DebugRaw, s.Callback, nullptr));
  }
};

// The ID becomes a command-line argument and names a store directory.
core::Error ValidateResumeID(std::string_view id) {
  // Both checks must pass. They answer in opposite senses: the kit's result is true when it
  // refuses the ID, the store's when it accepts it, hence the single negation.
  if (kit::ValidateSessionID(id) || !IsValidSessionID(id)) {
    return core::Error::Format("invalid Copilot CLI session ID to resume: {}", id);
  }
  return {};
}

}  // namespace

const kit::TerminalAgent& CopilotAgent() {
  // The lambda runs once, on the first call, even if threads race to it. Callers share one const
  // object that lives until the program ends, so nothing specific to a single run belongs in it.
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "copilot";
    a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
    a.ExpandProgram = ExpandTilde;
    a.ResumeFlags = {"--resume", "-r"};
    a.ResumeFlagJoined = true;
    a.ValidateResumeID = ValidateResumeID;
    a.PathVars = {"COPILOT_HOME"};
    a.StartLog = "ExecuteCopilot: Launching Copilot CLI";
    a.StartLogAttrs = kit::TerminalAgent::StartAttrs::kCommandArgs;

    // Each call makes a new watcher, so two runs do not share the one they hold.
    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    a.StoreProjectPath = CanonicalProjectPath;
    a.RunStartLog = "ExecAgentAndWatch: Starting Copilot CLI";
    a.RunStartLogKey = "projectPath";
    a.RunStartLogAttrs = kit::TerminalAgent::RunStartAttrs::kResumeDebug;
    a.ValidateIDBeforeWatch = true;
    a.WatcherFailedLog = "ExecAgentAndWatch: Failed to start Copilot CLI session watcher";
    a.RunDoneLog = "ExecAgentAndWatch: Copilot CLI session finished";
    a.RunDoneLogWhenRefused = false;
    a.WatchStartLog = "WatchAgent: Starting Copilot CLI activity monitoring";
    a.WatchCancelledLog = "WatchAgent: Context cancelled, stopping watcher";
    return a;
  }();
  return agent;
}

// The "~" is replaced and the rest kept as written.
std::string ExpandTilde(const std::string& path) { return kit::ExpandTilde(path, kit::HomeDir(), {.keep_rest = true}); }

CopilotCommand ParseCommand(const std::string& custom_command) {
  return kit::ParseAgentCommand(CopilotAgent(), custom_command);
}

const kit::TerminalAgent& Provider::Terminal() const { return CopilotAgent(); }

}  // namespace vellumark::providers::copilotcli
