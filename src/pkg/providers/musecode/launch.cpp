#include "pkg/providers/musecode/launch.h"

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/providers/musecode/watcher.h"
#include "pkg/spi/launch.h"

namespace vellumark::providers::musecode {

MuseCommand ParseMuseCommand(const std::string& custom_command) {
  MuseCommand out;
  std::vector<std::string> words = spi::SplitCommandLine(custom_command);
  if (words.empty()) {
    out.program = "muse";
    return out;
  }
  out.program = words[0];
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

MuseCommand ParseMuseRunCommand(const std::string& custom_command, const std::string& resume_session_id) {
  MuseCommand out = ParseMuseCommand(custom_command);
  if (!resume_session_id.empty()) out.args = spi::EnsureResumeArgs(out.args, "resume", resume_session_id);
  return out;
}

core::Error ExecuteMuse(const std::string& project_path, const std::string& custom_command,
                        const std::string& resume_session_id) {
  if (!resume_session_id.empty()) {
    // The ID becomes an argument: one read as an option must never get there.
    if (auto bad = spi::ValidateSessionID(resume_session_id)) return bad.Wrap("muse: invalid resume session id");
  }
  MuseCommand mc = ParseMuseRunCommand(custom_command, resume_session_id);
  if (!resume_session_id.empty()) log::Info("ExecuteMuse: Resuming Muse Code session", {{"sessionId", resume_session_id}});
  spi::Command cmd(mc.program, mc.args);
  spi::RunInProject(cmd, project_path, {"XDG_DATA_HOME"});
  log::Info("ExecuteMuse: Starting Muse Code process", {{"command", mc.program}});
  if (auto err = cmd.Start()) return err.Wrap("failed to start muse");
  log::Info("ExecuteMuse: Waiting for Muse Code to exit");
  core::Error err = cmd.Wait();
  if (!err) {
    log::Info("ExecuteMuse: Muse Code exited normally", {{"exitCode", 0}});
    return {};
  }
  if (auto* ex = err.As<spi::ExitError>()) {
    log::Info("ExecuteMuse: Muse Code exited", {{"exitCode", ex->Code}});
    return spi::NewAgentExitError(kAgentName, ex->Code);
  }
  return err.Wrap("muse execution failed");
}

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: Starting Muse Code", {{"project", project_path}});
  SetWatcherDebugRaw(debug_raw);
  if (auto err = WatchMuseProject(spi::RunningAgentDir(project_path), std::move(callback))) {
    log::Error("Failed to start watcher", {{"error", err}});
    // The agent still runs, but nothing it writes is saved live: say so.
    log::UserWarn("Muse Code sessions will not be saved while the agent runs: {}", err.Text());
    log::UserMessage("Run `vellumark sync muse` afterwards to save them.\n");
  }
  if (!resume_session_id.empty()) log::Info("Attempting to resume Muse Code session", {{"sessionId", resume_session_id}});
  core::Error run = ExecuteMuse(project_path, custom_command, resume_session_id);
  StopWatcher();
  return run;
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  log::Info("WatchAgent: Starting Muse Code activity monitoring", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  SetWatcherDebugRaw(debug_raw);
  if (auto err = WatchMuseProject(project_path, std::move(callback))) {
    log::Error("WatchAgent: Failed to start Muse session watcher", {{"error", err}});
    return err.Wrap("failed to start watcher");
  }
  log::Info("WatchAgent: Watcher started, blocking until context cancelled");
  ctx.Wait();
  log::Info("WatchAgent: Context cancelled, stopping watcher");
  StopWatcher();
  return ctx.Err();
}

}  // namespace vellumark::providers::musecode
