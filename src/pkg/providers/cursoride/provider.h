// The Cursor IDE provider: the agent built into the Cursor editor, whose
// conversations (composers) live in the editor's SQLite state databases.
// There is no agent process: `run` opens the editor through its `cursor`
// launcher and watches the databases until interrupted, `watch` only
// watches, and the readers load composers from the databases.
//
// The road of a read, file by file:
//   store.h        where the databases are (user-data override, WSL,
//                  home), the project's workspaces and composers
//   transcript.h   the read-only loaders: workspace composer lists,
//                  composers by id in chunks with their bubbles and header
//                  pages, all composers (one row reader serves them all)
//   records.h      the editor's records, decoded strictly and re-encoded
//                  with the editor's omission rules
//   builder.h      one composer to the session model: exchanges, tool
//                  bubbles, timestamps, slug
//   renderers.h    the tool registry and the Markdown of each tool call
//   provider.cpp   check, detection, the project's sessions (also as jobs
//                  that convert one composer each, raw data only on
//                  request), one session, the listings of a project and of
//                  the machine, launch
//   watcher.h      live delivery from the databases while the editor runs, a
//                  backend of kit::StoreWatcher (its throttle, a check at
//                  once and then at most one per 10 s, is its own)
//   reconstruct.cpp  any session written into the editor as a new composer,
//                  and the roll-back of a write to it that was killed
// Shared with the other VS Code-family editors: pkg/vscode (workspace
// storage and the state database writer).
// Not on the terminal-agent kit: there is no agent process to run and wait
// for, the check opens the editor's global database instead of probing a
// program, and the store is the editor's databases, not files of a session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/cursoride/builder.h"
#include "pkg/providers/cursoride/records.h"
#include "pkg/providers/cursoride/watcher.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursoride {

class Provider : public spi::Provider, public spi::SessionJobLister, public spi::InterruptedWriteRecoverer {
 public:
  std::string Name() const override { return kAgentName; }
  spi::CheckResult Check(const std::string& custom_command) override;
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(const std::string& project_path,
                                                                         bool debug_raw,
                                                                         spi::ProgressCallback progress) override;
  core::Result<std::vector<spi::SessionJob>> ListAgentChatSessionJobs(const std::string& project_path,
                                                                      const spi::SessionJobOptions& options,
                                                                      spi::ProgressCallback progress) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string& project_path) override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override;
  core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                const std::string& resume_session_id, bool debug_raw,
                                spi::SessionCallback callback) override;
  core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                         spi::SessionCallback callback) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }
  // Rolls back the journal a resume killed inside its write of the global
  // database left there (reconstruct.cpp).
  core::Error RecoverInterruptedWrites() override;

  // Timings of the watchers this provider starts (tests shorten them).
  WatcherOptions watcherOptions;
  // How long `run` waits between attempts to start watching.
  core::Duration retryDelay = std::chrono::seconds(5);
  core::Duration workspacePoll = std::chrono::seconds(2);
};

std::shared_ptr<spi::Provider> NewProvider();

core::Error WriteDebugOutput(const spi::AgentChatSession& s);
std::string GenerateCursorIDESessionName(const ComposerData& c);

}  // namespace vellumark::providers::cursoride
