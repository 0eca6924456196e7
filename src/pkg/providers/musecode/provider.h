// The Muse Code provider: finds, reads, lists, watches and reconstructs the
// session logs of the `muse` agent.
//
// The road of a read, file by file:
//   store.h       the day-organised store, project membership by recorded
//                 workspace root, finding a session file by ID
//   transcript.h  one session log to events and session values
//   builder.h     events to the session model
//   renderers.h   the tool Markdown of the builder (arguments and results)
//   provider.cpp  the project's logs, reading one, by ID and by path; the
//                 conversion (the kit's file store runs the loops)
//   listing.cpp   listing rows and the machine-wide scan of one log
//   check.cpp     the install check (`muse --version`, with a time limit)
//   launch.h      how `muse` is run in the project and its live entry
//                 points, told to the terminal-agent kit
//   watcher.h     the live watcher, a backend of kit::StoreWatcher (the run and
//                 watch hooks use one per process; a date tree of eight
//                 days and a sweep on stop, so not the kit's session-folder
//                 watch)
//   reconstruct.cpp  a session model written back as a Muse session log
// Every reading path skips and counts a malformed or oversized line; none
// fails on one. A session whose ID (possibly taken from a record) is not
// safe as a file name or an argument is skipped.
// Detection is the file store's (DetectSessions, DetectionHelp); a read by
// ID stays its own: a log found by its ID that cannot be read is logged and
// the project's logs are searched instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/musecode/builder.h"
#include "pkg/providers/musecode/transcript.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/filestore.h"

namespace vellumark::providers::musecode {

inline constexpr const char* kRegistryID = "muse";

// The kit reads, lists and enumerates the day-organised logs; a light pass
// (each log read up to its first event) lists sync's jobs.
class Provider : public kit::TreeStoreProvider, public spi::PathSessionReader {
 public:
  Provider()
      : TreeStoreProvider({.probing = kit::Probing::kInTurn,
                           .detect_failed = {.text = "Muse Code detection failed: ", .warning = false}}) {}
  std::string Name() const override { return kAgentName; }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<spi::SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                          const std::string& project_path, bool debug_raw) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }
  // Sessions this provider skipped because their ID was unsafe.
  int64_t UnsafeIDsSkipped() const { return unsafe_ids_.load(); }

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
  core::Result<kit::StoreScan> Scan() override;

 private:
  std::atomic<int64_t> unsafe_ids_{0};  // read by the scan's workers too
};

std::shared_ptr<spi::Provider> NewProvider();

// A parsed session to a delivered one; none for a session without events or
// with an unsafe ID. A skip for an unsafe ID is logged, and counted in
// unsafe_skipped unless it is null.
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(MuseSession session, const std::string& workspace_root,
                                                               bool debug_raw, std::atomic<int64_t>* unsafe_skipped);
// raw_data: whether RawData is filled (it is only for uploads).
std::optional<spi::AgentChatSession> ParseAndConvert(const std::string& path, const std::string& workspace_root,
                                                     bool debug_raw, std::atomic<int64_t>* unsafe_skipped,
                                                     bool raw_data = true);
std::optional<spi::SessionMetadata> ExtractMuseSessionMetadata(const MuseSession& session,
                                                               std::atomic<int64_t>* unsafe_skipped);

}  // namespace vellumark::providers::musecode
