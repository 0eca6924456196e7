// The Antigravity CLI provider: finds, reads, lists and watches the
// conversations of the `agy` agent. It does not reconstruct sessions.
//
// The road of a read, file by file:
//   store.h       the store under ~/.gemini/antigravity-cli, listing the
//                 conversations and their transcripts, the history index
//                 and a conversation's workspace
//   transcript.h  one conversation read: its transcript's lines to steps,
//                 its task logs, the user's prompts and the model
//   indexes.cpp   conversation workspaces from the agent's logs and project
//                 files, titles from the summary database (read-only SQLite)
//   builder.h     a conversation to the session model; project matching
//   renderers.h   the tool Markdown and path hints of the builder
//   provider.cpp  detection, the conversations, reading one and by ID;
//                 the kit's file store runs the loops (`sync` builds one
//                 conversation at a time, without raw data unless it is
//                 uploaded)
//   listing.cpp   listing rows and references; a conversation's origin
//                 directory recovered for the index
//   check.cpp     the install check (`agy --version`, time-limited)
//   launch.h      running `agy` in the project, `--conversation <id>`
//   watcher.h     the store watcher, on the kit's watch of session files
//                 (seed, known files, the climb to `brain` as it appears,
//                 texts); the watches of each conversation's directories,
//                 a conversation's read by ID and the sweep with the
//                 workspace indexes read once stay its own
// Every reading path skips and logs a bad line, file or row; none fails on
// one.
// Detection is the file store's (DetectSessions, DetectionHelp); a read by
// ID stays its own: a failed parse is returned, a conversation of another
// known workspace is none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/antigravitycli/builder.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/filestore.h"

namespace vellumark::providers::antigravitycli {

inline constexpr const char* kRegistryID = "antigravity";

// The kit reads, lists and enumerates the conversations; sync's jobs come
// from a light read of every transcript on the session workers.
class Provider : public kit::FileStoreProvider {
 public:
  Provider()
      : FileStoreProvider({.probing = kit::Probing::kOnWorkers,
                           .detect_failed = {.text = "Antigravity CLI detection failed: "}}) {}
  std::string Name() const override { return kAgentName; }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;

  core::Result<std::string> NativeSessionPath(const std::string&, const std::string&) override {
    return spi::ErrReconstructionNotSupported();
  }
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData&,
                                                             const spi::ReconstructOptions&) override {
    return spi::ErrReconstructionNotSupported();
  }
  bool SupportsReconstruction() const override { return false; }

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

// For the index rebuild: a conversation whose store names no workspace
// belongs to the project its tool calls touch, as `sync` matches it. Fills
// in the working directory of such references from the candidate
// directories: the one holding most of the touched paths, the deeper one
// on a tie (a project inside another), else the first.
void RecoverOriginCwds(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates);

std::shared_ptr<spi::Provider> NewProvider();

// One conversation parsed (with raw data unless told otherwise), matched to
// the project and converted; none on a parse failure, another project or
// nothing to show.
std::optional<spi::AgentChatSession> ConvertConversation(const std::string& conversation_id,
                                                         const std::string& transcript_path,
                                                         const std::string& project_path,
                                                         const WorkspaceIndexes& indexes, bool debug_raw,
                                                         bool raw_data = true);

}  // namespace vellumark::providers::antigravitycli
