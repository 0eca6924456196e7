// The Grok Build provider: finds, reads, lists, watches and reconstructs the
// sessions of the `grok` agent.
//
// The road of a read, file by file:
//   store.h       the store root (GROK_HOME), group directories named by the
//                 percent-encoded working directory, project resolution
//   transcript.h  one session directory: summary, transcript records,
//                 subagent descriptions; listing a group directory
//   sideindex.cpp updates.jsonl and events.jsonl to times, statuses, usage
//   builder.h     records to the session model
//   renderers.h   the tool Markdown of the builder (arguments and results)
//   provider.cpp  reading by project, by ID and by path; the conversion
//   listing.cpp   listing and machine-wide enumeration (first-query reads)
//   check.h       the install check (`grok --version`, with a time limit)
//   launch.h      how `grok` is run in the project and its live entry
//                 points, told to the terminal-agent kit
//   watcher.h     the live watcher, a backend of kit::StoreWatcher (the run and
//                 watch hooks use one per process)
//   reconstruct.cpp  a session model written back as a Grok session
// The session directory's name is the session's identity. Every reading path
// skips and counts a malformed or oversized line; none fails on one; one
// unreadable session never hides the others.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/grokbuild/builder.h"
#include "pkg/providers/grokbuild/transcript.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::grokbuild {

inline constexpr const char* kRegistryID = "grok";

class Provider : public kit::TerminalAgentProvider,
                 public spi::ProgressEnumerator,
                 public spi::PathSessionReader,
                 public spi::SessionJobLister {
 public:
  std::string Name() const override { return kAgentName; }
  spi::CheckResult Check(const std::string& custom_command) override;
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(const std::string& project_path,
                                                                         bool debug_raw,
                                                                         spi::ProgressCallback progress) override;
  // A light pass lists the sessions (the summary and the transcript up to
  // its first message); each job reads and builds one session.
  core::Result<std::vector<spi::SessionJob>> ListAgentChatSessionJobs(const std::string& project_path,
                                                                      const spi::SessionJobOptions& options,
                                                                      spi::ProgressCallback progress) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<spi::SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                          const std::string& project_path, bool debug_raw) override;
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string& project_path) override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessionsProgress(
      spi::ScanReporter* reporter) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }


 protected:
  const kit::TerminalAgent& Terminal() const override;
};

std::shared_ptr<spi::Provider> NewProvider();

// A fully read session to a delivered one; none when it has no exchange.
// raw_data: whether RawData is filled (it is only for uploads).
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(const GrokSession& session,
                                                               const std::string& workspace_root, bool debug_raw,
                                                               bool raw_data = true);
std::optional<spi::SessionMetadata> ExtractSessionMetadata(const GrokSession& session);

}  // namespace vellumark::providers::grokbuild
