#include "pkg/providers/geminicli/launch.h"

#include "pkg/log/log.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/providers/geminicli/watcher.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::geminicli {

namespace {

class RunWatcher : public kit::OwnedWatcher<GeminiWatcher> {
 public:
  RunWatcher()
      : OwnedWatcher([](GeminiWatcher& w, const kit::WatcherStart& s) {
          w.SetDebugRaw(s.DebugRaw);
          return w.Watch(s.Dir, s.Callback);
        }) {}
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
    kit::UseProcessLogs(a, "ExecuteGemini", "Gemini CLI", "gemini");
    kit::UseWatcherLogs(a, "Gemini CLI", "Gemini");

    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    // The ID becomes an argument of the agent: one that could be read as an
    // option or a path is refused instead of being dropped silently.
    a.ValidateIDBeforeWatch = true;
    a.InvalidIDMessage = "invalid session ID for Gemini CLI: {}";
    a.WatcherFailedLog = "Failed to start watcher";
    a.RunResumeLog = "Attempting to resume Gemini CLI session";
    return a;
  }();
  return agent;
}

const kit::TerminalAgent& Provider::Terminal() const { return GeminiAgent(); }

}  // namespace vellumark::providers::geminicli
