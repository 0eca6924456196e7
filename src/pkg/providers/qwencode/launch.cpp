/*
 * Builds the one description from which the terminal-agent kit starts, resumes and watches `qwen`.
 * A lambda fills a function-local static on first use, and Terminal() hands out the same object by
 * const reference. Two of its callbacks run later, at the kit's call: one prepares the command's
 * environment, the other makes a watcher that forwards the kit's directory, callback and debug
 * flag to Watch.
 */
#include "pkg/providers/qwencode/launch.h"

#include <cstdlib>

#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/providers/qwencode/watcher.h"

namespace vellumark::providers::qwencode {

const kit::TerminalAgent& QwenAgent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "qwen";
    a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
    a.ExpandTilde = false;
    a.ResumeFlags = {"--resume", "-r"};
    a.TrimResumeID = true;
    a.Environment = [](kit::Command& cmd) {
      for (const char* name : {"QWEN_HOME", "QWEN_RUNTIME_DIR"}) {
        const char* v = std::getenv(name);
        // An unset or empty variable is passed over. One that cannot be resolved ends the callback
        // with its error, before the command is given a path that might mean another store.
        if (!v || !*v) continue;
        auto abs = ResolveQwenStoragePath(v);
        if (!abs) return abs.error();
        cmd.SetEnv(name, *abs);
      }
      return core::Error();
    };
    a.InvalidIDContext = "qwen: invalid resume session id";
    a.ResumeLog = "ExecuteQwen: Passing resume argument";
    kit::UseProcessLogs(a, "ExecuteQwen", "Qwen Code", "qwen");
    kit::UseWatcherLogs(a, "Qwen Code", "Qwen");

    a.ProjectPath = DefaultProjectPath;
    a.NewWatcher = [] {
      return std::make_unique<kit::OwnedWatcher<Watcher>>(
          [](Watcher& w, const kit::WatcherStart& s) { return w.Watch(s.Dir, s.Callback, s.DebugRaw); });
    };
    a.RunStartLogKey = "projectPath";
    a.ValidateIDBeforeWatch = true;
    a.WatcherFailureContext = "start Qwen watcher";
    a.RunResumeLog = "Attempting to resume Qwen Code session";
    a.RunExitedLog = "ExecAgentAndWatch: Qwen Code exited, draining saves";
    a.RunExitedLogError = true;
    return a;
  }();
  return agent;
}

const kit::TerminalAgent& Provider::Terminal() const { return QwenAgent(); }

}  // namespace vellumark::providers::qwencode
