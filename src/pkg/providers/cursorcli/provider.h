// The Cursor CLI provider: finds, reads, lists, watches, launches and
// reconstructs the chats of Cursor's terminal agent, `cursor-agent`. The
// agent keeps one SQLite store per chat:
// ~/.cursor/chats/<MD5 of the canonical project path>/<chat id>/store.db.
//
// The road of a read, file by file:
//   store.h        store paths and project hashes
//   transcript.h   one store.db read (meta record, blob scan, reference
//                  walk into conversation order); raw data and debug dumps
//   builder.h      ordered blobs to the session model: exchanges, tool calls
//                  met with their results, path hints, stable message times
//   renderers.h    the tool table and the Markdown of each tool call
//   provider.cpp   detection, the chats of a project, reading one (the
//                  kit's file store runs the loops)
//   listing.cpp    listing rows, the chats of the machine and their
//                  references, and the origin-directory recovery used by
//                  the index
//   watcher.h      live delivery: one read-only commit tracker per chat,
//                  polled through "PRAGMA data_version" (a backend of
//                  kit::StoreWatcher: its poll is the kit's; a database a
//                  chat, so not the kit's session-folder watch)
//   check.cpp      the install check (`cursor-agent --version`, time-limited),
//                  on the kit's agent check
//   launch.h       how `cursor-agent` runs (--resume, FORCE_COLOR=1,
//                  interrupts passed on), told to the terminal-agent kit
//   reconstruct.h  a session of the model written as a new store for resume
// Detection and a read by ID stay its own: detection logs each step towards
// the project's chats folder; an unsafe chat ID is none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/filestore.h"
#include "pkg/providers/cursorcli/builder.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursorcli {

inline constexpr const char* kRegistryID = "cursor";

// The kit reads, lists and enumerates the chats; each of sync's jobs reads
// its own store, so one chat at a time is held.
class Provider : public kit::FileStoreProvider {
 public:
  Provider() : FileStoreProvider({.probing = kit::Probing::kInTurn}) {}
  std::string Name() const override { return kAgentName; }
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }


 protected:
  const kit::TerminalAgent& Terminal() const override;
  kit::AgentCheck InstallCheck(const std::string& custom_command) const override;
  // Items are the chats' store.db files.
  core::Result<kit::StoreListing> ListProject(const std::string& project_path, kit::StoreUse use) override;
  kit::ItemRead ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                         const kit::ItemReadOptions& options) override;
  std::optional<spi::SessionMetadata> ItemMetadata(const kit::StoreListing& listing,
                                                   kit::StoreItem& item) override;
  core::Result<kit::StoreListing> ListStore() override;
  std::optional<spi::GlobalSessionRef> ItemRef(const kit::StoreListing& listing, const kit::StoreItem& item) override;
};

std::shared_ptr<spi::Provider> NewProvider();

// Fills in, in place, the empty OriginCwd of each reference whose store lies
// under the project hash of a candidate directory (the later candidate wins
// a shared hash).
void RecoverOriginCwds(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates);

// One chat read into a session (none when the directory holds no store.db);
// the cache is given only by the watcher.
core::Result<spi::SessionPtr> ReadAgentChatSession(const std::string& hash_dir, const std::string& project_path,
                                                   const std::string& session_id, bool debug_raw,
                                                   MessageTimestampCache* cache = nullptr);

}  // namespace vellumark::providers::cursorcli
