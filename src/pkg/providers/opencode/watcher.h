// The live watcher, on the kit's store watcher: follows the directory of
// OpenCode's database (or its nearest existing ancestor until the store
// appears), lets the events of the database and its "-wal"/"-shm"
// companions settle, re-checks on a timer for what events miss, and
// delivers each top-level session of the project whose signature changed.
// Sessions unchanged since before the start are adopted without delivery.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::opencode {

struct WatcherOptions {
  core::Duration Reconcile = std::chrono::seconds(15);
  core::Duration Debounce = std::chrono::milliseconds(300);
  core::Duration DebounceCap = std::chrono::seconds(2);
  core::Clock* Clock = nullptr;  // the real clock when null
  // Called after every check with its trigger (tests count checks).
  std::function<void(const std::string& trigger)> OnCheck;
};

struct Signature {
  int64_t TimeUpdated = 0, MessageCount = 0, LastMessageUpdate = 0;
  bool operator==(const Signature&) const = default;
};

class SessionWatcher {
 public:
  static core::Result<std::unique_ptr<SessionWatcher>> Start(const std::string& project_path, bool debug_raw,
                                                             spi::SessionCallback callback, WatcherOptions opts = {});
  ~SessionWatcher();
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  // Final "shutdown" check, then the task ends; later calls do nothing.
  void Stop();

  // The directory watched now; read only while the task is not running
  // (before the start returned the task, or after Stop).
  const std::string& watched_dir() const { return level_.Path(); }
  const std::string& db_path() const { return db_path_; }

 private:
  class Store;
  SessionWatcher() = default;
  void Check(const std::string& trigger);
  bool PredatesStart(int64_t time_updated, int64_t last_message_update) const;

  std::string project_path_;
  bool debug_raw_ = false;
  spi::SessionCallback callback_;
  WatcherOptions opts_;
  core::Clock* clock_ = nullptr;
  std::string db_path_, db_dir_;
  kit::LevelWatch level_;
  int64_t start_millis_ = 0;
  bool adopt_existing_ = false;
  std::map<std::string, Signature> known_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<kit::StoreWatcher> watcher_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vellumark::providers::opencode
