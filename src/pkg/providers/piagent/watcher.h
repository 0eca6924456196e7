// The live watcher: one per process. It watches the project's Pi session
// directory (or, until it exists, its nearest existing ancestor), settles
// each file's writes for a short quiet period, rescans every few seconds in
// case a notification was missed, and hands every changed session, fully
// rebuilt, to the registered callback on its own task. Files present at the
// start are delivered only once they change. Stopping runs one last full
// pass, so nothing written just before the agent exited is lost.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::piagent {

struct WatcherOptions {
  // Quiet period after a file's last write before it is read.
  core::Duration Debounce = std::chrono::milliseconds(100);
  // Full rescan of the directory (and the watch placement).
  core::Duration Rescan = std::chrono::seconds(2);
  core::Clock* Clock = nullptr;  // the real clock when null
};

void SetWatcherCallback(spi::SessionCallback callback);
void ClearWatcherCallback();
void SetWatcherDebugRaw(bool debug_raw);

class PiWatcher {
 public:
  ~PiWatcher();
  // The error the task ended with; final once StopWatcher returned.
  core::Error Err();
  // Waits until the task ends by itself (true) or ctx is cancelled (false).
  bool WaitDoneOrCancelled(const core::Context& ctx);
  // The directory watched now (the session directory or an ancestor).
  std::string Watched();

 private:
  friend core::Result<std::shared_ptr<PiWatcher>> StartProjectWatcher(const std::string&, WatcherOptions);
  friend void StopWatcher(const std::shared_ptr<PiWatcher>&);
  class Store;

  PiWatcher() = default;
  std::unique_ptr<Store> store_;
  std::unique_ptr<kit::StoreWatcher> watcher_;
  std::once_flag joined_;
};

// Starts the process's watcher on the project; fails with "pi: a session
// watcher is already running" while another is current.
core::Result<std::shared_ptr<PiWatcher>> StartProjectWatcher(const std::string& project_path,
                                                             WatcherOptions opts = {});
// Cancels the watcher, waits for its task (final pass included) and clears
// the process's slot. Null does nothing.
void StopWatcher(const std::shared_ptr<PiWatcher>& watcher);

}  // namespace vellumark::providers::piagent
