#include "pkg/providers/antigravitycli/launch.h"

#include <thread>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/antigravitycli/watcher.h"
#include "pkg/spi/launch.h"

namespace vellumark::providers::antigravitycli {

AgyCommand ParseCommand(const std::string& custom_command) {
  AgyCommand out;
  std::vector<std::string> words;
  if (!core::TrimSpace(custom_command).empty()) words = spi::SplitCommandLine(custom_command);
  if (words.empty()) {
    out.program = "agy";
    return out;
  }
  out.program = ExpandTilde(words[0]);
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

AgyCommand ParseRunCommand(const std::string& custom_command, const std::string& resume_id) {
  AgyCommand out = ParseCommand(custom_command);
  if (!resume_id.empty()) out.args = spi::EnsureResumeFlagArgs(out.args, resume_id, {"--conversation"});
  return out;
}

core::Error ExecuteAntigravity(const std::string& project_path, const std::string& custom_command,
                               const std::string& resume_id) {
  if (!resume_id.empty()) {
    // The ID becomes an argument: one that reads as an option is refused.
    if (auto bad = spi::ValidateSessionID(resume_id)) return bad.Wrap("antigravity: invalid conversation id");
    log::Info("ExecuteAntigravity: resuming conversation", {{"conversationId", resume_id}});
  }
  AgyCommand ac = ParseRunCommand(custom_command, resume_id);
  spi::Command cmd(ac.program, ac.args);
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
  log::Info("ExecAgentAndWatch: starting Antigravity CLI execution and monitoring",
            {{"projectPath", project_path},
             {"customCommand", custom_command},
             {"resumeSessionID", resume_session_id},
             {"debugRaw", debug_raw},
             {"hasCallback", static_cast<bool>(callback)}});
  if (!callback) {
    log::Info("ExecAgentAndWatch: no callback provided, running without watcher");
    return ExecuteAntigravity(project_path, custom_command, resume_session_id);
  }
  KnownConversations final_known;
  SeedProcessedConversations(final_known);
  const std::string watch_dir = spi::RunningAgentDir(project_path);
  core::Context ctx = core::Context::Background().WithCancel();
  log::Info("ExecAgentAndWatch: launching session watcher in background");
  core::Error watch_err;
  std::thread watcher([&] { watch_err = WatchSessions(ctx, watch_dir, debug_raw, callback); });
  log::Info("ExecAgentAndWatch: executing Antigravity CLI", {{"command", custom_command}});
  core::Error exec_err = ExecuteAntigravity(project_path, custom_command, resume_session_id);
  log::Info("ExecAgentAndWatch: Antigravity CLI exited, stopping watcher", {{"execError", exec_err}});
  ctx.Cancel();
  watcher.join();
  if (watch_err && !watch_err.Is(core::ErrCanceled())) {
    log::Warn("ExecAgentAndWatch: watcher stopped with error", {{"error", watch_err}});
  }
  if (auto err = ScanAndProcessConversations(watch_dir, debug_raw, callback, final_known)) {
    log::Warn("Final session scan failed", {{"error", err}});
  }
  if (exec_err) return exec_err.Wrap("antigravity execution failed");
  log::Info("ExecAgentAndWatch: complete");
  return {};
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  log::Info("WatchAgent: starting Antigravity CLI activity monitoring",
            {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  if (!callback) return core::Error::New("session callback is required");
  core::Error err = WatchSessions(ctx, project_path, debug_raw, callback);
  log::Info("WatchAgent: watcher exited", {{"error", err}});
  return err;
}

}  // namespace vellumark::providers::antigravitycli
