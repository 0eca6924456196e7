/*
 * Gives the terminal-agent kit its description of Pi: the program, the resume flag, log and error
 * texts, and how to make a session watcher. The provider's Terminal method returns the one shared
 * description from PiAgent. When the kit asks for a watcher it gets a RunWatcher, which adapts the
 * project watcher to the kit's start, wait and stop calls.
 */
#include "pkg/providers/piagent/launch.h"

#include <memory>

#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/watcher.h"

namespace vellumark::providers::piagent {

namespace {

// Adapts PiWatcher to the kit's interface. Wait and Stop accept a watcher that was never started,
// or whose start failed, and then return without an error.
class RunWatcher : public kit::HeldWatcher<PiWatcher> {
 public:
  core::Error Start(const kit::WatcherStart& s) override {
    return Keep(StartProjectWatcher(s.Dir, s.Callback, s.DebugRaw));
  }
  core::Error Wait(const core::Context& ctx) override {
    // Returns no error even if the watcher ended with one. That error is reported by Stop.
    if (held_) held_->WaitDoneOrCancelled(ctx);
    return {};
  }
  core::Error Stop() override {
    if (!held_) return {};
    // Stop comes before Err, so an error raised while the watcher shuts down is included in the
    // result.
    held_->Stop();
    return held_->Err();
  }
};

}  // namespace

const kit::TerminalAgent& PiAgent() {
  // Built on first use and then shared by reference for the rest of the process. Initialisation of
  // a function-local static is thread-safe in C++, and the object is const, so callers need no
  // lock to read it.
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "pi";
    a.CustomCommandText = kit::TerminalAgent::CustomText::kTrimmed;
    a.ResumeFlags = {"--session-id"};
    a.TrimResumeID = true;
    a.PathVars = {"PI_CODING_AGENT_DIR", "PI_CODING_AGENT_SESSION_DIR"};
    a.InvalidIDContext = "pi: invalid resume session id";
    a.ResumeLog = "ExecutePi: resuming session";
    a.StartLog = "ExecutePi: starting pi process";
    a.StartLogAttrs = kit::TerminalAgent::StartAttrs::kCommand;
    a.StartFailedLog = "ExecutePi: Pi process startup failed";
    a.StartFailureContext = "failed to start pi";
    a.WaitLog = "ExecutePi: waiting for pi to exit";
    a.WaitLogDebug = true;
    a.ExitedNormallyLog = "ExecutePi: pi exited normally";
    a.ExitedLog = "ExecutePi: pi exited";
    a.FailureContext = "pi execution failed";

    // Makes a new watcher on each call, so no state carries over from one run to the next.
    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    a.RunStartLog = "ExecAgentAndWatch: starting Pi";
    a.RunStartLogKey = "projectPath";
    a.RunStartLogAttrs = kit::TerminalAgent::RunStartAttrs::kSessionID;
    a.EmptyTrimmedIDError = "pi: resume session id is empty after trimming whitespace";
    a.ValidateIDBeforeWatch = true;
    a.EarlyResumeLog = "ExecAgentAndWatch: resuming Pi session";
    a.WatcherFailedLog = "ExecAgentAndWatch: Pi watcher startup failed";
    a.WatcherFailureContext = "pi: failed to start session watcher";
    a.WatcherReadyLog = "ExecAgentAndWatch: Pi watcher ready";
    a.RunExitedLog = "ExecAgentAndWatch: draining Pi session saves";
    a.WatcherErrorRule = kit::TerminalAgent::WatcherErrors::kJoined;
    a.JoinedRunFailureContext = "pi execution failed";
    a.RunDoneLog = "ExecAgentAndWatch: Pi run finished";
    a.WatchStartLog = "WatchAgent: starting Pi watcher";
    a.WatchStartLogDebugRaw = false;
    a.WatchStartFailedLog = "WatchAgent: Pi watcher startup failed";
    a.WatchFailureContext = "pi: failed to start watcher";
    a.WatchReadyLog = "WatchAgent: Pi watcher ready";
    a.WatchReadyLogProject = true;
    a.WatchCancelledLog = "WatchAgent: draining Pi session saves";
    a.WatchDoneLog = "WatchAgent: Pi watcher stopped";
    return a;
  }();
  return agent;
}

const kit::TerminalAgent& Provider::Terminal() const { return PiAgent(); }

}  // namespace vellumark::providers::piagent
