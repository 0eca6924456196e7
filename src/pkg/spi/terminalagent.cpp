/*
 * Turns a custom or default command line into a program with arguments, runs it on the terminal,
 * and words the help for a failed installation check. A run goes from ExecAgentAndWatch through
 * ExecuteAgent, which checks the resume ID and has ParseRunCommand build the command, to
 * RunAgentOnTerminal, which blocks until the agent exits. With a callback, the store is seeded
 * before the launch and watched on a second thread, which is cancelled and joined before the final
 * scan. What differs between agents comes in through TerminalAgent and AgentCheck, so the
 * functions here keep no state between calls.
 */
#include "pkg/spi/terminalagent.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/spi/paths.h"

namespace vellumark::spi {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // getpwuid_r: sessions are read on worker threads.
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  // With no entry for the user, getpwuid_r returns 0 and leaves res null, so both are checked.
  // pw_dir points into buf; the returned string is built from it before buf is freed. An entry too
  // large for buf makes the call fail, and the result is empty.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

// Only a leading "~/" counts: "~" alone and "~user/x" come back unchanged. With the home /home/u,
// "~/bin/a" loses its first two characters and "bin/a" is joined to /home/u.
std::string ExpandTilde(const std::string& word) {
  if (word.rfind("~/", 0) != 0) return word;
  std::string home = HomeDir();
  if (home.empty()) return word;
  return JoinPath(home, word.substr(2));
}

AgentCommand ParseAgentCommand(const std::string& custom_command, std::string_view default_program) {
  AgentCommand out;
  std::vector<std::string> words;
  if (!core::TrimSpace(custom_command).empty()) words = SplitCommandLine(custom_command);
  // A blank command and one that splits into no words both end here, so words[0] exists below.
  if (words.empty()) {
    out.program = std::string(default_program);
    return out;
  }
  // Only the program is expanded; an argument such as "~/x" is passed on with its tilde.
  out.program = ExpandTilde(words[0]);
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

core::Error RunAgentOnTerminal(const AgentCommand& command, const std::string& project_path,
                               const std::string& agent_name) {
  Command cmd(command.program, command.args);
  RunInProject(cmd, project_path, {});
  cmd.Stdin = cmd.Stdout = cmd.Stderr = Stdio::Inherit;
  // A failed start is returned as it is; only an ExitError from Wait becomes an AgentExitError.
  if (auto err = cmd.Start()) return err;
  core::Error err = cmd.Wait();
  if (!err) return {};
  if (const auto* ex = err.As<ExitError>()) return NewAgentExitError(agent_name, ex->Code);
  return err;
}

AgentCommand ParseRunCommand(const TerminalAgent& agent, const std::string& custom_command,
                             const std::string& resume_session_id) {
  AgentCommand out = ParseAgentCommand(custom_command, agent.DefaultProgram);
  // Added after parsing, so the resume flags apply to a custom command and to the default program
  // alike.
  if (!resume_session_id.empty()) out.args = EnsureResumeFlagArgs(out.args, resume_session_id, agent.ResumeFlags);
  return out;
}

core::Error ExecuteAgent(const TerminalAgent& agent, const std::string& project_path,
                         const std::string& custom_command, const std::string& resume_session_id) {
  // An empty ID means a run without resuming and skips the check.
  if (!resume_session_id.empty()) {
    // The ID becomes an argument: one that reads as an option or a path is
    // refused rather than silently dropped.
    if (auto bad = ValidateSessionID(resume_session_id)) return bad.Wrap(agent.InvalidIDContext);
    log::Info(agent.ResumeLog, {{agent.ResumeLogKey, resume_session_id}});
  }
  return RunAgentOnTerminal(ParseRunCommand(agent, custom_command, resume_session_id), project_path,
                            agent.AgentName);
}

// Errors of the watcher and of the final scan are only logged; the result depends on the agent's
// run alone. A bad resume ID is found inside ExecuteAgent, with the watcher already started, so
// that path also goes through the cancel, the join and the scan.
core::Error ExecAgentAndWatch(const TerminalAgent& agent, const std::string& project_path,
                              const std::string& custom_command, const std::string& resume_session_id,
                              bool debug_raw, const SessionCallback& callback) {
  log::Info(fmt::format("ExecAgentAndWatch: starting {} execution and monitoring", agent.AgentName),
            {{"projectPath", project_path},
             {"customCommand", custom_command},
             {"resumeSessionID", resume_session_id},
             {"debugRaw", debug_raw},
             {"hasCallback", static_cast<bool>(callback)}});
  if (!callback) {
    log::Info("ExecAgentAndWatch: no callback provided, running without watcher");
    return ExecuteAgent(agent, project_path, custom_command, resume_session_id);
  }
  KnownFiles final_known;
  // Seeding must come before the agent starts: a later seed could mark a session of this run as
  // known, and the final scan would pass over it. Watch is not given this map, so its deliveries
  // don't count as known there.
  agent.Seed(final_known);
  const std::string watch_dir = RunningAgentDir(project_path);
  core::Context ctx = core::Context::Background().WithCancel();
  log::Info("ExecAgentAndWatch: launching session watcher in background");
  core::Error watch_err;
  // The lambda refers to locals of this function, which the join below keeps alive long enough.
  // watch_err is written on this thread and read only after the join, so it needs no lock.
  std::thread watcher([&] { watch_err = agent.Watch(ctx, watch_dir, debug_raw, callback); });
  log::Info(fmt::format("ExecAgentAndWatch: executing {}", agent.AgentName), {{"command", custom_command}});
  core::Error exec_err = ExecuteAgent(agent, project_path, custom_command, resume_session_id);
  log::Info(fmt::format("ExecAgentAndWatch: {} exited, stopping watcher", agent.AgentName),
            {{"execError", exec_err}});
  // The cancel has to precede the join: Watch runs until ctx is cancelled, so joining first would
  // block.
  ctx.Cancel();
  watcher.join();
  // ErrCanceled is the normal end after the cancel above and is not worth a warning.
  if (watch_err && !watch_err.Is(core::ErrCanceled())) {
    log::Warn("ExecAgentAndWatch: watcher stopped with error", {{"error", watch_err}});
  }
  // Runs after a failed agent too, since it may have written sessions before it ended.
  if (auto err = agent.Scan(watch_dir, debug_raw, callback, final_known)) {
    log::Warn("Final session scan failed", {{"error", err}});
  }
  if (exec_err) return exec_err.Wrap(agent.FailureContext);
  log::Info("ExecAgentAndWatch: complete");
  return {};
}

core::Error WatchAgent(const TerminalAgent& agent, const core::Context& ctx, const std::string& project_path,
                       bool debug_raw, const SessionCallback& callback) {
  log::Info(fmt::format("WatchAgent: starting {} activity monitoring", agent.AgentName),
            {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  // An error here, whereas ExecAgentAndWatch without a callback still has an agent to run.
  if (!callback) return core::Error::New("session callback is required");
  core::Error err = agent.Watch(ctx, project_path, debug_raw, callback);
  log::Info("WatchAgent: watcher exited", {{"error", err}});
  return err;
}

core::Error TerminalAgentProvider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                                     const std::string& resume_session_id, bool debug_raw,
                                                     SessionCallback callback) {
  // The spi:: prefix is needed: inside the class the plain name finds this method, not the free
  // function.
  return spi::ExecAgentAndWatch(Terminal(), project_path, custom_command, resume_session_id, debug_raw, callback);
}

core::Error TerminalAgentProvider::WatchAgent(const core::Context& ctx, const std::string& project_path,
                                              bool debug_raw, SessionCallback callback) {
  return spi::WatchAgent(Terminal(), ctx, project_path, debug_raw, callback);
}

// An error type other than the two tested falls through to the text about the failed `--version`
// run.
std::string AgentCheckErrorMessage(const AgentCheck& agent, const std::string& error_type, const std::string& path,
                                   bool custom_command, const std::string& error_output) {
  std::string m;
  if (error_type == kCheckPermissionDenied) {
    m += fmt::format("Vellumark cannot execute {} due to permissions.\n\n", agent.AgentInSentence);
    m += fmt::format("Try: chmod +x {}\n", path);
    return m;
  }
  if (error_type == kCheckNotFound) {
    m += fmt::format("{} was not found.\n\n", agent.AgentName);
    if (custom_command) {
      m += "• Verify the custom path you provided is executable.\n";
      m += fmt::format("• Provided command: {}\n", path);
    } else {
      m += fmt::format("• Install {} and ensure `{}` is on your PATH.\n", agent.AgentInSentence, agent.DefaultProgram);
      m += fmt::format("• Re-run `vellumark check {}` after installation.\n", agent.ProviderID);
    }
    return m;
  }
  const std::string& probe = agent.ProbeName.empty() ? path : agent.ProbeName;
  m += fmt::format("`{} --version` failed.\n\n", probe);
  if (!error_output.empty()) m += "Error output:\n" + error_output + "\n\n";
  m += fmt::format("Run `{} --version` manually to diagnose, then retry.", probe);
  return m;
}

CheckResult CheckAgentInstall(const AgentCheck& agent, const std::string& custom_command, const ProbeOptions& probe) {
  // The same blank test as in ParseAgentCommand, so "  " selects the default program and the help
  // text with the installation steps.
  const bool custom = !core::TrimSpace(custom_command).empty();
  AgentCommand cmd = ParseAgentCommand(custom_command, agent.DefaultProgram);
  log::Info(fmt::format("Check: verifying {} installation", agent.AgentName),
            {{"command", cmd.program}, {"customCommand", custom}});
  InstallCheck check;
  check.ProviderID = agent.ProviderID;
  check.CommandPath = cmd.program;
  check.CustomCommand = custom;
  check.VersionFlag = "--version";
  check.Probe = probe;
  check.ParseVersion = [](const std::string& out) {
    std::string v = core::TrimSpace(out);
    return v.empty() ? std::string("unknown") : v;
  };
  std::string named = cmd.program;
  if (agent.NameResolvedProgram) {
    // A failed lookup names the command as given, a failed run what ran.
    if (auto p = LookPathForCheck(cmd.program)) named = *p;
  }
  // Captures locals by reference, so the check must not be used after this function returns;
  // RunInstallCheck is called before that.
  check.HelpText = [&](const std::string& type, const std::string& details) {
    return AgentCheckErrorMessage(agent, type, named, custom, details);
  };
  CheckResult r = RunInstallCheck(check);
  if (r.Success) {
    log::Info("Check: succeeded", {{"resolved", r.Location}, {"version", r.Version}});
  } else {
    log::Info("Check: failed", {{"command", cmd.program}, {"errorType", r.ErrorType}});
  }
  return r;
}

}  // namespace vellumark::spi
