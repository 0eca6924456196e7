// The cloud client: API address, login state, background session upload with
// debounce, and the exit-time shutdown that waits for uploads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/core/error.h"

namespace vellumark::cloud {

struct CloudSyncStats {
  int32_t SessionsAttempted = 0;
  int32_t SessionsSkipped = 0;
  int32_t SessionsUpdated = 0;
  int32_t SessionsCreated = 0;
  int32_t SessionsErrored = 0;
  int32_t SessionsTimedOut = 0;
};

// Creates the process-wide sync manager (ten upload slots, 10 s debounce).
void InitSyncManager(bool enabled);
// Suppresses the shutdown countdown and time-out lines.
void SetSilent(bool silent);
void SetClientVersion(const std::string& version);
void SetAPIBaseURL(const std::string& url);
std::string GetAPIBaseURL();
// The cloud web application's base address (for links printed to users).
std::string GetWebBaseURL();
void SetVellumarkDir(const std::string& dir);

// Exchanges a session-only refresh token (from --cloud-token).
core::Error SetSessionRefreshToken(const std::string& token);
bool IsAuthenticated();
// True once stored credentials were rejected by the service (401 on refresh).
bool AuthenticationFailed();

// Starts pending debounced uploads and waits for all uploads up to `limit`.
std::optional<CloudSyncStats> Shutdown(std::chrono::nanoseconds limit);

// Queues the upload of one session (returns at once).
void SyncSessionToCloud(const std::string& session_id, const std::string& file_path, const std::string& markdown,
                        const std::string& raw_data, const std::string& session_data_json,
                        const std::string& agent_name, const std::string& title, bool redact, bool debounce);

}  // namespace vellumark::cloud
