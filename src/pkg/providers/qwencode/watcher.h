// The live watcher (one per run or watch). It watches the
// nearest existing directory at or above the project's Qwen directory and
// every chat file of the project changed within the last seven days; a write to a watched chat
// is delivered at once (writes already queued for the same file are
// coalesced by its size and time), and a pass every second finds new chats.
// Stopping, and every other way the watcher ends, runs one last pass so the
// last writes are never lost.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::qwencode {

struct WatcherOptions {
  core::Duration Tick = std::chrono::seconds(1);
  core::Clock* Clock = nullptr;  // the real clock when null
};

// One project's watch at a time.
class Watcher {
 public:
  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching after the baseline pass; fails with "qwen watcher is
  // already running" while a watch is active.
  core::Error Watch(const std::string& project_path, spi::SessionCallback callback, bool debug_raw,
                    WatcherOptions opts = {});
  // Ends the active watch (its last pass included); nothing without one.
  void Stop();
  // Sessions read (parsed in full) by the active or last watch.
  int64_t Parses() const { return parses_.load(); }

 private:
  class Store;
  std::mutex mu_;  // the active watch; held by Stop while it waits
  std::unique_ptr<Store> store_;
  std::atomic<int64_t> parses_{0};
};

}  // namespace vellumark::providers::qwencode
