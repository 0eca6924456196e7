// The sync manager's inner state, shared by the upload code and the
// scheduling code (debounce and shutdown).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/cloud/cloud.h"
#include "pkg/core/clock.h"

namespace vellumark::cloud {

// The arguments of one upload.
struct UploadRequest {
  std::string session_id;
  std::string md_path;
  std::string md_content;
  std::string raw_data;
  std::string session_data;
  std::string agent_name;
  std::string title;
  bool redact = false;
};

// Per-session debounce state.
struct DebounceState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last_sync;  // last immediate start
  std::optional<UploadRequest> pending;                           // newest held upload
  std::unique_ptr<core::Timer> timer;                             // fires when it is due
};

struct SyncManager::Impl {
  SyncOptions opts;
  core::Clock* clock = nullptr;
  std::atomic<bool> silent{false};

  // Wait group of the upload tasks; the shutdown waits on its condition.
  std::mutex wg_mu;
  std::condition_variable wg_cv;
  int64_t wg_count = 0;

  // HTTP slots.
  std::mutex sem_mu;
  std::condition_variable sem_cv;
  int sem_taken = 0;

  // Counters.
  std::atomic<int32_t> attempted{0}, skipped{0}, updated{0}, created{0}, errored{0};
  std::mutex counted_mu;
  std::map<std::string, std::string> counted;  // session ID -> recorded category

  // Debounce states.
  std::mutex deb_mu;
  std::map<std::string, std::shared_ptr<DebounceState>> deb;

  // Preloaded server-side sizes.
  std::shared_mutex bulk_mu;
  std::optional<std::map<std::string, int64_t>> bulk;

  void WgAdd();
  void WgDone();
  bool WgIdle();
  // Takes a slot; the returned function frees it.
  std::function<void()> AcquireHTTPSemaphore(const std::string& session_id, const std::string& request_type);
  void TrackSessionInCategory(const std::string& session_id, const std::string& category);
  bool IsCounted(const std::string& session_id);
};

// Runs one upload on a new background task counted in the wait group.
void StartUploadTask(const std::shared_ptr<SyncManager>& mgr, UploadRequest req, bool skip_check);
// One upload, on the calling task.
void PerformSync(SyncManager& mgr, const UploadRequest& req, bool skip_check);

}  // namespace vellumark::cloud
