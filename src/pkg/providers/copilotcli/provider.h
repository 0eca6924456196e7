// The Copilot CLI provider: finds, reads, lists, watches, launches and
// reconstructs Copilot CLI sessions. Copilot CLI keeps one directory per
// session in <COPILOT_HOME or ~/.copilot>/session-state, each holding an
// append-only event log, events.jsonl, whose first record (session.start)
// names the directory the session started in.
//
// The road of a read, file by file:
//   store.h       the store root and listing; the listing summary
//   transcript.h  one log read record by record (64 MiB line cap,
//                 corrupted lines skipped); the session.start header;
//                 classes of user input
//   builder.h     one log to the session model: exchanges, tool calls met
//                 with their results, usage per API call, raw data
//   renderers.h   the tool table and the Markdown of each tool call
//   provider.cpp  the project's logs with their headers, reading one
//                 (whole, by ID, by path; the kit's file store runs the
//                 loops); detection
//   listing.cpp   listing rows and the machine-wide scan of a log, from
//                 its listing summary
//   watcher.h     live delivery while the agent runs or the user watches (a
//                 backend of kit::StoreWatcher; not its session-folder
//                 watch: owned event logs watched one by one, one settled
//                 check with a longest wait, a periodic check)
//   check.h       the install check on the kit (`copilot --version`,
//                 time-limited)
//   launch.h      how `copilot` runs, told to the terminal-agent kit:
//                 "--resume=<id>" placed before "--", the watcher started
//                 with the resumed session's ID
//   reconstruct.cpp  a session model written as a new event log for resume
// A session belongs to a project when its recorded cwd equals the project's
// canonical path byte for byte.
// Detection is the file store's (DetectSessions, DetectionHelp); reads by
// ID and by path stay their own: an unsafe ID is none, a log that cannot be
// looked at or read is a failure.
// Exchanges are assembled by its own builder: each is named after the event that opens it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/filestore.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::copilotcli {

inline constexpr const char* kRegistryID = "copilot";
inline constexpr const char* kAgentName = "Copilot CLI";

// The kit reads, lists and enumerates the session folders; sync's jobs are
// the sessions read up front.
class Provider : public kit::TreeStoreProvider, public spi::PathSessionReader {
 public:
  Provider()
      : TreeStoreProvider({.detect_failed = {.text = "Could not read Copilot CLI sessions: ",
                                             .log = "DetectAgent: Failed to read Copilot CLI sessions"}}) {}
  std::string Name() const override { return kAgentName; }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<spi::SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                          const std::string& project_path, bool debug_raw) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }

  // Launching, live watching and the install check are the kit's, told how
  // Copilot CLI runs (launch.cpp) and is checked (check.cpp).

 protected:
  const kit::TerminalAgent& Terminal() const override;
  kit::AgentCheck InstallCheck(const std::string& custom_command) const override;
  core::Result<bool> DetectSessions(const std::string& project_path) override;
  void DetectionHelp(const std::string& project_path) override;
  core::Result<kit::StoreListing> ListProject(const std::string& project_path, kit::StoreUse use) override;
  kit::ItemRead ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                         const kit::ItemReadOptions& options) override;
  std::optional<spi::SessionMetadata> ItemMetadata(const kit::StoreListing& listing, kit::StoreItem& item) override;
  core::Result<kit::StoreScan> Scan() override;
};

std::shared_ptr<spi::Provider> NewProvider();

// The project path (the current directory when blank) in canonical form.
core::Result<std::string> CanonicalProjectPath(const std::string& project_path);

}  // namespace vellumark::providers::copilotcli
