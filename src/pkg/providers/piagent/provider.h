// The Pi provider: finds, reads, lists, watches and reconstructs the
// branching JSON Lines sessions of the `pi` coding agent.
//
// The road of a read, file by file:
//   store.h       the sessions root (flat or per project), the encoded
//                 project directory, project candidates, header probe and
//                 membership by the recorded working directory
//   transcript.h  one file to header, entries and raw lines; legacy IDs;
//                 the active branch from the last entry back to the root
//   builder.h     the active branch to the session model
//   renderers.h   the tool Markdown of the builder
//   provider.cpp  the project's files, reading one, by ID and by path (the
//                 kit's file store runs the loops)
//   listing.cpp   the light scan behind listing rows and the machine-wide
//                 scan
//   check.cpp     the install check (`pi --version`, with a time limit)
//   launch.h      how `pi` is run in the project and its live entry
//                 points, told to the terminal-agent kit
//   watcher.h     the live watch of the process (the kit's guard), a
//                 backend of the kit's store watcher: per-file quiet
//                 periods, rescans, a last pass, and a failure that ends
//                 the watch (so not the kit's session-folder watch); its
//                 directory's nearest existing level is the kit's level
//                 watch, placed anew when that directory is replaced
//                 (rescans find the new one under the same path)
//   reconstruct.cpp  a session model written back as a Pi session file
// Every reading path skips and counts a malformed or oversized line; none
// fails on one. A session whose header ID is not safe as a file name or an
// argument is skipped.
// Detection is the file store's (DetectSessions, DetectionHelp; a failure is
// only logged); a read by ID stays its own: the project's files are matched
// by their headers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/piagent/builder.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/filestore.h"

namespace vellumark::providers::piagent {

inline constexpr const char* kRegistryID = "pi";

// The kit reads, lists and enumerates the session files; sync reads the
// project's sessions up front.
class Provider : public kit::TreeStoreProvider, public spi::PathSessionReader {
 public:
  Provider() : TreeStoreProvider({.skipped_log = "pi: sessions skipped"}) {}
  std::string Name() const override { return kAgentName; }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<spi::SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                          const std::string& project_path, bool debug_raw) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }

 protected:
  core::Result<bool> DetectSessions(const std::string& project_path) override;
  void DetectionHelp(const std::string& project_path) override;
  void DetectionFailed(const std::string& project_path, const core::Error& err, bool verbose) override;
  const kit::TerminalAgent& Terminal() const override;
  kit::AgentCheck InstallCheck(const std::string& custom_command) const override;
  core::Result<kit::StoreListing> ListProject(const std::string& project_path, kit::StoreUse use) override;
  kit::ItemRead ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                         const kit::ItemReadOptions& options) override;
  std::optional<spi::SessionMetadata> ItemMetadata(const kit::StoreListing& listing,
                                                   kit::StoreItem& item) override;
  core::Result<kit::StoreScan> Scan() override;
};

std::shared_ptr<spi::Provider> NewProvider();

// readEntries then AgentSession.
core::Result<spi::AgentChatSession> ParseToAgentSession(const std::string& path, const std::string& workspace_fallback,
                                                        bool debug_raw);

// The listing scan of one file; none when the file holds no user message
// on its active branch.
struct PiSessionScan {
  std::string sessionID;
  std::string createdAt;
  std::string firstUserMessage;
  std::string name;
  std::string cwd;
};
core::Result<std::optional<PiSessionScan>> ScanPiSession(const std::string& path);
// The session name, else the readable name of the first user message.
std::string ScanName(const PiSessionScan& scan);

// The resume file name: "<instant with ':' and '.' as '-'>_<id>.jsonl".
std::string PiNativeFilename(const std::string& instant, const std::string& session_id);
// Whether a file name is one that NativeSessionPath accepts.
bool IsPiNativeFilename(std::string_view name);

}  // namespace vellumark::providers::piagent
