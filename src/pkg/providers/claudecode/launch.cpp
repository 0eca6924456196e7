#include "pkg/providers/claudecode/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/log/log.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/watcher.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/core/strings.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::claudecode {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

core::Error RunClaude(const ClaudeCommand& command, const std::string& project_path) {
  kit::Command cmd(command.program, command.args);
  kit::RunInProject(cmd, project_path, {"CLAUDE_CONFIG_DIR"});
  // The child gets the environment spelled out, with the store variable
  // made absolute when it was relative.
  if (!cmd.Env) cmd.Env = cmd.Environ();
  cmd.Stdin = cmd.Stdout = cmd.Stderr = kit::Stdio::Inherit;

  log::Info("ExecuteClaude: Starting Claude Code process");
  if (auto err = cmd.Start()) return core::Error::New("failed to start claude: " + err.Text());
  log::Info("ExecuteClaude: Waiting for Claude Code to exit");
  core::Error err = cmd.Wait();
  if (!err) {
    log::Info("ExecuteClaude: Claude Code exited normally", {{"exitCode", 0}});
    return {};
  }
  if (const auto* exit = err.As<kit::ExitError>()) {
    log::Info("ExecuteClaude: Claude Code exited", {{"exitCode", exit->Code}});
    return spi::NewAgentExitError(kAgentName, exit->Code);
  }
  return core::Error::New("claude execution failed: " + err.Text());
}

}  // namespace

const std::vector<std::string>& ResumeFlags() {
  static const std::vector<std::string> flags = {"--resume", "-r"};
  return flags;
}

std::string ExpandTilde(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  std::string home = kit::HomeDir();
  if (home.empty()) return path;
  return kit::JoinPath(home, std::string_view(path).substr(2));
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

ClaudeCommand ParseClaudeCommand(const std::string& custom_command, const std::string& resume_session_id) {
  ClaudeCommand out;
  std::vector<std::string> words;
  if (!custom_command.empty()) words = kit::SplitCommandLine(custom_command);
  if (!words.empty()) {
    out.program = ExpandTilde(words[0]);
    out.args.assign(words.begin() + 1, words.end());
  } else {
    out.program = GetDefaultClaudeCommand();
  }
  if (!resume_session_id.empty()) {
    out.args = kit::EnsureResumeFlagArgs(out.args, resume_session_id, ResumeFlags());
  }
  return out;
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
  if (!resume_session_id.empty()) {
    if (auto err = ValidateResumeSessionID(resume_session_id)) return err;
  }
  ClaudeCommand command = ParseClaudeCommand(custom_command, resume_session_id);
  if (!resume_session_id.empty()) log::Info("ExecuteClaude: Resuming session", {{"sessionId", resume_session_id}});
  return RunClaude(command, project_path);
}

core::Error ExecAgentAndWatch(Watcher& watcher, const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: Starting Claude Code execution and monitoring",
            {{"projectPath", project_path},
             {"customCommand", custom_command},
             {"resumeSessionID", resume_session_id},
             {"debugRaw", debug_raw}});
  std::string session_id = core::TrimSpace(resume_session_id);
  if (!session_id.empty()) {
    if (auto err = ValidateResumeSessionID(session_id)) return err;
    log::Info("Resuming Claude Code session", {{"sessionId", session_id}});
  }

  watcher.SetCallback(std::move(callback));
  watcher.SetDebugRaw(debug_raw);
  // Paths are rendered against the project, as sync renders them, whatever
  // directory the records were written from.
  watcher.SetWorkspaceRoot(project_path);
  log::Info("Initializing project directory monitoring...");
  std::string watch_dir = kit::RunningAgentDir(project_path);
  if (auto err = watcher.WatchForProjectDir(watch_dir)) {
    // The user's session goes on without live saving; the sweep after the
    // exit still saves what was written.
    log::Error("Failed to start project directory watcher", {{"error", err}});
  }

  std::string folder;
  std::function<std::vector<std::string>()> changed_since_launch;
  if (auto f = ResolveClaudeProjectDir(watch_dir); f.ok()) {
    folder = *f;
    changed_since_launch = kit::SessionFileChanges(folder, "*.jsonl");
  }

  ClaudeCommand command = ParseClaudeCommand(custom_command, session_id);
  log::Info("Executing Claude Code", {{"command", command.program}});
  if (!session_id.empty()) log::Info("ExecuteClaude: Resuming session", {{"sessionId", session_id}});
  core::Error run_err = RunClaude(command, project_path);

  log::Info("Claude Code has exited, stopping watcher");
  watcher.Stop();
  if (changed_since_launch) {
    for (const std::string& file : changed_since_launch()) watcher.ScanJSONLFiles(folder, file, true);
  }
  watcher.ClearCallback();
  if (run_err) return run_err.Wrap("claude Code execution failed");
  return {};
}

core::Error WatchAgent(Watcher& watcher, const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback) {
  log::Info("WatchAgent: Starting Claude Code activity monitoring",
            {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  watcher.SetCallback([callback = std::move(callback)](const spi::AgentChatSession& session) {
    log::Debug("WatchAgent: Received AgentChatSession",
               {{"sessionID", session.SessionID}, {"hasSessionData", session.SessionData != nullptr}});
    if (callback) callback(session);
  });
  watcher.SetDebugRaw(debug_raw);
  watcher.SetWorkspaceRoot(project_path);
  log::Info("WatchAgent: Initializing project directory monitoring...");
  // Before Claude Code's first run its projects directory does not exist:
  // the setup watcher waits for it and then watches the project's folder.
  if (auto err = watcher.WatchForProjectDir(project_path)) {
    log::Error("WatchAgent: Failed to start project watcher", {{"error", err}});
    watcher.ClearCallback();
    return err;
  }
  log::Info("WatchAgent: Watcher started, blocking until context cancelled");
  ctx.Wait();
  log::Info("WatchAgent: Context cancelled, stopping watcher");
  watcher.Stop();
  watcher.ClearCallback();
  return ctx.Err();
}

}  // namespace vellumark::providers::claudecode
