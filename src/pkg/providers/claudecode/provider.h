// The Claude Code provider: finds, reads, lists and reconstructs Claude
// Code sessions. Launching, the install check and live watching are built
// on the same reading steps (ProcessSession, FileSlugFromRootRecord).
//
// The road of a read, file by file:
//   store.h       where the transcripts are; folder listing; session-ID scan
//   transcript.h  the line rules of every transcript read (which lines are
//                 skipped, with which warnings), on the kit's JSONL loop;
//                 one file to records (summary and sidechain repairs); each
//                 record keeps its sorted encoding (records.h) and a Data
//                 holding only what the steps below read
//   records.h     the transcript record and the threaded session, shared by
//                 the reader, the threading, the builder and the watcher
//   jsondecode.h  a line parsed by the kit's line parser (kit/jsonline.h):
//                 its value, top-level members and sorted encoding
//   parser.h      all files of a folder threaded into sessions
//   stream.h      the same threading from a light first pass, each session
//                 then read again, built and released on its own (sync)
//   builder.h     one session's records to the session model
//   renderers.h   the tool Markdown of the builder
//   provider.cpp  ProcessSession: warm-up filter, slug, build, raw data;
//                 the folder's sessions (whole, as jobs, by ID), listing
//                 rows and the machine-wide scan
//   listing.cpp   the header scan behind listing and enumeration
//   reconstruct.cpp  a session model written back as a transcript
//   check.cpp     the install check on the kit (`claude -v` must name
//                 Claude Code)
//   launch.h      how Claude Code runs, told to the terminal-agent kit: the
//                 command (custom or found on disk), the resume ID (a
//                 UUID), the watcher hooks and the sweep after the exit
//   livesession.h a watched session's read state kept between changes, so
//                 that a change that appended records reads only those
//   watcher.h     live delivery, one watch per recently changed transcript,
//                 a backend of the kit's store watcher; the same task first
//                 waits for Claude Code's folders to appear (not the kit's
//                 session-folder watch: a set-up phase, files watched one
//                 by one, sessions with an open shell call held back)
//   shellgate.h   holds a session back while a shell tool call has no result
// Transcripts are read line by line on the kit's tolerant loop
// (kit/store.h), which counts the malformed or oversized lines it skips in
// the kit's ReadStats; no read fails on one. A session's own read in
// stream.h then takes only the lines the first pass placed.
//
// Unlike the other file stores, it is not built on the kit's file store
// (kit/filestore.h), whose items each give one session: here a session's
// records thread across the folder's transcripts and one transcript may
// hold several sessions, so the sessions are only known after the
// folder-wide first pass (stream.h), whose progress counts transcripts,
// not sessions. Its listing rows (one per
// transcript) and machine-wide scan are the kit's loops written out in a
// few lines; the scan runs on the shared parallel scanner (kit/scan.h).
// Detection and a read by ID stay its own: detection asks only whether the
// project folder exists, and a session is known only after the folder-wide
// first pass.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/providers/claudecode/records.h"
#include "pkg/providers/claudecode/transcript.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

// The registry's ID of this provider (SessionData carries "claude-code").
inline constexpr const char* kRegistryID = "claude";
inline constexpr const char* kAgentName = "Claude Code";

class Provider : public kit::TerminalAgentProvider,
                 public spi::ProgressEnumerator,
                 public spi::SessionJobLister,
                 public spi::SessionSourceFingerprinter {
 public:
  std::string Name() const override { return kAgentName; }
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(const std::string& project_path,
                                                                         bool debug_raw,
                                                                         spi::ProgressCallback progress) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  // The sessions of GetAgentChatSessions built one at a time (stream.h).
  core::Result<std::vector<spi::SessionJob>> ListAgentChatSessionJobs(const std::string& project_path,
                                                                     const spi::SessionJobOptions& options,
                                                                     spi::ProgressCallback progress) override;
  // Every transcript of the project's folder with its size, modification
  // time and inode: records thread across files, so any change re-reads the
  // whole folder.
  core::Result<std::optional<spi::SourceFingerprint>> SessionSourceFingerprint(
      const std::string& project_path) override;
  std::optional<std::string> SessionSourceKey(const std::string& project_path) override;
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string& project_path) override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessionsProgress(
      spi::ScanReporter* reporter) override;

  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }

  // Launching, live watching and the install check are the kit's, told how
  // Claude Code runs (launch.cpp) and is checked (check.cpp); each run or
  // watch makes its own watcher.

 protected:
  const kit::TerminalAgent& Terminal() const override;
  kit::AgentCheck InstallCheck(const std::string& custom_command) const override;
};

std::shared_ptr<spi::Provider> NewProvider();

// ---- Steps shared with the watcher ----

// Reads and delivers the sessions of a Claude folder one at a time, in the
// parser's order, each built with `workspace_root`; the visitor takes each
// delivered session (records of a session are released once it is built).
// With `stats`, the lines read and skipped are added to it.
core::Error VisitFolderSessions(const std::string& folder, const std::string& workspace_root, bool debug_raw,
                                const spi::ProgressCallback& progress,
                                const std::function<void(spi::AgentChatSession&&)>& visit,
                                kit::ReadStats* stats = nullptr);
// GetAgentChatSessions on a known folder (a missing folder gives nothing).
core::Result<std::vector<spi::AgentChatSession>> GetFolderSessions(const std::string& folder,
                                                                   const std::string& workspace_root,
                                                                   bool debug_raw,
                                                                   const spi::ProgressCallback& progress);
// GetAgentChatSession on a known folder.
core::Result<spi::SessionPtr> GetFolderSession(const std::string& folder, const std::string& session_id,
                                               const std::string& workspace_root, bool debug_raw);

// One parsed session to a delivered session, or none (warm-up only, no
// timestamp, build failure). Writes "_cwd" into the records' tool inputs.
// Without `raw_data` the session's RawData stays empty.
std::optional<spi::AgentChatSession> ProcessSession(const std::string& session_uuid,
                                                    std::span<JSONLRecord> records,
                                                    const std::string& workspace_root, bool debug_raw,
                                                    bool raw_data = true);
// Slug of the first real user message of the records.
std::string FileSlugFromRootRecord(const std::string& session_uuid, std::span<const JSONLRecord> records);
// The records after the leading sidechain (warm-up) records.
std::span<JSONLRecord> FilterWarmupMessages(std::span<JSONLRecord> records);
// Every record as compact JSON with sorted keys, one per line.
std::string BuildRawData(std::span<const JSONLRecord> records);

// ---- Listing ----

// The header scan of one session file.
struct ClaudeSessionScan {
  std::string sessionID;
  std::string timestamp;
  std::string firstUserMessage;
  std::string commandFallback;
  std::string cwd;
  bool foundRealMessage = false;
  int64_t skippedLines = 0;  // lines that are not a JSON object
};
core::Result<ClaudeSessionScan> ScanClaudeSession(const std::string& path);
// The listing row of a session file; none for a warm-up-only file.
core::Result<std::optional<spi::SessionMetadata>> ExtractSessionMetadata(const std::string& path);

// ---- Text rules of the listing and the slug ----

std::string ExtractContentText(const Value& content);
bool IsSyntheticMessage(std::string_view text);
std::string CleanSyntheticPrefixes(std::string_view text);
std::string FindFirstUserMessage(std::span<const JSONLRecord> records);
std::string ExtractCommandName(std::string_view text);

// ---- Debug output ----

// Rewrites the session's numbered debug files (1.json, 2.json, ...).
core::Error WriteDebugRawFiles(const std::string& session_uuid, std::span<const JSONLRecord> records);

}  // namespace vellumark::providers::claudecode
