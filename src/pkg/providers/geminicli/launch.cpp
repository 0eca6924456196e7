#include "pkg/providers/geminicli/launch.h"

#include "pkg/log/log.h"
#include "pkg/providers/geminicli/check.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/providers/geminicli/watcher.h"
#include "pkg/spi/changes.h"
#include "pkg/spi/launch.h"
#include "pkg/spi/paths.h"

namespace vellumark::providers::geminicli {

namespace {

const std::vector<std::string>& ResumeFlags() {
  static const std::vector<std::string> flags = {"--resume", "-r"};
  return flags;
}

std::string DefaultGeminiCommand() {
  if (spi::LookPath("gemini").ok()) {
    log::Info("Found Gemini CLI in PATH");
  } else {
    log::Info("Gemini CLI not found in PATH, defaulting to 'gemini'");
  }
  return "gemini";
}

}  // namespace

GeminiCommand ParseGeminiCommand(const std::string& custom_command) {
  GeminiCommand out;
  std::vector<std::string> words;
  if (!custom_command.empty()) words = spi::SplitCommandLine(custom_command);
  if (words.empty()) {
    out.program = DefaultGeminiCommand();
    return out;
  }
  out.program = words[0];
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

std::vector<std::string> EnsureResumeArgs(const std::vector<std::string>& args, const std::string& session_id) {
  if (session_id.empty()) return args;
  log::Info("ExecuteGemini: Passing resume argument", {{"sessionId", session_id}});
  return spi::EnsureResumeFlagArgs(args, session_id, ResumeFlags());
}

core::Error ExecuteGemini(const std::string& project_path, const std::string& custom_command,
                          const std::string& session_id) {
  GeminiCommand command = ParseGeminiCommand(custom_command);
  spi::Command cmd(command.program, EnsureResumeArgs(command.args, session_id));
  spi::RunInProject(cmd, project_path, {});
  cmd.Stdin = cmd.Stdout = cmd.Stderr = spi::Stdio::Inherit;
  log::Info("ExecuteGemini: Starting Gemini CLI process");
  if (auto err = cmd.Start()) return core::Error::New("failed to start gemini: " + err.Text());
  log::Info("ExecuteGemini: Waiting for Gemini CLI to exit");
  core::Error err = cmd.Wait();
  if (!err) {
    log::Info("ExecuteGemini: Gemini CLI exited normally", {{"exitCode", 0}});
    return {};
  }
  if (const auto* exit = err.As<spi::ExitError>()) {
    log::Info("ExecuteGemini: Gemini CLI exited", {{"exitCode", exit->Code}});
    return spi::NewAgentExitError(kAgentName, exit->Code);
  }
  return core::Error::New("gemini execution failed: " + err.Text());
}

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: Starting Gemini CLI", {{"project", project_path}});
  // The ID becomes an argument of the agent: one that could be read as an
  // option or a path is refused instead of being dropped silently.
  if (!resume_session_id.empty()) {
    if (auto bad = spi::ValidateSessionID(resume_session_id)) {
      return core::Error::Format("invalid session ID for Gemini CLI: {}", resume_session_id);
    }
  }
  SetWatcherDebugRaw(debug_raw);
  const std::string running_dir = spi::RunningAgentDir(project_path);
  if (auto err = WatchGeminiProject(running_dir, std::move(callback))) {
    log::Error("Failed to start watcher", {{"error", err}});
  }
  std::function<std::vector<std::string>()> changed;
  if (auto hash_dir = GetGeminiProjectDir(running_dir); hash_dir.ok()) {
    changed = spi::SessionFileChanges(spi::DirName(*hash_dir), "*/chats/*.json");
  }
  if (!resume_session_id.empty()) {
    log::Info("Attempting to resume Gemini CLI session", {{"sessionId", resume_session_id}});
  }
  core::Error run_err = ExecuteGemini(project_path, custom_command, resume_session_id);

  // Final sweep: every chat of this project written during the run is
  // delivered once more, so the last write is saved even when the watcher
  // had not caught it.
  StopWatcher();
  if (changed) {
    if (auto dir = ResolveGeminiProjectDir(running_dir); dir.ok()) {
      const std::string chats = spi::JoinPath(*dir, "chats");
      for (const auto& file : changed()) {
        if (spi::DirName(file) == chats) ProcessSessionChange(file);
      }
    }
  }
  SetWatcherCallback(nullptr);
  return run_err;
}

core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback) {
  log::Info("WatchAgent: Starting Gemini CLI activity monitoring",
            {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  SetWatcherDebugRaw(debug_raw);
  if (auto err = WatchGeminiProject(project_path, std::move(callback))) {
    log::Error("WatchAgent: Failed to start Gemini session watcher", {{"error", err}});
    return err.Wrap("failed to start watcher");
  }
  log::Info("WatchAgent: Watcher started, blocking until context cancelled");
  ctx.Wait();
  log::Info("WatchAgent: Context cancelled, stopping watcher");
  StopWatcher();
  SetWatcherCallback(nullptr);
  return ctx.Err();
}

// ---- Provider operations ----

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckGemini(custom_command); }

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  return geminicli::ExecAgentAndWatch(project_path, custom_command, resume_session_id, debug_raw,
                                      std::move(callback));
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  return geminicli::WatchAgent(ctx, project_path, debug_raw, std::move(callback));
}

}  // namespace vellumark::providers::geminicli
