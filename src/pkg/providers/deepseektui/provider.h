// The DeepSeek TUI provider: finds, reads, lists, watches and reconstructs
// the one-file-per-session JSON store of the `deepseek` terminal agent.
//
// The road of a read, file by file:
//   store.h       ~/.deepseek/sessions, listing newest first, lookup by a
//                 checked ID, the project of a file from its head
//                 (canonical equality of its workspace), the first prompt,
//                 slug and listing metadata of a session
//   transcript.h  one session file read whole and decoded into its record
//                 (the direct decoder, else the generic JSON tree)
//   jsondecode.cpp the direct decoder: a session file straight into its
//                 record
//   builder.h     a session file to the session model; tool results
//                 attached to their tool use
//   renderers.h   the tool Markdown and path hints of the builder
//   provider.cpp  the project's files, reading one and by ID; the kit's
//                 file store runs the loops (`sync` builds one session at
//                 a time, without raw data unless it is uploaded)
//   listing.cpp   listing rows and machine-wide references from metadata
//   check.cpp     the install check (`deepseek --version`, time-limited)
//   launch.h      running `deepseek` in the project, `--resume <id>`
//   watcher.h     the store watcher: the kit's watch of a folder of
//                 session files (seed, climb from the home directory,
//                 sweep, read, deliver) given this store's texts
//   reconstruct.cpp  a session model written as a DeepSeek TUI file
// Unreadable or undecodable files are skipped with a log; none fails a
// listing.
// Detection is the file store's (DetectSessions, DetectionHelp); a read by
// ID stays its own: a parse failure is returned, another project's file is
// none, a read pass reads no raw data.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/deepseektui/builder.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/filestore.h"

namespace vellumark::providers::deepseektui {

inline constexpr const char* kRegistryID = "deepseek";

// The kit reads, lists and enumerates the session files; sync's jobs come
// from a light read of every file on the session workers.
class Provider : public kit::FileStoreProvider {
 public:
  Provider()
      : FileStoreProvider({.probing = kit::Probing::kOnWorkers,
                           .skipped_log = "deepseek: unreadable sessions skipped",
                           .detect_failed = {.text = "DeepSeek TUI detection failed: "}}) {}
  std::string Name() const override { return kAgentName; }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }

 protected:
  const kit::TerminalAgent& Terminal() const override;
  kit::AgentCheck InstallCheck(const std::string& custom_command) const override;
  core::Result<bool> DetectSessions(const std::string& project_path) override;
  void DetectionHelp(const std::string& project_path) override;
  core::Result<kit::StoreListing> ListProject(const std::string& project_path, kit::StoreUse use) override;
  kit::ItemRead ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                         const kit::ItemReadOptions& options) override;
  kit::ItemProbe ProbeItem(const kit::StoreListing& listing, kit::StoreItem& item) override;
  std::optional<spi::SessionMetadata> ItemMetadata(const kit::StoreListing& listing,
                                                   kit::StoreItem& item) override;
  core::Result<kit::StoreListing> ListStore() override;
  std::optional<spi::GlobalSessionRef> ItemRef(const kit::StoreListing& listing, const kit::StoreItem& item) override;
};

std::shared_ptr<spi::Provider> NewProvider();

// Session files of the project (all files for a blank path), newest first.
core::Result<std::vector<SessionFile>> ProjectSessionFiles(const std::string& project_path);

// The reconstructed file for the given session; `now` fixes the times.
core::Result<spi::ReconstructedSession> Reconstruct(const spi::schema::SessionData& session,
                                                    const spi::ReconstructOptions& options,
                                                    std::chrono::system_clock::time_point now);

}  // namespace vellumark::providers::deepseektui
