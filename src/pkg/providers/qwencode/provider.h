// The Qwen Code provider: finds, reads, lists, watches and reconstructs the
// JSONL chats of the `qwen` agent.
//
// The road of a read, file by file:
//   store.h       the storage root, the project directory (sanitized
//                 project path), membership by recorded working directory
//                 and the chat-file name rules
//   transcript.h  one chat file to records and session values; discovery
//   xmldecode.h   the task-notification blocks inside system records
//   builder.h     records to the session model, tool outcomes joined
//   renderers.h   the tool Markdown of the builder
//   provider.cpp  the project's chats, reading one, by ID and by path; the
//                 conversion (the kit's file store runs the loops)
//   listing.cpp   listing and the machine-wide scan (metadata reads)
//   check.cpp     the install check (`qwen --version`, with a time limit)
//   launch.h      how `qwen` is run in the project and its live entry
//                 points, told to the terminal-agent kit
//   watcher.h     the live watch (one a process, the kit's guard), a
//                 backend of the kit's store watcher: the baseline, the
//                 project's nearest existing level (the kit's level
//                 watch), the chats of the watch window, a pass every
//                 second and a last pass on the way out (chats watched one
//                 by one, so not the kit's session-folder watch)
//   reconstruct.cpp  a session model written back as a Qwen Code chat
// Every reading path skips and counts a malformed or oversized line; none
// fails on one. A chat whose session ID is not safe as a file name or an
// argument is skipped.
// Detection and the reads by ID and path stay its own: an unresolved project
// shows the help its error calls for; a read by ID checks the chat's ID and
// project, a read by path takes a vanished file for none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/qwencode/builder.h"
#include "pkg/providers/qwencode/transcript.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/filestore.h"

namespace vellumark::providers::qwencode {

inline constexpr const char* kRegistryID = "qwen";

// The kit reads the project's chats, newest first, and enumerates the store;
// sync reads the project's sessions up front.
class Provider : public kit::TreeStoreProvider, public spi::PathSessionReader {
 public:
  Provider() : TreeStoreProvider({.newest_first = true}) {}
  std::string Name() const override { return kAgentName; }
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<spi::SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                          const std::string& project_path, bool debug_raw) override;
  // Metadata reads of every chat, with the scan's own summary line.
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string& project_path) override;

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
  core::Result<kit::StoreScan> Scan() override;
};

std::shared_ptr<spi::Provider> NewProvider();

// Whether a session ID may name files, index rows and the agent's resume
// argument.
bool SafeSessionID(const std::string& id);

// A read session to a delivered one (its raw bytes taken over); none for an
// empty or unsafe session.
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(QwenSession session,
                                                               const std::string& workspace_root, bool debug_raw);
std::optional<spi::SessionMetadata> ExtractQwenSessionMetadata(const QwenSession& session);

}  // namespace vellumark::providers::qwencode
