// The provider contract: every coding agent is reached through one Provider.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::spi {

// One session as a provider delivers it.
struct AgentChatSession {
  std::string SessionID;
  std::string CreatedAt;
  std::string Slug;
  std::shared_ptr<const schema::SessionData> SessionData;  // may be null
  std::string RawData;

  // Compact JSON of SessionData for the cloud; "" when absent or on failure.
  std::string SessionDataJSON() const;
};
using SessionPtr = std::shared_ptr<const AgentChatSession>;
using SessionCallback = std::function<void(const AgentChatSession&)>;

struct CheckResult {
  bool Success = false;
  std::string Version;
  std::string Location;
  std::string ErrorType;  // not_found, permission_denied, unknown, or provider-specific
  std::string ErrorMessage;
};

struct SessionMetadata {
  std::string SessionID;  // session_id
  std::string CreatedAt;  // created_at
  std::string Slug;       // slug
  std::string Name;       // name
};

struct SessionFingerprint {
  int64_t Size = 0;
  int64_t Mtime = 0;
  bool operator==(const SessionFingerprint&) const = default;
};

struct GlobalSessionRef {
  std::string SessionID;
  std::string CreatedAt;
  std::string Slug;
  std::string Name;
  std::string NativePath;
  std::string OriginCwd;
  std::string OriginRepoURL;
  std::optional<SessionFingerprint> Fingerprint;
};

using ProgressCallback = std::function<void(int done, int total)>;

struct ReconstructOptions {
  std::string WorkspaceRoot;
  std::string MigrationNote;
};

struct ReconstructedSession {
  std::string SessionID;
  std::string Filename;
  std::string Content;
};

// An agent's non-zero exit: "%s exited with status %d".
struct AgentExitError : core::ErrorDetail {
  std::string Agent;
  int Code = 0;
  AgentExitError(std::string agent, int code) : Agent(std::move(agent)), Code(code) {}
  std::string Text() const override;
};
core::Error NewAgentExitError(const std::string& agent, int code);

// Returned (possibly wrapped) by a provider that cannot take another agent's
// or a cloud session; recognised by identity with Error::Is.
const core::Error& ErrReconstructionNotSupported();

class Provider {
 public:
  virtual ~Provider() = default;
  virtual CheckResult Check(const std::string& custom_command) = 0;
  virtual bool DetectAgent(const std::string& project_path, bool verbose) = 0;
  virtual core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        SessionCallback callback) = 0;
  virtual core::Result<SessionPtr> GetAgentChatSession(const std::string& project_path,
                                                       const std::string& session_id, bool debug_raw) = 0;
  virtual core::Result<std::vector<AgentChatSession>> GetAgentChatSessions(const std::string& project_path,
                                                                           bool debug_raw,
                                                                           ProgressCallback progress) = 0;
  virtual core::Result<std::vector<SessionMetadata>> ListAgentChatSessions(const std::string& project_path) = 0;
  virtual core::Result<std::vector<GlobalSessionRef>> ListAllAgentChatSessions() = 0;
  virtual std::string Name() const = 0;
  virtual core::Result<std::string> NativeSessionPath(const std::string& project_path,
                                                      const std::string& file_name) = 0;
  virtual core::Result<ReconstructedSession> ReconstructSession(const schema::SessionData& session,
                                                                const ReconstructOptions& options) = 0;
  virtual bool SupportsReconstruction() const = 0;
  virtual core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 SessionCallback callback) = 0;
};

// Optional extensions; callers ask with dynamic_cast.
class PathSessionReader {
 public:
  virtual ~PathSessionReader() = default;
  // Null session and no error when the file holds no conversation.
  virtual core::Result<SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                             const std::string& project_path, bool debug_raw) = 0;
};

struct ScanReporter;  // spi/scan.h

class ProgressEnumerator {
 public:
  virtual ~ProgressEnumerator() = default;
  virtual core::Result<std::vector<GlobalSessionRef>> ListAllAgentChatSessionsProgress(ScanReporter* reporter) = 0;
};

// One session of a project, built on demand. Sessions are listed in the
// order GetAgentChatSessions delivers them; Build may run on any thread, at
// the same time as other jobs' Build, and is called at most once.
struct SessionJob {
  std::string SessionID;
  // Bytes read to build it, to bound the memory of sessions in flight.
  int64_t Weight = 0;
  // The session, or none when it is no longer there to build.
  std::function<std::optional<AgentChatSession>()> Build;
};

// The files a fingerprint was taken of, in the order the provider walks
// them, with the sizes it saw (0 for what is not a regular file).
struct SourceFiles {
  std::string Key;  // the fingerprint's
  std::vector<std::string> Paths;
  std::vector<uint64_t> Sizes;
};

// A source file that a listing went past because it could not be read.
struct UnreadSource {
  std::string Path;
  core::Error Error;
};

struct SessionJobOptions {
  bool DebugRaw = false;
  // Whether the sessions' RawData will be used (it is only for the cloud);
  // without it a provider may leave RawData empty.
  bool RawData = true;
  // The files of a fingerprint taken just before: a provider that walked
  // them for it may list these instead of walking its store again. The
  // fingerprint then still precedes every read.
  std::shared_ptr<const SourceFiles> Files{};
  // Set: a provider that can list its other sessions without a source file
  // it cannot read notes the file here and goes on (one unreadable file
  // must not keep every other session from being saved). Unset: such a
  // file fails the listing.
  std::vector<UnreadSource>* Unread = nullptr;
};

// Optional: a provider that can list its sessions first and build them one
// at a time, so that a project's sessions need not all be held at once.
class SessionJobLister {
 public:
  virtual ~SessionJobLister() = default;
  // Exactly the sessions GetAgentChatSessions would deliver, in its order;
  // progress is reported as GetAgentChatSessions reports it.
  virtual core::Result<std::vector<SessionJob>> ListAgentChatSessionJobs(const std::string& project_path,
                                                                         const SessionJobOptions& options,
                                                                         ProgressCallback progress) = 0;
};

// What a project's sessions are read from, summed up so that two equal
// fingerprints mean the sessions read back the same.
struct SourceFingerprint {
  // What the fingerprint covers (for Claude Code the project's folder).
  std::string Key;
  std::string Value;
  // The progress steps a read of these sessions reports (its total).
  int ProgressTotal = 0;
  // What it was taken of, when the provider can say (see SessionJobOptions).
  std::shared_ptr<const SourceFiles> Files;
};

// Optional: lets `sync` skip reading a project whose sources did not change
// since the last run.
class SessionSourceFingerprinter {
 public:
  virtual ~SessionSourceFingerprinter() = default;
  // None when the project has nothing to read.
  virtual core::Result<std::optional<SourceFingerprint>> SessionSourceFingerprint(
      const std::string& project_path) = 0;
  // The Key a fingerprint of the project would have, known without reading
  // its sources (what was kept under it is then read while they are), or
  // none.
  virtual std::optional<std::string> SessionSourceKey(const std::string& project_path) {
    (void)project_path;
    return std::nullopt;
  }
};

// The session jobs of any provider: a SessionJobLister's own, or else the
// sessions of GetAgentChatSessions, each handed over (and released) by its
// job.
core::Result<std::vector<SessionJob>> ListSessionJobs(Provider& provider, const std::string& project_path,
                                                      const SessionJobOptions& options, ProgressCallback progress);

// Sessions already built, each handed over (and released) by its job.
std::vector<SessionJob> SessionsAsJobs(std::vector<AgentChatSession> sessions);

// Threads for CPU-bound work over a project's sessions: the usable
// processors, or VELLUMARK_WORKERS when set to a positive number (1 runs
// everything on one thread).
int SessionWorkerCount();
// Threads to spread `work` over when one thread should have at least
// `per_thread` of it: at most SessionWorkerCount(); 0 or 1 when there is
// too little to share.
size_t SessionThreadsFor(size_t work, size_t per_thread);
// Runs each(0) .. each(n - 1), in runs of consecutive indices on
// SessionThreadsFor(n, per_thread) threads, or all on this thread when
// there are too few: for many small independent steps (a stat of each of
// a folder's files).
void ForEachOnThreads(size_t n, size_t per_thread, const std::function<void(size_t)>& each);

class ResumeTargetNoter {
 public:
  virtual ~ResumeTargetNoter() = default;
  virtual std::string ResumeTargetNote(const std::string& source_agent_id) = 0;
};

// A resume target whose stores a killed earlier write can leave for the
// next writer to finish (a database's hot journal, which a read-only check
// cannot read past). A resume writes there anyway, so it has the target
// finish them before the target is checked.
class InterruptedWriteRecoverer {
 public:
  virtual ~InterruptedWriteRecoverer() = default;
  virtual core::Error RecoverInterruptedWrites() = 0;
};

// The install check of a provider about to be a resume target, after its
// recovery of interrupted writes. A failed recovery after which the check
// fails too is the error: it says why, where "not installed" would not.
core::Result<CheckResult> CheckResumeTarget(Provider& target);

// Calls the callback, containing any exception it throws (logged at error
// level as "<label>: session callback panicked" with attribute panic).
void DeliverSession(const std::string& label, const SessionCallback& callback, const AgentChatSession* session);

}  // namespace vellumark::spi
