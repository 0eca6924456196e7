// Keeps one project's cloud agents current while `run` or `watch` is
// active: polls the agent list, refreshes changed agents into the mirror,
// follows each unfinished run over its event stream and delivers a
// converted session from a single emitter task whenever an agent changed
// after the watcher started.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/providers/cursorcloud/client.h"
#include "pkg/providers/cursorcloud/mirror.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursorcloud {

struct WatcherOptions {
  core::Duration pollInterval = std::chrono::seconds(15);
  int pagesPerPoll = 3;
  size_t maxFollowers = 4;
  int connectsPerFollower = 6;
  core::Duration firstReconnect = std::chrono::seconds(5);
  core::Duration maxReconnect = std::chrono::seconds(60);
  core::Duration flushDelay = std::chrono::seconds(2);
  size_t emitQueue = 64;
  core::Clock* clock = nullptr;  // null: the real clock
};

class CloudWatcher {
 public:
  CloudWatcher(std::string project_path, std::string origin, ApiClient client, bool debug_raw,
               spi::SessionCallback callback, WatcherOptions opts = {});
  ~CloudWatcher();
  void Start(const core::Context& ctx);
  // Cancels, waits for the poll task and the followers, then lets the
  // emitter deliver everything still queued. Runs once.
  void Stop();
  // A refusal of the agent listing that ends the watcher, once reported.
  std::optional<core::Error> Fatal();
  // Blocks until ctx ends or a fatal error arrives; returns that error.
  core::Error WaitFatal(const core::Context& ctx);
  const std::string& MirrorRoot() const { return mirror_.root(); }

 private:
  void PollLoop();
  // Whether the poll went through the whole listing; an error is fatal.
  core::Result<bool> Poll(bool startup);
  void AttachRunning();
  void FollowRun(const std::string& agent_id, const std::string& run_id);
  void Enqueue(const std::string& agent_id);
  void EmitLoop();

  std::string origin_, projectPath_;
  Mirror mirror_;
  bool projectLocal_ = false, atProject_ = false;
  ApiClient client_;
  bool debugRaw_;
  spi::SessionCallback callback_;
  WatcherOptions opts_;
  core::Clock* clock_;
  core::Context ctx_ = core::Context::Background();

  std::mutex mu_;
  std::map<std::string, std::string> seen_, startup_;
  std::set<std::string> live_, pending_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::string> queue_;
  bool queueClosed_ = false;
  std::optional<core::Error> fatal_;

  std::mutex wmu_;
  std::vector<std::thread> workers_;
  std::thread poller_, emitter_;
  bool started_ = false, stopped_ = false;
};

}  // namespace vellumark::providers::cursorcloud
