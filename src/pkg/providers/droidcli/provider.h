// The Factory Droid CLI provider: finds, reads, lists and reconstructs
// Droid sessions, launches `droid` and saves its sessions live.
//
// The road of a read, file by file:
//   store.h       ~/.factory/sessions; a project's directory name; listing,
//                 lookup by ID, settings files; project membership
//   transcript.h  one session file read: the line scanner and the parse
//                 into ordered blocks
//   patterns.h    the package's three patterns and small text helpers
//   builder.h     blocks to exchanges and messages of the session model
//   renderers.h   the tool Markdown, tool types and todo snapshots
//   provider.cpp  detection, the project's files, reading one and by ID
//                 (the kit's file store runs the loops)
//   listing.cpp   a file's listing row, name and reference
//   check.cpp     the installation check: version text and help texts
//   launch.h      how `droid` runs, with the store watched and swept after
//                 its exit, told to the terminal-agent kit
//   watcher.h     live delivery while Droid writes, and the final sweep,
//                 on the kit's watch of session files (the climb to the
//                 sessions root as it appears is the kit's); what it places
//                 in the root is its own (the project's directory, or every
//                 directory of it) and a ".jsonl" file counts in any of them
//   reconstruct.cpp  a session model written back as a Droid session
// Membership is decided per file before any parse; corrupted, oversized and
// malformed lines are skipped and never fail a listing.
// Detection is the file store's (DetectSessions, DetectionHelp); a read by
// ID stays its own: an unsafe ID or another project's file is none, a parse
// failure is returned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/droidcli/transcript.h"
#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/filestore.h"

namespace vellumark::providers::droidcli {

// The registry's ID of this provider (SessionData carries "droid-cli").
inline constexpr const char* kRegistryID = "droid";
inline constexpr const char* kProviderName = "Factory Droid CLI";
// The agent's name in exit errors.
inline constexpr const char* kAgentName = "Factory Droid";

// The kit reads, lists and enumerates the session files.
class Provider : public kit::FileStoreProvider {
 public:
  Provider() : FileStoreProvider({.detect_failed = {.text = "Factory Droid detection failed: ", .end = ""}}) {}
  std::string Name() const override { return kProviderName; }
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
  std::optional<spi::SessionMetadata> ItemMetadata(const kit::StoreListing& listing,
                                                   kit::StoreItem& item) override;
  core::Result<kit::StoreListing> ListStore() override;
  std::optional<spi::GlobalSessionRef> ItemRef(const kit::StoreListing& listing, const kit::StoreItem& item) override;
};

std::shared_ptr<spi::Provider> NewProvider();

// ---- Installation check ----
// Carriage returns and colour sequences removed; the last non-blank line.
std::string ExtractDroidVersion(const std::string& output);

// ---- Names and listing rows ----
std::string GenerateDroidSessionName(const Session& session);

}  // namespace vellumark::providers::droidcli
