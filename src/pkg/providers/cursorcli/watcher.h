// Live delivery of Cursor CLI chats. File events are only a hint: 50 ms
// after the last one the project's chat directory is rescanned. Whether a
// chat really changed is decided by SQLite: one read-only connection per
// tracked chat, whose "PRAGMA data_version" moves when another connection
// commits, polled every 250 ms. A full rescan also runs every 60 s, after a
// notifier error and once more when stopping, so the last commit is
// delivered before Stop returns. Chats that existed at the start are not
// delivered until they change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/fileio.h"
#include "pkg/providers/cursorcli/builder.h"
#include "pkg/spi/provider.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellumark::kit {
class StoreWatcher;
}

namespace vellumark::providers::cursorcli {

struct WatcherOptions {
  core::Duration Debounce = std::chrono::milliseconds(50);
  core::Duration Poll = std::chrono::milliseconds(250);
  core::Duration Rescan = std::chrono::seconds(60);
  core::Clock* Clock = nullptr;  // the real clock when null
};

class CursorWatcher {
 public:
  ~CursorWatcher();
  CursorWatcher(const CursorWatcher&) = delete;
  CursorWatcher& operator=(const CursorWatcher&) = delete;

  core::Error Start();
  // Runs the final scan and returns after the loop task has ended.
  void Stop();
  // Open commit trackers (for tests and the benchmark).
  size_t Tracked() const;

 private:
  friend core::Result<std::unique_ptr<CursorWatcher>> NewCursorWatcher(const std::string&, bool,
                                                                       spi::SessionCallback, const WatcherOptions&);
  CursorWatcher() = default;

  // A file that cannot be examined has a zero stamp.
  struct DatabaseStamp {
    kit::FileStamp store, wal;
    bool operator==(const DatabaseStamp&) const = default;
  };
  struct Tracker {
    sqlite3* db = nullptr;
    sqlite3_stmt* version_query = nullptr;  // prepared once: polled every tick
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t version = 0;
    bool pending = false;
    // The store's and its log's size and time when the version was last
    // read: an idle poll with both unchanged skips the read (a commit
    // changes one of them), except every kForcedReadEvery-th poll.
    DatabaseStamp seen;
    int skipped = 0;
  };
  static constexpr int kForcedReadEvery = 4;

  class Store;
  core::Error Reconcile(kit::StoreWatcher& w, bool deliver);
  void CheckDatabaseCommits();
  void CheckDatabaseCommit(const std::string& session_id, const std::string& store_path, bool deliver,
                           bool poll = false);
  bool ProcessSessionChanges(const std::string& session_id, const std::string& store_path);
  void CloseDatabases();
  static DatabaseStamp CursorDatabaseStamp(const std::string& store_path);
  static void CloseTracker(Tracker& t);

  std::string projectPath_;
  std::string hashDir_;
  bool debugRaw_ = false;
  spi::SessionCallback callback_;
  WatcherOptions opts_;
  core::Clock* clock_ = nullptr;

  std::mutex mu_;  // Start and Stop
  std::unique_ptr<Store> store_;
  std::unique_ptr<kit::StoreWatcher> watcher_;
  std::map<std::string, DatabaseStamp> stamps_;
  std::map<std::string, bool> walEnabled_;
  std::map<std::string, Tracker> databases_;
  mutable std::mutex trackedMu_;
  size_t tracked_ = 0;
};

core::Result<std::unique_ptr<CursorWatcher>> NewCursorWatcher(const std::string& project_path, bool debug_raw,
                                                              spi::SessionCallback callback,
                                                              const WatcherOptions& options = {});
core::Result<std::unique_ptr<CursorWatcher>> WatchCursorProject(const std::string& project_path, bool debug_raw,
                                                                spi::SessionCallback callback,
                                                                const WatcherOptions& options = {});

}  // namespace vellumark::providers::cursorcli
