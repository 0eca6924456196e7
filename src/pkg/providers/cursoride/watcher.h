// Live delivery of the editor's composers: the project's workspace databases
// and the global database are watched (their -wal companions included, as
// the editor writes through its write-ahead log); each change starts a check
// at most every 10 s, with a poll as a safety net. A check reloads the
// project's composers and delivers those that are new or changed since the
// last delivery (or since the start). Composers still being written (bubbles
// named by headers but not stored, or a user message without a reply) are
// held back, for a bounded time.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/providers/cursoride/records.h"
#include "pkg/vscode/workspace.h"
#include "pkg/kit/deliveryqueue.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursoride {

// Sessions a check may queue ahead of the delivery task; a check that finds
// more waits for the callback to take them.
inline constexpr size_t kSessionQueueSize = 64;

struct WatcherOptions {
  core::Duration InitialDelay = std::chrono::seconds(5);
  core::Duration Throttle = std::chrono::seconds(10);
  core::Duration CheckInterval = std::chrono::seconds(120);  // the poll; 0 gives the default
  core::Duration IncompleteTimeout = std::chrono::seconds(60);  // awaiting the agent's reply
  // How long bubbles named by the headers may stay missing before the
  // composer is delivered as it is.
  core::Duration MissingBubblesTimeout = std::chrono::seconds(60);
  core::Clock* Clock = nullptr;  // the real clock when null
};

class CursorIDEWatcher {
 public:
  ~CursorIDEWatcher();
  CursorIDEWatcher(const CursorIDEWatcher&) = delete;
  CursorIDEWatcher& operator=(const CursorIDEWatcher&) = delete;

  // Seeds the known composers and starts watching.
  void Start();
  // Runs a last check, stops, and returns once every queued session is
  // delivered. Callbacks run one at a time on the watcher's delivery task,
  // in the order the checks found the sessions.
  void Stop();
  int Checks(const std::string& trigger) const { return checks_.Checks(trigger); }

 private:
  friend core::Result<std::unique_ptr<CursorIDEWatcher>> NewCursorIDEWatcher(const std::string&, bool,
                                                                             spi::SessionCallback,
                                                                             const WatcherOptions&);
  CursorIDEWatcher() = default;
  struct Watermark {
    int64_t lastUpdatedAt = 0;
    uint64_t fingerprint = 0;
  };
  class Store;
  void Deliver(const spi::AgentChatSession& session);
  void Trigger(kit::StoreWatcher& w, const std::string& why);
  void CheckForChanges(const std::string& trigger);
  void FinalCheck();
  bool IsWatchedDBFile(const std::string& path) const;

  std::string projectPath_;
  bool debugRaw_ = false;
  spi::SessionCallback callback_;
  WatcherOptions opts_;
  core::Clock* clock_ = nullptr;
  std::vector<vscode::WorkspaceEntry> workspaces_;
  std::string globalDB_;
  std::shared_ptr<kit::Notifier> notifier_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<kit::StoreWatcher> watcher_;
  bool finalChecked_ = false;
  std::vector<std::string> watchedDBPaths_;
  std::map<std::string, Watermark> known_;
  std::map<std::string, std::chrono::steady_clock::time_point> pendingIncomplete_;
  std::map<std::string, std::chrono::steady_clock::time_point> pendingMissing_;
  std::chrono::steady_clock::time_point lastThrottledCall_{};
  bool haveThrottled_ = false;
  bool pendingCheck_ = false;
  // Sessions go from the checks to the callback through the queue, so a
  // slow callback never holds the check (or the notifier) up.
  kit::DeliveryQueue sessionQueue_{kSessionQueueSize, [this](const spi::AgentChatSession& s) { Deliver(s); }};
  std::mutex checking_;
  std::once_flag stopOnce_;
  bool started_ = false;
  kit::CheckCounts checks_;
};

// Fails when the project has no workspace or the global database is missing.
core::Result<std::unique_ptr<CursorIDEWatcher>> NewCursorIDEWatcher(const std::string& project_path, bool debug_raw,
                                                                   spi::SessionCallback callback,
                                                                   const WatcherOptions& opts = {});

// A fingerprint of the conversation's content; changes when any bubble does.
uint64_t ConversationFingerprint(const ComposerData& c);

}  // namespace vellumark::providers::cursoride
