#include "pkg/providers/codexcli/launch.h"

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

namespace vellumark::providers::codexcli {

namespace {

std::mutex g_probe_mu;
kit::ProbeOptions g_probe;

kit::ProbeOptions ProbeOpts() {
  std::lock_guard<std::mutex> lk(g_probe_mu);
  return g_probe;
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
  constexpr kit::TildeRule kRule{.bare = true, .backslash = true};
  if (!kit::HasTilde(path, kRule)) return path;
  auto home = Hooks().UserHomeDir();
  return home ? kit::ExpandTilde(path, *home, kRule) : path;
}

bool FindHomebrewCodex(std::string* path) {
  if (std::string prefix = core::TrimmedEnv("HOMEBREW_PREFIX"); !prefix.empty()) {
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
  if (std::string bin = core::TrimmedEnv("NVM_BIN"); !bin.empty()) {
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
  if (std::string dir = core::TrimmedEnv("NVM_DIR"); !dir.empty()) {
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

namespace {

class RunWatcher : public kit::AgentWatcher {
 public:
  ~RunWatcher() override { watcher_.ClearCallback(); }

  // A resumed session's day folder is watched even when it is older than
  // the watch window.
  core::Error Start(const kit::WatcherStart& s) override {
    watcher_.SetCallback(s.Callback);
    watcher_.SetDebugRaw(s.DebugRaw);
    log::Info("Initializing Codex session monitoring...");
    return watcher_.Watch(s.Dir, s.ResumeSessionID);
  }
  core::Error StartWatch(const kit::WatcherStart& s) override {
    watcher_.SetCallback(s.Callback);
    watcher_.SetDebugRaw(s.DebugRaw);
    log::Info("WatchAgent: Initializing Codex session monitoring...");
    if (auto err = watcher_.Watch(s.Dir, "")) {
      log::Error("WatchAgent: Failed to start Codex session watcher", {{"error", err}});
      return err;
    }
    return core::Error();
  }
  core::Error Stop() override {
    watcher_.Stop();
    return core::Error();
  }
  // Every rollout new or changed since the launch is delivered once more
  // after the watcher stops. Without a home directory there is no store.
  std::function<void()> PrepareFinalSweep(const std::string& running_dir) override {
    auto home = Hooks().UserHomeDir();
    if (!home.ok()) return {};
    auto changed = kit::SessionFileChanges(CodexSessionsRoot(*home), "*/*/*/*.jsonl");
    return [this, running_dir, changed] {
      for (const std::string& file : changed()) watcher_.Scan(running_dir, kit::DirName(file), file);
    };
  }

 private:
  CodexWatcher watcher_;
};

}  // namespace

const kit::TerminalAgent& CodexAgent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "codex";
    a.DefaultCommand = GetDefaultCodexCommand;
    a.CustomCommandText = kit::TerminalAgent::CustomText::kAsGiven;
    a.ExpandProgram = ExpandTilde;
    a.ResumeSubcommand = "resume";
    a.PathVars = {"CODEX_HOME"};
    a.InvalidIDContext = "codex execution failed: invalid resume session ID";
    a.ValidateIDAfterCommand = true;
    a.ResumeLog = "ExecuteCodex: Resuming Codex session";
    a.ResumeLogKey = "sessionID";
    a.ResumeLogAfterCommand = true;
    a.ResumeLogCommandArgs = true;
    a.NewSessionLog = "ExecuteCodex: Starting new Codex session";
    a.StartLog = "ExecuteCodex: Executing Codex CLI (blocking until exit)";
    a.StartFailedLog = "ExecuteCodex: Codex execution failed";
    a.StartFailureContext = "codex execution failed";
    a.ExitedNormallyLog = "ExecuteCodex: Codex CLI exited successfully";
    a.ExitedNormallyLogCode = false;
    a.FailureContext = "codex execution failed";
    a.RunFailureContext = "codex CLI execution failed";

    a.NewWatcher = [] { return std::make_unique<RunWatcher>(); };
    kit::UseMonitoringLogs(a, "Codex CLI");
    a.EarlyResumeLog = "ExecAgentAndWatch: Will resume specific Codex session";
    a.WatcherFailedLog = "Failed to start Codex session watcher";
    a.RunExecLog = "Executing Codex CLI";
    a.RunExecLogSessionID = true;
    return a;
  }();
  return agent;
}

CodexCommand ParseCodexCommand(const std::string& custom_command) {
  return kit::ParseAgentCommand(CodexAgent(), custom_command);
}

const kit::TerminalAgent& Provider::Terminal() const { return CodexAgent(); }

}  // namespace vellumark::providers::codexcli
