/*
 * Runs a store backend's hooks on one event loop fed by a file system notifier and timers. Run, or
 * the thread made by Start or StartAfterSetup, opens the notifier, has the backend place its
 * watches, then stays in Loop until the context ends, the streams close or a hook calls Finish or
 * Fail. Hooks call back into the watcher to add watches and start quiet periods, so that state
 * needs no lock. The mutex guards the thread and its result, which Stop and Wait read from other
 * threads. LevelWatch moves a single watch through the same Watch and Unwatch calls.
 */
#include "pkg/kit/storewatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/paths.h"

namespace vellumark::kit {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Climbs until a level is a directory or DirName gives the same path back. If /r/a/file is a
// regular file, /r/a/file/c ends at /r/a.
std::string NearestDirectory(std::string path) {
  while (!IsDirectory(path)) {
    std::string parent = DirName(path);
    if (parent == path) break;
    path = std::move(parent);
  }
  return path;
}

void WarnNotSavedLive(std::string_view agent, const core::Error& err) {
  log::UserWarn("{} sessions are not saved live: {}", agent, err.Text());
}

StoreWatcher::StoreWatcher(StoreBackend& backend, StoreWatcherOptions opts)
    : backend_(backend), opts_(std::move(opts)), clock_(opts_.Clock ? opts_.Clock : core::RealClock()) {}

StoreWatcher::~StoreWatcher() { Stop(); }

core::Error StoreWatcher::Open(const core::Context& ctx) {
  ctx_ = ctx;
  FSWatcherOptions fo;
  fo.Clock = clock_;
  fo.CloseTimeout = opts_.CloseTimeout;
  if (opts_.NewNotifier) {
    fs_ = std::make_unique<FSWatcher>(opts_.NewNotifier(), fo);
  } else {
    auto created = NewFSWatcher(fo);
    if (!created) {
      return opts_.CreateFailedContext.empty() ? created.error() : created.error().Wrap(opts_.CreateFailedContext);
    }
    fs_ = std::move(*created);
  }
  // A new notifier holds no watches, so paths kept from an earlier run would count as watched when
  // they are not.
  watched_.clear();
  return {};
}

core::Error StoreWatcher::Run(const core::Context& ctx) {
  if (auto err = Open(ctx)) return err;
  if (auto err = backend_.Setup(*this)) {
    // Nothing would be saved, yet the watch goes on as if it were: say so.
    if (!opts_.SetupFailedLog.empty()) log::Debug(opts_.SetupFailedLog, {{"error", err}});
    if (!opts_.AgentName.empty()) WarnNotSavedLive(opts_.AgentName, err);
  }
  return Loop();
}

core::Error StoreWatcher::Loop() {
  EventLoop loop(ctx_, clock_);
  Debouncer settle(loop, opts_.Settle);
  // Both pointers refer to locals of this call. They are set before the first hook and cleared
  // before returning; outside that span Settle arms nothing and Finish only sets its flag.
  loop_ = &loop;
  settle_ = &settle;
  loop.Watch(*fs_);
  // One waiting mechanism for the periodic pass and check: a timer armed
  // again after each, with the period the store's state asks for.
  uint64_t reconcile = 0, poll = 0;
  // Zero means the timer was never armed. Later rounds reset the same id, which OnTimer compares
  // against to tell the timers apart.
  auto arm = [&](uint64_t& timer, core::Duration period) {
    if (timer == 0) {
      timer = loop.AddTimer(period);
    } else {
      loop.ResetTimer(timer, period);
    }
  };
  auto next_pass = [&] {
    // absent_ is read at each arming, so what a hook reports takes effect from the next period.
    // With 10 min and 5 s set, an absent store gets 5 s; with the second left at zero it gets 10
    // min.
    arm(reconcile, absent_ && opts_.ReconcileWhileAbsent.count() > 0 ? opts_.ReconcileWhileAbsent : opts_.Reconcile);
  };
  EventLoop::Handlers h;
  h.OnEvent = [&](const FSEvent& ev) { Guarded([&] { backend_.OnEvent(*this, ev); }); };
  h.OnError = [&](const core::Error& err) { Guarded([&] { backend_.OnError(*this, err); }); };
  h.OnTimer = [&](uint64_t id) {
    if (id == reconcile) {
      Guarded([&] { backend_.OnReconcile(*this); });
      next_pass();
    } else if (id == poll) {
      Guarded([&] { backend_.OnPoll(*this); });
      arm(poll, opts_.Poll);
    } else if (auto key = settle.TakeFired(id)) {
      // Erased before the hook runs, so that a Settle made inside OnSettled begins a new longest
      // wait instead of inheriting the old one.
      first_touch_.erase(*key);
      Guarded([&] { backend_.OnSettled(*this, *key); });
    }
  };
  h.OnEventsClosed = [&] {
    Guarded([&] { backend_.OnClosed(*this, true); });
    // OnClosed may itself have called Finish or Fail, so finish_ is read after the hook and wins
    // over OutlivesNotifier.
    return opts_.OutlivesNotifier && !finish_;
  };
  h.OnErrorsClosed = [&] {
    Guarded([&] { backend_.OnClosed(*this, false); });
    return opts_.OutlivesNotifier && !finish_;
  };
  finish_ = false;
  failure_ = core::Error();
  Guarded([&] { backend_.OnStart(*this); });
  if (opts_.Reconcile.count() > 0) next_pass();
  if (opts_.Poll.count() > 0) arm(poll, opts_.Poll);
  // When OnStart has already finished the watch, the loop is skipped and the last pass follows
  // directly.
  core::Error err = finish_ ? core::Error() : loop.Run(h);
  for (uint64_t timer : {reconcile, poll}) {
    if (timer != 0) loop.StopTimer(timer);
  }
  // Runs while the notifier is still open and before failure_ is read below, so the last pass can
  // still use the watches and its Fail still counts.
  Guarded([&] { backend_.OnStop(*this); });
  settle_ = nullptr;
  loop_ = nullptr;
  first_touch_.clear();
  CloseNotifier();
  // The backend's failure is the watch's, even when it was stopped
  // meanwhile.
  return failure_ ? failure_ : err;
}

template <typename Hook>
void StoreWatcher::Guarded(Hook&& hook) {
  // A hook that throws ends the watch with what it threw, not the process.
  try {
    hook();
  } catch (const std::exception& e) {
    Fail(core::Error::New(e.what()));
  } catch (...) {
    Fail(core::Error::New("unknown exception"));
  }
}

void StoreWatcher::CloseNotifier() {
  if (auto err = fs_->Close(); err && !opts_.CloseFailedLog.empty()) {
    log::Log(opts_.CloseFailedLevel, opts_.CloseFailedLog, {{"error", err}});
  }
}

// Callers hold mu_, so task_ is assigned before the new thread can publish its result. The result
// and done_ are set under one lock, so a waiter that sees done_ also sees the result.
void StoreWatcher::Launch(std::function<core::Error()> body) {
  task_ = std::thread([this, body = std::move(body)] {
    core::Error err = body();
    std::lock_guard lk(mu_);
    result_ = std::move(err);
    done_ = true;
    done_cv_.notify_all();
  });
}

void StoreWatcher::Start(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  task_ctx_ = ctx.WithCancel();
  Launch([this, c = task_ctx_] { return Run(c); });
}

// mu_ stays held through Open and Setup, so Setup must not call Stop or Wait here: they take the
// same lock. After an error started_ is still false, so the call can be made again.
core::Error StoreWatcher::StartAfterSetup(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return {};
  core::Context c = ctx.WithCancel();
  core::Error err = Open(c);
  if (!err) err = backend_.Setup(*this);
  if (err) {
    c.Cancel();
    if (fs_) CloseNotifier();
    return err;
  }
  started_ = true;
  task_ctx_ = c;
  Launch([this] { return Loop(); });
  return {};
}

core::Error StoreWatcher::Stop() {
  std::thread task;
  {
    std::lock_guard lk(mu_);
    if (!started_) return {};
    if (!stopped_) {
      stopped_ = true;
      task_ctx_.Cancel();
      task = std::move(task_);
    }
  }
  // Joined without mu_, because the task takes it to store its result; holding it here would
  // deadlock.
  if (task.joinable()) task.join();
  std::lock_guard lk(mu_);
  // Ending because it was stopped is no failure.
  if (result_.Is(core::ErrCanceled())) return {};
  return result_;
}

bool StoreWatcher::Wait(const core::Context& ctx) {
  // The callback takes mu_ before notifying, so a cancellation cannot slip in between the waiter's
  // test of ctx and its going to sleep.
  uint64_t id = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    done_cv_.notify_all();
  });
  bool done;
  {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return done_ || ctx.Done(); });
    done = done_;
  }
  ctx.RemoveCallback(id);
  return done;
}

void StoreWatcher::Finish() {
  finish_ = true;
  if (loop_) loop_->Stop();
}

void StoreWatcher::Fail(const core::Error& err) {
  if (!err) return;
  // The first failure is kept and later text is appended: "bad write" then "last pass failed"
  // gives "bad write\nlast pass failed".
  failure_ = failure_ ? failure_.WrapAs(failure_.Text() + "\n" + err.Text()) : err;
  Finish();
}

core::Error StoreWatcher::Watch(const std::string& path) {
  // Added again even when known: a directory removed and made anew lost
  // its watch, and adding a watched one changes nothing.
  if (auto err = fs_->Add(path)) return err;
  watched_.insert(path);
  return {};
}

// Each round climbs from target to the deepest level there, watches it, then looks one level
// below. Watches from earlier rounds stay in place; a caller wanting just one must remove the
// others, for instance through `placed`.
core::Result<std::string> StoreWatcher::WatchDeepest(const std::string& target,
                                                     const std::function<void(const std::string&)>& placed,
                                                     const std::function<bool(const std::string&)>& exists) {
  auto there = [&](const std::string& p) { return exists ? exists(p) : IsDirectory(p); };
  for (;;) {
    std::string dir = target;
    while (!there(dir)) {
      std::string up = DirName(dir);
      if (up == dir || up.empty() || up == ".") return std::string();
      dir = std::move(up);
    }
    if (auto err = Watch(dir)) return err;
    if (placed) placed(dir);
    if (dir == target) return dir;
    // The next level towards target: for /h/.agent/sessions watched at /h this is /h/.agent. At
    // the last level no slash is found and substr returns the whole target.
    const std::string below = target.substr(0, target.find('/', dir.size() + 1));
    if (!there(below)) return dir;
  }
}

core::Error StoreWatcher::Unwatch(const std::string& path) {
  // The path is forgotten before the notifier is asked, so it stays forgotten even when the
  // removal fails, as it does for a watch the notifier already dropped.
  if (!watched_.erase(path)) return {};
  return fs_->Remove(path);
}

void StoreWatcher::UnwatchExcept(const std::set<std::string>& keep,
                                 const std::function<void(const std::string&, const core::Error&)>& failed) {
  // Walks a copy, since Unwatch erases from watched_ and would invalidate the iterator.
  for (const auto& path : std::vector<std::string>(watched_.begin(), watched_.end())) {
    if (keep.count(path)) continue;
    if (auto err = Unwatch(path); err && failed) failed(path, err);
  }
}

// The given period is used as it is: SettleMaxWait does not shorten it, and no first touch is
// recorded.
core::Duration StoreWatcher::Settle(const std::string& key, core::Duration quiet) {
  if (!settle_) return {};
  settle_->Touch(key, quiet);
  return quiet;
}

core::Duration StoreWatcher::Settle(const std::string& key) {
  if (!settle_) return {};
  if (opts_.SettleMaxWait.count() <= 0) {
    settle_->Touch(key);
    return opts_.Settle;
  }
  // The quiet period, cut to what is left of the longest wait.
  const auto now = clock_->Steady();
  // try_emplace keeps the time of the first touch. With 300 ms quiet and a 2 s limit, a touch 1.75
  // s after the first leaves 250 ms, so 250 ms is armed; past the limit it is zero.
  const auto first = first_touch_.try_emplace(key, now).first->second;
  core::Duration left = opts_.SettleMaxWait - std::chrono::duration_cast<core::Duration>(now - first);
  if (left < core::Duration::zero()) left = core::Duration::zero();
  const core::Duration quiet = std::min(opts_.Settle, left);
  settle_->Touch(key, quiet);
  return quiet;
}

bool StoreWatcher::CancelSettle(const std::string& key) {
  // Without this, the next touch of the key would be measured from the cancelled burst.
  first_touch_.erase(key);
  return settle_ && settle_->Cancel(key);
}

void StoreWatcher::ForgetStampsExcept(const std::set<std::string>& listed,
                                      const std::function<void(const std::string&)>& dropped) {
  for (auto it = stamps_.begin(); it != stamps_.end();) {
    if (listed.count(it->first)) {
      ++it;
      continue;
    }
    // Called before the erase, because the path passed is the map's own key and dies with the
    // entry.
    if (dropped) dropped(it->first);
    it = stamps_.erase(it);
  }
}

core::Result<bool> LevelWatch::Move(StoreWatcher& w, const std::string& dir, const UnwatchFailed& failed) {
  if (auto err = w.Watch(dir)) return err;
  // When dir is the same path, removing the old watch would take away the one just placed. A
  // failed Watch has returned by now, leaving path_ and its watch as they were.
  if (!path_.empty() && path_ != dir) {
    if (auto err = w.Unwatch(path_); err && failed) failed(path_, err);
  }
  path_ = dir;
  return true;
}

core::Result<bool> LevelWatch::MoveTo(StoreWatcher& w, const std::string& dir, const UnwatchFailed& failed) {
  if (dir == path_) return false;
  return Move(w, dir, failed);
}

core::Result<bool> LevelWatch::MoveTo(StoreWatcher& w, const std::string& dir, const struct stat& st,
                                      const UnwatchFailed& failed) {
  if (dir == path_) {
    // An inode number is unique only within its device, so both must match. Even then the notifier
    // may have lost the watch, hence the look at its live list.
    if (st.st_dev == dev_ && st.st_ino == ino_) {
      const auto live = w.notifier()->WatchList();
      if (std::find(live.begin(), live.end(), dir) != live.end()) return false;
    }
    // A watch on the same path is replaced, not added beside the old one.
    if (auto err = w.Unwatch(path_); err && failed) failed(path_, err);
  }
  auto moved = Move(w, dir, failed);
  // Tests that the move succeeded, not the bool inside. After a failure the old identity stays, so
  // the next look compares against what was last watched.
  if (moved) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  return moved;
}

// Adds no watch itself: dir must already be watched through w, or the level would be recorded with
// nothing behind it.
bool LevelWatch::Placed(StoreWatcher& w, const std::string& dir, const UnwatchFailed& failed) {
  if (dir == path_) return false;
  if (!path_.empty()) {
    if (auto err = w.Unwatch(path_); err && failed) failed(path_, err);
  }
  path_ = dir;
  return true;
}

void LevelWatch::Drop(StoreWatcher& w, const UnwatchFailed& failed) {
  if (path_.empty()) return;
  if (auto err = w.Unwatch(path_); err && failed) failed(path_, err);
  path_.clear();
}

void CheckCounts::Count(const std::string& trigger) {
  std::lock_guard lk(mu_);
  ++counts_[trigger];
}

int CheckCounts::Checks(const std::string& trigger) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(trigger);
  return it == counts_.end() ? 0 : it->second;
}

// The owner is just an address to compare, and null means free, so a claim must pass a non-null
// pointer to hold the place.
core::Error SoleWatch::Claim(const void* owner) {
  std::lock_guard lk(mu_);
  if (owner_) return core::Error::New(refusal_);
  owner_ = owner;
  return {};
}

void SoleWatch::Release(const void* owner) {
  std::lock_guard lk(mu_);
  if (owner_ == owner) owner_ = nullptr;
}

// Only compares; a path keeps counting as changed until Record stores the new stamp.
bool StoreWatcher::Changed(const std::string& path, const FileStamp& now) const {
  auto it = stamps_.find(path);
  return it == stamps_.end() || !(it->second == now);
}

}  // namespace vellumark::kit
