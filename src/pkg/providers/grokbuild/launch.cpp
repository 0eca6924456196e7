#include "pkg/providers/grokbuild/launch.h"

#include <cstdlib>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/grokbuild/watcher.h"
#include "pkg/spi/launch.h"
#include "pkg/spi/paths.h"

namespace vellumark::providers::grokbuild {

GrokCommand ParseGrokCommand(const std::string& custom_command) {
  GrokCommand out;
  std::vector<std::string> words = spi::SplitCommandLine(custom_command);
  if (words.empty()) {
    if (spi::LookPath("grok")) {
      log::Info("Found Grok Build in PATH");
    } else {
      log::Info("Grok Build not found in PATH, defaulting to 'grok'");
    }
    out.program = "grok";
    return out;
  }
  out.program = words[0];
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

GrokCommand ParseGrokRunCommand(const std::string& custom_command, const std::string& resume_session_id) {
  GrokCommand out = ParseGrokCommand(custom_command);
  out.args = spi::EnsureResumeFlagArgs(out.args, resume_session_id, {"--resume", "-r"});
  return out;
}

core::Error ExecuteGrok(const std::string& project_path, const std::string& custom_command,
                        const std::string& resume_session_id) {
  if (!resume_session_id.empty()) {
    // The ID becomes an argument: one read as an option must never get there.
    if (auto bad = spi::ValidateSessionID(resume_session_id)) return bad.Wrap("grok: invalid resume session id");
    log::Info("ExecuteGrok: passing resume argument", {{"sessionId", resume_session_id}});
  }
  GrokCommand gc = ParseGrokRunCommand(custom_command, resume_session_id);
  spi::Command cmd(gc.program, gc.args);
  spi::RunInProject(cmd, project_path, {});
  const char* home = std::getenv("GROK_HOME");
  if (home && *home) {
    auto abs = GetGrokHome();
    if (!abs) return abs.error();
    // Replaced, not appended: a second, relative entry could win.
    cmd.SetEnv("GROK_HOME", *abs);
  }
  log::Info("ExecuteGrok: starting Grok Build process");
  if (auto err = cmd.Start()) return err.Wrap("failed to start grok");
  log::Info("ExecuteGrok: waiting for Grok Build to exit");
  core::Error err = cmd.Wait();
  if (!err) {
    log::Info("ExecuteGrok: Grok Build exited normally", {{"exitCode", 0}});
    return {};
  }
  if (auto* ex = err.As<spi::ExitError>()) return spi::NewAgentExitError(kAgentName, ex->Code);
  return err.Wrap("grok execution failed");
}

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: starting Grok Build", {{"project", project_path}});
  const std::string id = core::TrimSpace(resume_session_id);
  if (!id.empty()) {
    if (auto bad = spi::ValidateSessionID(id)) return bad.Wrap("grok: invalid resume session id");
  }
  SetWatcherDebugRaw(debug_raw);
  if (auto err = WatchGrokProject(spi::RunningAgentDir(project_path), std::move(callback))) {
    return err.Wrap("failed to start Grok watcher");
  }
  if (!id.empty()) log::Info("ExecAgentAndWatch: resuming Grok Build session", {{"sessionId", id}});
  core::Error run = ExecuteGrok(project_path, custom_command, id);
  StopWatcher();
  core::Error watch = TakeWatcherError();
  StopWatcher();
  if (run || !watch) return run;
  return watch;
}

core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback) {
  log::Info("WatchAgent: starting Grok Build activity monitoring", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  SetWatcherDebugRaw(debug_raw);
  if (auto err = WatchGrokProject(project_path, std::move(callback))) {
    log::Error("WatchAgent: failed to start watcher", {{"error", err}});
    return err.Wrap("failed to start watcher");
  }
  core::Error failure = WaitWatcher(ctx);
  StopWatcher();
  if (failure) return failure;
  return ctx.Err();
}

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  return grokbuild::ExecAgentAndWatch(project_path, custom_command, resume_session_id, debug_raw, std::move(callback));
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  return grokbuild::WatchAgent(ctx, project_path, debug_raw, std::move(callback));
}

}  // namespace vellumark::providers::grokbuild
