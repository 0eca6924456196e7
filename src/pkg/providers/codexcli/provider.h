// The Codex CLI provider: finds, reads, lists and reconstructs Codex CLI
// rollouts, launches Codex and watches its store live.
//
// The road of a read, file by file:
//   store.h       the sessions root, the newest-first date walk, the
//                 session_meta header and the project match on its cwd
//   transcript.h  one rollout to records (+ raw data), the first user message
//   builder.h     records to the session model (exchanges, tools, usage)
//   renderers.h   the tool Markdown of the builder
//   provider.cpp  the project's rollouts, reading one (whole, by ID, by
//                 path); ProcessSessionToAgentChat: slug, build, raw data,
//                 debug (the kit's file store runs the loops); the
//                 fingerprint of the project's rollouts that lets `sync`
//                 replay an unchanged project
//   listing.cpp   listing rows and the machine-wide header scan
//   reconstruct.cpp  a session model written back as a new rollout
//   check.h       the install check on the kit ("--version", then "-V")
//   launch.h      how Codex runs, told to the terminal-agent kit: the
//                 command (custom or searched), "resume <id>", the watcher
//                 hooks and the sweep after the exit
//   watcher.h     the live watch of the date tree (one per run or watch,
//                 one at a time in a process by the kit's guard), a backend
//                 of the kit's store watcher (not its session-folder watch:
//                 a date tree of seven days, a pinned resumed day, queued
//                 events of one rollout read once); a root not there yet is
//                 awaited with the kit's level watch
// Every reading path skips and counts a malformed or oversized line on the
// kit's line loops and counts (a whole rollout's kept lines trimmed in
// place); none fails on one.
// Detection and a read by ID stay its own: the help depends on why the date
// walk failed, and a read by ID finds nothing where the store cannot be
// walked.
// Exchanges are assembled by its own builder: a call's pending result follows its exchange, or is dropped with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/filestore.h"
#include "pkg/providers/codexcli/store.h"
#include "pkg/providers/codexcli/transcript.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::codexcli {

// The registry's ID of this provider (SessionData carries "codex-cli").
inline constexpr const char* kRegistryID = "codex";
inline constexpr const char* kAgentName = "Codex CLI";

// The kit reads, lists and enumerates the date tree; the listing has read
// each rollout's header, so sync's jobs are told apart in turn without
// another read.
class Provider : public kit::TreeStoreProvider,
                 public spi::PathSessionReader,
                 public spi::SessionSourceFingerprinter {
 public:
  Provider() : TreeStoreProvider({.probing = kit::Probing::kInTurn}) {}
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
  // The project's rollouts as the listing finds them (their headers read:
  // which rollouts belong to a project is only known from them), each with
  // its path, size, modification time and inode.
  core::Result<std::optional<spi::SourceFingerprint>> SessionSourceFingerprint(
      const std::string& project_path) override;

  // Launching, live watching and the install check are the kit's, told how
  // Codex runs (launch.cpp) and is checked (check.cpp).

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

// One rollout read whole into a delivered session (slug, session data, raw
// data); none when it holds no well-formed record.
core::Result<std::optional<spi::AgentChatSession>> ProcessSessionToAgentChat(const CodexSessionInfo& info,
                                                                             const std::string& project_path,
                                                                             bool debug_raw);
// The same over the rollout read beforehand (as ReadSessionRawData reads
// it): the watcher reads only what was appended since its last read.
core::Result<std::optional<spi::AgentChatSession>> ProcessReadSessionToAgentChat(const CodexSessionInfo& info,
                                                                                 RolloutRead read,
                                                                                 const std::string& project_path,
                                                                                 bool debug_raw);

// ---- Listing (listing.cpp) ----

// The listing row of a rollout; none without a user message.
core::Result<std::optional<spi::SessionMetadata>> ExtractCodexSessionMetadata(const CodexSessionInfo& info);

struct CodexSessionHeader {
  std::string sessionID;
  std::string cwd;
  std::string createdAt;
  std::string firstUserMessage;
};
// The header and first user message of a rollout for the machine-wide scan;
// none without a user message.
core::Result<std::optional<CodexSessionHeader>> ScanCodexSessionHeader(const std::string& path);
// The user message a trimmed line carries ("" when none or not JSON).
std::string CodexUserMessageText(std::string_view line);

}  // namespace vellumark::providers::codexcli
