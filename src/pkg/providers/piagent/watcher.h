// The live watcher: one per run or watch. It watches the project's Pi session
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

class PiWatcher {
 public:
  ~PiWatcher();
  // Cancels the watch and waits for its task (final pass included).
  void Stop();
  // The error the task ended with; final once Stop returned.
  core::Error Err();
  // Waits until the task ends by itself (true) or ctx is cancelled (false).
  bool WaitDoneOrCancelled(const core::Context& ctx);
  // The directory watched now (the session directory or an ancestor).
  std::string Watched();

 private:
  friend core::Result<std::unique_ptr<PiWatcher>> StartProjectWatcher(const std::string&, spi::SessionCallback, bool,
                                                                      WatcherOptions);
  class Store;

  PiWatcher() = default;
  std::unique_ptr<Store> store_;
  std::unique_ptr<kit::StoreWatcher> watcher_;
  std::once_flag joined_;
};

// Starts a watcher on the project, delivering to callback.
core::Result<std::unique_ptr<PiWatcher>> StartProjectWatcher(const std::string& project_path,
                                                             spi::SessionCallback callback, bool debug_raw,
                                                             WatcherOptions opts = {});

}  // namespace vellumark::providers::piagent
