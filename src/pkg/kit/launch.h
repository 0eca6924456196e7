// Launching terminal agents and checking their installation: executable
// lookup that tells "not installed" from "not executable", failure classes,
// the directory an agent runs in, the child process itself, command-line
// splitting and placing a session ID into the agent's resume arguments.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/interrupt.h"
#include "pkg/spi/provider.h"

namespace vellumark::kit {

// ---- Executable lookup and failure classes ----

// The lookup's "not found" sentinel ("executable file not found in $PATH").
const core::Error& ErrExecNotFound();

// Resolves name as the shell does: a name with "/" is tested directly, else
// each PATH entry in order ("" meaning "."). Errors read
// `exec: "<name>": <cause>`.
core::Result<std::string> LookPath(std::string_view name);
// LookPath, except that a bare name found on PATH only as a file that may not
// be executed (or as a directory) reports that failure instead of "not found".
core::Result<std::string> LookPathForCheck(std::string_view name);

inline constexpr std::string_view kCheckNotFound = "not_found";
inline constexpr std::string_view kCheckPermissionDenied = "permission_denied";
inline constexpr std::string_view kCheckUnknown = "unknown";

// "" for no error; "not_found" for the lookup's not-found or a missing file;
// else "permission_denied" for a permission error; else "unknown".
std::string ClassifyCheckError(const core::Error& err);
// ClassifyCheckError of a failed version run, "not_found" becoming "unknown".
std::string ClassifyCheckExecutionError(const core::Error& err);

// ---- Working directory ----

// The project path when it is an absolute path of an existing directory,
// else the fallback.
std::string AgentWorkingDir(const std::string& project_path, const std::string& fallback);
// AgentWorkingDir with the canonical current directory as fallback.
std::string RunningAgentDir(const std::string& project_path);

// ---- Child processes ----

enum class Stdio { Inherit, Null, Capture };

// The status of a child that ended other than with exit status 0. Code is
// -1 when a signal ended it. Text: "exit status N" or "signal: <name>".
struct ExitError : core::ErrorDetail {
  int Code = 0;
  int Signal = 0;
  ExitError(int code, int sig) : Code(code), Signal(sig) {}
  std::string Text() const override;
};

// A child process prepared and then started: the program (a bare name is
// looked up on the system's PATH when it starts), its arguments (argv[0]
// first), working directory, environment and standard streams.
class Command {
 public:
  // Args become {name, args...}.
  Command(std::string name, std::vector<std::string> args = {});
  ~Command();
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Path;
  std::vector<std::string> Args;
  std::string Dir;  // "" = the system's current directory
  // Explicit environment; nullopt = the system's environment (plus PWD when
  // Dir is set).
  std::optional<std::vector<std::string>> Env;
  Stdio Stdin = Stdio::Inherit;
  Stdio Stdout = Stdio::Inherit;
  Stdio Stderr = Stdio::Inherit;
  // Starts the child in a process group of its own, so that a time-out can
  // end it with everything it started. Never for agents on the terminal.
  bool OwnProcessGroup = false;

  // The environment the child would get as configured now.
  std::vector<std::string> Environ() const;
  // Sets one variable in the explicit environment (built from Environ()
  // first), replacing an existing entry of that name.
  void SetEnv(std::string_view name, std::string_view value);

  core::Error Start();
  // Waits for the end. No error for exit status 0; an ExitError otherwise.
  core::Error Wait();
  // Start then Wait.
  core::Error Run();
  // Start, read the captured streams until they end or timeout elapses
  // (then the child's process group is killed), Wait. A zero timeout waits
  // without limit. Inside a cancelled ProbeCancelScope the child is killed
  // too, and the error is ErrCanceled.
  core::Error RunWithTimeout(std::chrono::milliseconds timeout);

  pid_t Pid() const { return pid_; }
  // Exit status after Wait: the code, -1 for a signal, -1 before the end.
  int ExitCode() const { return exit_code_; }
  const std::string& CapturedStdout() const { return out_; }
  const std::string& CapturedStderr() const { return err_; }

 private:
  void CloseFds();
  pid_t pid_ = -1;
  int exit_code_ = -1;
  bool waited_ = false;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// Sets the command up to run in the project (it is not started): the
// working directory becomes the project path when that is an existing
// absolute directory, a relative program path with a directory part is made
// absolute, and each named store variable whose value is relative is passed
// on made absolute against the current directory.
void RunInProject(Command& cmd, const std::string& project_path, const std::vector<std::string>& path_vars);

// ---- Version probes and install checks ----

struct ProbeOptions {
  // A probe must not hang a check: an agent that does not answer in time is
  // killed and the check fails.
  std::chrono::milliseconds Timeout{30000};
};

struct ProbeResult {
  std::string Stdout;
  std::string Stderr;
  core::Error Err;  // start failure, ExitError, or time-out
};

// While one lives, every time-limited child that its thread starts (version
// probes, look-ups: RunWithTimeout) is also ended when ctx is cancelled, and
// none is started once it is, so that checks run for a screen stop with it
// instead of outliving it.
class ProbeCancelScope {
 public:
  explicit ProbeCancelScope(core::Context ctx);
  ~ProbeCancelScope();
  ProbeCancelScope(const ProbeCancelScope&) = delete;
  ProbeCancelScope& operator=(const ProbeCancelScope&) = delete;

 private:
  std::optional<core::Context> prev_;
};
// True when the calling thread's probes are cancelled: a check then reports
// no failure, since the agent did not fail.
bool ProbesCancelled();
// The calling thread's probe scope context (Background outside a scope), for
// a check whose probe is a web request rather than a child.
core::Context ProbeContext();

// Runs program with args in the current directory with the inherited
// environment and no input, capturing both output streams.
ProbeResult RunVersionProbe(const std::string& program, const std::vector<std::string>& args,
                            const ProbeOptions& opts = {});

// The usual installation check of a command-line agent: look the command up,
// run the version probe, judge the output, report to usage analytics and
// build the result with the provider's help text.
struct InstallCheck {
  std::string ProviderID;   // analytics provider identifier
  std::string CommandPath;  // the command as chosen (custom or default)
  bool CustomCommand = false;
  std::string VersionFlag;  // e.g. "--version"
  // Probe arguments; empty means {VersionFlag}.
  std::vector<std::string> ProbeArgs;
  // Judges a successful run: "" accepts it; otherwise the failure class
  // (e.g. "unexpected_output"). Absent: any output is accepted.
  std::function<std::string(const std::string& out, const std::string& err)> Judge;
  // Help text for a failure class and its details (lookup failure: "";
  // failed run: trimmed standard error; rejected output: the output).
  std::function<std::string(const std::string& error_type, const std::string& details)> HelpText;
  // The version from the accepted output. Absent: the trimmed output.
  std::function<std::string(const std::string& out)> ParseVersion;
  // Flags tried one after the other while the probe fails with "unknown";
  // analytics name the flag that gave the outcome.
  std::vector<std::string> RetryFlags;
  // A run that answers only blanks fails with "no_output" as this error
  // would, as a failed run does.
  std::string NoOutputError;
  ProbeOptions Probe;
};
// How a check came to its outcome, for its log lines.
struct InstallCheckTrace {
  std::string Flag;        // the version flag that gave the outcome
  bool LookupFailed = false;
  core::Error Err;         // the failed lookup's or run's error
  std::string Stderr;      // the run's standard error, trimmed
};
spi::CheckResult RunInstallCheck(const InstallCheck& check, InstallCheckTrace* trace = nullptr);

// ---- Command lines and resume arguments ----

// Words of a command line: blanks, tabs and newlines separate words outside
// quotes; single and double quotes group; a backslash takes the next
// character literally (inside quotes too); no empty words.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Whether an outside session ID may become a command-line argument or a path
// element: 1 to 255 characters (one file-name component) of letters, digits
// and "-_.:@+", not beginning with "-", not ".", and no "..".
core::Error ValidateSessionID(std::string_view id);

// The arguments with the session ID placed after the marker word (e.g.
// "resume"), replacing a value already there. An empty or unsafe ID leaves
// the arguments unchanged.
std::vector<std::string> EnsureResumeArgs(const std::vector<std::string>& args, std::string_view marker,
                                          std::string_view session_id);
// The arguments with the session ID given to every occurrence of one of the
// flags (up to "--"); the first flag is inserted (before "--") when none
// occurs, followed by the ID or joined to it by "=". An empty or unsafe ID
// leaves the arguments unchanged.
enum class ResumeFlagInsert { kTwoWords, kJoined };
std::vector<std::string> EnsureResumeFlagArgs(const std::vector<std::string>& args, std::string_view session_id,
                                              const std::vector<std::string>& flags,
                                              ResumeFlagInsert insert = ResumeFlagInsert::kTwoWords);

}  // namespace vellumark::kit
