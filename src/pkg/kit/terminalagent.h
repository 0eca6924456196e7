// The steps every terminal agent shares: its command line (a custom one or
// the default program), its run on the user's terminal in the project with
// the store watched meanwhile and scanned once more after the exit, and its
// installation check through the time-limited version probe with the usual
// help texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/agentcheck.h"
#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::kit {

struct AgentCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};

// What a run or a watch hands the provider's background watcher.
struct WatcherStart {
  std::string Dir;              // the directory as the store names the project
  std::string ProjectPath;      // the project path as given
  std::string ResumeSessionID;  // "" for a watch or a fresh run
  bool DebugRaw = false;
  spi::SessionCallback Callback;
};

// The watcher of one run or one watch: made when it starts, stopped after
// the agent exits (or the watch is cancelled), then dropped, which lets go
// of the callback.
class AgentWatcher {
 public:
  virtual ~AgentWatcher() = default;
  // Starts it for the project (debug switch and callback set); only a
  // start failure is an error.
  virtual core::Error Start(const WatcherStart& start) = 0;
  // The same for a watch without a run, when it starts otherwise.
  virtual core::Error StartWatch(const WatcherStart& start) { return Start(start); }
  // Until ctx is cancelled; an error when the watcher fails before.
  virtual core::Error Wait(const core::Context& ctx);
  // Stops it, delivering what is still pending; the failure it met, if any.
  virtual core::Error Stop() = 0;
  // Called once the watcher runs, before the agent starts: the returned
  // sweep runs after the watcher has stopped.
  virtual std::function<void()> PrepareFinalSweep(const std::string& running_dir);
};

// An AgentWatcher owning one watcher object of the provider's: Start runs
// the given start on it, Stop calls its Stop.
template <typename Watcher>
class OwnedWatcher : public AgentWatcher {
 public:
  using StartFn = core::Error (*)(Watcher& watcher, const WatcherStart& start);
  explicit OwnedWatcher(StartFn start) : start_(start) {}
  core::Error Start(const WatcherStart& s) override { return start_(watcher_, s); }
  core::Error Stop() override {
    watcher_.Stop();
    return {};
  }

 protected:
  Watcher watcher_;

 private:
  StartFn start_;
};

// An AgentWatcher over a watcher object made by the provider's own start
// function: Keep holds what it made, Stop stops it.
template <typename Watcher>
class HeldWatcher : public AgentWatcher {
 public:
  core::Error Stop() override {
    if (held_) held_->Stop();
    return {};
  }

 protected:
  core::Error Keep(core::Result<std::unique_ptr<Watcher>> made) {
    if (!made) return made.error();
    held_ = std::move(*made);
    return {};
  }
  std::unique_ptr<Watcher> held_;
};

// What a provider lends to run its terminal agent and watch its store. A
// log line or error context left empty is not logged or not added.
struct TerminalAgent {
  std::string AgentName;       // "DeepSeek TUI": exit errors and log lines
  std::string DefaultProgram;  // "deepseek"
  // The agent's own search for its default program (it logs what it
  // found); absent: DefaultProgram.
  std::string (*DefaultCommand)() = nullptr;

  // ---- The command line ----
  // How the custom command's text is split: as given, only when it holds
  // more than blanks, or with its surrounding blanks dropped.
  enum class CustomText { kAsGiven, kBlankMeansNone, kTrimmed };
  CustomText CustomCommandText = CustomText::kBlankMeansNone;
  // The first word of a custom command gets "~/" expanded.
  bool ExpandTilde = true;
  // ... or the agent's own expansion of that word.
  std::string (*ExpandProgram)(const std::string& word) = nullptr;
  // Without a custom command, log whether the default program is on PATH:
  // "Found <agent> in PATH" / "<agent> not found in PATH, defaulting to '<program>'".
  bool LogDefaultLookup = false;
  // The resume flags; the first is inserted when the command has none.
  std::vector<std::string> ResumeFlags;
  // Instead of flags: the subcommand the ID follows ("resume <id>").
  std::string ResumeSubcommand;
  // Without a resume flag in the command, "<first flag>=<id>" is placed
  // (before "--") instead of the flag and the ID as two words.
  bool ResumeFlagJoined = false;
  // Surrounding blanks of the resume ID are dropped before it is used.
  bool TrimResumeID = false;
  // The agent's own rule for a resume ID, refusing with the error as it
  // stands; absent: kit::ValidateSessionID.
  core::Error (*ValidateResumeID)(std::string_view id) = nullptr;

  // ---- Starting the process ----
  // First, with the custom command as "command" and "resumeSessionId".
  std::string PrepareLog;
  // Store variables whose relative value is passed on made absolute.
  std::vector<std::string> PathVars;
  // Sets what else of the environment the agent needs; an error stops the
  // start.
  core::Error (*Environment)(Command& cmd) = nullptr;
  std::string InvalidIDContext;  // wraps a refused resume ID
  // The resume ID is checked once the command is parsed, not before.
  bool ValidateIDAfterCommand = false;
  // After the command is parsed, with its program as "command".
  std::string CommandLog;
  std::string ResumeLog;         // logged with the resume ID under ResumeLogKey
  std::string ResumeLogKey = "sessionId";
  // The resume line follows the command's own lines instead of coming first.
  bool ResumeLogAfterCommand = false;
  // ... and tells the program as "command" first and the arguments given
  // (before the ID was placed) as "customArgs" last.
  bool ResumeLogCommandArgs = false;
  // Without a resume ID, after the command is parsed, with "command" and "args".
  std::string NewSessionLog;
  std::string StartLog;           // before the start
  // What the start line tells: nothing, the program as "command", also its
  // arguments as "args" (joined by blanks), also the "projectPath".
  enum class StartAttrs { kNone, kCommand, kCommandArgs, kCommandArgsProject };
  StartAttrs StartLogAttrs = StartAttrs::kNone;
  std::string StartFailedLog;     // error level, with the start's error
  std::string StartFailureContext;
  std::string StartedLog;         // after the start, with its "pid"
  // An interrupt of this process (InterruptContext, or Interrupt when set)
  // is passed on to the agent as SIGINT; one still running after
  // InterruptKillAfter is killed.
  bool ForwardInterrupt = false;
  core::Duration InterruptKillAfter = std::chrono::seconds(2);
  std::optional<core::Context> Interrupt;
  std::string InterruptLog;       // the interrupt is passed on ("signal")
  std::string InterruptFailedLog; // debug, SIGINT could not be sent ("error")
  std::string KillFailedLog;      // debug, SIGKILL could not be sent ("error")
  std::string WaitLog;            // after the start
  bool WaitLogDebug = false;
  std::string ExitedNormallyLog;  // exit status 0 ("exitCode")
  bool ExitedNormallyLogCode = true;
  std::string ExitedLog;          // any other exit status ("exitCode")
  // Wraps a failure of the wait other than an exit status.
  std::string FailureContext;

  // ---- Running with the store watched on a thread ----
  // Wraps the agent's failure, its exit status too: "<agent> execution
  // failed" (either road).
  std::string RunFailureContext;
  // The kit's own progress lines of the run and the watch.
  bool LogThreadRun = true;
  std::string WatchStoppedLog = "ExecAgentAndWatch: watcher stopped with error";
  // Marks what the store holds before the agent starts; the returned scan
  // delivers, after the exit, what is new or changed since.
  std::function<core::Error()> (*SeedFinalScan)(const std::string& running_dir, bool debug_raw,
                                                const spi::SessionCallback& callback) = nullptr;
  // Watches the store (for the project) until ctx is cancelled.
  core::Error (*Watch)(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       const spi::SessionCallback& callback) = nullptr;

  // ---- Or with a watcher that runs in the background of the process ----
  // Makes the watcher of one run or one watch; it is dropped once stopped.
  std::function<std::unique_ptr<AgentWatcher>()> NewWatcher;
  // The canonical project path the agent runs in.
  core::Result<std::string> (*ProjectPath)(const std::string& project_path) = nullptr;
  // The directory as the store names projects, for the directory the agent
  // runs in and for a watched project; an error stops the run or the watch.
  core::Result<std::string> (*StoreProjectPath)(const std::string& dir) = nullptr;
  // Runs before the watcher starts (in the store's project directory); an
  // error stops the run.
  core::Error (*BeforeRun)(const std::string& custom_command, const std::string& dir,
                           const std::string& resume_session_id) = nullptr;
  // Lines and rules of a run with the background watcher.
  std::string RunStartLog;                     // "ExecAgentAndWatch: Starting <agent>"
  std::string RunStartLogKey = "project";
  // What follows the project: nothing, "sessionId", "resumeSessionId" and
  // "debugRaw", or "customCommand", "resumeSessionID" and "debugRaw".
  enum class RunStartAttrs { kProject, kSessionID, kResumeDebug, kCommandResumeDebug };
  RunStartAttrs RunStartLogAttrs = RunStartAttrs::kProject;
  std::string EmptyTrimmedIDError;             // a resume ID of blanks alone
  // The resume ID is validated before the watcher starts: wrapped in
  // InvalidIDContext, or this text with "{}" for the ID.
  bool ValidateIDBeforeWatch = false;
  std::string InvalidIDMessage;
  std::string EarlyResumeLog;                  // before the watcher starts (ResumeLogKey)
  std::string WatcherFailedLog;                // error level, with the error
  // A watcher that cannot start stops the run with this context; empty: the
  // agent runs without live capture.
  std::string WatcherFailureContext;
  // Tells the user that nothing is saved live (the watcher did not start).
  void (*WatcherFailureNotice)(const core::Error& err) = nullptr;
  std::string WatcherReadyLog;                 // with "projectPath"
  // Before the agent runs, with the custom command as "command" (and the
  // resume ID as "resumeSessionID").
  std::string RunExecLog;
  bool RunExecLogSessionID = false;
  std::string RunResumeLog;                    // before the agent starts
  std::string RunExitedLog;                    // after the exit
  bool RunExitedLogError = false;              // ... with the run's "error"
  enum class WatcherErrors {
    kIgnored,        // only the agent's result counts
    kWhenRunSucceeded,  // the watcher's failure when the agent did not fail
    kJoined,         // both, on two lines
  };
  WatcherErrors WatcherErrorRule = WatcherErrors::kIgnored;
  // Wraps an agent failure other than its exit status before joining.
  std::string JoinedRunFailureContext;
  std::string RunDoneLog;                      // last, with the "error"
  // ... also for a run refused before its watcher starts.
  bool RunDoneLogWhenRefused = true;
  // Lines and rules of watching without a run. The watcher's own failure
  // counts as WatcherErrorRule says: kJoined joins it to the cancellation.
  std::string WatchStartLog;                   // with "projectPath", "debugRaw"
  bool WatchStartLogDebugRaw = true;
  std::string WatchStartFailedLog;             // error level, with the error
  std::string WatchFailureContext = "failed to start watcher";
  // Each session the watch delivers is logged (debug) first.
  bool WatchLogsDeliveries = false;
  std::string WatchReadyLog;                   // started
  // The usual pair, when neither line above is given: "WatchAgent: Watcher
  // started, blocking until context cancelled" and "WatchAgent: Context
  // cancelled, stopping watcher".
  bool UsualWatchLogs = false;
  bool WatchReadyLogProject = false;           // ... with "projectPath"
  std::string WatchCancelledLog;               // cancelled, stopping
  std::string WatchDoneLog;                    // last, with the "error"
};

// The lines of an agent whose run and watch say what they monitor:
// "ExecAgentAndWatch: Starting <name> execution and monitoring" (with the
// "projectPath", the custom command, resume ID and debug switch), "<name> has
// exited, stopping watcher", "WatchAgent: Starting <name> activity
// monitoring", each delivery, and the usual watch lines.
void UseMonitoringLogs(TerminalAgent& agent, const std::string& name);

// The lines of the agent's process as most agents tell them:
// "<prefix>: Starting <name> process", "<prefix>: Waiting for <name> to
// exit", "<prefix>: <name> exited normally", "<prefix>: <name> exited", and
// the errors "failed to start <program>" and "<program> execution failed".
void UseProcessLogs(TerminalAgent& agent, const std::string& prefix, const std::string& name,
                    const std::string& program);

// The lines of a background watcher's run and watch as most agents tell
// them: "ExecAgentAndWatch: Starting <name>", "WatchAgent: Starting <name>
// activity monitoring", "WatchAgent: Failed to start <short_name> session
// watcher" and the usual watch lines.
void UseWatcherLogs(TerminalAgent& agent, const std::string& name, const std::string& short_name);

// The command with the resume ID placed after the agent's flags or subcommand.
AgentCommand ParseRunCommand(const TerminalAgent& agent, const std::string& custom_command,
                             const std::string& resume_session_id);
// The custom command's words, or the default program alone (see
// TerminalAgent's command-line options).
AgentCommand ParseAgentCommand(const TerminalAgent& agent, const std::string& custom_command);
// Runs the agent in the project on the terminal; a resume ID that could
// read as an option or a path is refused before anything starts.
core::Error ExecuteAgent(const TerminalAgent& agent, const std::string& project_path,
                         const std::string& custom_command, const std::string& resume_session_id);
// Provider::ExecAgentAndWatch of a terminal agent: without a callback the
// agent just runs; with one the store is watched while it runs, the watcher
// stops when it exits, and what changed since the start is delivered once
// more.
core::Error ExecAgentAndWatch(const TerminalAgent& agent, const std::string& project_path,
                              const std::string& custom_command, const std::string& resume_session_id,
                              bool debug_raw, const spi::SessionCallback& callback);
// Provider::WatchAgent of a terminal agent.
core::Error WatchAgent(const TerminalAgent& agent, const core::Context& ctx, const std::string& project_path,
                       bool debug_raw, const spi::SessionCallback& callback);

// "a", "b" or both on two lines (the first one's kind kept).
core::Error JoinErrors(const core::Error& a, const core::Error& b);

// The installation check of a terminal agent answering `--version` with any
// text. A log line left empty is not logged.
struct AgentCheck {
  std::string ProviderID;      // the registry ID: analytics and "vellumark check <id>"
  std::string AgentName;       // "DeepSeek TUI": the log lines and "<name> was not found."
  std::string AgentInSentence; // "the Antigravity CLI": "Vellumark cannot execute <it> ..."
  std::string DefaultProgram;  // "deepseek"
  // The command is parsed as this run parses it; absent: as the kit's
  // default run of DefaultProgram.
  const TerminalAgent* Run = nullptr;
  // Any text, blanks too, counts as a custom command.
  bool CustomWhenNonEmpty = false;
  // ... or any text but Unicode white space.
  bool CustomUnlessUnicodeBlank = false;
  // How the failed probe is named in its help text: the program as given
  // (fixed) or as resolved on PATH (a failed lookup names it as given).
  std::string ProbeName;  // "" = the program
  bool NameResolvedProgram = false;
  // ... resolved only for a failed run, never for a refused one.
  bool ResolvedOnlyForFailedRun = false;
  // The command shown in help texts and log lines is the custom command as
  // typed (trimmed), for every failure.
  bool ShowTypedCommand = false;
  // The custom command's arguments go before the version flag.
  bool ProbeWithCommandArgs = false;
  std::string VersionFlag = "--version";
  // With ProbeWithCommandArgs: the flag goes before a "--" among them.
  bool VersionFlagBeforeSeparator = false;
  // Tried in turn while the probe fails with "unknown".
  std::vector<std::string> RetryVersionFlags;
  // An output without this text fails with "unexpected_output".
  std::string ExpectedInOutput;
  // A probe that answers only blanks fails with "no_output" as this error.
  std::string NoOutputError;
  // The help texts: the agent's own, else these hints in the common layout,
  // else the kit's own.
  std::function<std::string(const std::string& error_type, const std::string& shown, bool custom_command,
                            const std::string& error_output)>
      Message;
  const AgentCheckHelp* Help = nullptr;
  // The version from the probe's output; absent: its trimmed text.
  std::string (*ParseVersion)(const std::string& out) = nullptr;
  std::string EmptyVersion = "unknown";  // what a silent probe reports
  // ... to the user only: usage analytics get the parsed text, empty too.
  bool AnalyticsGetsEmptyVersion = false;
  // A probe silent on standard output reports its standard error.
  bool VersionFromStderr = false;
  // A probe silent on standard output fails with this class instead.
  std::string EmptyOutputError;
  std::string StartLog;                  // with "command" and "customCommand"
  // The usual lines where none is given: "Check: verifying <agent>
  // installation", "Check: succeeded" and "Check: failed".
  bool UsualLogs = false;
  bool StartLogCustomCommand = false;    // ... with the custom command as "command" alone
  std::string SucceededLog;              // with "resolved" and "version"
  bool SucceededLogVersionFirst = false;
  std::string FailedLog;                 // with "command" and the failure class
  // Instead of FailedLog: a failed lookup with "command" and "error", a
  // failed probe with "resolved", "errorType", "stderr" and "error".
  std::string LookupFailedLog;
  std::string ProbeFailedLog;
  std::string FailedLogKey = "errorType";
  bool FailedLogResolved = false;        // ... the resolved path instead of "command"
  bool FailedLogError = false;           // ... at error level
  std::string DoneLog;                   // last, with "success" and "version"
  // Debug "<agent> check successful" with "version" and "location".
  bool LogCheckSuccessful = false;
  bool LogCheckSuccessfulFlag = false;  // ... and the version "flag" that answered
};
// The check of the agent this run describes: its registry ID, and the run's
// name, program and command-line rules.
AgentCheck CheckFor(const TerminalAgent& run, const std::string& provider_id);
std::string AgentCheckErrorMessage(const AgentCheck& agent, const std::string& error_type, const std::string& path,
                                   bool custom_command, const std::string& error_output);
spi::CheckResult CheckAgentInstall(const AgentCheck& agent, const std::string& custom_command, const ProbeOptions& probe);

// A provider whose agent runs on the user's terminal: running and watching
// come from its TerminalAgent, the installation check from its AgentCheck.
class TerminalAgentProvider : public spi::Provider {
 public:
  core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                const std::string& resume_session_id, bool debug_raw,
                                spi::SessionCallback callback) override;
  core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                         spi::SessionCallback callback) override;
  spi::CheckResult Check(const std::string& custom_command) override;

  // The version probe's limits (tests shorten them).
  ProbeOptions probe;

 protected:
  virtual const TerminalAgent& Terminal() const = 0;
  // The agent's install check of this custom command.
  virtual AgentCheck InstallCheck(const std::string& custom_command) const = 0;
};

}  // namespace vellumark::kit
