// The live watcher: one per process; a second start stops the first. It
// watches the sessions directory (or its nearest existing ancestor), the
// project's group directory and its 20 most recently written session
// directories. A changed session is delivered once its writes have settled
// (300 ms) and its summary names the working directory; a reconciliation
// every 30 s catches what events missed. Sessions present at the start are
// the baseline and are delivered only after they change. Stopping runs one
// last reconciliation and delivery, so the last writes are never lost.
#pragma once

#include <chrono>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::grokbuild {

struct WatcherOptions {
  core::Duration Settle = std::chrono::milliseconds(300);
  core::Duration Reconcile = std::chrono::seconds(30);
  int MaxWatchedSessions = 20;
  core::Clock* Clock = nullptr;  // the real clock when null
};

void SetWatcherDebugRaw(bool debug_raw);
// Starts the process's watcher (stopping a running one first) after its two
// baseline passes.
core::Error WatchGrokProject(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts = {});
// Stops the watcher, if any, after its final deliveries.
void StopWatcher();
// The error with which the last watcher's task ended, taken once.
core::Error TakeWatcherError();
// Blocks until ctx ends or the running watcher fails; the failure, if any.
core::Error WaitWatcher(const core::Context& ctx);
// Sessions read in full by the watchers since the process started.
int64_t WatcherParses();

}  // namespace vellumark::providers::grokbuild
