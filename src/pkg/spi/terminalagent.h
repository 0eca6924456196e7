// The steps every terminal agent shares: its command line (a custom one or
// the default program), its run on the user's terminal in the project with
// the store watched meanwhile and scanned once more after the exit, and its
// installation check through the time-limited version probe with the usual
// help texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::spi {

// $HOME, else the password database's home directory; "" when neither.
std::string HomeDir();
// "~/..." against the home directory; anything else unchanged.
std::string ExpandTilde(const std::string& word);

struct AgentCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};
// The custom command's words (the first one tilde-expanded), or the
// default program alone.
AgentCommand ParseAgentCommand(const std::string& custom_command, std::string_view default_program);

// Runs the command in the project on the inherited terminal until it ends;
// a non-zero exit is an AgentExitError naming the agent (-1 for a signal).
core::Error RunAgentOnTerminal(const AgentCommand& command, const std::string& project_path,
                               const std::string& agent_name);

// Session files (or transcripts) to the modification time (ns) last seeded
// or delivered.
using KnownFiles = std::map<std::string, int64_t>;

// What a provider lends to run its terminal agent and watch its store.
struct TerminalAgent {
  std::string AgentName;       // "DeepSeek TUI": exit errors and log lines
  std::string DefaultProgram;  // "deepseek"
  // The resume flags; the first is inserted when the command has none.
  std::vector<std::string> ResumeFlags;
  std::string InvalidIDContext;  // wraps a refused resume ID
  std::string ResumeLog;         // logged with the resume ID under ResumeLogKey
  std::string ResumeLogKey;
  std::string FailureContext;  // wraps the agent's failure: "<agent> execution failed"
  // Marks what the store holds before the agent starts.
  void (*Seed)(KnownFiles& known) = nullptr;
  // Watches the store (for the project) until ctx is cancelled.
  core::Error (*Watch)(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                       const SessionCallback& callback) = nullptr;
  // Delivers what is new or changed against `known`.
  core::Error (*Scan)(const std::string& project_path, bool debug_raw, const SessionCallback& callback,
                      KnownFiles& known) = nullptr;
};

// The command with the resume ID given to the agent's resume flags.
AgentCommand ParseRunCommand(const TerminalAgent& agent, const std::string& custom_command,
                             const std::string& resume_session_id);
// Runs the agent in the project on the terminal; a resume ID that could
// read as an option or a path is refused before anything starts.
core::Error ExecuteAgent(const TerminalAgent& agent, const std::string& project_path,
                         const std::string& custom_command, const std::string& resume_session_id);
// Provider::ExecAgentAndWatch of a terminal agent: without a callback the
// agent just runs; with one the store is watched on a thread while it
// runs, the watcher stops when it exits, and a final scan redelivers what
// changed since the start.
core::Error ExecAgentAndWatch(const TerminalAgent& agent, const std::string& project_path,
                              const std::string& custom_command, const std::string& resume_session_id,
                              bool debug_raw, const SessionCallback& callback);
// Provider::WatchAgent of a terminal agent.
core::Error WatchAgent(const TerminalAgent& agent, const core::Context& ctx, const std::string& project_path,
                       bool debug_raw, const SessionCallback& callback);

// A provider whose agent runs on the user's terminal: running and watching
// come from its TerminalAgent.
class TerminalAgentProvider : public Provider {
 public:
  core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                const std::string& resume_session_id, bool debug_raw,
                                SessionCallback callback) override;
  core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                         SessionCallback callback) override;

 protected:
  virtual const TerminalAgent& Terminal() const = 0;
};

// The installation check of a terminal agent answering `--version` with any
// text ("unknown" for none).
struct AgentCheck {
  std::string ProviderID;      // the registry ID: analytics and "vellumark check <id>"
  std::string AgentName;       // "DeepSeek TUI": the log lines and "<name> was not found."
  std::string AgentInSentence; // "the Antigravity CLI": "Vellumark cannot execute <it> ..."
  std::string DefaultProgram;  // "deepseek"
  // How the failed probe is named in its help text: the program as given
  // (fixed) or as resolved on PATH.
  std::string ProbeName;  // "" = the program
  bool NameResolvedProgram = false;
};
std::string AgentCheckErrorMessage(const AgentCheck& agent, const std::string& error_type, const std::string& path,
                                   bool custom_command, const std::string& error_output);
CheckResult CheckAgentInstall(const AgentCheck& agent, const std::string& custom_command, const ProbeOptions& probe);

}  // namespace vellumark::spi
