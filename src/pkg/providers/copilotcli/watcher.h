// Live delivery of Copilot CLI sessions: file notifications on the event
// logs of the project's sessions, debounced, a periodic full check of the
// store for new sessions, and a last check when stopping. What existed
// unchanged before the start is not delivered until it changes; only the
// project's sessions (or the one being resumed) are delivered.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/kit/fswatch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::copilotcli {

struct WatcherOptions {
  // Quiet time after the last relevant file event before a check.
  core::Duration Debounce = std::chrono::milliseconds(300);
  // Longest delay of a check after the first event of a burst.
  core::Duration MaxWait = std::chrono::seconds(2);
  // Period of the full check of the store.
  core::Duration Reconcile = std::chrono::seconds(3);
  core::Clock* Clock = nullptr;  // the real clock when null
};

class sessionWatcher {
 public:
  ~sessionWatcher();
  sessionWatcher(const sessionWatcher&) = delete;
  sessionWatcher& operator=(const sessionWatcher&) = delete;

  // Stops watching after a last check of the store; later calls do nothing.
  // Returns when the watching task has ended.
  void Stop();

  // The number of checks run so far, by trigger ("reconcile",
  // "file-change", "shutdown").
  int Checks(const std::string& trigger) const;

 private:
  friend core::Result<std::unique_ptr<sessionWatcher>> StartWatcherWithHook(
      const std::string&, const std::string&, bool, spi::SessionCallback, const std::function<void()>&,
      const WatcherOptions&);
  sessionWatcher() = default;

  struct fileStamp {
    int64_t size = 0;
    std::chrono::system_clock::time_point modTime;
    bool operator==(const fileStamp&) const = default;
  };
  struct ownershipAnswer {
    std::optional<sessionHeader> header;
    bool owned = false;
  };

  void run();
  bool HandleEvent(const kit::FSEvent& event);
  void UpdateWatches(const std::vector<sessionFile>& files);
  void check(const std::string& trigger);
  ownershipAnswer ownership(const std::string& path);
  bool PredatesStartup(const sessionFile& file) const;
  static fileStamp StampOf(const sessionFile& f) { return {f.Size, f.ModTime}; }

  std::string projectRoot_;
  std::string resumedSessionID_;
  bool debugRaw_ = false;
  spi::SessionCallback callback_;
  WatcherOptions opts_;
  core::Clock* clock_ = nullptr;
  std::unique_ptr<kit::FSWatcher> fsWatcher_;
  std::set<std::string> watched_;
  std::map<std::string, fileStamp> known_;
  std::map<std::string, bool> owned_;
  std::chrono::system_clock::time_point startTime_;
  bool storeAtStartup_ = false;
  std::optional<std::set<std::string>> startupDirs_;
  core::Context ctx_ = core::Context::Background();
  std::thread task_;
  std::once_flag stopOnce_;
  mutable std::mutex countsMu_;
  std::map<std::string, int> counts_;
};

// Starts watching the store for the project (canonical path). The hook, when
// given, runs once after the first watches are registered and before the
// watching task starts.
core::Result<std::unique_ptr<sessionWatcher>> StartWatcherWithHook(const std::string& project_root,
                                                                   const std::string& resumed_session_id,
                                                                   bool debug_raw, spi::SessionCallback callback,
                                                                   const std::function<void()>& hook,
                                                                   const WatcherOptions& options = {});
inline core::Result<std::unique_ptr<sessionWatcher>> StartWatcher(const std::string& project_root,
                                                                  const std::string& resumed_session_id,
                                                                  bool debug_raw, spi::SessionCallback callback,
                                                                  const WatcherOptions& options = {}) {
  return StartWatcherWithHook(project_root, resumed_session_id, debug_raw, std::move(callback), nullptr, options);
}

}  // namespace vellumark::providers::copilotcli
