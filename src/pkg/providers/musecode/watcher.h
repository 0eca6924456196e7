// The live watcher. It watches the store root and the year, month, day and
// session directories of the last 8 local days, adopts new ones as they
// appear, and parses a session file on every write (writes already queued
// for a file that has not changed since its last parse cost one stat).
// Stopping sweeps the days around the run for files that changed and were
// not delivered as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/spi/provider.h"

namespace vellumark::kit {
class StoreWatcher;
}

namespace vellumark::providers::musecode {

struct WatcherOptions {
  core::Duration RootMissingRefresh = std::chrono::seconds(5);
  core::Duration Refresh = std::chrono::minutes(10);
  core::Clock* Clock = nullptr;  // the real clock when null
};

// One project's watch at a time; starting again stops the running one.
class MuseWatcher {
 public:
  MuseWatcher();
  // Stops the watch.
  ~MuseWatcher();
  MuseWatcher(const MuseWatcher&) = delete;
  MuseWatcher& operator=(const MuseWatcher&) = delete;

  void SetDebugRaw(bool debug_raw);
  // Starts watching the project (stopping a running watch first) once the
  // first watches are in place.
  core::Error Start(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts = {});
  // Stops the watch and runs its final sweep; nothing without one.
  void Stop();
  // Session files parsed by this watcher's watches.
  int64_t Parses() const { return parses_.load(); }

  class Store;
  struct Running;

 private:
  friend class Store;
  // Reads a changed session file and delivers it when it belongs to the
  // project; its stamp is kept in stamps.
  void ProcessSessionChange(const std::string& path, kit::StoreWatcher& stamps);

  kit::SharedSink sink_;  // its project is the workspace root

  std::mutex mu_;  // the running watch
  std::unique_ptr<Running> active_;
  std::atomic<int64_t> parses_{0};
};

}  // namespace vellumark::providers::musecode
