#include "pkg/providers/qwencode/launch.h"

#include <cstdlib>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/providers/qwencode/watcher.h"
#include "pkg/spi/launch.h"

namespace vellumark::providers::qwencode {

QwenCommand ParseQwenCommand(const std::string& custom_command) {
  QwenCommand out;
  std::vector<std::string> words = spi::SplitCommandLine(custom_command);
  if (words.empty()) {
    out.program = "qwen";
    return out;
  }
  out.program = words[0];
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

QwenCommand ParseQwenRunCommand(const std::string& custom_command, const std::string& resume_session_id) {
  QwenCommand out = ParseQwenCommand(custom_command);
  out.args = spi::EnsureResumeFlagArgs(out.args, resume_session_id, {"--resume", "-r"});
  return out;
}

core::Error ExecuteQwen(const std::string& project_path, const std::string& custom_command,
                        const std::string& resume_session_id) {
  if (!resume_session_id.empty()) {
    // The ID becomes an argument: one read as an option must never get there.
    if (auto bad = spi::ValidateSessionID(resume_session_id)) return bad.Wrap("qwen: invalid resume session id");
    log::Info("ExecuteQwen: Passing resume argument", {{"sessionId", resume_session_id}});
  }
  QwenCommand qc = ParseQwenRunCommand(custom_command, resume_session_id);
  spi::Command cmd(qc.program, qc.args);
  spi::RunInProject(cmd, project_path, {});
  for (const char* name : {"QWEN_HOME", "QWEN_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    auto abs = ResolveQwenStoragePath(v);
    if (!abs) return abs.error();
    cmd.SetEnv(name, *abs);
  }
  log::Info("ExecuteQwen: Starting Qwen Code process");
  if (auto err = cmd.Start()) return err.Wrap("failed to start qwen");
  log::Info("ExecuteQwen: Waiting for Qwen Code to exit");
  core::Error err = cmd.Wait();
  if (!err) {
    log::Info("ExecuteQwen: Qwen Code exited normally", {{"exitCode", 0}});
    return {};
  }
  if (auto* ex = err.As<spi::ExitError>()) {
    log::Info("ExecuteQwen: Qwen Code exited", {{"exitCode", ex->Code}});
    return spi::NewAgentExitError(kAgentName, ex->Code);
  }
  return err.Wrap("qwen execution failed");
}

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback) {
  auto project = DefaultProjectPath(project_path);
  if (!project) return project.error();
  log::Info("ExecAgentAndWatch: Starting Qwen Code", {{"projectPath", *project}});
  const std::string id = core::TrimSpace(resume_session_id);
  if (!id.empty()) {
    if (auto bad = spi::ValidateSessionID(id)) return bad.Wrap("qwen: invalid resume session id");
  }
  SetWatcherDebugRaw(debug_raw);
  if (auto err = WatchQwenProject(spi::RunningAgentDir(*project), std::move(callback))) {
    return err.Wrap("start Qwen watcher");
  }
  if (!id.empty()) log::Info("Attempting to resume Qwen Code session", {{"sessionId", id}});
  core::Error run = ExecuteQwen(*project, custom_command, id);
  log::Info("ExecAgentAndWatch: Qwen Code exited, draining saves", {{"error", run}});
  StopWatcher();
  return run;
}

core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback) {
  log::Info("WatchAgent: Starting Qwen Code activity monitoring", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  SetWatcherDebugRaw(debug_raw);
  if (auto err = WatchQwenProject(project_path, std::move(callback))) {
    log::Error("WatchAgent: Failed to start Qwen session watcher", {{"error", err}});
    return err.Wrap("failed to start watcher");
  }
  log::Info("WatchAgent: Watcher started, blocking until context cancelled");
  ctx.Wait();
  log::Info("WatchAgent: Context cancelled, stopping watcher");
  StopWatcher();
  return ctx.Err();
}

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  return qwencode::ExecAgentAndWatch(project_path, custom_command, resume_session_id, debug_raw, std::move(callback));
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  return qwencode::WatchAgent(ctx, project_path, debug_raw, std::move(callback));
}

}  // namespace vellumark::providers::qwencode
