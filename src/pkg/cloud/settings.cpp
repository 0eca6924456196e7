// The service address and the client identity every cloud request uses.
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "pkg/cloud/internal.h"
#include "pkg/core/strings.h"

namespace vellumark::cloud {
namespace {

// Written by the pre-run step before any command starts tasks, read by every
// request; a mutex keeps tests that change them honest.
struct Settings {
  std::mutex mu;
  std::string base_override;
  std::string client_version = "dev";
};

Settings& S() {
  static Settings* s = new Settings();  // never destroyed: uploads may outlive main
  return *s;
}

void TrimTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

void SetAPIBaseURL(const std::string& url) {
  if (url.empty()) return;
  std::string v = url;
  TrimTrailingSlashes(v);
  std::lock_guard<std::mutex> lk(S().mu);
  S().base_override = v;
}

void SetClientVersion(const std::string& version) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().client_version = version;
}

std::string GetAPIBaseURL() {
  {
    std::lock_guard<std::mutex> lk(S().mu);
    if (!S().base_override.empty()) return S().base_override;
  }
  if (const char* env = std::getenv("VELLUMARK_CLOUD_URL")) {
    std::string v = core::TrimSpace(env);
    if (!v.empty()) {
      TrimTrailingSlashes(v);
      return v;
    }
  }
  return std::string(kDefaultAPIBaseURL);
}

std::string GetUserAgent() {
  std::lock_guard<std::mutex> lk(S().mu);
  return fmt::format("{}/{} Vellumark, Inc.", kClientName, S().client_version);
}

namespace internal {
std::string ClientVersion() {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().client_version;
}
}  // namespace internal

std::string GetWebBaseURL() { return std::string(kDefaultWebBaseURL); }

void ResetSettingsForTesting() {
  std::lock_guard<std::mutex> lk(S().mu);
  S().base_override.clear();
  S().client_version = "dev";
}

}  // namespace vellumark::cloud
