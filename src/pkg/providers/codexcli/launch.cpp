#include "pkg/providers/codexcli/launch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/codexcli/store.h"
#include "pkg/providers/codexcli/watcher.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::codexcli {

namespace {

std::mutex g_probe_mu;
kit::ProbeOptions g_probe;

kit::ProbeOptions ProbeOpts() {
  std::lock_guard<std::mutex> lk(g_probe_mu);
  return g_probe;
}

std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? core::TrimSpace(v) : std::string();
}

// Runs a look-up tool (brew, npm) with a time limit in its own process
// group. The answer is the trimmed standard output, followed by the standard
// error when with_stderr is set; an error when the tool is missing or fails.
core::Result<std::string> RunLookup(const std::string& tool, const std::vector<std::string>& args,
                                    bool with_stderr = true) {
  auto path = Hooks().LookPath(tool);
  if (!path) return path.error();
  kit::Command cmd(*path, args);
  cmd.Stdin = kit::Stdio::Null;
  cmd.Stdout = kit::Stdio::Capture;
  cmd.Stderr = kit::Stdio::Capture;
  cmd.OwnProcessGroup = true;
  if (core::Error e = cmd.RunWithTimeout(ProbeOpts().Timeout)) return e;
  return core::TrimSpace(with_stderr ? cmd.CapturedStdout() + cmd.CapturedStderr() : cmd.CapturedStdout());
}

// npm's global bin directory. npm 9 removed `npm bin`: asking it fails after
// most of a second, so the prefix is asked first (its warnings on standard
// error are no part of the path). Current npm writes a debug log under
// ~/.npm/_logs on every run; a look-up on every check must not pile them up.
// `npm bin -g` remains for an npm that cannot answer `prefix`, but not
// after a time-out: it would only hang again.
std::string NpmGlobalBin(const char** via) {
  auto prefix = RunLookup("npm", {"prefix", "-g", "--logs-max=0"}, false);
  if (prefix.ok()) {
    *via = "Codex CLI: Found npm binary via npm prefix -g";
    return prefix->empty() ? "" : kit::JoinPath(*prefix, "bin");
  }
  if (prefix.error().Is(core::ErrDeadlineExceeded())) return "";
  *via = "Codex CLI: Found npm binary via npm bin -g";
  auto bin = RunLookup("npm", {"bin", "-g"});
  return bin.ok() ? *bin : "";
}

}  // namespace

void SetProbeOptionsForTest(const kit::ProbeOptions& opts) {
  std::lock_guard<std::mutex> lk(g_probe_mu);
  g_probe = opts;
}

bool IsExecutable(const std::string& path) {
  auto st = Hooks().Stat(path);
  return st.ok() && !st->is_dir && (st->perm & 0111) != 0;
}

std::string ExpandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  auto home = Hooks().UserHomeDir();
  if (!home) return path;
  if (path == "~") return *home;
  if (path.size() >= 2 && (path[1] == '/' || path[1] == '\\')) return kit::JoinPath(*home, path.substr(2));
  return path;
}

bool FindHomebrewCodex(std::string* path) {
  if (std::string prefix = EnvTrimmed("HOMEBREW_PREFIX"); !prefix.empty()) {
    std::string p = kit::JoinPath({prefix, "bin", "codex"});
    if (IsExecutable(p)) {
      log::Debug("Codex CLI: Found Homebrew binary via HOMEBREW_PREFIX", {{"path", p}});
      *path = p;
      return true;
    }
  }
  if (auto out = RunLookup("brew", {"--prefix"}); out.ok() && !out->empty()) {
    std::string p = kit::JoinPath({*out, "bin", "codex"});
    if (IsExecutable(p)) {
      log::Debug("Codex CLI: Found Homebrew binary via brew --prefix", {{"path", p}});
      *path = p;
      return true;
    }
  }
  if (IsExecutable("/opt/homebrew/bin/codex")) {
    log::Debug("Codex CLI: Found Homebrew binary via default path", {{"path", "/opt/homebrew/bin/codex"}});
    *path = "/opt/homebrew/bin/codex";
    return true;
  }
  return false;
}

bool FindNpmCodex(std::string* path) {
  if (std::string bin = EnvTrimmed("NVM_BIN"); !bin.empty()) {
    std::string p = kit::JoinPath(bin, "codex");
    if (IsExecutable(p)) {
      log::Debug("Codex CLI: Found npm binary via NVM_BIN", {{"path", p}});
      *path = p;
      return true;
    }
  }
  const char* via = "";
  if (std::string bin = NpmGlobalBin(&via); !bin.empty()) {
    std::string p = kit::JoinPath(bin, "codex");
    if (IsExecutable(p)) {
      log::Debug(via, {{"path", p}});
      *path = p;
      return true;
    }
  }
  if (std::string dir = EnvTrimmed("NVM_DIR"); !dir.empty()) {
    std::string p = kit::JoinPath({dir, "versions", "node", "current", "bin", "codex"});
    if (IsExecutable(p)) {
      log::Debug("Codex CLI: Found npm binary via NVM_DIR fallback", {{"path", p}});
      *path = p;
      return true;
    }
  }
  return false;
}

std::string GetDefaultCodexCommand() {
  std::string p;
  if (FindHomebrewCodex(&p) || FindNpmCodex(&p)) return p;
  return "codex";
}

CodexCommand ParseCodexCommand(const std::string& custom_command) {
  CodexCommand out;
  std::vector<std::string> words;
  if (!custom_command.empty()) words = kit::SplitCommandLine(custom_command);
  if (!words.empty()) {
    out.program = ExpandTilde(words[0]);
    out.args.assign(words.begin() + 1, words.end());
  } else {
    out.program = GetDefaultCodexCommand();
  }
  return out;
}

core::Error ExecuteCodex(const std::string& project_path, const std::string& custom_command,
                         const std::string& resume_session_id) {
  CodexCommand command = ParseCodexCommand(custom_command);
  if (!resume_session_id.empty()) {
    // The ID becomes an argument: one that could be read as an option or
    // a path is refused.
    if (auto bad = kit::ValidateSessionID(resume_session_id)) {
      return bad.Wrap("codex execution failed: invalid resume session ID");
    }
    std::vector<std::string> custom_args = command.args;
    command.args = kit::EnsureResumeArgs(command.args, "resume", resume_session_id);
    log::Info("ExecuteCodex: Resuming Codex session", {{"command", command.program},
                                                      {"sessionID", resume_session_id},
                                                      {"customArgs", fmt::format("{}", fmt::join(custom_args, " "))}});
  } else {
    log::Info("ExecuteCodex: Starting new Codex session",
              {{"command", command.program}, {"args", fmt::format("{}", fmt::join(command.args, " "))}});
  }
  kit::Command cmd(command.program, command.args);
  kit::RunInProject(cmd, project_path, {"CODEX_HOME"});
  cmd.Stdin = cmd.Stdout = cmd.Stderr = kit::Stdio::Inherit;
  log::Info("ExecuteCodex: Executing Codex CLI (blocking until exit)");
  core::Error err = cmd.Run();
  if (!err) {
    log::Info("ExecuteCodex: Codex CLI exited successfully");
    return {};
  }
  if (const auto* exit = err.As<kit::ExitError>()) return spi::NewAgentExitError(kAgentName, exit->Code);
  log::Error("ExecuteCodex: Codex execution failed", {{"error", err}});
  return err.Wrap("codex execution failed");
}

core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                              const std::string& resume_session_id, bool debug_raw, spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: Starting Codex CLI execution and monitoring",
            {{"projectPath", project_path},
             {"customCommand", custom_command},
             {"resumeSessionID", resume_session_id},
             {"debugRaw", debug_raw}});
  if (!resume_session_id.empty()) {
    log::Info("ExecAgentAndWatch: Will resume specific Codex session", {{"sessionID", resume_session_id}});
  }
  SetWatcherCallback(std::move(callback));
  SetWatcherDebugRaw(debug_raw);
  struct Clear {
    ~Clear() { ClearWatcherCallback(); }
  } clear;

  log::Info("Initializing Codex session monitoring...");
  const std::string watch_dir = kit::RunningAgentDir(project_path);
  if (auto err = WatchForCodexSessions(watch_dir, resume_session_id)) {
    log::Error("Failed to start Codex session watcher", {{"error", err}});
  }
  log::Info("Executing Codex CLI", {{"command", custom_command}, {"resumeSessionID", resume_session_id}});
  std::string root;
  if (auto home = Hooks().UserHomeDir(); home.ok()) root = CodexSessionsRoot(*home);
  // Without a home directory there is no store to sweep.
  std::function<std::vector<std::string>()> changed_since_launch = [] { return std::vector<std::string>(); };
  if (!root.empty()) changed_since_launch = kit::SessionFileChanges(root, "*/*/*/*.jsonl");

  core::Error run_err = ExecuteCodex(project_path, custom_command, resume_session_id);

  log::Info("Codex CLI has exited, stopping watcher");
  StopWatcher();
  for (const std::string& file : changed_since_launch()) {
    ScanCodexSessions(watch_dir, kit::DirName(file), file);
  }
  if (run_err) return run_err.Wrap("codex CLI execution failed");
  return {};
}

core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       spi::SessionCallback callback) {
  log::Info("WatchAgent: Starting Codex CLI activity monitoring",
            {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  SetWatcherCallback([callback = std::move(callback)](const spi::AgentChatSession& session) {
    log::Debug("WatchAgent: Received AgentChatSession",
               {{"sessionID", session.SessionID}, {"hasSessionData", session.SessionData != nullptr}});
    if (callback) callback(session);
  });
  SetWatcherDebugRaw(debug_raw);
  struct Clear {
    ~Clear() { ClearWatcherCallback(); }
  } clear;
  log::Info("WatchAgent: Initializing Codex session monitoring...");
  if (auto err = WatchForCodexSessions(project_path, "")) {
    log::Error("WatchAgent: Failed to start Codex session watcher", {{"error", err}});
    return err.Wrap("failed to start watcher");
  }
  log::Info("WatchAgent: Watcher started, blocking until context cancelled");
  ctx.Wait();
  log::Info("WatchAgent: Context cancelled, stopping watcher");
  StopWatcher();
  return ctx.Err();
}

}  // namespace vellumark::providers::codexcli
