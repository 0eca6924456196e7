// The OpenCode provider: reads OpenCode's SQLite database (never writing
// it), lists and builds its sessions, launches `opencode`, saves its sessions
// live and resumes other agents' sessions through OpenCode's own import.
//
// The road of a read, file by file:
//   store.h       the database path, the read-only opening, the schema
//                 check, the statements every read shares and the summary
//                 query (the sessions of a project or of the machine)
//   transcript.h  one session's rows: the one-transaction snapshot (or the
//                 same rows handed over one at a time), a message row as
//                 raw data
//   jsondecode.h  a message record's JSON to its fields: a strict fast
//                 reader, and the tree decoder it falls back to
//   builder.h     a snapshot to exchanges and messages, and the raw data;
//                 ReadSession builds while the rows are read (each record
//                 parsed once), for whole reads and the session jobs
//   renderers.h   the tool Markdown, tool types and path hints, and the
//                 blank test and concatenation the builder shares
//   provider.cpp  detection, one session by ID, and the project's session
//                 rows as the kit's file-store items: the kit runs the
//                 loops (progress, skip-and-count, jobs after the summary
//                 listing, listing rows, the machine-wide enumeration)
//   listing.cpp   listing rows and machine-wide references from the
//                 summary listing: a session's prompt, slug and name
//   check.cpp     the installation check on the kit (`opencode --version`,
//                 a version on standard error counts) and its help texts
//   launch.h      the command line and the launch, told to the
//                 terminal-agent kit (which runs the agent with the watcher
//                 around it)
//   watcher.h     live delivery while OpenCode writes, and the final check,
//                 on the kit's store watcher (one database, not session
//                 files, so not its session-folder watch); the database's
//                 folder, or its nearest existing level, is the kit's
//                 level watch
//   reconstruct.cpp  a session model written as an export document, staged
//                 and handed to `opencode session import` before the launch
// A session belongs to a project when the directory it started in equals the
// project's canonical path byte for byte.
// Detection is the file store's (DetectSessions, DetectionHelp; a missing
// database is its own help); a read by ID stays its own: a missing database,
// a sub-agent's or another project's session is none.
// Exchanges are assembled by its own builder: each is named after the message that opens it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/opencode/store.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/filestore.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::opencode {

inline constexpr const char* kRegistryID = "opencode";
inline constexpr const char* kAgentName = "OpenCode";

// The kit's file store over rows: each top-level session of the project is
// an item (its ID, the database as its path, its summary as its data);
// sync's jobs come from the summary listing, each reading its own session
// on a connection of the listing's pool, so one session at a time is held.
class Provider : public kit::FileStoreProvider, public spi::ProgressEnumerator {
 public:
  Provider()
      : FileStoreProvider({.probing = kit::Probing::kInTurn,
                           .detect_failed = {.text = "Could not read OpenCode sessions: ",
                                             .log = "DetectAgent: Failed to read OpenCode sessions"}}) {}
  std::string Name() const override { return kAgentName; }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessionsProgress(
      spi::ScanReporter* reporter) override;
  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }

 protected:
  const kit::TerminalAgent& Terminal() const override;
  kit::AgentCheck InstallCheck(const std::string& custom_command) const override;
  core::Result<bool> DetectSessions(const std::string& project_path) override;
  void DetectionHelp(const std::string& project_path) override;
  // A missing database is no failure: it is the help's first case.
  void DetectionFailed(const std::string& project_path, const core::Error& err, bool verbose) override;
  // A whole read lists the IDs alone; the other uses list the summaries.
  core::Result<kit::StoreListing> ListProject(const std::string& project_path, kit::StoreUse use) override;
  kit::ItemProbe ProbeItem(const kit::StoreListing& listing, kit::StoreItem& item) override;
  kit::ItemRead ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                         const kit::ItemReadOptions& options) override;
  std::optional<spi::SessionMetadata> ItemMetadata(const kit::StoreListing& listing, kit::StoreItem& item) override;
  core::Result<kit::StoreListing> ListStore() override;
  std::optional<spi::GlobalSessionRef> ItemRef(const kit::StoreListing& listing, const kit::StoreItem& item) override;
};

std::shared_ptr<spi::Provider> NewProvider();

// ---- Project ----
core::Result<std::string> CanonicalProjectPath(const std::string& path);

// ---- Listing (listing.cpp) ----
// The summary's prompt: the first user record's label, else the first shell
// command.
std::string SummaryPrompt(const SessionSummary& s);
std::optional<spi::SessionMetadata> SummaryMetadata(const SessionSummary& s);

// ---- Check (check.cpp, on the terminal-agent kit) ----
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command_text,
                                   const std::string& resolved_path, bool custom_command,
                                   const std::string& error_output);

// ---- Launch (launch.cpp, on the terminal-agent kit) ----
using OpenCodeCommand = kit::AgentCommand;
OpenCodeCommand ParseOpenCodeCommand(const std::string& custom_command);

// ---- Resume by import (reconstruct.cpp) ----
// The staging directory ($XDG_CACHE_HOME/vellumark/opencode-import), not
// created.
core::Result<std::string> StagedImportDirPath();
// The staging directory, created owner-only.
core::Result<std::string> StagedImportDir();
// "<id>.json" for a valid session ID (ses_ and 26 characters), else "".
std::string StagedImportFilename(const std::string& session_id);
// The custom command's flags that the import takes too.
std::vector<std::string> ImportArgs(const std::vector<std::string>& args);
// Imports the staged file of the session (when there is one) and removes it.
core::Error ImportStagedSession(const std::string& custom_command, const std::string& project_dir,
                                const std::string& session_id);
// "ses_"/"msg_" + 12 hex digits of time and counter + 14 random base62.
std::string NewOpenCodeID(const std::string& prefix, int64_t ms, bool descending);
bool IsValidOpenCodeID(std::string_view id, std::string_view prefix);

}  // namespace vellumark::providers::opencode
