/*
 * Runs a command-line agent as a child process in a project, can watch the sessions it stores, and
 * checks that it is installed, all steered by the fields of a TerminalAgent. ExecAgentAndWatch and
 * WatchAgent branch on NewWatcher: when set, an AgentWatcher object does the watching, otherwise
 * the agent's Watch function blocks on a thread. Both run routes end in ExecuteAgent, which parses
 * the command, places the resume ID, starts the child and turns its exit into an error value. A
 * watched run prepares its final pass before the agent starts and performs it after the watcher
 * has stopped. CheckAgentInstall resolves the program with the same ParseAgentCommand, so a check
 * and a run agree on what is executed. Log texts left empty mostly switch their line off.
 */
#include "pkg/kit/terminalagent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::kit {

// Overwrites whatever these fields held, so an agent's own wording has to be set after this call.
// UsualWatchLogs makes the watch route fill in its ready and cancelled lines when those texts are
// empty.
void UseMonitoringLogs(TerminalAgent& agent, const std::string& name) {
  agent.RunStartLog = "ExecAgentAndWatch: Starting " + name + " execution and monitoring";
  agent.RunStartLogKey = "projectPath";
  agent.RunStartLogAttrs = TerminalAgent::RunStartAttrs::kCommandResumeDebug;
  agent.RunExitedLog = name + " has exited, stopping watcher";
  agent.WatchStartLog = "WatchAgent: Starting " + name + " activity monitoring";
  agent.WatchLogsDeliveries = true;
  agent.UsualWatchLogs = true;
}

// Default for watchers that have no failure of their own to report: it blocks until ctx ends and
// returns no error, so WatchWithBackgroundWatcher goes on to return ctx.Err().
core::Error AgentWatcher::Wait(const core::Context& ctx) {
  ctx.Wait();
  return {};
}

// The empty function means no sweep; RunWithBackgroundWatcher tests it before calling, since
// calling an empty std::function throws.
std::function<void()> AgentWatcher::PrepareFinalSweep(const std::string&) { return {}; }

// Two of these texts are not log lines: StartFailureContext and FailureContext are wrapped around
// the errors ExecuteAgent returns. They use the program, while the log lines use the display name.
void UseProcessLogs(TerminalAgent& agent, const std::string& prefix, const std::string& name,
                    const std::string& program) {
  agent.StartLog = prefix + ": Starting " + name + " process";
  agent.StartFailureContext = "failed to start " + program;
  agent.WaitLog = prefix + ": Waiting for " + name + " to exit";
  agent.ExitedNormallyLog = prefix + ": " + name + " exited normally";
  agent.ExitedLog = prefix + ": " + name + " exited";
  agent.FailureContext = program + " execution failed";
}

// The short name goes into the failed-start line alone; the other lines take the full name.
void UseWatcherLogs(TerminalAgent& agent, const std::string& name, const std::string& short_name) {
  agent.RunStartLog = "ExecAgentAndWatch: Starting " + name;
  agent.WatchStartLog = "WatchAgent: Starting " + name + " activity monitoring";
  agent.WatchStartFailedLog = "WatchAgent: Failed to start " + short_name + " session watcher";
  agent.UsualWatchLogs = true;
}

// Splits the custom command into a program and its arguments, or falls back to the default when no
// words result. With ExpandTilde, "~/bin/tool --fast" gives the expanded path as program and
// {"--fast"} as args; arguments are passed on unexpanded.
AgentCommand ParseAgentCommand(const TerminalAgent& agent, const std::string& custom_command) {
  std::vector<std::string> words;
  switch (agent.CustomCommandText) {
    case TerminalAgent::CustomText::kAsGiven: words = SplitCommandLine(custom_command); break;
    // Blank text is not handed to SplitCommandLine at all here, so "   " leaves words empty and
    // selects the default program.
    case TerminalAgent::CustomText::kBlankMeansNone:
      if (!core::TrimSpace(custom_command).empty()) words = SplitCommandLine(custom_command);
      break;
    case TerminalAgent::CustomText::kTrimmed: words = SplitCommandLine(core::TrimSpace(custom_command)); break;
  }
  AgentCommand out;
  if (words.empty()) {
    if (agent.LogDefaultLookup) {
      // The lookup decides which line is logged and nothing else; the program chosen below is the
      // same either way.
      if (LookPath(agent.DefaultProgram).ok()) {
        log::Info(fmt::format("Found {} in PATH", agent.AgentName));
      } else {
        log::Info(fmt::format("{} not found in PATH, defaulting to '{}'", agent.AgentName, agent.DefaultProgram));
      }
    }
    // The default is taken whole as the program and is not split into words, so args stay empty.
    out.program = agent.DefaultCommand ? agent.DefaultCommand() : agent.DefaultProgram;
    return out;
  }
  // ExpandProgram takes the place of tilde expansion; when it is set, ExpandTilde has no effect.
  if (agent.ExpandProgram) {
    out.program = agent.ExpandProgram(words[0]);
  } else {
    out.program = agent.ExpandTilde ? ExpandTilde(words[0], HomeDir()) : words[0];
  }
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

namespace {

// Picks one way of passing the ID: a resume subcommand wins over flags, and the joined flag form
// needs at least one entry in ResumeFlags. An empty ID means a new session and returns the
// arguments unchanged.
std::vector<std::string> PlaceResumeID(const TerminalAgent& agent, const std::vector<std::string>& args,
                                       const std::string& id) {
  if (id.empty()) return args;
  if (!agent.ResumeSubcommand.empty()) return EnsureResumeArgs(args, agent.ResumeSubcommand, id);
  if (agent.ResumeFlagJoined && !agent.ResumeFlags.empty()) {
    return EnsureResumeFlagArgs(args, id, agent.ResumeFlags, ResumeFlagInsert::kJoined);
  }
  return EnsureResumeFlagArgs(args, id, agent.ResumeFlags);
}

}  // namespace

// Gives the command line ExecuteAgent would build, with the same trimming and ID placement, but
// without validating the ID, logging the run or starting anything.
AgentCommand ParseRunCommand(const TerminalAgent& agent, const std::string& custom_command,
                             const std::string& resume_session_id) {
  AgentCommand out = ParseAgentCommand(agent, custom_command);
  const std::string id = agent.TrimResumeID ? core::TrimSpace(resume_session_id) : resume_session_id;
  out.args = PlaceResumeID(agent, out.args, id);
  return out;
}

namespace {

// An empty message drops the line, attributes included. This is how an agent opts out of a log
// line, so callers need no test of their own.
void LogIf(const std::string& msg, log::Attrs attrs = {}, log::Level level = log::Level::Info) {
  if (!msg.empty()) log::LogAttrs(level, msg, std::move(attrs));
}

core::Error WrapIf(const core::Error& err, const std::string& context) {
  return context.empty() ? err : err.Wrap(context);
}

// Joins without quoting, so {"a b", "c"} reads "a b c". That is enough for log text but cannot be
// split back into the same arguments.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

namespace {

// Until the agent exits, an interrupt is passed on to it, and a kill
// follows when it is still running after the grace time. The agent is not
// reaped here, so no signal can reach a recycled pid.
void WaitForwardingInterrupt(const TerminalAgent& agent, pid_t pid) {
  // The mutex guards done and interrupted, which are shared by this thread, the forwarder thread
  // and the cancel callback.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, interrupted = false;
  const core::Context interrupt = agent.Interrupt ? *agent.Interrupt : InterruptContext();
  // The callback just records the interrupt and wakes the forwarder, which does the signalling. It
  // holds references to locals of this function and so must be removed before they go out of
  // scope.
  const uint64_t cb = interrupt.OnCancel([&] {
    std::lock_guard<std::mutex> lk(mu);
    interrupted = true;
    cv.notify_all();
  });
  auto kill_agent = [&] {
    if (::kill(pid, SIGKILL) != 0) LogIf(agent.KillFailedLog, {{"error", std::strerror(errno)}}, log::Level::Debug);
  };
  std::thread forwarder([&] {
    std::unique_lock<std::mutex> lk(mu);
    // Wakes for either event, but done is tested first: if the agent has already exited when an
    // interrupt arrives, no signal is sent.
    cv.wait(lk, [&] { return done || interrupted; });
    if (done) return;
    LogIf(agent.InterruptLog, {{"signal", "interrupt"}});
    // When SIGINT cannot be delivered there is no point in the grace time, so the kill follows at
    // once.
    if (::kill(pid, SIGINT) != 0) {
      LogIf(agent.InterruptFailedLog, {{"error", std::strerror(errno)}}, log::Level::Debug);
      kill_agent();
      return;
    }
    // The wait releases the mutex, which lets the main thread set done during the grace time. It
    // returns false when InterruptKillAfter has passed with done still unset, and that alone leads
    // to the kill here.
    if (!cv.wait_for(lk, agent.InterruptKillAfter, [&] { return done; })) kill_agent();
  });
  siginfo_t info;
  // WNOWAIT leaves the exited child waitable, so its pid stays reserved and cmd.Wait() in
  // ExecuteAgent can still collect the status. A call broken off by a signal (EINTR) is repeated;
  // any other error ends the loop.
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    // Setting done under the lock keeps the forwarder from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_all();
  }
  // Joining first ensures that no signal is sent once this function has returned and the caller
  // reaps the child.
  forwarder.join();
  interrupt.RemoveCallback(cb);
}

}  // namespace

namespace {

// The ID becomes an argument: one that reads as an option or a path is
// refused rather than silently dropped.
core::Error RefusedResumeID(const TerminalAgent& agent, const std::string& id) {
  // An agent's own validator replaces the general check, and its error is returned as it is,
  // without InvalidIDContext.
  if (agent.ValidateResumeID) return agent.ValidateResumeID(id);
  if (auto bad = ValidateSessionID(id)) return bad.Wrap(agent.InvalidIDContext);
  return {};
}

}  // namespace

// Runs the agent in the foreground and returns after it has exited. A clean exit gives no error;
// an exit code such as 3 becomes an agent exit error carrying 3, without FailureContext; other
// failures of the wait are wrapped in FailureContext. The resume ID is validated before the child
// starts, whichever order the agent selects.
core::Error ExecuteAgent(const TerminalAgent& agent, const std::string& project_path,
                         const std::string& custom_command, const std::string& resume_session_id) {
  // With TrimResumeID an ID of blanks becomes empty and from here on counts as a new session.
  const std::string id = agent.TrimResumeID ? core::TrimSpace(resume_session_id) : resume_session_id;
  LogIf(agent.PrepareLog, {{"command", custom_command}, {"resumeSessionId", id}});
  // ValidateIDAfterCommand moves this check behind the parsing of the command, so that the
  // command's log lines come out before a refusal.
  if (!id.empty() && !agent.ValidateIDAfterCommand) {
    if (auto bad = RefusedResumeID(agent, id)) return bad;
    if (!agent.ResumeLogAfterCommand) LogIf(agent.ResumeLog, {{agent.ResumeLogKey, id}});
  }
  AgentCommand command = ParseAgentCommand(agent, custom_command);
  LogIf(agent.CommandLog, {{"command", command.program}});
  if (!id.empty() && agent.ValidateIDAfterCommand) {
    if (auto bad = RefusedResumeID(agent, id)) return bad;
  }
  // Copied before the ID is placed, so the resume line can show the user's own arguments without
  // the added flag or subcommand.
  const std::vector<std::string> given_args = command.args;
  command.args = PlaceResumeID(agent, command.args, id);
  if (!id.empty() && agent.ResumeLogAfterCommand) {
    if (agent.ResumeLogCommandArgs) {
      LogIf(agent.ResumeLog,
            {{"command", command.program}, {agent.ResumeLogKey, id}, {"customArgs", JoinWords(given_args)}});
    } else {
      LogIf(agent.ResumeLog, {{agent.ResumeLogKey, id}});
    }
  }
  if (id.empty()) LogIf(agent.NewSessionLog, {{"command", command.program}, {"args", JoinWords(command.args)}});
  Command cmd(command.program, command.args);
  RunInProject(cmd, project_path, agent.PathVars);
  // The child shares this process's terminal, which an interactive agent needs for its input and
  // screen.
  cmd.Stdin = cmd.Stdout = cmd.Stderr = Stdio::Inherit;
  // Runs after the directory and streams are set and before the start, so an error from it returns
  // with no child created.
  if (agent.Environment) {
    if (auto err = agent.Environment(cmd)) return err;
  }
  switch (agent.StartLogAttrs) {
    case TerminalAgent::StartAttrs::kNone: LogIf(agent.StartLog); break;
    case TerminalAgent::StartAttrs::kCommand: LogIf(agent.StartLog, {{"command", command.program}}); break;
    case TerminalAgent::StartAttrs::kCommandArgs:
      LogIf(agent.StartLog, {{"command", command.program}, {"args", JoinWords(command.args)}});
      break;
    case TerminalAgent::StartAttrs::kCommandArgsProject:
      LogIf(agent.StartLog,
            {{"command", command.program}, {"args", JoinWords(command.args)}, {"projectPath", project_path}});
      break;
  }
  if (auto err = cmd.Start()) {
    LogIf(agent.StartFailedLog, {{"error", err}}, log::Level::Error);
    return WrapIf(err, agent.StartFailureContext);
  }
  LogIf(agent.StartedLog, {{"pid", static_cast<int64_t>(cmd.Pid())}});
  LogIf(agent.WaitLog, {}, agent.WaitLogDebug ? log::Level::Debug : log::Level::Info);
  // Has to come before cmd.Wait(): once that has reaped the child, its pid may be reused and a
  // forwarded signal could hit another process.
  if (agent.ForwardInterrupt) WaitForwardingInterrupt(agent, cmd.Pid());
  core::Error err = cmd.Wait();
  if (!err) {
    if (agent.ExitedNormallyLogCode) {
      LogIf(agent.ExitedNormallyLog, {{"exitCode", 0}});
    } else {
      LogIf(agent.ExitedNormallyLog);
    }
    return {};
  }
  // A nonzero exit is kept apart from a failed wait so callers can recognise it by type, as the
  // kJoined rule further down does.
  if (const auto* ex = err.As<ExitError>()) {
    LogIf(agent.ExitedLog, {{"exitCode", ex->Code}});
    return spi::NewAgentExitError(agent.AgentName, ex->Code);
  }
  return WrapIf(err, agent.FailureContext);
}

// With one error present, that one is returned unchanged. With both, the result is built from a
// and its text has a's message, a newline, then b's: "run failed" and "stop failed" give two
// lines.
core::Error JoinErrors(const core::Error& a, const core::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return a.WrapAs(a.Text() + "\n" + b.Text());
}

namespace {

// The run with the store watched on a thread of this call, then scanned
// once more against what it held before the start.
core::Error ExecWithWatchThread(const TerminalAgent& agent, const std::string& project_path,
                                const std::string& custom_command, const std::string& resume_session_id,
                                bool debug_raw, const spi::SessionCallback& callback) {
  const bool logs = agent.LogThreadRun;
  const std::string watch_dir = RunningAgentDir(project_path);
  // The seed must be taken before the watcher and the agent start; otherwise sessions written by
  // this run would count as already there.
  std::function<core::Error()> final_scan = agent.SeedFinalScan(watch_dir, debug_raw, callback);
  core::Context ctx = core::Context::Background().WithCancel();
  if (logs) log::Info("ExecAgentAndWatch: launching session watcher in background");
  core::Error watch_err;
  // The thread borrows ctx, watch_dir, callback and watch_err by reference, so it has to be joined
  // before this function returns. watch_err is read after the join, which makes the thread's write
  // visible here.
  std::thread watcher([&] { watch_err = agent.Watch(ctx, watch_dir, debug_raw, callback); });
  if (logs) {
    log::Info(fmt::format("ExecAgentAndWatch: executing {}", agent.AgentName), {{"command", custom_command}});
  }
  // An error is held back rather than returned at once, because the watcher thread still has to be
  // cancelled and joined.
  core::Error exec_err = ExecuteAgent(agent, project_path, custom_command, resume_session_id);
  if (logs) {
    log::Info(fmt::format("ExecAgentAndWatch: {} exited, stopping watcher", agent.AgentName),
              {{"execError", exec_err}});
  }
  // Cancel comes before join: Watch runs until its context ends, so joining first could block
  // forever.
  ctx.Cancel();
  watcher.join();
  // Cancellation is the expected end of the watch and is not reported. Other watch errors are
  // logged and leave the result of the run as it is.
  if (watch_err && !watch_err.Is(core::ErrCanceled())) LogIf(agent.WatchStoppedLog, {{"error", watch_err}}, log::Level::Warn);
  // Whatever the run wrote is delivered once more after the exit, also what
  // the watcher already saw.
  if (auto err = final_scan()) {
    log::Warn("Final session scan failed", {{"error", err}});
  }
  if (exec_err) return exec_err.Wrap(agent.RunFailureContext);
  if (logs) log::Info("ExecAgentAndWatch: complete");
  return {};
}

// The run with the provider's background watcher: started before the
// agent, stopped (and drained) after its exit.
core::Error RunWithBackgroundWatcher(const TerminalAgent& agent, const std::string& project,
                                     const std::string& project_path, const std::string& custom_command,
                                     const std::string& resume_session_id, bool debug_raw,
                                     const spi::SessionCallback& callback, bool* refused) {
  *refused = true;
  // Up to the point where the watcher is created, refused stays true, which lets the caller tell a
  // run that was turned down from one that was attempted.
  const std::string id = agent.TrimResumeID ? core::TrimSpace(resume_session_id) : resume_session_id;
  // Tells a blank ID from an absent one: "  " trimmed to nothing is an error if the agent has a
  // text for it, while "" starts a new session.
  if (!agent.EmptyTrimmedIDError.empty() && !resume_session_id.empty() && id.empty()) {
    return core::Error::New(agent.EmptyTrimmedIDError);
  }
  // Checking here refuses a bad ID before a watcher exists. Without this option ExecuteAgent makes
  // its check after the watcher has been started.
  if (!id.empty() && agent.ValidateIDBeforeWatch) {
    if (agent.ValidateResumeID) {
      if (auto bad = agent.ValidateResumeID(id)) return bad;
    } else if (auto bad = ValidateSessionID(id)) {
      // InvalidIDMessage is a format string filled in at run time: "bad ID {}" with x/y gives "bad
      // ID x/y". It takes precedence over wrapping the validator's error.
      if (!agent.InvalidIDMessage.empty()) return core::Error::New(fmt::format(fmt::runtime(agent.InvalidIDMessage), id));
      return bad.Wrap(agent.InvalidIDContext);
    }
  }
  if (!id.empty()) LogIf(agent.EarlyResumeLog, {{agent.ResumeLogKey, id}});
  std::string running_dir = RunningAgentDir(project);
  // The path returned here replaces running_dir for BeforeRun, the watcher and the final sweep;
  // the agent itself still runs in project.
  if (agent.StoreProjectPath) {
    auto dir = agent.StoreProjectPath(running_dir);
    if (!dir) return dir.error();
    running_dir = *dir;
  }
  if (agent.BeforeRun) {
    if (auto err = agent.BeforeRun(custom_command, running_dir, id)) return err;
  }
  *refused = false;
  std::unique_ptr<AgentWatcher> watcher = agent.NewWatcher();
  // A failed start ends the run only when WatcherFailureContext is set. Otherwise the agent runs
  // anyway, and PrepareFinalSweep and Stop are still called, so a watcher has to accept both after
  // a failed Start.
  if (auto err = watcher->Start({running_dir, project_path, id, debug_raw, callback})) {
    LogIf(agent.WatcherFailedLog, {{"error", err}}, log::Level::Error);
    if (!agent.WatcherFailureContext.empty()) return err.Wrap(agent.WatcherFailureContext);
    if (agent.WatcherFailureNotice) agent.WatcherFailureNotice(err);
  } else {
    LogIf(agent.WatcherReadyLog, {{"projectPath", project_path}});
  }
  // Asked for before the agent starts, so the watcher can note what the store holds by then; the
  // returned function is called after Stop.
  std::function<void()> sweep = watcher->PrepareFinalSweep(running_dir);
  if (!id.empty()) LogIf(agent.RunResumeLog, {{"sessionId", id}});
  if (agent.RunExecLogSessionID) {
    LogIf(agent.RunExecLog, {{"command", custom_command}, {"resumeSessionID", id}});
  } else {
    LogIf(agent.RunExecLog, {{"command", custom_command}});
  }
  // Passes the ID already trimmed, so trimming again in ExecuteAgent changes nothing.
  core::Error run = ExecuteAgent(agent, project, custom_command, id);
  if (agent.RunExitedLogError) {
    LogIf(agent.RunExitedLog, {{"error", run}});
  } else {
    LogIf(agent.RunExitedLog);
  }
  core::Error watch = watcher->Stop();
  // The sweep runs between Stop and reset: the watcher is no longer working alongside it, but the
  // object still exists in case the function refers to it.
  if (sweep) sweep();
  watcher.reset();
  switch (agent.WatcherErrorRule) {
    case TerminalAgent::WatcherErrors::kIgnored: return run ? WrapIf(run, agent.RunFailureContext) : run;
    // A run error hides the watcher's error; the latter is returned just when the agent itself
    // succeeded.
    case TerminalAgent::WatcherErrors::kWhenRunSucceeded: return run ? WrapIf(run, agent.RunFailureContext) : watch;
    case TerminalAgent::WatcherErrors::kJoined:
      // An agent's exit error stays unwrapped, while other run errors get JoinedRunFailureContext.
      // If the watcher failed too, its text follows on a new line.
      if (run && !run.As<spi::AgentExitError>()) run = WrapIf(run, agent.JoinedRunFailureContext);
      return JoinErrors(run, watch);
  }
  return run;
}

// Resolves the project path and logs the start and end around the run. The resolved path is used
// for the agent and its store directory, while the path as given is handed on to the watcher.
core::Error ExecWithBackgroundWatcher(const TerminalAgent& agent, const std::string& project_path,
                                      const std::string& custom_command, const std::string& resume_session_id,
                                      bool debug_raw, const spi::SessionCallback& callback) {
  std::string project = project_path;
  if (agent.ProjectPath) {
    auto p = agent.ProjectPath(project_path);
    if (!p) return p.error();
    project = *p;
  }
  log::Attrs start{{agent.RunStartLogKey, project}};
  switch (agent.RunStartLogAttrs) {
    case TerminalAgent::RunStartAttrs::kProject: break;
    case TerminalAgent::RunStartAttrs::kSessionID: start.push_back({"sessionId", resume_session_id}); break;
    case TerminalAgent::RunStartAttrs::kResumeDebug:
      start.push_back({"resumeSessionId", resume_session_id});
      start.push_back({"debugRaw", debug_raw});
      break;
    case TerminalAgent::RunStartAttrs::kCommandResumeDebug:
      start.push_back({"customCommand", custom_command});
      start.push_back({"resumeSessionID", resume_session_id});
      start.push_back({"debugRaw", debug_raw});
      break;
  }
  LogIf(agent.RunStartLog, std::move(start));
  bool refused = false;
  core::Error result = RunWithBackgroundWatcher(agent, project, project_path, custom_command, resume_session_id,
                                                debug_raw, callback, &refused);
  // A run refused before its watcher was created gets no closing line unless the agent asks for
  // one.
  if (!refused || agent.RunDoneLogWhenRefused) LogIf(agent.RunDoneLog, {{"error", result}});
  return result;
}

// Returns a reference to one of its arguments, so the result must not be kept longer than they
// live. An agent's own text wins over the usual one.
const std::string& Usual(const std::string& text, bool usual, const std::string& usual_text) {
  return text.empty() && usual ? usual_text : text;
}

// Watches without running an agent: starts the watcher, blocks in Wait, then stops it. Errors
// before the wait return at once.
core::Error WatchWithBackgroundWatcher(const TerminalAgent& agent, const core::Context& ctx,
                                       const std::string& project_path, bool debug_raw,
                                       const spi::SessionCallback& callback) {
  std::string dir = project_path;
  if (agent.StoreProjectPath) {
    auto p = agent.StoreProjectPath(project_path);
    if (!p) return p.error();
    dir = *p;
  }
  spi::SessionCallback deliver = callback;
  if (agent.WatchLogsDeliveries) {
    // The wrapper keeps its own copy of the callback and tolerates an empty one, in which case
    // deliveries are logged and go no further.
    deliver = [callback](const spi::AgentChatSession& session) {
      log::Debug("WatchAgent: Received AgentChatSession",
                 {{"sessionID", session.SessionID}, {"hasSessionData", session.SessionData != nullptr}});
      if (callback) callback(session);
    };
  }
  std::unique_ptr<AgentWatcher> watcher = agent.NewWatcher();
  if (auto err = watcher->StartWatch({dir, project_path, "", debug_raw, deliver})) {
    // Here a failed start is final, unlike in a run: the watcher is destroyed without Stop and the
    // error goes back to the caller.
    watcher.reset();
    LogIf(agent.WatchStartFailedLog, {{"error", err}}, log::Level::Error);
    return WrapIf(err, agent.WatchFailureContext);
  }
  static const std::string ready = "WatchAgent: Watcher started, blocking until context cancelled";
  static const std::string cancelled = "WatchAgent: Context cancelled, stopping watcher";
  if (agent.WatchReadyLogProject) {
    LogIf(Usual(agent.WatchReadyLog, agent.UsualWatchLogs, ready), {{"projectPath", project_path}});
  } else {
    LogIf(Usual(agent.WatchReadyLog, agent.UsualWatchLogs, ready));
  }
  // Wait can also return by itself when the watcher fails, so the cancelled line below depends on
  // ctx and not on Wait having returned.
  core::Error failure = watcher->Wait(ctx);
  if (ctx.Done()) LogIf(Usual(agent.WatchCancelledLog, agent.UsualWatchLogs, cancelled));
  core::Error stopped = watcher->Stop();
  watcher.reset();
  // Under kJoined the error from Stop is reported together with ctx.Err(). Under the other rules a
  // failure from Wait comes first, then ctx.Err().
  if (agent.WatcherErrorRule == TerminalAgent::WatcherErrors::kJoined) return JoinErrors(ctx.Err(), stopped);
  if (failure) return failure;
  return ctx.Err();
}

}  // namespace

// Chooses the route for a watched run. The NewWatcher route takes the callback as it is, even an
// empty one, while the thread route needs one and otherwise runs the agent unwatched.
core::Error ExecAgentAndWatch(const TerminalAgent& agent, const std::string& project_path,
                              const std::string& custom_command, const std::string& resume_session_id,
                              bool debug_raw, const spi::SessionCallback& callback) {
  if (agent.NewWatcher) {
    return ExecWithBackgroundWatcher(agent, project_path, custom_command, resume_session_id, debug_raw, callback);
  }
  if (agent.LogThreadRun) {
    log::Info(fmt::format("ExecAgentAndWatch: starting {} execution and monitoring", agent.AgentName),
              {{"projectPath", project_path},
               {"customCommand", custom_command},
               {"resumeSessionID", resume_session_id},
               {"debugRaw", debug_raw},
               {"hasCallback", static_cast<bool>(callback)}});
  }
  if (!callback) {
    if (agent.LogThreadRun) log::Info("ExecAgentAndWatch: no callback provided, running without watcher");
    return ExecuteAgent(agent, project_path, custom_command, resume_session_id);
  }
  return ExecWithWatchThread(agent, project_path, custom_command, resume_session_id, debug_raw, callback);
}

// Blocks for as long as the watch lasts. The demand for a callback applies to agents without
// NewWatcher; the other route passes an empty callback on.
core::Error WatchAgent(const TerminalAgent& agent, const core::Context& ctx, const std::string& project_path,
                       bool debug_raw, const spi::SessionCallback& callback) {
  if (!agent.NewWatcher) {
    if (agent.LogThreadRun) {
      log::Info(fmt::format("WatchAgent: starting {} activity monitoring", agent.AgentName),
                {{"projectPath", project_path}, {"debugRaw", debug_raw}});
    }
    if (!callback) return core::Error::New("session callback is required");
    core::Error err = agent.Watch(ctx, project_path, debug_raw, callback);
    if (agent.LogThreadRun) log::Info("WatchAgent: watcher exited", {{"error", err}});
    return err;
  }
  if (agent.WatchStartLogDebugRaw) {
    LogIf(agent.WatchStartLog, {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  } else {
    LogIf(agent.WatchStartLog, {{"projectPath", project_path}});
  }
  core::Error result = WatchWithBackgroundWatcher(agent, ctx, project_path, debug_raw, callback);
  LogIf(agent.WatchDoneLog, {{"error", result}});
  return result;
}

// The kit:: qualifier is required: inside the class the plain name finds this member and not the
// free function.
core::Error TerminalAgentProvider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                                     const std::string& resume_session_id, bool debug_raw,
                                                     spi::SessionCallback callback) {
  return kit::ExecAgentAndWatch(Terminal(), project_path, custom_command, resume_session_id, debug_raw, callback);
}

core::Error TerminalAgentProvider::WatchAgent(const core::Context& ctx, const std::string& project_path,
                                              bool debug_raw, spi::SessionCallback callback) {
  return kit::WatchAgent(Terminal(), ctx, project_path, debug_raw, callback);
}

// The provider describes its check through InstallCheck, and the shared code carries it out with
// the provider's probe options.
spi::CheckResult TerminalAgentProvider::Check(const std::string& custom_command) {
  return CheckAgentInstall(InstallCheck(custom_command), custom_command, probe);
}

// Keeps a pointer to run, not a copy, so run must outlive the returned AgentCheck and any copy
// made of it, including the one inside CheckAgentInstall.
AgentCheck CheckFor(const TerminalAgent& run, const std::string& provider_id) {
  AgentCheck a;
  a.ProviderID = provider_id;
  a.AgentName = run.AgentName;
  a.DefaultProgram = run.DefaultProgram;
  a.Run = &run;
  return a;
}

// Builds the general help text. Error types other than permission denied and not found fall
// through to the failed version probe, which quotes the program's error output when there is some.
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

// Works on a copy of the description, so default texts can be filled in. It then resolves the
// command as a run would, hands the probe's rules to RunInstallCheck as callbacks, and logs the
// outcome. The callbacks borrow locals by reference, which holds because the check runs within
// this call.
spi::CheckResult CheckAgentInstall(const AgentCheck& given, const std::string& custom_command, const ProbeOptions& probe) {
  AgentCheck agent = given;
  if (agent.UsualLogs) {
    if (agent.StartLog.empty()) agent.StartLog = fmt::format("Check: verifying {} installation", agent.AgentName);
    if (agent.SucceededLog.empty()) agent.SucceededLog = "Check: succeeded";
    if (agent.FailedLog.empty()) agent.FailedLog = "Check: failed";
  }
  // Three readings of "custom", the last one enabled winning. For "  " the basic rule says no and
  // CustomWhenNonEmpty says yes; CustomUnlessUnicodeBlank overrides both with its wider notion of
  // blank.
  bool custom = !core::TrimSpace(custom_command).empty();
  if (agent.CustomWhenNonEmpty) custom = !custom_command.empty();
  if (agent.CustomUnlessUnicodeBlank) custom = !core::TrimUnicodeSpace(custom_command).empty();
  if (agent.StartLogCustomCommand) LogIf(agent.StartLog, {{"command", custom_command}});
  TerminalAgent default_run;
  default_run.DefaultProgram = agent.DefaultProgram;
  // Without a Run description, a default one with just the program name is used, so a blank
  // command still resolves to DefaultProgram.
  AgentCommand cmd = ParseAgentCommand(agent.Run ? *agent.Run : default_run, custom_command);
  // The typed form keeps the arguments: " tool -x " is shown as "tool -x", where cmd.program would
  // be "tool".
  const std::string typed = agent.ShowTypedCommand && custom ? core::TrimSpace(custom_command) : cmd.program;
  if (agent.ShowTypedCommand) {
    LogIf(agent.StartLog, {{"command", typed}});
  } else if (!agent.StartLogCustomCommand) {
    LogIf(agent.StartLog, {{"command", cmd.program}, {"customCommand", custom}});
  }
  InstallCheck check;
  check.ProviderID = agent.ProviderID;
  check.CommandPath = cmd.program;
  check.CustomCommand = custom;
  check.VersionFlag = agent.VersionFlag;
  if (agent.ProbeWithCommandArgs) {
    check.ProbeArgs = cmd.args;
    auto at = check.ProbeArgs.end();
    // Arguments after "--" are not read as options, so the flag goes in front of it: {"run", "--",
    // "x"} becomes {"run", "--version", "--", "x"} if that is the flag. Without a separator, find
    // returns the end and the flag is appended.
    if (agent.VersionFlagBeforeSeparator) at = std::find(check.ProbeArgs.begin(), check.ProbeArgs.end(), "--");
    check.ProbeArgs.insert(at, agent.VersionFlag);
  }
  check.RetryFlags = agent.RetryVersionFlags;
  check.NoOutputError = agent.NoOutputError;
  check.Probe = probe;
  std::string probe_stderr;
  if (agent.VersionFromStderr || !agent.EmptyOutputError.empty()) {
    // Besides judging stdout, this saves stderr for the version fallback in shown, which is why it
    // is installed for VersionFromStderr even when EmptyOutputError is empty.
    check.Judge = [&](const std::string& out, const std::string& err) {
      probe_stderr = err;
      return core::TrimSpace(out).empty() ? agent.EmptyOutputError : std::string();
    };
  } else if (!agent.ExpectedInOutput.empty()) {
    check.Judge = [&](const std::string& out, const std::string&) {
      return out.find(agent.ExpectedInOutput) == std::string::npos ? std::string("unexpected_output") : std::string();
    };
  }
  // The version the user is shown.
  auto shown = [&](std::string v) {
    // The order is stdout, then trimmed stderr if allowed, then EmptyVersion. A non-empty version
    // passes through unchanged, so applying shown twice does no harm.
    if (v.empty() && agent.VersionFromStderr) v = core::TrimSpace(probe_stderr);
    return v.empty() ? agent.EmptyVersion : v;
  };
  check.ParseVersion = [&](const std::string& out) {
    std::string v = agent.ParseVersion ? agent.ParseVersion(out) : core::TrimSpace(out);
    // With AnalyticsGetsEmptyVersion the parsed value is handed back even if empty; the text for
    // the user is filled in after the check has returned.
    return agent.AnalyticsGetsEmptyVersion ? v : shown(v);
  };
  check.HelpText = [&](const std::string& type, const std::string& details) {
    std::string named = typed;
    const bool refused = type == kCheckNotFound || type == kCheckPermissionDenied;
    // With ResolvedOnlyForFailedRun, lookup and permission errors keep the name as typed, and just
    // a failed probe names the resolved path.
    if (agent.NameResolvedProgram && !(agent.ResolvedOnlyForFailedRun && refused)) {
      // A failed lookup names the command as given, a failed run what ran.
      if (auto p = LookPathForCheck(cmd.program)) named = *p;
    }
    // An agent's own Message function comes first, then its Help description, then the general
    // text.
    if (agent.Message) return agent.Message(type, named, custom, details);
    if (agent.Help) return BuildAgentCheckMessage(*agent.Help, type, named, custom, details);
    return AgentCheckErrorMessage(agent, type, named, custom, details);
  };
  InstallCheckTrace trace;
  spi::CheckResult r = RunInstallCheck(check, &trace);
  const std::string& flag = trace.Flag;
  if (r.Success) {
    r.Version = shown(r.Version);
    if (agent.LogCheckSuccessfulFlag) {
      log::Debug(fmt::format("{} check successful", agent.AgentName),
                 {{"version", r.Version}, {"location", r.Location}, {"flag", flag}});
    } else if (agent.LogCheckSuccessful) {
      log::Debug(fmt::format("{} check successful", agent.AgentName), {{"version", r.Version}, {"location", r.Location}});
    }
    if (agent.SucceededLogVersionFirst) {
      LogIf(agent.SucceededLog, {{"version", r.Version}, {"resolved", r.Location}});
    } else {
      LogIf(agent.SucceededLog, {{"resolved", r.Location}, {"version", r.Version}});
    }
  } else if (trace.LookupFailed && !agent.LookupFailedLog.empty()) {
    log::Info(agent.LookupFailedLog, {{"command", typed}, {"error", trace.Err}});
  } else if (!trace.LookupFailed && !agent.ProbeFailedLog.empty()) {
    log::Info(agent.ProbeFailedLog,
              {{"resolved", r.Location}, {"errorType", r.ErrorType}, {"stderr", trace.Stderr}, {"error", trace.Err}});
  } else {
    log::Attrs attrs{{"command", typed}, {agent.FailedLogKey, r.ErrorType}};
    // Replaces the attributes instead of adding to them, so the typed command is absent from this
    // form.
    if (agent.FailedLogResolved) attrs = {{agent.FailedLogKey, r.ErrorType}, {"resolved", r.Location}};
    LogIf(agent.FailedLog, std::move(attrs), agent.FailedLogError ? log::Level::Error : log::Level::Info);
  }
  LogIf(agent.DoneLog, {{"success", r.Success}, {"version", r.Version}});
  return r;
}

}  // namespace vellumark::kit
