// The live watcher: one per process; a second start stops the first. It
// watches the store root and the year, month, day and session directories
// of the last 8 local days, adopts new ones as they appear, and parses a
// session file on every write (writes already queued for a file that has
// not changed since its last parse cost one stat). Stopping sweeps the days
// around the run for files that changed and were not delivered as they are.
#pragma once

#include <chrono>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::musecode {

struct WatcherOptions {
  core::Duration RootMissingRefresh = std::chrono::seconds(5);
  core::Duration Refresh = std::chrono::minutes(10);
  core::Clock* Clock = nullptr;  // the real clock when null
};

void SetWatcherDebugRaw(bool debug_raw);
core::Error WatchMuseProject(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts = {});
// Stops the watcher and runs its final sweep; nothing without one.
void StopWatcher();
// Session files parsed by the watchers since the process started.
int64_t WatcherParses();

}  // namespace vellumark::providers::musecode
