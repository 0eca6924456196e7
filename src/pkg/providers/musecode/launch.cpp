/*
 * Fills in one description of how `muse` is started, resumed and watched, which the terminal-agent
 * kit acts on. The launch hook and the installation check both read that one object, so a change
 * here reaches both.
 */
#include "pkg/providers/musecode/launch.h"

#include "pkg/log/log.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/watcher.h"

namespace vellumark::providers::musecode {

// The static local is built on the first call, once even when threads race, and the reference
// stays valid for later callers.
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
    kit::UseProcessLogs(a, "ExecuteMuse", "Muse Code", "muse");
    kit::UseWatcherLogs(a, "Muse Code", "Muse");
    a.StartLogAttrs = kit::TerminalAgent::StartAttrs::kCommand;

    a.NewWatcher = [] {
      // The raw debug setting goes in before Start, so it already holds when the first session
      // reaches the callback.
      return std::make_unique<kit::OwnedWatcher<MuseWatcher>>([](MuseWatcher& w, const kit::WatcherStart& s) {
        w.SetDebugRaw(s.DebugRaw);
        return w.Start(s.Dir, s.Callback);
      });
    };
    a.WatcherFailedLog = "Failed to start watcher";
    // The agent still runs, but nothing it writes is saved live: say so.
    a.WatcherFailureNotice = [](const core::Error& err) {
      log::UserWarn("Muse Code sessions will not be saved while the agent runs: {}", err.Text());
      log::UserMessage("Run `vellumark sync muse` afterwards to save them.\n");
    };
    a.RunResumeLog = "Attempting to resume Muse Code session";
    return a;
  }();
  return agent;
}

const kit::TerminalAgent& Provider::Terminal() const { return MuseAgent(); }

}  // namespace vellumark::providers::musecode
