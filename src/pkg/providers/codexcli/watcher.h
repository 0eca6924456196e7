// The live watcher of Codex's date tree, one at a time in a process, run
// by the kit's store watcher. It watches the sessions root, the year, month
// and day directories that can hold sessions of the last seven days, and a
// resumed session's day directory; every Create or Write of a rollout
// re-reads that rollout (only its appended lines when nothing else changed)
// and delivers the project's session through the watcher's callback. While
// the sessions root does not exist yet, its nearest existing ancestor is
// watched and the watch moves down as the directories appear.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/kit/appended.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/providers/codexcli/transcript.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::codexcli {

struct WatcherOptions {
  core::Clock* Clock = nullptr;  // the real clock when null
};

// One run's or watch's watcher. Codex watches one project at a time in a
// process: a second start while a watch runs is refused.
class CodexWatcher {
 public:
  CodexWatcher();
  // Stops a watch still running.
  ~CodexWatcher();
  CodexWatcher(const CodexWatcher&) = delete;
  CodexWatcher& operator=(const CodexWatcher&) = delete;

  void SetCallback(spi::SessionCallback callback);
  void ClearCallback();
  void SetDebugRaw(bool debug_raw);

  // Starts the watcher task for the project (pinning the resumed session's
  // day directory when an ID is given).
  core::Error Watch(const std::string& project_path, const std::string& resume_session_id,
                    WatcherOptions opts = {});
  // Signals the task to stop and waits until it has ended.
  void Stop();

  // Reads the changed rollout, or every rollout of the directory, and
  // delivers the project's sessions that have a user message.
  void Scan(const std::string& project_path, const std::string& session_dir,
            const std::optional<std::string>& changed_file);

  struct Active;

 private:
  core::Error Start(const std::string& project_path, const std::string& sessions_root,
                    const std::string& pinned_day_dir, core::Clock* clock);
  core::Error ProcessFile(const std::string& file, const std::string& project_path,
                          const std::string& normalized_project, const spi::SessionCallback& callback);
  // The rollout's records and raw data: only the lines appended since the
  // last read of it when nothing else changed, else the whole file.
  core::Result<RolloutRead> ReadRollout(const std::string& file);

  // The last rollouts read, most recent first, with where each read ended.
  struct KeptRead {
    std::string path;
    kit::ReadMark mark;
    RolloutRead read;
  };
  std::mutex reads_mu_;
  std::list<KeptRead> reads_;

  kit::SharedSink sink_{true};  // the callback and debug switch
  std::mutex mu_;                // the active watch; held by Stop while it waits
  std::unique_ptr<Active> active_;
  // The last watch's clock; a scan outside a watch reads the real one.
  std::atomic<core::Clock*> clock_{core::RealClock()};
};

// "year", "month", "day" or "" by the lengths of the path's parts below root.
std::string DirType(const std::string& path, const std::string& root);
bool DirInWatchScope(const std::string& dir, const std::string& root, const std::string& pinned_day_dir,
                     core::SysTime now);

}  // namespace vellumark::providers::codexcli
