// The per-session pipeline shared by run, watch and sync: telemetry,
// optional validation and raw dump, Markdown rendering, redaction,
// statistics, the write of the history file when its bytes changed, and the
// cloud upload. Also the autosave callback that providers call on every
// change of a session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/session/hooks.h"
#include "pkg/session/markdown.h"
#include "pkg/session/statistics.h"
#include "pkg/spi/provider.h"
#include "pkg/utils/output.h"

namespace vellumark::kit {
class StagedFile;
}

namespace vellumark::session {

// The eight switches of the pipeline.
struct ProcessingOptions {
  bool OnlyCloudSync = false;       // never write the history file; upload every delivery
  bool ShowOutput = false;          // print a progress line per session
  bool IsAutosave = false;          // live mode: debounced uploads, unchanged files not re-uploaded
  bool DebugRaw = false;            // schema validation and raw dump
  bool UseUTC = false;              // UTC rather than local time in texts and file names
  bool NoTelemetryPrompts = false;  // prompt text left out of telemetry
  bool RedactSecrets = false;       // redact the Markdown (and ask the uploader to)
  bool NoStats = false;             // statistics.json neither read nor written
  bool operator==(const ProcessingOptions&) const = default;
};

// The timestamp part of a history file name: 2025-06-01_14-03-22Z in UTC,
// 2025-06-01_16-03-22+0200 in local time.
std::string FormatFilenameTimestamp(Seconds t, bool use_utc);

// <history dir>/<timestamp>[-<slug>].md from the session's CreatedAt (the
// zero time when it does not parse) and Slug.
std::string BuildSessionFilePath(const spi::AgentChatSession& session, const std::string& history_dir,
                                 bool use_utc);

// The slug the history file name is built from: the session's slug, except
// that with redaction on and a secret in the first user message it comes
// from the redacted message, so that no secret ends up in a file name.
std::string HistorySlug(const spi::AgentChatSession& session, bool redact_secrets);
// The readable title handed to the uploader, redacted the same way.
std::string UploadTitle(const spi::schema::SessionData* data, bool redact_secrets);

// The history file this session is written to: BuildSessionFilePath with
// HistorySlug, unless that name is already taken by another session (claimed
// by another session earlier in this process, or a file on disk that names
// another session). Then a short suffix from the session ID is added ("-"
// and its first eight characters; the whole ID should those collide too).
// The chosen name is claimed for the session for the rest of the process.
// Names without a collision are exactly BuildSessionFilePath's.
std::string ResolveSessionFilePath(const spi::AgentChatSession& session, const std::string& history_dir,
                                   bool use_utc, bool redact_secrets);

// Once the session's history file at path is current: removes the files
// this session left under an earlier name. Only files whose header, written
// by us, names the same agent and session are removed; another session's
// file is never touched. Files of the same timestamp are checked on every
// call; the whole directory (each file's header read once per process) when
// the name is new to it: `created` (the file did not exist before this
// save) or a name this process has not seen there. With `relist` (a
// long-running process) the directory is then listed again, for files that
// other processes wrote since.
void RemoveEarlierHistoryFiles(const spi::AgentChatSession& session, const std::string& path, bool use_utc,
                               bool created, bool relist);

// Removes partial temp files that a killed run left in the history
// directory and the statistics directory (only our own temp-file names).
void RemoveWriteDebris(const utils::OutputConfig& config);

// Schema validation under debug_raw; true without the switch or data.
bool ValidateSessionData(const spi::AgentChatSession& session, bool debug_raw);
// The session-data debug dump under debug_raw; failures are logged only.
void WriteDebugSessionData(const spi::AgentChatSession& session, bool debug_raw);

// ---- The pipeline in two halves ----
//
// The prepare half (rendering, redaction, statistics, the uploader's
// payload) needs nothing of the sessions before it and runs on any thread;
// the commit half (telemetry, debug dump, statistics, the history write, the
// upload hand-over) runs in delivery order. ProcessSingleSession is the two
// back to back; sync prepares on its workers and commits on its main task.

struct PrepareOptions {
  bool UseUTC = false;
  bool RedactSecrets = false;
  // Threads that may scan the Markdown for secrets (a session built alone
  // leaves the other workers idle).
  int RedactThreads = 1;
  bool Statistics = false;     // compute the session's statistics entry
  bool UploadPayload = false;  // build the session data JSON for the uploader
  std::string ProviderID;      // registry ID, for the statistics entry
  // The history directory (bulk writes only): when the session's file is
  // not there yet, its bytes are written ahead into a temporary file that
  // the commit half renames, so that workers, not the committing task, copy
  // them. Empty: the commit half writes the file.
  std::string StageHistoryDir;
  // Called once the Markdown is final (rendered and redacted), before the
  // statistics and the staged write: the caller's own work on the session
  // can run beside those without being held beside the redaction's copy of
  // the Markdown. Not called when the Markdown cannot be made.
  std::function<void()> MarkdownDone;
  // Run on a thread of its own with the final Markdown, beside the
  // statistics and the staged write, and finished before PrepareSession
  // returns (or throws). Not called when the Markdown cannot be made.
  std::function<void(const std::string& markdown)> MarkdownAside;
};

// What the prepare half makes of one session.
struct PreparedSession {
  core::Error RenderError;  // the Markdown could not be made
  std::string Markdown;     // redacted unless redaction is off
  int RedactedCount = 0;
  std::optional<SessionStatistics> Stats;
  std::string SessionJSON;  // with PrepareOptions::UploadPayload only
  // The Markdown written ahead (PrepareOptions::StageHistoryDir); removed
  // when the commit half does not put it in place.
  std::shared_ptr<kit::StagedFile> Staged;
};

PreparedSession PrepareSession(const spi::AgentChatSession& session, const PrepareOptions& opts);

// Where a committed session's history file stands.
enum class CommitOutcome { kFailed, kSkipped, kUpdated, kCreated };

struct CommitContext {
  std::string ProviderID;                   // registry ID
  const utils::OutputConfig* Config = nullptr;
  ProcessingOptions Processing;
  // The agent name of the telemetry span and the upload; empty: the one in
  // the session data.
  std::string AgentName;
  // Bulk: a provider's sessions in one run. Statistics are buffered in
  // Collector (nothing when null), history files are not flushed one by one
  // (the caller flushes the directory once), failures are logged here and
  // render failures reported to analytics.
  bool Bulk = false;
  StatisticsCollector* Collector = nullptr;
  bool OnlyStats = false;      // bulk only: statistics and nothing else
  bool UploadPayload = true;   // hand the uploader the raw data, JSON and title
};

// The commit half. kFailed comes with the error (already logged in bulk).
struct CommitResult {
  CommitOutcome Outcome = CommitOutcome::kFailed;
  core::Error Error;
  std::string Path;  // the history file, once chosen
};
CommitResult CommitSession(const core::Context& ctx, const spi::AgentChatSession& session, const PreparedSession& prepared,
                           const CommitContext& cc);

// The upload hand-over of a session whose history file is current and
// whose payload is not at hand (a replay of cached results): the uploader
// decides from the path alone.
void HandOverUnchangedUpload(const std::string& session_id, const std::string& path, const std::string& agent_name,
                             bool redact);

// Runs the pipeline for one delivered session and returns the byte length of
// the final (redacted) Markdown. provider_id is the registry ID. Without
// `upload_payload` the uploader is handed the path and Markdown alone (a
// caller that knows it turns every session away skips building the rest).
core::Result<int64_t> ProcessSingleSession(const core::Context& ctx, const std::string& provider_id,
                                           const spi::AgentChatSession* session, const utils::OutputConfig& config,
                                           const ProcessingOptions& opts, bool upload_payload = true);

// Called after each successful save: provider ID, session, whether the
// history file existed before this delivery, Markdown size in bytes.
using OnSavedFunc =
    std::function<void(const std::string& provider_id, const spi::AgentChatSession& session, bool existed,
                       int64_t markdown_bytes)>;

struct AutosaveDeps {
  core::Context Ctx = core::Context::Background();
  std::shared_ptr<const utils::OutputConfig> Config;
  ProcessingOptions Processing;
  std::shared_ptr<LiveIndexRecorder> LiveIndex;    // may be absent
  std::shared_ptr<ProvenanceRecorder> Provenance;  // may be absent
  OnSavedFunc OnSaved;                             // may be absent
};

// The save callback handed to providers (with the provider ID bound by the
// caller). A null session is ignored; failures are logged, never returned.
using AutosaveCallback = std::function<void(const std::string& provider_id, const spi::AgentChatSession* session)>;
AutosaveCallback NewAutosaveCallback(AutosaveDeps deps);

namespace internal {

// The upload step's target; tests replace it to observe what is handed over.
using CloudSyncFunc =
    std::function<void(const std::string& session_id, const std::string& file_path, const std::string& markdown,
                       const std::string& raw_data, const std::string& session_data_json,
                       const std::string& agent_name, const std::string& title, bool redact, bool debounce)>;
// Installs fn (the cloud client when empty); returns the previous one.
CloudSyncFunc SetCloudSyncForTesting(CloudSyncFunc fn);

}  // namespace internal

}  // namespace vellumark::session
