// The Copilot IDE provider: Copilot chat in the VS Code-family editors (VS
// Code, VS Code Insiders, VSCodium, VSCodium Insiders), one registered
// instance per editor. There is no agent process: `run` opens the editor
// through its shell command and watches the workspace's chat files until
// interrupted, `watch` only watches, and the readers load the chat files.
//
// The road of a read, file by file:
//   store.h        the editors (Variant), their workspace storage (user-data
//                  override, WSL, home), the project's workspaces and a
//                  workspace's chat files
//   transcript.h   one chat file read (a .jsonl log by the mutation-log
//                  replay), by path or by ID, and its editing state
//   records.h      the chat session and editing-state records, decoded and
//                  written back with the editor's omission rules
//   renderers.h    response items decoded into a body, text joining, tool
//                  Markdown, slug and timestamps
//   builder.h      one chat session to the session model: exchanges, tool
//                  pairing, synthetic requests from editing state
//   provider.cpp   check, detection, the project's sessions, one session,
//                  the listings of a project and of the machine, launch
//   watcher.h      live delivery from the chatSessions directory, a backend of
//                  kit::StoreWatcher (its read-at-once debounce is its own:
//                  the kit's quiet period would hold the first write back);
//                  the 2 s look for the project's workspace before it is
//                  still a wait of its own in provider.cpp
//   reconstruct.cpp  any session written into the editor as a new chat and
//                  registered in the workspace's chat index
// Shared with the other VS Code-family editors: pkg/vscode (workspace
// storage and the state database writer).
// Not on the terminal-agent kit: there is no agent process to run and wait
// for, and the check looks for the editor's workspace storage.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/copilotide/builder.h"
#include "pkg/providers/copilotide/store.h"
#include "pkg/providers/copilotide/watcher.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/registrar.h"
#include "pkg/kit/pending.h"
#include "pkg/kit/turns.h"

namespace vellumark::providers::copilotide {

class Provider : public spi::Provider, public spi::ReconstructedSessionRegistrar {
 public:
  explicit Provider(Variant v);

  std::string Name() const override { return variant.AppName + " Copilot IDE"; }
  spi::CheckResult Check(const std::string& custom_command) override;
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(const std::string& project_path,
                                                                         bool debug_raw,
                                                                         spi::ProgressCallback progress) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string& project_path) override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override;
  core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                const std::string& resume_session_id, bool debug_raw,
                                spi::SessionCallback callback) override;
  core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                         spi::SessionCallback callback) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }
  // Writes the chat index entry of a session ReconstructSession returned;
  // the resume command calls it once the chat file is in place.
  core::Error RegisterReconstructedSession(const spi::ReconstructedSession& session) override;

  const Variant variant;
  // Reconstruction reaches workspaces only through this (tests replace it).
  std::function<core::Result<vscode::WorkspaceEntry>(const std::string&)> FindWorkspaceForReconstruction;

  // Timings of the watchers and waits this provider starts (tests shorten them).
  WatcherOptions watcherOptions;
  core::Duration workspacePoll = std::chrono::seconds(2);
  core::Duration retryDelay = std::chrono::seconds(5);

  // The editor probe and the prompt before the chat index is written.
  std::function<bool()> AppRunning;
  std::function<bool()> StdinIsTerminal;
  std::function<bool(std::string&)> ReadLine;  // false at end of input
  void WaitUntilAppQuit();

 private:
  // Index entries of reconstructed sessions whose files are not placed yet,
  // each with the record that lets a later run remove its file should this
  // run die before the entry is written.
  struct PendingEntry {
    std::function<core::Error()> write;
    kit::PendingRecord record;
    std::string chatFile;
  };
  std::mutex pendingMu_;
  std::map<std::string, PendingEntry> pendingEntries_;

  struct SessionSource {
    std::string file;
    std::string workspaceDir;
  };
  std::vector<SessionSource> CollectSessionSources(const std::vector<vscode::WorkspaceEntry>& workspaces);
  void ForEachUniqueSession(const std::vector<SessionSource>& sources,
                            const std::function<void(const SessionSource&, VSCodeComposer&,
                                                     std::optional<VSCodeStateFile>&)>& fn);
};

std::shared_ptr<spi::Provider> NewProvider(const Variant& v);

std::string GenerateCopilotIDESessionName(const VSCodeComposer& c);

// Request blocks of a resumed session (compact JSON each) and the chat
// index entry it registers.
std::string BuildRequestBlock(const std::string& user_text, const std::string& response_text, int64_t time_ms);
std::vector<std::string> BuildRequestBlocks(const std::vector<kit::Turn>& turns, int64_t created_ms);
size_t Utf16Len(std::string_view s);
core::Error WriteSessionIndexEntry(const std::string& db_path, const std::string& session_id,
                                   const std::string& entry_json);

}  // namespace vellumark::providers::copilotide
