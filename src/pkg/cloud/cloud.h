// The cloud client: API address and client identity, credentials and device
// login, the JSON API (projects, sessions, search, session data, skills and
// runs), and the background session upload with its debounce and the
// exit-time shutdown that waits for uploads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace vellumark::cloud {

// ---- Service address and client identity ----

// The built-in base URL of the cloud service (an https origin).
inline constexpr std::string_view kDefaultAPIBaseURL = "https://cloud.vellumark.invalid";
// The cloud web application's address, used for links shown to users; the
// API overrides do not move it.
inline constexpr std::string_view kDefaultWebBaseURL = "https://cloud.vellumark.invalid";
inline constexpr std::string_view kClientName = "vellumark-cli";

// Stores the override with trailing "/" removed; empty leaves it unchanged.
void SetAPIBaseURL(const std::string& url);
void SetClientVersion(const std::string& version);
// Override, else $VELLUMARK_CLOUD_URL (trimmed, trailing "/" removed), else
// the built-in URL. Resolved afresh at every call.
std::string GetAPIBaseURL();
// "vellumark-cli/<version> Vellumark, Inc."
std::string GetUserAgent();
std::string GetWebBaseURL();
// Tests: forget the override and the client version.
void ResetSettingsForTesting();

// ---- Errors of cloud requests ----

// A token or login the service refused with 401. Text: Message alone.
struct ErrAuthenticationFailed : core::ErrorDetail {
  std::string Message;
  explicit ErrAuthenticationFailed(std::string m) : Message(std::move(m)) {}
  std::string Text() const override { return Message; }
};
core::Error NewAuthenticationFailed(std::string message);
// True when an ErrAuthenticationFailed is anywhere in the chain.
bool IsAuthenticationFailed(const core::Error& e);

// A non-2xx answer of the JSON API. Text: Message alone.
struct APIError : core::ErrorDetail {
  int StatusCode = 0;
  std::string Message;
  APIError(int status, std::string m) : StatusCode(status), Message(std::move(m)) {}
  std::string Text() const override { return Message; }
};

// ---- Credentials and device login ----

struct CloudRefreshData {
  std::string Token;        // token
  std::string As;           // as
  std::string CreatedAt;    // createdAt
  std::string ExpiresAt;    // expiresAt
  std::string LastValidAt;  // lastValidAt
};
struct CloudAccessData {
  std::string Token;      // token
  std::string UpdatedAt;  // updatedAt
  std::string ExpiresAt;  // expiresAt
};
// The content of auth.json.
struct AuthData {
  std::optional<CloudRefreshData> CloudRefresh;  // cloud_refresh
  std::optional<CloudAccessData> CloudAccess;    // cloud_access
};

// The file's text: two-space indentation, keys in record order, no final
// line feed.
std::string EncodeAuthData(const AuthData& d);
core::Result<AuthData> DecodeAuthData(std::string_view text);
core::Result<AuthData> ReadAuthData(const std::string& path);
// Creates the directory (0700) when missing and replaces the file through a
// temporary file and a rename (0600 when new, else its mode kept); then
// resets the cached login state.
core::Error WriteAuthData(const std::string& path, const AuthData& d);

// Empty or unparsable (logged) counts as expired; else expired when now + 5
// minutes lies after the expiry.
bool IsTokenExpired(const std::string& expires_at);

struct DeviceMetadata {
  std::string Hostname;
  std::string OS;
  std::string OSVersion;
  std::string OSDisplayName;
  std::string Architecture;
  std::string Username;
  std::string Client;
  std::string ClientVersion;
};
DeviceMetadata GetDeviceMetadata();
// VERSION= of the os-release file (quotes trimmed), else `uname -r`, else "unknown".
std::string GetLinuxVersion(const std::string& os_release_path = "/etc/os-release");

bool IsAuthenticated();
// True once a token refresh was answered 401 (cleared with the cache).
bool AuthenticationFailed();
struct AuthIdentity {
  std::string Email;      // the refresh record's "as"
  std::string LoggedInAt; // the refresh record's "createdAt", as stored
};
AuthIdentity AuthenticatedAs();
// The access token to send, refreshing lazily; "" when none can be had.
std::string GetCloudToken();
core::Error LoginWithDeviceCode(const std::string& device_code);
// Exchanges a session-only refresh token (from --cloud-token).
core::Error SetSessionRefreshToken(const std::string& token);
core::Error Logout();
// Clears the cached login answer, the rejection mark, the session-only
// tokens and the refresh cool-down.
void ResetAuthCache();

// Timings of the credentials code; tests pass a FakeClock.
struct AuthOptions {
  core::Clock* clock = nullptr;  // nullptr: the real clock
  core::Duration refresh_cooldown = std::chrono::seconds(120);
  core::Duration expiry_margin = std::chrono::minutes(5);
  core::Duration login_timeout = std::chrono::seconds(30);
  core::Duration refresh_timeout = std::chrono::seconds(30);
  core::Duration logout_timeout = std::chrono::seconds(10);
};
void SetAuthOptions(const AuthOptions& opts);

// ---- JSON API rows ----

struct Owner {
  std::string OwnerID;     // ownerId
  std::string OwnerName;   // ownerName
  std::string OwnerEmail;  // ownerEmail
};

struct CloudSessionMetadata {
  std::string AgentName;    // agentName
  std::string DeviceID;     // deviceId
  std::string MachineName;  // machineName
  std::string Title;        // title
};

struct CloudSession {
  std::string ID;           // id
  std::string ClientID;     // clientId
  std::string ProjectID;    // projectId
  std::string ProjectName;  // projectName
  std::string Name;         // name
  std::string UserTitle;    // userTitle
  int64_t MarkdownSize = 0;     // markdownSize
  int64_t SessionDataSize = 0;  // sessionDataSize
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string StartedAt;
  std::string EndedAt;
  CloudSessionMetadata Metadata;
  cloud::Owner Owner;
};

struct CloudSearchHit : CloudSession {
  std::string Snippet;  // snippet
};

struct CloudProject {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::string Color;
  std::string LastUpdated;
  int64_t SessionCount = 0;
  std::vector<CloudSession> Sessions;
  cloud::Owner Owner;
  int64_t ContributorCount = 0;
};

struct RunScope {
  std::string ProjectID;                // project_id
  std::vector<std::string> ProjectIDs;  // project_ids
};

struct RunShard {
  std::string ShardKey;
  std::string ScopeKind;
  RunScope Scope;
  std::string Status;
  std::string SandboxID;
  int64_t SessionCount = 0;
  int64_t SpanCount = 0;
  std::string StartedAt;
  std::string EndedAt;
  std::string Error;
};

struct RunDossier {
  std::string Name;
  std::string ClusterKey;
  std::string Verdict;
  std::string Confidence;
  bool Adjudicated = false;
  bool HasSkill = false;
};

struct Run {
  std::string ID;
  std::string Status;
  std::string Trigger;
  int64_t ShardCount = 0;
  int64_t ShardsDone = 0;
  std::string CreatedAt;
  std::string StartedAt;
  std::string EndedAt;
  std::string UpdatedAt;
  std::string Error;
  int64_t SessionsMined = 0;
  int64_t DossierTotal = 0;
  std::map<std::string, int64_t> DossierVerdicts;
  std::vector<RunShard> Shards;
  std::vector<RunDossier> Dossiers;
};

struct SkillRow {
  std::string Name;
  std::string State;
  std::string Trigger;
  std::string Confidence;
  std::string Verdict;
  std::string SkillMd;
  std::string ClusterKey;
  std::string Fingerprint;
  std::string ContentSha;
  std::string Recommendation;
  std::string DossierID;
  std::vector<std::string> EvidenceRefs;
  bool HasEvidenceRefs = false;  // "evidenceRefs" came as a list (an empty one included), not null or absent
  std::string CreatedAt;
  std::string Kind;
};

// ---- JSON API operations (one request each, never retried) ----

core::Result<std::vector<CloudProject>> ListCloudProjects();
core::Result<std::vector<CloudSession>> ListCloudSessions(const std::string& project_id);
core::Result<std::vector<CloudSearchHit>> SearchCloudSessions(const std::string& query, const std::string& project_id);
core::Error DeleteCloudSession(const std::string& project_id, const std::string& session_id);
core::Error DeleteCloudProject(const std::string& project_id);
// The session's session-data document, as the service sent it.
core::Result<std::string> FetchSessionData(const std::string& project_id, const std::string& session_id);
core::Result<std::string> TriggerRun();
core::Result<std::vector<Run>> ListRuns();
// The same; `listed` tells whether the answer held a "runs" list at all.
core::Result<std::vector<Run>> ListRunsReporting(bool& listed);
core::Result<std::vector<SkillRow>> ListSkillLibrary();
core::Error ApproveDossier(const std::string& dossier_id);
core::Error DeclineDossier(const std::string& dossier_id, const std::string& note);
core::Error SetInstallState(const std::string& skill_name, const std::string& state);
// "done" and "failed" are final.
bool RunTerminal(const std::string& status);
bool RunInProgress(const std::string& status);

// Percent-encodes a text as one URL path segment.
std::string PathEscape(std::string_view s);

// ---- Session upload ----

struct CloudSyncStats {
  int32_t SessionsAttempted = 0;
  int32_t SessionsSkipped = 0;
  int32_t SessionsUpdated = 0;
  int32_t SessionsCreated = 0;
  int32_t SessionsErrored = 0;
  int32_t SessionsTimedOut = 0;
};

// Timings and limits of the uploader; tests pass a FakeClock and small values.
struct SyncOptions {
  core::Clock* clock = nullptr;  // nullptr: the real clock
  core::Duration debounce_interval = std::chrono::seconds(10);
  int max_concurrent_http = 10;
  core::Duration exit_min_wait = std::chrono::milliseconds(100);
  core::Duration countdown_tick = std::chrono::seconds(1);
  core::Duration countdown_min_display = std::chrono::seconds(1);
  core::Duration put_timeout = std::chrono::seconds(60);
  core::Duration head_timeout = std::chrono::seconds(10);
  core::Duration sizes_timeout = std::chrono::seconds(30);
  core::Duration sizes_retry_delay = std::chrono::seconds(1);
  int sizes_attempts = 3;
  // Where the exit countdown goes; default: standard output.
  std::function<void(std::string_view)> write_output;
};

class SyncManager;

// Creates the process-wide sync manager (ten upload slots, 10 s debounce).
void InitSyncManager(bool enabled);
void InitSyncManagerWithOptions(bool enabled, SyncOptions opts);
// Suppresses the shutdown countdown and time-out lines.
void SetSilent(bool silent);
std::shared_ptr<SyncManager> GetSyncManager();
// Loads the project's server-side sizes once for a batch sync; a null
// manager only logs a warning.
void PreloadSessionSizes(const std::shared_ptr<SyncManager>& mgr, const std::string& project_id);
// The directory holding .project.json ("" for ./.vellumark).
void SetVellumarkDir(const std::string& dir);
// This machine's device identifier (64 lower-case hex digits), cached.
std::string DeviceID();

// Queues the upload of one session (returns at once).
void SyncSessionToCloud(const std::string& session_id, const std::string& file_path, const std::string& markdown,
                        const std::string& raw_data, const std::string& session_data_json,
                        const std::string& agent_name, const std::string& title, bool redact, bool debounce);

// Starts pending debounced uploads and waits for all uploads up to `limit`.
std::optional<CloudSyncStats> Shutdown(std::chrono::nanoseconds limit);

class SyncManager : public std::enable_shared_from_this<SyncManager> {
 public:
  SyncManager(bool enabled, SyncOptions opts);
  ~SyncManager();
  bool enabled() const { return enabled_; }
  void PreloadSessionSizes(const std::string& project_id);
  // A snapshot of the counters with the timed-out count computed.
  CloudSyncStats GetStats();
  // Blocks until no upload task runs (tests).
  void WaitIdle();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  bool enabled_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::cloud
