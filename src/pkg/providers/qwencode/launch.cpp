#include "pkg/providers/qwencode/launch.h"

#include <cstdlib>

#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/providers/qwencode/watcher.h"

namespace vellumark::providers::qwencode {

namespace {

class RunWatcher : public kit::AgentWatcher {
 public:
  core::Error Start(const kit::WatcherStart& s) override { return watcher_.Watch(s.Dir, s.Callback, s.DebugRaw); }
  core::Error Stop() override {
    watcher_.Stop();
    return {};
  }

 private:
  Watcher watcher_;
};

}  // namespace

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
        if (!v || !*v) continue;
        auto abs = ResolveQwenStoragePath(v);
        if (!abs) return abs.error();
        cmd.SetEnv(name, *abs);
      }
      return core::Error();
    };
    a.InvalidIDContext = "qwen: invalid resume session id";
    a.ResumeLog = "ExecuteQwen: Passing resume argument";
    a.StartLog = "ExecuteQwen: Starting Qwen Code process";
    a.StartFailureContext = "failed to start qwen";
    a.WaitLog = "ExecuteQwen: Waiting for Qwen Code to exit";
    a.ExitedNormallyLog = "ExecuteQwen: Qwen Code exited normally";
    a.ExitedLog = "ExecuteQwen: Qwen Code exited";
    a.FailureContext = "qwen execution failed";

    a.ProjectPath = DefaultProjectPath;
    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    a.RunStartLog = "ExecAgentAndWatch: Starting Qwen Code";
    a.RunStartLogKey = "projectPath";
    a.ValidateIDBeforeWatch = true;
    a.WatcherFailureContext = "start Qwen watcher";
    a.RunResumeLog = "Attempting to resume Qwen Code session";
    a.RunExitedLog = "ExecAgentAndWatch: Qwen Code exited, draining saves";
    a.RunExitedLogError = true;
    a.WatchStartLog = "WatchAgent: Starting Qwen Code activity monitoring";
    a.WatchStartFailedLog = "WatchAgent: Failed to start Qwen session watcher";
    a.UsualWatchLogs = true;
    return a;
  }();
  return agent;
}

QwenCommand ParseQwenCommand(const std::string& custom_command) {
  return kit::ParseAgentCommand(QwenAgent(), custom_command);
}

QwenCommand ParseQwenRunCommand(const std::string& custom_command, const std::string& resume_session_id) {
  return kit::ParseRunCommand(QwenAgent(), custom_command, resume_session_id);
}

const kit::TerminalAgent& Provider::Terminal() const { return QwenAgent(); }

}  // namespace vellumark::providers::qwencode
