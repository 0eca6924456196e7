#include "pkg/providers/geminicli/launch.h"

#include "pkg/log/log.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/providers/geminicli/watcher.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::geminicli {

namespace {

class RunWatcher : public kit::AgentWatcher {
 public:
  core::Error Start(const kit::WatcherStart& s) override {
    watcher_.SetDebugRaw(s.DebugRaw);
    return watcher_.Watch(s.Dir, s.Callback);
  }
  core::Error Stop() override {
    watcher_.Stop();
    return {};
  }
  // Every chat of this project written during the run is delivered once
  // more after the watcher stops, so the last write is saved even when the
  // watcher had not caught it.
  std::function<void()> PrepareFinalSweep(const std::string& running_dir) override {
    auto hash_dir = GetGeminiProjectDir(running_dir);
    if (!hash_dir.ok()) return {};
    auto changed = kit::SessionFileChanges(kit::DirName(*hash_dir), "*/chats/*.json");
    return [this, changed, running_dir] {
      auto dir = ResolveGeminiProjectDir(running_dir);
      if (!dir.ok()) return;
      const std::string chats = kit::JoinPath(*dir, "chats");
      for (const auto& file : changed()) {
        if (kit::DirName(file) == chats) watcher_.ProcessSessionChange(file);
      }
    };
  }

 private:
  GeminiWatcher watcher_;
};

}  // namespace

const kit::TerminalAgent& GeminiAgent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "gemini";
    a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
    a.ExpandTilde = false;
    a.LogDefaultLookup = true;
    a.ResumeFlags = {"--resume", "-r"};
    a.InvalidIDContext = "invalid session ID for Gemini CLI";
    a.ResumeLog = "ExecuteGemini: Passing resume argument";
    a.ResumeLogAfterCommand = true;
    a.StartLog = "ExecuteGemini: Starting Gemini CLI process";
    a.StartFailureContext = "failed to start gemini";
    a.WaitLog = "ExecuteGemini: Waiting for Gemini CLI to exit";
    a.ExitedNormallyLog = "ExecuteGemini: Gemini CLI exited normally";
    a.ExitedLog = "ExecuteGemini: Gemini CLI exited";
    a.FailureContext = "gemini execution failed";

    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    a.RunStartLog = "ExecAgentAndWatch: Starting Gemini CLI";
    // The ID becomes an argument of the agent: one that could be read as an
    // option or a path is refused instead of being dropped silently.
    a.ValidateIDBeforeWatch = true;
    a.InvalidIDMessage = "invalid session ID for Gemini CLI: {}";
    a.WatcherFailedLog = "Failed to start watcher";
    a.RunResumeLog = "Attempting to resume Gemini CLI session";
    a.WatchStartLog = "WatchAgent: Starting Gemini CLI activity monitoring";
    a.WatchStartFailedLog = "WatchAgent: Failed to start Gemini session watcher";
    a.UsualWatchLogs = true;
    return a;
  }();
  return agent;
}

GeminiCommand ParseGeminiCommand(const std::string& custom_command) {
  return kit::ParseAgentCommand(GeminiAgent(), custom_command);
}

std::vector<std::string> EnsureResumeArgs(const std::vector<std::string>& args, const std::string& session_id) {
  if (session_id.empty()) return args;
  log::Info(GeminiAgent().ResumeLog, {{"sessionId", session_id}});
  return kit::EnsureResumeFlagArgs(args, session_id, GeminiAgent().ResumeFlags);
}

const kit::TerminalAgent& Provider::Terminal() const { return GeminiAgent(); }

}  // namespace vellumark::providers::geminicli
