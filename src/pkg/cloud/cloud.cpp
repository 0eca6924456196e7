// Placeholder until the cloud client lands: cloud sync behaves as switched off.
#include "pkg/cloud/cloud.h"

#include <cstdlib>
#include <mutex>

namespace vellumark::cloud {
namespace {
// Held while g_base_override is assigned and while it is copied out, so a reader on another thread
// never sees a half-written string.
std::mutex g_mu;
std::string g_base_override;
}  // namespace

void InitSyncManager(bool) {}
void SetSilent(bool) {}
void SetClientVersion(const std::string&) {}
void SetAPIBaseURL(const std::string& url) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_base_override = url;
}
std::string GetAPIBaseURL() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_base_override.empty()) return g_base_override;
  const char* env = std::getenv("VELLUMARK_CLOUD_URL");
  // The null test must come first; a variable that is unset or set to empty falls through to the
  // built-in address.
  if (env && *env) return env;
  return "https://cloud.vellumark.invalid";
}
std::string GetWebBaseURL() { return GetAPIBaseURL(); }
void SetVellumarkDir(const std::string&) {}
core::Error SetSessionRefreshToken(const std::string&) {
  return core::Error::New("failed to verify refresh token: cloud client unavailable");
}
bool IsAuthenticated() { return false; }
// Stays false because no token refresh is made here that a 401 could reject.
bool AuthenticationFailed() { return false; }
// Returns at once whatever the limit: SyncSessionToCloud queues nothing, so there are no uploads
// to wait for or count.
std::optional<CloudSyncStats> Shutdown(std::chrono::nanoseconds) { return std::nullopt; }
void SyncSessionToCloud(const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&, const std::string&, bool, bool) {}

}  // namespace vellumark::cloud
