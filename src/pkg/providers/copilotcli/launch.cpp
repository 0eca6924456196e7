#include "pkg/providers/copilotcli/launch.h"

#include <unistd.h>

#include <cstdlib>

#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/check.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::copilotcli {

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
  std::string home = kit::HomeDir();
  if (home.empty()) return path;
  return home + path.substr(1);
}

CopilotCommand ParseCommand(const std::string& custom_command) {
  CopilotCommand out;
  std::vector<std::string> words = kit::SplitCommandLine(custom_command);
  if (words.empty()) {
    out.program = "copilot";
    return out;
  }
  out.program = ExpandTilde(words[0]);
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

std::vector<std::string> InsertBeforeSeparator(const std::vector<std::string>& args, const std::string& arg) {
  std::vector<std::string> out = args;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == "--") {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), arg);
      return out;
    }
  }
  out.push_back(arg);
  return out;
}

std::vector<std::string> ResumeArgs(const std::vector<std::string>& args, const std::string& session_id) {
  if (session_id.empty()) return args;
  for (const std::string& a : args) {
    if (a == "--") break;
    const std::string name = a.substr(0, a.find('='));
    if (name == "--resume" || name == "-r") return kit::EnsureResumeFlagArgs(args, session_id, {"--resume", "-r"});
  }
  return InsertBeforeSeparator(args, "--resume=" + session_id);
}

core::Error ExecuteCopilot(const std::string& project_path, const std::string& custom_command,
                           const std::string& resume_session_id) {
  CopilotCommand command = ParseCommand(custom_command);
  command.args = ResumeArgs(command.args, resume_session_id);
  log::Info("ExecuteCopilot: Launching Copilot CLI", {{"command", command.program}, {"args", JoinArgs(command.args)}});
  kit::Command cmd(command.program, command.args);
  kit::RunInProject(cmd, project_path, {"COPILOT_HOME"});
  cmd.Stdin = cmd.Stdout = cmd.Stderr = kit::Stdio::Inherit;
  core::Error err = cmd.Run();
  if (!err) return {};
  if (const auto* exit = err.As<kit::ExitError>()) return spi::NewAgentExitError(kAgentName, exit->Code);
  return err;
}

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback,
                              const WatcherOptions& options) {
  log::Info("ExecAgentAndWatch: Starting Copilot CLI",
            {{"projectPath", project_path}, {"resumeSessionId", resume_session_id}, {"debugRaw", debug_raw}});
  // The ID becomes a command-line argument and names a store directory.
  if (!resume_session_id.empty()) {
    if (auto err = kit::ValidateSessionID(resume_session_id); err || !IsValidSessionID(resume_session_id)) {
      return core::Error::New("invalid Copilot CLI session ID to resume: " + resume_session_id);
    }
  }
  auto project = CanonicalProjectPath(kit::RunningAgentDir(project_path));
  if (!project) return project.error();

  std::unique_ptr<sessionWatcher> watcher;
  if (callback) {
    auto started = StartWatcherWithHook(*project, resume_session_id, debug_raw, callback, nullptr, options);
    if (started) {
      watcher = std::move(*started);
    } else {
      log::Error("ExecAgentAndWatch: Failed to start Copilot CLI session watcher", {{"error", started.error()}});
    }
  }
  core::Error err = ExecuteCopilot(project_path, custom_command, resume_session_id);
  if (watcher) watcher->Stop();
  log::Info("ExecAgentAndWatch: Copilot CLI session finished", {{"error", err}});
  return err;
}

core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback, const WatcherOptions& options) {
  log::Info("WatchAgent: Starting Copilot CLI activity monitoring",
            {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  auto project = CanonicalProjectPath(project_path);
  if (!project) return project.error();
  auto watcher = StartWatcherWithHook(*project, "", debug_raw, std::move(callback), nullptr, options);
  if (!watcher) return watcher.error().Wrap("failed to start watcher");
  ctx.Wait();
  log::Info("WatchAgent: Context cancelled, stopping watcher");
  (*watcher)->Stop();
  return ctx.Err();
}

// ---- Provider operations ----

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckCopilot(custom_command); }

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  return copilotcli::ExecAgentAndWatch(project_path, custom_command, resume_session_id, debug_raw,
                                       std::move(callback));
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  return copilotcli::WatchAgent(ctx, project_path, debug_raw, std::move(callback));
}

}  // namespace vellumark::providers::copilotcli
