#include "pkg/providers/cursorcli/launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <mutex>
#include <thread>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::cursorcli {

namespace {

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

}  // namespace

std::string ExpandTilde(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  const std::string home = kit::HomeDir();
  if (home.empty()) return path;
  return kit::JoinPath(home, kit::CleanPath(path.substr(2)));
}

std::string GetDefaultCursorCommand() {
  if (kit::LookPath("cursor-agent")) {
    log::Info("Found cursor-agent in PATH");
    return "cursor-agent";
  }
  const std::string home = kit::HomeDir();
  if (!home.empty()) {
    for (const std::string& p : {kit::JoinPath({home, ".cursor", "bin", "cursor-agent"}),
                                 kit::JoinPath({home, ".local", "bin", "cursor-agent"})}) {
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0) {
        log::Info("Found cursor-agent", {{"path", p}});
        return p;
      }
    }
  }
  log::Info("Using cursor-agent from PATH (may not exist)");
  return "cursor-agent";
}

CursorCommand ParseCursorCommand(const std::string& custom_command) {
  CursorCommand out;
  if (!custom_command.empty()) {
    std::vector<std::string> words = kit::SplitCommandLine(custom_command);
    if (!words.empty()) {
      out.program = ExpandTilde(words[0]);
      out.args.assign(words.begin() + 1, words.end());
      return out;
    }
  }
  out.program = GetDefaultCursorCommand();
  return out;
}

core::Error ExecuteCursorCLI(const std::string& project_path, const std::string& custom_command,
                             const std::string& resume_session_id, const LaunchOptions& options) {
  log::Info("Preparing to execute Cursor CLI", {{"command", custom_command}, {"resumeSessionId", resume_session_id}});
  CursorCommand command = ParseCursorCommand(custom_command);
  if (!resume_session_id.empty()) {
    command.args = kit::EnsureResumeFlagArgs(command.args, resume_session_id, {"--resume"});
    log::Info("ExecuteCursorCLI: Resuming session", {{"sessionId", resume_session_id}});
  }
  kit::Command cmd(command.program, command.args);
  kit::RunInProject(cmd, project_path, {});
  cmd.Stdin = cmd.Stdout = cmd.Stderr = kit::Stdio::Inherit;
  // Replaces an inherited FORCE_COLOR instead of adding a second entry that
  // the agent's getenv would never see.
  cmd.SetEnv("FORCE_COLOR", "1");
  log::Info("ExecuteCursorCLI: Starting Cursor CLI process",
            {{"command", command.program}, {"args", JoinArgs(command.args)}});
  if (core::Error e = cmd.Start()) return e.Wrap("failed to start cursor-agent");
  const pid_t pid = cmd.Pid();
  log::Info("ExecuteCursorCLI: Cursor CLI started", {{"pid", static_cast<int64_t>(pid)}});

  // The shared signal thread cancels the interrupt context; its callback
  // wakes the forwarder, which sends SIGINT and, after the grace time,
  // SIGKILL. The child is never reaped before `done` is set under the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, interrupted = false;
  const core::Context interrupt = options.Interrupt ? *options.Interrupt : kit::InterruptContext();
  const uint64_t cb = interrupt.OnCancel([&] {
    std::lock_guard<std::mutex> lk(mu);
    interrupted = true;
    cv.notify_all();
  });
  std::thread forwarder([&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return done || interrupted; });
    if (done) return;
    log::Info("ExecuteCursorCLI: Received signal, terminating Cursor CLI", {{"signal", "interrupt"}});
    if (::kill(pid, SIGINT) != 0) {
      log::Debug("ExecuteCursorCLI: Could not interrupt child", {{"error", std::strerror(errno)}});
      if (::kill(pid, SIGKILL) != 0) log::Debug("ExecuteCursorCLI: Could not kill child", {{"error", std::strerror(errno)}});
      return;
    }
    if (!cv.wait_for(lk, options.KillAfter, [&] { return done; })) {
      if (::kill(pid, SIGKILL) != 0) log::Debug("ExecuteCursorCLI: Could not kill child", {{"error", std::strerror(errno)}});
    }
  });
  // Wait for the exit without reaping, so the forwarder never signals a
  // recycled pid; Wait then reaps.
  siginfo_t info;
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_all();
  }
  forwarder.join();
  interrupt.RemoveCallback(cb);
  core::Error err = cmd.Wait();
  if (!err) {
    log::Info("ExecuteCursorCLI: Cursor CLI exited normally", {{"exitCode", static_cast<int64_t>(0)}});
    return {};
  }
  if (const auto* exit = err.As<kit::ExitError>()) return spi::NewAgentExitError(kAgentName, exit->Code);
  return err.Wrap("cursor-agent execution failed");
}

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback,
                              const LaunchOptions& launch, const WatcherOptions& watch) {
  log::Info("ExecAgentAndWatch: Starting Cursor CLI execution and monitoring",
            {{"projectPath", project_path},
             {"customCommand", custom_command},
             {"resumeSessionID", resume_session_id},
             {"debugRaw", debug_raw}});
  const std::string resume_id = core::TrimSpace(resume_session_id);
  if (!resume_id.empty()) {
    // The ID becomes a command-line argument.
    if (kit::ValidateSessionID(resume_id)) {
      return core::NewValidationError("invalid Cursor CLI session ID to resume: " + resume_id);
    }
    log::Info("Resuming Cursor session", {{"sessionId", resume_id}});
  }
  auto watcher = WatchCursorProject(kit::RunningAgentDir(project_path), debug_raw, std::move(callback), watch);
  if (!watcher) return watcher.error().Wrap("failed to start Cursor watcher");
  log::Info("Executing Cursor CLI", {{"command", custom_command}});
  core::Error err = ExecuteCursorCLI(project_path, custom_command, resume_id, launch);
  log::Info("Cursor CLI has exited, stopping watcher");
  (*watcher)->Stop();
  if (err) return err.Wrap("cursor CLI execution failed");
  return {};
}

core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback, const WatcherOptions& options) {
  log::Info("WatchAgent: Starting Cursor CLI activity monitoring",
            {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  spi::SessionCallback wrapped = [cb = std::move(callback)](const spi::AgentChatSession& s) {
    log::Debug("WatchAgent: Received AgentChatSession",
               {{"sessionID", s.SessionID}, {"hasSessionData", s.SessionData != nullptr}});
    if (cb) cb(s);
  };
  auto w = NewCursorWatcher(project_path, debug_raw, wrapped, options);
  if (!w) {
    log::Error("WatchAgent: Failed to create Cursor watcher", {{"error", w.error()}});
    return w.error().Wrap("failed to create watcher");
  }
  if (core::Error e = (*w)->Start()) {
    log::Error("WatchAgent: Failed to start Cursor watcher", {{"error", e}});
    return e.Wrap("failed to start watcher");
  }
  log::Info("WatchAgent: Watcher started, blocking until context cancelled");
  ctx.Wait();
  log::Info("WatchAgent: Context cancelled, stopping watcher");
  (*w)->Stop();
  return ctx.Err();
}

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  return cursorcli::ExecAgentAndWatch(project_path, custom_command, resume_session_id, debug_raw, std::move(callback));
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  return cursorcli::WatchAgent(ctx, project_path, debug_raw, std::move(callback));
}

}  // namespace vellumark::providers::cursorcli
