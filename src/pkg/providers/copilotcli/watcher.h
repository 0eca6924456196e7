// Live delivery of Copilot CLI sessions: file notifications on the event
// logs of the project's sessions, debounced, a periodic full check of the
// store for new sessions, and a last check when stopping. What existed
// unchanged before the start is not delivered until it changes; only the
// project's sessions (or the one being resumed) are delivered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/providers/copilotcli/store.h"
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

class SessionWatcher {
 public:
  ~SessionWatcher();
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  // Stops watching after a last check of the store; later calls do nothing.
  // Returns when the watching task has ended.
  void Stop();

  // The number of checks run so far, by trigger ("reconcile",
  // "file-change", "shutdown").
  int Checks(const std::string& trigger) const { return checks_.Checks(trigger); }

  class Store;

 private:
  friend core::Result<std::unique_ptr<SessionWatcher>> StartWatcherWithHook(
      const std::string&, const std::string&, bool, spi::SessionCallback, const std::function<void()>&,
      const WatcherOptions&);
  friend class Store;
  SessionWatcher() = default;

  std::unique_ptr<Store> store_;
  std::unique_ptr<kit::StoreWatcher> watcher_;
  std::once_flag stopOnce_;
  kit::CheckCounts checks_;
};

// Starts watching the store for the project (canonical path). The hook, when
// given, runs once after the first watches are registered and before the
// watching task starts.
core::Result<std::unique_ptr<SessionWatcher>> StartWatcherWithHook(const std::string& project_root,
                                                                   const std::string& resumed_session_id,
                                                                   bool debug_raw, spi::SessionCallback callback,
                                                                   const std::function<void()>& hook,
                                                                   const WatcherOptions& options = {});
inline core::Result<std::unique_ptr<SessionWatcher>> StartWatcher(const std::string& project_root,
                                                                  const std::string& resumed_session_id,
                                                                  bool debug_raw, spi::SessionCallback callback,
                                                                  const WatcherOptions& options = {}) {
  return StartWatcherWithHook(project_root, resumed_session_id, debug_raw, std::move(callback), nullptr, options);
}

}  // namespace vellumark::providers::copilotcli
