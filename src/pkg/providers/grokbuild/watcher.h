// The live watcher. It watches the sessions directory (or its nearest
// existing ancestor), the project's group directory and its 20 most
// recently written session directories. A changed session is delivered once
// its writes have settled (300 ms) and its summary names the working
// directory; a reconciliation every 30 s catches what events missed.
// Sessions present at the start are the baseline and are delivered only
// after they change. Stopping runs one last reconciliation and delivery, so
// the last writes are never lost.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::grokbuild {

struct WatcherOptions {
  core::Duration Settle = std::chrono::milliseconds(300);
  core::Duration Reconcile = std::chrono::seconds(30);
  int MaxWatchedSessions = 20;
  core::Clock* Clock = nullptr;  // the real clock when null
};

// One project's watch at a time; starting again stops the running one.
class GrokWatcher {
 public:
  GrokWatcher();
  // Stops the watch.
  ~GrokWatcher();
  GrokWatcher(const GrokWatcher&) = delete;
  GrokWatcher& operator=(const GrokWatcher&) = delete;

  void SetDebugRaw(bool debug_raw);
  // Starts watching (stopping a running watch first) after the two
  // baseline passes, whose failure is returned.
  core::Error Start(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts = {});
  // Stops the watch, if any, after its final deliveries.
  void Stop();
  // The error with which the last watch ended, taken once.
  core::Error TakeError();
  // Blocks until ctx ends or the running watch fails; the failure, if any.
  core::Error Wait(const core::Context& ctx);
  // Sessions read in full by this watcher's watches.
  int64_t Parses() const { return parses_.load(); }

  class Store;
  struct Running;

 private:
  // Reads a changed session directory and delivers it once it names its
  // working directory.
  void ProcessSessionChange(const std::string& dir);
  void StopLocked();

  kit::SharedSink sink_;  // its project is the workspace root

  std::mutex mu_;  // the running watch and the last error
  std::shared_ptr<Running> active_;
  core::Error last_error_;
  std::atomic<int64_t> parses_{0};
};

}  // namespace vellumark::providers::grokbuild
