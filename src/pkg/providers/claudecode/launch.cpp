#include "pkg/providers/claudecode/launch.h"

#include <sys/stat.h>

#include "pkg/kit/changes.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/watcher.h"

namespace vellumark::providers::claudecode {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The watcher's settings for a run or a watch. Paths are rendered against
// the project as given, as sync renders them, whatever directory the
// records were written from.
void Prepare(Watcher& watcher, const kit::WatcherStart& s) {
  watcher.SetCallback(s.Callback);
  watcher.SetDebugRaw(s.DebugRaw);
  watcher.SetWorkspaceRoot(s.ProjectPath);
}

class RunWatcher : public kit::AgentWatcher {
 public:
  explicit RunWatcher(std::shared_ptr<Watcher> w) : w_(std::move(w)) {}
  ~RunWatcher() override { w_->ClearCallback(); }

  core::Error Start(const kit::WatcherStart& s) override {
    Prepare(*w_, s);
    log::Info("Initializing project directory monitoring...");
    return w_->WatchForProjectDir(s.Dir);
  }
  core::Error StartWatch(const kit::WatcherStart& s) override {
    Prepare(*w_, s);
    log::Info("WatchAgent: Initializing project directory monitoring...");
    // Before Claude Code's first run its projects directory does not exist:
    // the setup watcher waits for it and then watches the project's folder.
    if (auto err = w_->WatchForProjectDir(s.Dir)) {
      log::Error("WatchAgent: Failed to start project watcher", {{"error", err}});
      return err;
    }
    return core::Error();
  }
  core::Error Stop() override {
    w_->Stop();
    return core::Error();
  }
  // The transcripts written during the run are delivered once more after
  // the watcher stops, held-back sessions too.
  std::function<void()> PrepareFinalSweep(const std::string& running_dir) override {
    auto folder = ResolveClaudeProjectDir(running_dir);
    if (!folder.ok()) return {};
    auto changed = kit::SessionFileChanges(*folder, "*.jsonl");
    return [w = w_.get(), folder = *folder, changed] {
      for (const std::string& file : changed()) w->ScanJSONLFiles(folder, file, true);
    };
  }

 private:
  std::shared_ptr<Watcher> w_;
};

}  // namespace

kit::TerminalAgent ClaudeAgent(std::shared_ptr<Watcher> watcher) {
  kit::TerminalAgent a;
  a.AgentName = kAgentName;
  a.DefaultProgram = "claude";
  a.DefaultCommand = GetDefaultClaudeCommand;
  a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
  a.ResumeFlags = {"--resume", "-r"};
  a.TrimResumeID = true;
  a.ValidateResumeID = ValidateResumeSessionID;
  a.PathVars = {"CLAUDE_CONFIG_DIR"};
  a.CommandLog = "Executing Claude Code";
  a.ResumeLog = "ExecuteClaude: Resuming session";
  a.ResumeLogAfterCommand = true;
  kit::UseProcessLogs(a, "ExecuteClaude", "Claude Code", "claude");
  a.RunFailureContext = "claude Code execution failed";

  a.NewWatcher = [watcher] {
    return std::make_unique<RunWatcher>(watcher ? watcher : std::make_shared<Watcher>());
  };
  kit::UseMonitoringLogs(a, "Claude Code");
  a.ValidateIDBeforeWatch = true;
  a.EarlyResumeLog = "Resuming Claude Code session";
  // The user's session goes on without live saving; the sweep after the
  // exit still saves what was written.
  a.WatcherFailedLog = "Failed to start project directory watcher";
  a.WatchFailureContext = "";
  return a;
}

const kit::TerminalAgent& ProcessAgent() {
  static const kit::TerminalAgent agent = ClaudeAgent();
  return agent;
}

std::string GetDefaultClaudeCommand() {
  std::string home = kit::HomeDir();
  if (!home.empty()) {
    std::string local = kit::JoinPath({home, ".local", "bin", "claude"});
    if (Exists(local)) {
      log::Info("Found Claude Code", {{"path", local}});
      return local;
    }
  }
  if (auto found = kit::LookPath("claude"); found.ok()) {
    log::Info("Found Claude Code on PATH", {{"path", *found}});
    return "claude";
  }
  if (!home.empty()) {
    std::string legacy = kit::JoinPath({home, ".claude", "local", "claude"});
    if (Exists(legacy)) {
      log::Info("Found Claude Code", {{"path", legacy}});
      return legacy;
    }
  }
  log::Info("Using Claude Code bare fallback");
  return "claude";
}

core::Error ValidateResumeSessionID(std::string_view session_id) {
  // Beyond the form of a UUID, the ID must be safe as an argument: one
  // beginning with "-" would be read by Claude Code as an option.
  if (session_id.size() != 36 || session_id.find('-') == std::string_view::npos ||
      kit::ValidateSessionID(session_id)) {
    return core::Error::Format("invalid session ID format for Claude Code: {} (must be a UUID)", session_id);
  }
  return {};
}

core::Error ExecuteClaude(const std::string& project_path, const std::string& custom_command,
                          const std::string& resume_session_id) {
  return kit::ExecuteAgent(ProcessAgent(), project_path, custom_command, resume_session_id);
}

core::Error ExecAgentAndWatch(std::shared_ptr<Watcher> watcher, const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback) {
  return kit::ExecAgentAndWatch(ClaudeAgent(watcher), project_path, custom_command, resume_session_id, debug_raw,
                                callback);
}

const kit::TerminalAgent& Provider::Terminal() const { return ProcessAgent(); }

}  // namespace vellumark::providers::claudecode
