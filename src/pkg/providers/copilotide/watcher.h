// Live delivery of one workspace's chat sessions: inotify on chatSessions
// (or on the workspace until chatSessions appears), a per-file debounce
// with a trailing re-read, a long safety-net scan, and a bounded queue to
// one delivery thread so that a slow callback never runs on the loop.
#pragma once

#include <chrono>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/providers/copilotide/store.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::copilotide {

struct WatcherOptions {
  core::Duration Debounce = std::chrono::milliseconds(500);
  core::Duration TrailingTick = std::chrono::milliseconds(500);
  core::Duration SafetyScan = std::chrono::seconds(120);
  size_t QueueCapacity = 64;
  core::Clock* Clock = nullptr;  // the real clock when null
};

// Runs until the context ends (no error) or the notifier fails; returns
// after every queued session was delivered.
core::Error WatchChatSessions(const core::Context& ctx, const Variant& variant, const std::string& workspace_dir,
                              const std::string& project_path, bool debug_raw, spi::SessionCallback callback,
                              const WatcherOptions& opts = {});

}  // namespace vellumark::providers::copilotide
