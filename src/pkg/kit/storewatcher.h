// The one watcher every agent's store is followed with. A backend says what
// is its own: which directories hold its store and how to watch them, what a
// notifier event or a settled file means, what a periodic pass and the last
// pass on the way out do. The kit owns the rest: the notifier and its event
// loop, following a store that does not exist yet down from its nearest
// existing folder, per-file quiet periods, the periodic pass, the task and
// its stop, the per-file stamps, and telling the user when nothing can be
// saved live. Time comes from a core::Clock, so tests drive every interval
// with a FakeClock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/fswatch.h"
#include "pkg/log/log.h"

namespace vellumark::kit {

class EventLoop;
class Debouncer;
class StoreWatcher;

// "<agent> sessions are not saved live: <reason>", to the user.
void WarnNotSavedLive(std::string_view agent, const core::Error& err);

// An agent's part of watching its store. Every hook runs on the watcher's
// own task, one at a time.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // Places the watches the store needs now; called once at the start. An
  // error means nothing of the store is watched: the user is told.
  virtual core::Error Setup(StoreWatcher& w) = 0;
  virtual void OnEvent(StoreWatcher& w, const FSEvent& ev) = 0;
  // The loop is about to take its first item (a first pass over the store
  // that events arriving from now on will not miss).
  virtual void OnStart(StoreWatcher&) {}
  // A key given to StoreWatcher::Settle had its quiet period end.
  virtual void OnSettled(StoreWatcher&, const std::string&) {}
  // The periodic pass (StoreWatcherOptions::Reconcile).
  virtual void OnReconcile(StoreWatcher&) {}
  // The frequent cheap check between passes (StoreWatcherOptions::Poll).
  virtual void OnPoll(StoreWatcher&) {}
  virtual void OnError(StoreWatcher&, const core::Error&) {}
  // The notifier's event (or error) stream ended; so does the loop, unless
  // StoreWatcherOptions::OutlivesNotifier.
  virtual void OnClosed(StoreWatcher&, bool /*events*/) {}
  // The last pass, after the loop ended for any reason.
  virtual void OnStop(StoreWatcher&) {}
};

struct StoreWatcherOptions {
  // Named in the warning when Setup fails; no warning without a name.
  std::string AgentName;
  // Debug line logged with the Setup error.
  std::string SetupFailedLog;
  // Wraps the error of creating the notifier.
  std::string CreateFailedContext;
  // Quiet period of a key given to Settle.
  core::Duration Settle = std::chrono::milliseconds(300);
  // Longest time from a key's first Settle to its OnSettled, however often
  // it is touched meanwhile; zero: no limit.
  core::Duration SettleMaxWait{0};
  // Time from the start (and from the end of each pass) to the next
  // OnReconcile; zero: none.
  core::Duration Reconcile{0};
  // ... instead, while the backend says its store is absent (StoreAbsent):
  // a store about to appear is looked for more often. Zero: Reconcile.
  core::Duration ReconcileWhileAbsent{0};
  // Time from the start (and from the end of each check) to the next
  // OnPoll; zero: none.
  core::Duration Poll{0};
  // A notifier stream that ended does not end the watch: the periodic pass
  // goes on until the watch is stopped.
  bool OutlivesNotifier = false;
  // Line logged with the error of closing the notifier, at this level.
  std::string CloseFailedLog;
  log::Level CloseFailedLevel = log::Level::Debug;
  core::Clock* Clock = nullptr;  // the real clock when null
  // How long closing the notifier may take before it is abandoned.
  core::Duration CloseTimeout = std::chrono::seconds(5);
  // Test hook: the notifier to watch with instead of a new inotify one.
  std::function<std::shared_ptr<Notifier>()> NewNotifier;
};

class StoreWatcher {
 public:
  StoreWatcher(StoreBackend& backend, StoreWatcherOptions opts = {});
  // Stops a started task.
  ~StoreWatcher();
  StoreWatcher(const StoreWatcher&) = delete;
  StoreWatcher& operator=(const StoreWatcher&) = delete;

  // Watches on the calling thread until ctx ends (its error) or the
  // notifier's streams end (no error); the creation error of the notifier
  // otherwise. OnStop runs on every way out after Setup.
  core::Error Run(const core::Context& ctx);
  // Run on a task of its own, under a context of its own below ctx.
  void Start(const core::Context& ctx);
  // As Start, but the notifier is made and Setup runs on the calling
  // thread first: once this returns, the store's watches are in place. An
  // error of either comes back (nothing is warned, no task starts).
  core::Error StartAfterSetup(const core::Context& ctx);
  // Ends a started task and waits for it (its last pass included); Run's
  // error, or none when it ended by being stopped. Later calls return the
  // same.
  core::Error Stop();
  // Waits for a started task to end by itself (true) or for ctx to end
  // (false).
  bool Wait(const core::Context& ctx);

  // Ends the loop from a hook; OnStop follows and Run returns no error.
  void Finish();
  // Ends the loop from a hook with err; OnStop follows (and may fail too:
  // failures add up, one line each) and Run returns it.
  void Fail(const core::Error& err);
  const core::Error& Failure() const { return failure_; }

  // --- For backends, on the watcher's task. ---
  // Adds a watch on path (again, when it is watched already).
  core::Error Watch(const std::string& path);
  // Removes a watch placed with Watch; a watch not placed is left alone.
  core::Error Unwatch(const std::string& path);
  // Removes every watch placed with Watch but those in keep; a failure
  // goes to `failed` (none: ignored).
  void UnwatchExcept(const std::set<std::string>& keep,
                     const std::function<void(const std::string& path, const core::Error& err)>& failed = nullptr);
  // Forgets a watch the notifier dropped (its path was removed).
  void Forget(const std::string& path) { watched_.erase(path); }
  const std::set<std::string>& Watched() const { return watched_; }
  bool Watching(const std::string& path) const { return watched_.count(path) > 0; }
  size_t WatchCount() const { return watched_.size(); }

  // Watches target when it exists, else its deepest existing ancestor.
  // `exists` decides what counts as there (a directory, by default). A
  // level created between looking and watching sends the ancestor's watch
  // no event, so the walk goes on down while the next level exists. Each
  // placed watch is reported to `placed`. Returns the path watched last;
  // empty when no ancestor exists.
  core::Result<std::string> WatchDeepest(const std::string& target,
                                         const std::function<void(const std::string& dir)>& placed = nullptr,
                                         const std::function<bool(const std::string&)>& exists = nullptr);
  // (Re)starts key's quiet period; OnSettled follows when it ends (never
  // later than SettleMaxWait after the first touch). Returns the period
  // armed.
  core::Duration Settle(const std::string& key);
  // ... with a period of its own this time (a check put off by a computed
  // delay).
  core::Duration Settle(const std::string& key, core::Duration quiet);
  bool CancelSettle(const std::string& key);
  // Whether the store is absent now: the next periodic pass comes after
  // ReconcileWhileAbsent instead of Reconcile.
  void StoreAbsent(bool absent) { absent_ = absent; }

  // Stamps of files seen (seeded, delivered): Changed is true when path
  // has none or another one.
  bool Changed(const std::string& path, const FileStamp& now) const;
  void Record(const std::string& path, const FileStamp& now) { stamps_[path] = now; }
  std::map<std::string, FileStamp>& Stamps() { return stamps_; }
  // Forgets the stamps of files not in listed (gone from the store), each
  // handed to `dropped` first.
  void ForgetStampsExcept(const std::set<std::string>& listed,
                          const std::function<void(const std::string& path)>& dropped = nullptr);

  core::Clock* clock() const { return clock_; }
  const core::Context& context() const { return ctx_; }
  FSWatcher* notifier() const { return fs_.get(); }

 private:
  StoreBackend& backend_;
  StoreWatcherOptions opts_;
  core::Error Open(const core::Context& ctx);
  core::Error Loop();
  void Launch(std::function<core::Error()> body);
  template <typename Hook>
  void Guarded(Hook&& hook);
  void CloseNotifier();

  core::Clock* clock_;
  std::unique_ptr<FSWatcher> fs_;
  std::set<std::string> watched_;
  std::map<std::string, FileStamp> stamps_;
  EventLoop* loop_ = nullptr;
  Debouncer* settle_ = nullptr;
  std::map<std::string, std::chrono::steady_clock::time_point> first_touch_;
  core::Error failure_;
  bool absent_ = false;
  core::Context ctx_ = core::Context::Background();

  std::mutex mu_;  // the task, its context and its result
  std::condition_variable done_cv_;
  core::Context task_ctx_ = core::Context::Background();
  std::thread task_;
  bool started_ = false, stopped_ = false, done_ = false;
  bool finish_ = false;  // on the watcher's task
  core::Error result_;
};

// The one watch a store that is not there yet is followed with: on the
// nearest existing level at or above its folder, moved as levels appear or
// go. The caller looks the level up (its rule for what counts as there);
// this moves the watch, placing the new one before the old is removed, so
// that nothing made in between is missed.
class LevelWatch {
 public:
  using UnwatchFailed = std::function<void(const std::string& path, const core::Error& err)>;

  // The level watched now; empty before the first and after Drop.
  const std::string& Path() const { return path_; }

  // Watches dir in place of the level watched so far; nothing when dir is
  // that level. The error of placing the watch (the old one is kept);
  // true when the watch moved. A failure to remove the old watch goes to
  // `failed` (none: ignored).
  core::Result<bool> MoveTo(StoreWatcher& w, const std::string& dir, const UnwatchFailed& failed = nullptr);
  // ... knowing what dir is now (st): the same path holding another
  // directory than when it was watched, or whose watch the notifier has
  // dropped, is watched anew (its old watch removed first, as it has the
  // same path).
  core::Result<bool> MoveTo(StoreWatcher& w, const std::string& dir, const struct stat& st,
                            const UnwatchFailed& failed = nullptr);
  // A watch on dir was just placed (e.g. by StoreWatcher::WatchDeepest):
  // dir becomes the level and the old level's watch is removed. False when
  // dir was the level already.
  bool Placed(StoreWatcher& w, const std::string& dir, const UnwatchFailed& failed = nullptr);
  // Removes the level's watch; no level is watched after it.
  void Drop(StoreWatcher& w, const UnwatchFailed& failed = nullptr);

 private:
  core::Result<bool> Move(StoreWatcher& w, const std::string& dir, const UnwatchFailed& failed);
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether path exists as a directory (following links).
bool IsDirectory(const std::string& path);
// path when it is a directory, else its nearest ancestor that is; the top
// of the path ("/", or "." for a relative one) when none is.
std::string NearestDirectory(std::string path);

// How many checks a watcher ran, by trigger ("reconcile", "file-change",
// "shutdown", ...), read from any thread.
class CheckCounts {
 public:
  void Count(const std::string& trigger);
  int Checks(const std::string& trigger) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

// One live watch of an agent's store at a time in a process: a second start
// while one runs is refused, so that no session is saved twice.
class SoleWatch {
 public:
  explicit SoleWatch(std::string refusal) : refusal_(std::move(refusal)) {}
  // Takes the place for owner; the refusal while it is held (by owner too).
  core::Error Claim(const void* owner);
  // Gives the place up when owner holds it.
  void Release(const void* owner);

 private:
  const std::string refusal_;
  std::mutex mu_;
  const void* owner_ = nullptr;
};

}  // namespace vellumark::kit
