#include "pkg/providers/piagent/launch.h"

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/piagent/watcher.h"
#include "pkg/spi/launch.h"

namespace vellumark::providers::piagent {

core::Error JoinErrors(const core::Error& a, const core::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return a.WrapAs(a.Text() + "\n" + b.Text());
}

PiCommand ParsePiCommand(const std::string& custom_command) {
  PiCommand out;
  std::vector<std::string> words = spi::SplitCommandLine(core::TrimSpace(custom_command));
  if (words.empty()) {
    out.program = "pi";
    return out;
  }
  out.program = ExpandTilde(words[0]);
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

PiCommand ParsePiRunCommand(const std::string& custom_command, const std::string& resume_session_id) {
  PiCommand out = ParsePiCommand(custom_command);
  std::string id = core::TrimSpace(resume_session_id);
  if (!id.empty()) out.args = spi::EnsureResumeFlagArgs(out.args, id, {"--session-id"});
  return out;
}

core::Error ExecutePi(const std::string& project_path, const std::string& custom_command,
                      const std::string& resume_session_id) {
  const std::string id = core::TrimSpace(resume_session_id);
  if (!id.empty()) {
    // The ID becomes an argument: one read as an option must never get there.
    if (auto bad = spi::ValidateSessionID(id)) return bad.Wrap("pi: invalid resume session id");
    log::Info("ExecutePi: resuming session", {{"sessionId", id}});
  }
  PiCommand pc = ParsePiRunCommand(custom_command, id);
  spi::Command cmd(pc.program, pc.args);
  spi::RunInProject(cmd, project_path, {"PI_CODING_AGENT_DIR", "PI_CODING_AGENT_SESSION_DIR"});
  log::Info("ExecutePi: starting pi process", {{"command", pc.program}});
  if (auto err = cmd.Start()) {
    log::Error("ExecutePi: Pi process startup failed", {{"error", err}});
    return err.Wrap("failed to start pi");
  }
  log::Debug("ExecutePi: waiting for pi to exit");
  core::Error err = cmd.Wait();
  if (!err) {
    log::Info("ExecutePi: pi exited normally", {{"exitCode", 0}});
    return {};
  }
  if (auto* ex = err.As<spi::ExitError>()) {
    log::Info("ExecutePi: pi exited", {{"exitCode", ex->Code}});
    return spi::NewAgentExitError(kAgentName, ex->Code);
  }
  return err.Wrap("pi execution failed");
}

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: starting Pi", {{"projectPath", project_path}, {"sessionId", resume_session_id}});
  core::Error result = [&]() -> core::Error {
    std::string id = core::TrimSpace(resume_session_id);
    if (!resume_session_id.empty() && id.empty()) {
      return core::Error::New("pi: resume session id is empty after trimming whitespace");
    }
    if (!id.empty()) {
      if (auto bad = spi::ValidateSessionID(id)) return bad.Wrap("pi: invalid resume session id");
      log::Info("ExecAgentAndWatch: resuming Pi session", {{"sessionId", id}});
    }
    SetWatcherCallback(std::move(callback));
    struct Clear {
      ~Clear() { ClearWatcherCallback(); }
    } clear;
    SetWatcherDebugRaw(debug_raw);
    auto w = StartProjectWatcher(spi::RunningAgentDir(project_path));
    if (!w) {
      log::Error("ExecAgentAndWatch: Pi watcher startup failed", {{"error", w.error()}});
      return w.error().Wrap("pi: failed to start session watcher");
    }
    log::Info("ExecAgentAndWatch: Pi watcher ready", {{"projectPath", project_path}});
    core::Error run = ExecutePi(project_path, custom_command, id);
    log::Info("ExecAgentAndWatch: draining Pi session saves");
    StopWatcher(*w);
    core::Error werr = (*w)->Err();
    if (run && !run.As<spi::AgentExitError>()) run = run.Wrap("pi execution failed");
    return JoinErrors(run, werr);
  }();
  log::Info("ExecAgentAndWatch: Pi run finished", {{"error", result}});
  return result;
}

core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback) {
  log::Info("WatchAgent: starting Pi watcher", {{"projectPath", project_path}});
  core::Error result = [&]() -> core::Error {
    SetWatcherCallback(std::move(callback));
    SetWatcherDebugRaw(debug_raw);
    auto w = StartProjectWatcher(project_path);
    if (!w) {
      log::Error("WatchAgent: Pi watcher startup failed", {{"error", w.error()}});
      return w.error().Wrap("pi: failed to start watcher");
    }
    log::Info("WatchAgent: Pi watcher ready", {{"projectPath", project_path}});
    bool ended = (*w)->WaitDoneOrCancelled(ctx);
    if (ended) {
      StopWatcher(*w);
      return (*w)->Err();
    }
    log::Info("WatchAgent: draining Pi session saves");
    StopWatcher(*w);
    return JoinErrors(ctx.Err(), (*w)->Err());
  }();
  log::Info("WatchAgent: Pi watcher stopped", {{"error", result}});
  return result;
}

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  return piagent::ExecAgentAndWatch(project_path, custom_command, resume_session_id, debug_raw, std::move(callback));
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  return piagent::WatchAgent(ctx, project_path, debug_raw, std::move(callback));
}

}  // namespace vellumark::providers::piagent
