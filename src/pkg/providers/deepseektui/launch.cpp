#include "pkg/providers/deepseektui/launch.h"

#include <thread>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/providers/deepseektui/watcher.h"
#include "pkg/spi/launch.h"

namespace vellumark::providers::deepseektui {

DeepSeekCommand ParseCommand(const std::string& custom_command) {
  DeepSeekCommand out;
  std::vector<std::string> words;
  if (!core::TrimSpace(custom_command).empty()) words = spi::SplitCommandLine(custom_command);
  if (words.empty()) {
    out.program = "deepseek";
    return out;
  }
  out.program = ExpandTilde(words[0]);
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

DeepSeekCommand ParseRunCommand(const std::string& custom_command, const std::string& resume_session_id) {
  DeepSeekCommand out = ParseCommand(custom_command);
  if (!resume_session_id.empty()) out.args = spi::EnsureResumeFlagArgs(out.args, resume_session_id, {"--resume", "-r"});
  return out;
}

core::Error ExecuteDeepSeek(const std::string& project_path, const std::string& custom_command,
                            const std::string& resume_session_id) {
  if (!resume_session_id.empty()) {
    // The ID becomes an argument: one that reads as an option or a path is
    // refused rather than silently dropped.
    if (auto bad = spi::ValidateSessionID(resume_session_id)) return bad.Wrap("deepseek: invalid resume session id");
    log::Info("ExecuteDeepSeek: resuming session", {{"sessionId", resume_session_id}});
  }
  DeepSeekCommand dc = ParseRunCommand(custom_command, resume_session_id);
  spi::Command cmd(dc.program, dc.args);
  spi::RunInProject(cmd, project_path, {});
  cmd.Stdin = cmd.Stdout = cmd.Stderr = spi::Stdio::Inherit;
  if (auto err = cmd.Start()) return err;
  core::Error err = cmd.Wait();
  if (!err) return {};
  if (const auto* ex = err.As<spi::ExitError>()) return spi::NewAgentExitError(kAgentName, ex->Code);
  return err;
}

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: starting DeepSeek TUI execution and monitoring",
            {{"projectPath", project_path},
             {"customCommand", custom_command},
             {"resumeSessionID", resume_session_id},
             {"debugRaw", debug_raw},
             {"hasCallback", static_cast<bool>(callback)}});
  if (!callback) {
    log::Info("ExecAgentAndWatch: no callback provided, running without watcher");
    return ExecuteDeepSeek(project_path, custom_command, resume_session_id);
  }
  KnownSessions final_known;
  SeedProcessedSessions(final_known);
  const std::string watch_dir = spi::RunningAgentDir(project_path);
  core::Context ctx = core::Context::Background().WithCancel();
  log::Info("ExecAgentAndWatch: launching session watcher in background");
  core::Error watch_err;
  std::thread watcher([&] { watch_err = WatchSessions(ctx, watch_dir, debug_raw, callback); });
  log::Info("ExecAgentAndWatch: executing DeepSeek TUI", {{"command", custom_command}});
  core::Error exec_err = ExecuteDeepSeek(project_path, custom_command, resume_session_id);
  log::Info("ExecAgentAndWatch: DeepSeek TUI exited, stopping watcher", {{"execError", exec_err}});
  ctx.Cancel();
  watcher.join();
  if (watch_err && !watch_err.Is(core::ErrCanceled())) {
    log::Warn("ExecAgentAndWatch: watcher stopped with error", {{"error", watch_err}});
  }
  if (auto err = ScanAndProcessSessions(watch_dir, debug_raw, callback, final_known)) {
    log::Warn("Final session scan failed", {{"error", err}});
  }
  if (exec_err) return exec_err.Wrap("deepseek execution failed");
  log::Info("ExecAgentAndWatch: complete");
  return {};
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  log::Info("WatchAgent: starting DeepSeek TUI activity monitoring",
            {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  if (!callback) return core::Error::New("session callback is required");
  core::Error err = WatchSessions(ctx, project_path, debug_raw, callback);
  log::Info("WatchAgent: watcher exited", {{"error", err}});
  return err;
}

}  // namespace vellumark::providers::deepseektui
