// The Gemini CLI provider: finds, reads, lists, launches, watches and
// reconstructs Gemini CLI chats.
//
// The road of a read, file by file:
//   store.h        which ~/.gemini/tmp/<dir> holds the project (basename
//                  directory claimed by .project_root, hash directory, scan)
//   records.h      the chat-file and logs.json records; records.cpp writes
//                  them back in chat-file form (raw data) and looks up logs
//   transcript.h   one chat file or logs.json read whole, within its size
//                  limit
//   jsondecode.h   the text of a chat file or logs.json parsed by the kit into
//                  the records; the decoders of message content and result
//                  displays
//   parser.h       chats/session-*.json grouped by short id, one group merged,
//                  sorted and trimmed of warm-up input
//   builder.h      one record to the session model and its delivery
//   renderers.h    the tool Markdown of the builder
//   provider.cpp   detection, a project's groups as the kit's file-store
//                  items (the kit runs the loops: progress, newest first),
//                  one session by ID, the JSONL warning
//   listing.cpp    listing rows and the machine-wide enumeration
//   check.h        the install check
//   launch.h       how `gemini` runs and the final sweep after it exits,
//                  told to the terminal-agent kit
//   watcher.h      a project's live watcher, one per run or watch (not
//                  the kit's session-folder watch: levels waited for one by
//                  one, the project directory by its claim, a chat merged
//                  with the other files of its short ID)
//   reconstruct.cpp  a session model written as a chat file for resume
// A chat file that cannot be read is skipped with a warning; the other
// files of its session and the other sessions are still read.
// Detection and a read by ID stay its own: an unresolved project shows the
// help its error calls for and a chats folder suffices; a read by ID keeps
// the most recently updated record of the ID.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/filestore.h"
#include "pkg/providers/geminicli/records.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::geminicli {

// The registry's ID (SessionData carries "gemini-cli").
inline constexpr const char* kRegistryID = "gemini";
inline constexpr const char* kAgentName = "Gemini CLI";

// A project's sessions are the groups of its chats directory, one item each,
// delivered newest first (sessions of the same time as the files list them).
class Provider : public kit::FileStoreProvider {
 public:
  Provider() : FileStoreProvider({.newest_first = true, .ties_by_id = false}) {}
  std::string Name() const override { return kAgentName; }
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override;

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
  std::optional<spi::SessionMetadata> ItemMetadata(const kit::StoreListing& listing, kit::StoreItem& item) override;
  void EndPass(const kit::StoreListing& listing, kit::StoreUse use) override;
};

std::shared_ptr<spi::Provider> NewProvider();

// The listing row of a read session: none for an unsafe ID (warned) or a
// session without user text.
std::optional<spi::SessionMetadata> ListingRow(const GeminiSession& session);

// The project's Gemini directory, created when Gemini never ran there: the
// basename directory with a .project_root naming the project, unless another
// project owns that name (then the hash directory).
core::Result<std::string> PrepareGeminiProjectDir(const std::string& project_path);

// The warning that chat files of the newer JSONL form were passed over ("" for
// none).
std::string JSONLChatsWarning(int count);

// For the index rebuild: a chat in a hash directory without .project_root
// names its project only by the SHA-256 of the project's path. Fills in the
// working directory of such references whose hash is that of a candidate
// directory; other references stay as they are.
void RecoverOriginCwds(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates);

}  // namespace vellumark::providers::geminicli
