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
//   provider.cpp  the project's session directories, reading one, by ID and
//                 by path; the conversion (the kit's file store runs the
//                 loops)
//   listing.cpp   listing rows and the machine-wide scan (first-query reads)
//   check.cpp     the install check (`grok --version`, with a time limit)
//   launch.h      how `grok` is run in the project and its live entry
//                 points, told to the terminal-agent kit
//   watcher.h     the live watcher, a backend of kit::StoreWatcher (the run and
//                 watch hooks use one per process; a session is a directory
//                 of four files and sub-agents judged by their signature, so
//                 not the kit's session-folder watch)
//   reconstruct.cpp  a session model written back as a Grok session
// The session directory's name is the session's identity. Every reading path
// skips and counts a malformed or oversized line; none fails on one; one
// unreadable session never hides the others.
// Detection and the reads by ID and path stay its own: an unresolved project
// shows the help its error calls for; a read by ID opens the session folder
// and falls back to a scan of the project's sessions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/grokbuild/builder.h"
#include "pkg/providers/grokbuild/transcript.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/filestore.h"

namespace vellumark::providers::grokbuild {

inline constexpr const char* kRegistryID = "grok";

// The kit reads, lists and enumerates the session directories, newest
// first; a light pass (the summary and the transcript up to its first
// message) lists sync's jobs.
class Provider : public kit::TreeStoreProvider, public spi::PathSessionReader {
 public:
  Provider() : TreeStoreProvider({.probing = kit::Probing::kInTurn, .newest_first = true}) {}
  std::string Name() const override { return kAgentName; }
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<spi::SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                          const std::string& project_path, bool debug_raw) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }

 protected:
  const kit::TerminalAgent& Terminal() const override;
  kit::AgentCheck InstallCheck(const std::string& custom_command) const override;
  core::Result<kit::StoreListing> ListProject(const std::string& project_path, kit::StoreUse use) override;
  kit::ItemRead ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                         const kit::ItemReadOptions& options) override;
  kit::ItemProbe ProbeItem(const kit::StoreListing& listing, kit::StoreItem& item) override;
  std::optional<spi::SessionMetadata> ItemMetadata(const kit::StoreListing& listing, kit::StoreItem& item) override;
  core::Result<kit::StoreScan> Scan() override;
};

std::shared_ptr<spi::Provider> NewProvider();

// A fully read session to a delivered one; none when it has no exchange.
// raw_data: whether RawData is filled (it is only for uploads).
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(const GrokSession& session,
                                                               const std::string& workspace_root, bool debug_raw,
                                                               bool raw_data = true);
std::optional<spi::SessionMetadata> ExtractSessionMetadata(const GrokSession& session);

}  // namespace vellumark::providers::grokbuild
