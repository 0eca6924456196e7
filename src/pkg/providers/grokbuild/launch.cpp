/*
 * Describes to the terminal-agent kit how Grok Build is run and watched. GrokAgent fills in one
 * shared description, and the provider hands it out through Terminal. The kit takes its watcher
 * from the factory in that description, which wraps a GrokWatcher in a RunWatcher. The environment
 * hook works on the command and can return an error of its own.
 */
#include "pkg/providers/grokbuild/launch.h"

#include <cstdlib>

#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/grokbuild/watcher.h"

namespace vellumark::providers::grokbuild {

namespace {

// A failure of the watch ends a watch, and is reported after a clean run.
class RunWatcher : public kit::OwnedWatcher<GrokWatcher> {
 public:
  RunWatcher()
      : OwnedWatcher([](GrokWatcher& w, const kit::WatcherStart& s) {
          // The raw debug setting is applied before the start, so it holds from the first session
          // the watcher handles.
          w.SetDebugRaw(s.DebugRaw);
          return w.Start(s.Dir, s.Callback);
        }) {}
  core::Error Wait(const core::Context& ctx) override { return watcher_.Wait(ctx); }
  core::Error Stop() override {
    // Stopping comes first, so that an error raised during the stop can still be taken.
    watcher_.Stop();
    return watcher_.TakeError();
  }
};

}  // namespace

const kit::TerminalAgent& GrokAgent() {
  // Built once on first use and kept for the whole process, so the returned reference stays valid.
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "grok";
    a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
    a.ExpandTilde = false;
    a.LogDefaultLookup = true;
    a.ResumeFlags = {"--resume", "-r"};
    a.TrimResumeID = true;
    a.Environment = [](kit::Command& cmd) {
      const char* home = std::getenv("GROK_HOME");
      // An unset or empty GROK_HOME leaves the command's environment unchanged.
      if (!home || !*home) return core::Error();
      auto abs = GetGrokHome();
      if (!abs) return abs.error();
      // Replaced, not appended: a second, relative entry could win.
      cmd.SetEnv("GROK_HOME", *abs);
      return core::Error();
    };
    a.InvalidIDContext = "grok: invalid resume session id";
    a.ResumeLog = "ExecuteGrok: passing resume argument";
    a.StartLog = "ExecuteGrok: starting Grok Build process";
    a.StartFailureContext = "failed to start grok";
    a.WaitLog = "ExecuteGrok: waiting for Grok Build to exit";
    a.ExitedNormallyLog = "ExecuteGrok: Grok Build exited normally";
    a.FailureContext = "grok execution failed";

    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    a.RunStartLog = "ExecAgentAndWatch: starting Grok Build";
    a.ValidateIDBeforeWatch = true;
    a.WatcherFailureContext = "failed to start Grok watcher";
    a.RunResumeLog = "ExecAgentAndWatch: resuming Grok Build session";
    a.WatcherErrorRule = kit::TerminalAgent::WatcherErrors::kWhenRunSucceeded;
    a.WatchStartLog = "WatchAgent: starting Grok Build activity monitoring";
    a.WatchStartFailedLog = "WatchAgent: failed to start watcher";
    return a;
  }();
  return agent;
}

const kit::TerminalAgent& Provider::Terminal() const { return GrokAgent(); }

}  // namespace vellumark::providers::grokbuild
