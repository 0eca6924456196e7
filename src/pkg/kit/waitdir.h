// Waiting for an agent's store to appear. A watcher started before the
// agent's first run finds no store directory to watch; it waits here,
// watching the nearest existing ancestor and moving the watch down as the
// levels are created, and sets up its own watches once the store exists.
#pragma once

#include <functional>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace vellumark::kit {

struct WaitForDirectoryOptions {
  // Called once, when the directory exists or the first watch is in place:
  // from then on its creation is not missed.
  std::function<void()> OnWatching;
  core::Clock* Clock = nullptr;  // the real clock when null
};

// Returns once dir exists as a directory (at once when it does), the
// context's error when it ends first, or the error that keeps the creation
// from being watched.
core::Error WaitForDirectory(const core::Context& ctx, const std::string& dir,
                             const WaitForDirectoryOptions& opts = {});

}  // namespace vellumark::kit
