/*
 * Follows a date tree of rollout files and hands the sessions of one project to a callback. Watch
 * claims the process-wide slot, finds the sessions root and an optional pinned day, and Start
 * builds an Active whose Tree receives the store watcher's events. Tree chooses which directories
 * to watch and calls back into CodexWatcher::Scan, which passes rollouts to ProcessFile: meta and
 * project check first, then ReadRollout, the session build and delivery. mu_ guards the active
 * watch and reads_mu_ the kept reads; Scan takes the second but not the first, because Stop holds
 * mu_ while it waits for the watcher task.
 */
#include "pkg/providers/codexcli/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <set>

#include "pkg/core/context.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/codexcli/store.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::codexcli {

namespace {

// Any stat failure counts as absent, a permission error included, and a symlink is judged by its
// target.
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Directory entries in ascending name order.
std::vector<kit::DirEntry> ReadDirAsc(const std::string& dir, core::Error* err) {
  // On failure the list is empty and *err is set; on success *err is left untouched, so callers
  // pass in a fresh Error and may loop over the result before looking at it. With zero-padded
  // names, name order is also date order.
  auto entries = kit::ReadDirEntries(dir, kit::DirOrder::kByName);
  if (!entries) {
    *err = entries.error();
    return {};
  }
  return std::move(entries).value();
}

// The date tree: the sessions root, the year, month and day directories
// of the watch window and a pinned day directory. While the root does not
// exist yet, its nearest existing ancestor is watched instead and the
// watch moves down as the levels appear.
class Tree : public kit::StoreBackend {
 public:
  Tree(CodexWatcher& owner, std::string project, std::string root, std::string pinned, core::Clock* clock)
      : owner_(owner), project_(std::move(project)), root_(std::move(root)), pinned_(std::move(pinned)),
        clock_(clock) {}

  // Reports success even when the root could not be watched. The outcome is left in ok_ and
  // waiting_, which OnStart reads to decide whether the watch goes on.
  core::Error Setup(kit::StoreWatcher& w) override {
    log::Info("startCodexSessionWatcher: Watcher task started", {{"sessionsRoot", root_}});
    struct stat st;
    // A missing root is the one case worth waiting for. Other stat failures go on to WatchRoot,
    // where the attempt to watch the root decides.
    if (::stat(root_.c_str(), &st) != 0 && errno == ENOENT) {
      // Codex creates the sessions root on its first run: wait for it, then
      // read every in-window day directory that came with it.
      log::Info("startCodexSessionWatcher: Sessions root missing, waiting for it", {{"sessionsRoot", root_}});
      waiting_ = true;
      WaitForRoot(w);
    } else {
      // With scan off, rollouts that exist at the start are not delivered until something changes
      // them.
      ok_ = WatchRoot(w, false);
      if (ok_) Watching(w);
    }
    return {};
  }

  // A root that could not be watched ends the watch.
  void OnStart(kit::StoreWatcher& w) override {
    // A wait that failed during Setup has cleared both flags, so it ends here too.
    if (!ok_ && !waiting_) w.Finish();
  }

  // While waiting, the event's content does not matter: it is just a reason to look again for the
  // root. Afterwards the event is handled first, then whatever DropQueuedFor pulled out of the
  // notifier meanwhile, so that arrival order is kept.
  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    if (waiting_) {
      WaitForRoot(w);
      return;
    }
    Handle(w, ev);
    while (!queued_.empty()) {
      // Checked before each queued event, so that a stop does not have to sit through a long
      // backlog of reads.
      if (w.context().Done()) return;
      // Taken out of the queue before it is handled: Handle can append to queued_ and erase from
      // it, which would leave a reference to the front dangling.
      kit::FSEvent next = std::move(queued_.front());
      queued_.pop_front();
      Handle(w, next);
    }
  }

  void OnError(kit::StoreWatcher& w, const core::Error& err) override {
    if (waiting_) {
      // An overflow may mean a level appeared: look again.
      log::Warn("Watcher error while waiting for directory", {{"error", err}});
      WaitForRoot(w);
      return;
    }
    log::UserWarn("Watcher error: {}\n", err.Text());
    log::Error("startCodexSessionWatcher: Watcher error", {{"error", err}});
  }

  // Losing the notifier before the root exists is a failure the user is told about; once the tree
  // is watched it is just logged. The flag says which of the two channels closed.
  void OnClosed(kit::StoreWatcher&, bool events) override {
    if (waiting_) {
      Failed(core::Error::New("file watcher closed while waiting for " + root_));
      return;
    }
    log::Info(events ? "startCodexSessionWatcher: Watcher events channel closed"
                     : "startCodexSessionWatcher: Watcher errors channel closed");
  }

  void OnStop(kit::StoreWatcher& w) override {
    if (ok_ && !waiting_ && w.context().Done()) log::Info("startCodexSessionWatcher: Context cancelled, stopping watcher");
    log::Info("startCodexSessionWatcher: Watcher task ended", {{"sessionsRoot", root_}});
  }

 private:
  // The walk below the root normally reaches the pinned day as well, and AddDirWatch then does
  // nothing here. The call matters when a level above that day could not be listed or watched.
  void Watching(kit::StoreWatcher& w) {
    if (!pinned_.empty()) WatchDayDir(w, pinned_, false);
    log::Info("startCodexSessionWatcher: Now watching for file and directory events");
  }

  // The root's nearest existing ancestor is watched until the root is
  // there; then the tree that came with it is watched and read.
  void WaitForRoot(kit::StoreWatcher& w) {
    // Arriving at the root itself is the end of the wait, so it is neither recorded as an ancestor
    // nor logged as one.
    auto placed = [&](const std::string& dir) {
      if (dir == root_ || !ancestor_.Placed(w, dir)) return;
      log::Info("Waiting for directory to appear", {{"path", root_}, {"watching", dir}});
    };
    auto watched = w.WatchDeepest(root_, placed);
    if (watched && watched->empty() && !root_.empty() && root_[0] != '/' && kit::IsDirectory(".")) {
      // A root relative to the working directory, none of whose levels
      // exist yet: the working directory is where it will appear.
      if (auto err = w.Watch(".")) {
        // Storing the error makes the check below report this failure instead of a missing
        // directory.
        watched = err;
      } else {
        placed(".");
        watched = std::string(".");
      }
    }
    if (!watched || watched->empty()) {
      const std::string at = kit::NearestDirectory(kit::DirName(root_));
      Failed(watched ? core::Error::Format("no existing directory above {}", root_)
                     : watched.error().Wrap("failed to watch " + at + " for " + root_ + " to appear"));
      w.Finish();
      return;
    }
    // The deepest existing level is still an ancestor: stay in the waiting state until the next
    // event.
    if (*watched != root_) return;
    ancestor_.Drop(w);
    waiting_ = false;
    log::Info("Directory appeared", {{"path", root_}});
    w.Forget(root_);  // taken over by the tree's own watch below
    // Scan is on because rollouts may have been written before their directories were watched, and
    // no event will announce those.
    ok_ = WatchRoot(w, true);
    if (ok_) {
      Watching(w);
    } else {
      w.Finish();
    }
  }

  // Clears both flags, which marks the watch as not established for OnStart and OnStop. It does
  // not end the store watcher; WaitForRoot calls Finish right after it.
  void Failed(const core::Error& err) {
    waiting_ = false;
    ok_ = false;
    log::UserError("Error watching sessions root: {}\n", err.Text());
    log::Error("startCodexSessionWatcher: Failed to watch sessions root", {{"error", err}});
  }

  // Does nothing for a directory already watched, so walks of the tree may overlap and be
  // repeated.
  core::Error AddDirWatch(kit::StoreWatcher& w, const std::string& dir) {
    if (w.Watching(dir)) return {};
    if (auto err = w.Watch(dir)) return err;
    log::Info("startCodexSessionWatcher: Added watch", {{"directory", dir}});
    return {};
  }

  void RemoveDirWatch(kit::StoreWatcher& w, const std::string& dir) {
    if (!w.Watching(dir)) return;
    if (auto err = w.Unwatch(dir)) {
      log::Debug("startCodexSessionWatcher: Failed to remove watch", {{"directory", dir}, {"error", err}});
    }
    log::Info("startCodexSessionWatcher: Removed watch", {{"directory", dir}});
  }

  // The clock is read on each call, so the window moves forward while a long watch runs.
  bool InScope(const std::string& dir) {
    return DirInWatchScope(dir, root_, pinned_, clock_->Now());
  }

  // A directory that has vanished since it was seen is passed over quietly; without the check,
  // Scan would log it as a read error.
  void ScanDayDir(const std::string& dir) {
    if (!Exists(dir)) return;
    log::Info("startCodexSessionWatcher: Scanning day directory", {{"directory", dir}});
    owner_.Scan(project_, dir, std::nullopt);
  }

  // The watch is placed before the scan. A rollout written between the two is then seen by at
  // least one of them, at the price of a possible second delivery; the other order could miss it.
  void WatchDayDir(kit::StoreWatcher& w, const std::string& dir, bool scan) {
    if (!InScope(dir)) {
      log::Debug("startCodexSessionWatcher: Day directory outside watch window, skipping", {{"directory", dir}});
      return;
    }
    if (auto err = AddDirWatch(w, dir)) {
      log::Error("startCodexSessionWatcher: Failed to watch day directory", {{"directory", dir}, {"error", err}});
      return;
    }
    if (scan) ScanDayDir(dir);
  }

  // A month outside the window gets no watch of its own but is still listed, because the pinned
  // day may lie in it.
  void WatchMonthDir(kit::StoreWatcher& w, const std::string& dir, bool scan) {
    if (InScope(dir)) {
      if (auto err = AddDirWatch(w, dir)) {
        log::Error("startCodexSessionWatcher: Failed to watch month directory", {{"directory", dir}, {"error", err}});
        return;
      }
    }
    core::Error err;
    for (const kit::DirEntry& e : ReadDirAsc(dir, &err)) {
      // Length alone picks the candidates; whether the name is a day inside the window is left to
      // the InScope check in WatchDayDir.
      if (e.is_dir && e.name.size() == 2) WatchDayDir(w, dir + "/" + e.name, scan);
    }
    if (err) log::Debug("startCodexSessionWatcher: Cannot read month directory", {{"directory", dir}, {"error", err}});
  }

  // Works like WatchMonthDir one level up. A failed watch gives up on the months below, while a
  // failed listing keeps the watch on the year, so months created later still raise events.
  void WatchYearDir(kit::StoreWatcher& w, const std::string& dir, bool scan) {
    if (InScope(dir)) {
      if (auto err = AddDirWatch(w, dir)) {
        log::Error("startCodexSessionWatcher: Failed to watch year directory", {{"directory", dir}, {"error", err}});
        return;
      }
    }
    core::Error err;
    for (const kit::DirEntry& e : ReadDirAsc(dir, &err)) {
      if (e.is_dir && e.name.size() == 2) WatchMonthDir(w, dir + "/" + e.name, scan);
    }
    if (err) log::Debug("startCodexSessionWatcher: Cannot read year directory", {{"directory", dir}, {"error", err}});
  }

  // Stale directories are collected first, so that nothing is unwatched while the watched list is
  // being walked. The root is exempt because new years appear in it, and the pinned day stays
  // because InScope accepts it at any age.
  void PruneWatchedDirs(kit::StoreWatcher& w) {
    std::vector<std::string> stale;
    for (const auto& d : w.Watched()) {
      if (d != root_ && !InScope(d)) stale.push_back(d);
    }
    for (const auto& d : stale) RemoveDirWatch(w, d);
  }

  // Watches the root and the in-window tree below it. scan: read every
  // in-window day directory in full (the tree appeared after the start).
  bool WatchRoot(kit::StoreWatcher& w, bool scan) {
    if (auto err = AddDirWatch(w, root_)) {
      log::UserError("Error watching sessions root: {}\n", err.Text());
      log::Error("startCodexSessionWatcher: Failed to watch sessions root", {{"error", err}});
      return false;
    }
    core::Error err;
    auto years = ReadDirAsc(root_, &err);
    // The root is watched even though it could not be listed, so this still counts as success:
    // directories created later are picked up through their events.
    if (err) {
      log::Warn("startCodexSessionWatcher: Cannot read sessions root", {{"directory", root_}, {"error", err}});
      return true;
    }
    for (const kit::DirEntry& e : years) {
      if (e.is_dir && e.name.size() == 4) WatchYearDir(w, root_ + "/" + e.name, scan);
    }
    return true;
  }

  // Moves events already queued for the same rollout out of the way: the
  // read about to happen sees everything they announce.
  void DropQueuedFor(kit::StoreWatcher& w, const std::string& file) {
    // Empties the notifier without blocking, behind the events already held, so those of other
    // rollouts keep their order and are handled by the loop in OnEvent.
    kit::FSEvent ev;
    while (w.notifier()->Events()->TryRecv(ev) == kit::RecvStatus::Item) queued_.push_back(std::move(ev));
    queued_.erase(std::remove_if(queued_.begin(), queued_.end(),
                                 [&](const kit::FSEvent& e) {
                                   // An event is dropped when it has no bits besides create, write
                                   // and chmod. Create|Write leaves 0 under the mask and goes;
                                   // Write|Remove leaves Remove and stays, since a read does not
                                   // stand in for a removal.
                                   return e.Name == file && (e.Op & ~(kit::kOpCreate | kit::kOpWrite | kit::kOpChmod)) == 0;
                                 }),
                  queued_.end());
  }

  // Rollout events lead to a scan, and creations at year, month or day depth extend the watch. An
  // event with none of the three bits, such as a bare chmod, is ignored.
  void Handle(kit::StoreWatcher& w, const kit::FSEvent& ev) {
    const bool create = ev.Has(kit::kOpCreate), write = ev.Has(kit::kOpWrite), remove = ev.Has(kit::kOpRemove);
    if (!create && !write && !remove) return;
    const std::string dir = kit::DirName(ev.Name);
    if (IsRolloutName(ev.Name)) {
      if (create || write) {
        log::Info("startCodexSessionWatcher: JSONL file event", {{"operation", ev.OpString()}, {"file", ev.Name}});
        // Must come before the scan. A write announced by an event taken now is already in the
        // file when it is read; emptying the queue after the read could discard news of a write
        // the read had missed.
        DropQueuedFor(w, ev.Name);
        owner_.Scan(project_, dir, ev.Name);
      } else {
        log::Info("startCodexSessionWatcher: JSONL file removed", {{"file", ev.Name}});
        // With the file gone there is nothing to read by name, so the directory is scanned and the
        // project's sessions that remain in it are delivered again.
        owner_.Scan(project_, dir, std::nullopt);
      }
      return;
    }
    if (!create) return;
    std::string kind = DirType(ev.Name, root_);
    if (kind == "year") {
      log::Info("startCodexSessionWatcher: New year directory created", {{"directory", ev.Name}});
      // New directories are walked with scan on, since they may have been filled before their
      // watch was placed. When 2026/05/11 is created in one go, the root may report just 2026; the
      // month, the day and its rollouts are then found by the walk.
      WatchYearDir(w, ev.Name, true);
    } else if (kind == "month") {
      log::Info("startCodexSessionWatcher: New month directory created", {{"directory", ev.Name}});
      WatchMonthDir(w, ev.Name, true);
    } else if (kind == "day") {
      log::Info("startCodexSessionWatcher: New day directory created", {{"directory", ev.Name}});
      WatchDayDir(w, ev.Name, true);
      // A new day is when older directories are likely to have left the window, so their watches
      // are released here.
      PruneWatchedDirs(w);
    }
  }

  CodexWatcher& owner_;
  std::string project_, root_, pinned_;
  core::Clock* clock_;
  // ok_ means the root is watched, waiting_ that an ancestor stands in for it. Both false after
  // Setup means the watch failed.
  bool ok_ = false, waiting_ = false;
  kit::LevelWatch ancestor_;
  // Events taken from the notifier ahead of their turn, oldest first; filled by DropQueuedFor and
  // emptied by OnEvent.
  std::deque<kit::FSEvent> queued_;
};

// Codex watches one project at a time in a process: a second start while
// a watch runs is refused rather than saving the same sessions twice.
kit::SoleWatch g_sole("a Codex session watcher is already running in this process");

}  // namespace

// The watch of a run or `watch` under way.
struct CodexWatcher::Active {
  Active(CodexWatcher& owner, std::string project, std::string root, std::string pinned, core::Clock* clock)
      : tree(owner, std::move(project), std::move(root), std::move(pinned), clock), watcher(tree, Options(clock)) {}
  static kit::StoreWatcherOptions Options(core::Clock* clock) {
    kit::StoreWatcherOptions o;
    o.Clock = clock;
    o.CloseFailedLog = "startCodexSessionWatcher: Error closing watcher";
    return o;
  }
  // Declared before the watcher, which is built on it. Members are destroyed in reverse order, so
  // the watcher goes first and the tree outlives it.
  Tree tree;
  kit::StoreWatcher watcher;
};

CodexWatcher::CodexWatcher() = default;

CodexWatcher::~CodexWatcher() {
  bool running;
  {
    // The lock is released before Stop is called, because Stop locks mu_ itself and std::mutex is
    // not recursive.
    std::lock_guard<std::mutex> lk(mu_);
    running = active_ != nullptr;
  }
  if (running) Stop();
}

void CodexWatcher::SetCallback(spi::SessionCallback callback) { sink_.SetCallback(std::move(callback)); }
void CodexWatcher::ClearCallback() { sink_.ClearCallback(); }
void CodexWatcher::SetDebugRaw(bool debug_raw) { sink_.SetDebugRaw(debug_raw); }

// Works on the text of the paths and looks at neither the disk nor the digits, so "abcd" below the
// root counts as a year. The root itself, paths outside it and deeper paths give "".
std::string DirType(const std::string& path, const std::string& root) {
  std::string p = kit::CleanPath(path), r = kit::CleanPath(root);
  // The size test comes first and keeps the index p[r.size()] in range. The slash test turns away
  // siblings that share the prefix: with root /r/sessions, the path /r/sessions-old/2026 has '-'
  // where the slash must be.
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') return "";
  std::string_view rel = std::string_view(p).substr(r.size() + 1);
  std::vector<size_t> lens;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    // Collects the length of each part: "2026/05/11" gives 4, 2, 2, a day, and "2026/5" gives 4,
    // 1, which matches no kind.
    lens.push_back((slash == std::string_view::npos ? rel.size() : slash) - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (lens.size() == 1 && lens[0] == 4) return "year";
  if (lens.size() == 2 && lens[0] == 4 && lens[1] == 2) return "month";
  if (lens.size() == 3 && lens[0] == 4 && lens[1] == 2 && lens[2] == 2) return "day";
  return "";
}

bool DirInWatchScope(const std::string& dir, const std::string& root, const std::string& pinned_day_dir,
                     core::SysTime now) {
  // The pinned day is matched as an exact string, so both paths must be spelled alike, without a
  // trailing slash on one of them.
  if (!pinned_day_dir.empty() && dir == pinned_day_dir) return true;
  // The cutoff is worked out in local time. With now at noon on 20 May, 2026/05/13 is still inside
  // the window and 2026/05/12 is not.
  kit::ZonedTime cutoff = kit::WatchWindowCutoff(kit::ZonedTime{now, kit::TimeZone::Local});
  return kit::DateDirWithinWatchWindow(dir, root, 3, cutoff);
}

core::Error CodexWatcher::Watch(const std::string& project_path, const std::string& resume_session_id,
                                WatcherOptions opts) {
  // A refused claim returns without a release, since the slot belongs to the watch already
  // running, which may be this object's own.
  if (auto refused = g_sole.Claim(this)) return refused;
  // The steps run inside a lambda so that any error they return passes through the single release
  // below; otherwise a failed start would block later ones.
  core::Error err = [&]() -> core::Error {
    log::Info("WatchForCodexSessions: Starting Codex session watcher",
              {{"projectPath", project_path}, {"resumeSessionID", resume_session_id}});
    auto home = Hooks().UserHomeDir();
    if (!home) {
      log::Error("WatchForCodexSessions: Failed to get home directory", {{"error", home.error()}});
      return home.error().Wrap("failed to get home directory");
    }
    const std::string root = CodexSessionsRoot(*home);
    log::Info("WatchForCodexSessions: Sessions root", {{"path", root}});
    std::string pinned;
    // A resumed session that cannot be found fails the start. Going on without its day directory
    // could leave an old session unwatched, outside the window.
    if (!resume_session_id.empty()) {
      log::Info("WatchForCodexSessions: Finding directory for resumed session", {{"sessionID", resume_session_id}});
      auto found = FindCodexSessions(project_path, resume_session_id, false);
      if (!found) return found.error().Wrap("failed to find resumed session");
      if (found->empty()) return core::Error::Format("resumed session {} not found", resume_session_id);
      pinned = kit::DirName(found->front().SessionPath);
      log::Info("WatchForCodexSessions: Found resumed session directory", {{"directory", pinned}});
    }
    return Start(project_path, root, pinned, opts.Clock ? opts.Clock : core::RealClock());
  }();
  if (err) g_sole.Release(this);
  return err;
}

core::Error CodexWatcher::Start(const std::string& project_path, const std::string& sessions_root,
                                const std::string& pinned_day_dir, core::Clock* clock) {
  log::Info("startCodexSessionWatcher: Creating hierarchical watcher",
            {{"sessionsRoot", sessions_root}, {"pinnedDayDir", pinned_day_dir}});
  std::lock_guard<std::mutex> lk(mu_);
  // Set before the watcher starts, because the watcher task reads it in Scan without holding mu_.
  clock_.store(clock);
  auto active = std::make_unique<Active>(*this, project_path, sessions_root, pinned_day_dir, clock);
  // Changes made once this returns are seen: the initial watches are in
  // place (the agent is launched only after that).
  if (auto err = active->watcher.StartAfterSetup(core::Context::Background())) {
    return core::Error::New("failed to create file watcher: " + err.Text());
  }
  active_ = std::move(active);
  return {};
}

// Holds mu_ until the task has ended, so code run by that task, callbacks included, must not take
// mu_. Calling it with no watch active is harmless: the slot is not released and just the kept
// reads are cleared.
void CodexWatcher::Stop() {
  log::Info("StopWatcher: Signaling watcher to stop");
  std::lock_guard<std::mutex> lk(mu_);
  log::Info("StopWatcher: Waiting for watcher task");
  if (active_) {
    active_->watcher.Stop();
    active_.reset();
    g_sole.Release(this);
  }
  {
    // What was read is held only while the store is watched.
    std::lock_guard<std::mutex> rl(reads_mu_);
    // Cleared after the task has ended, so that a scan still under way cannot put a read back.
    reads_.clear();
  }
  log::Info("StopWatcher: Watcher stopped");
}

// Tries to extend the kept read of this file by its appended lines and falls back to a whole read.
// reads_mu_ is held throughout, file access included, so a mark and its records change together
// and concurrent scans take turns.
core::Result<RolloutRead> CodexWatcher::ReadRollout(const std::string& file) {
  // Rollouts are read for at most this many sessions at once.
  constexpr size_t kKeptReads = 4;
  std::lock_guard<std::mutex> lk(reads_mu_);
  for (auto it = reads_.begin(); it != reads_.end(); ++it) {
    if (it->path != file) continue;
    std::string added;
    if (kit::ReadAppendedLines(file, it->mark, added)) {
      ContinueCodexJSONL(file, std::move(added), it->read);
      // Moves the entry to the front without copying its records; the list order decides which one
      // is dropped when it grows too long.
      reads_.splice(reads_.begin(), reads_, it);
      // The build consumes what it is given.
      return reads_.front().read;
    }
    // The kept read can no longer be extended, so it is discarded and the file is read whole
    // below. The loop has to end here, as erasing invalidates the iterator.
    reads_.erase(it);
    break;
  }
  kit::ReadMark before, after;
  // The mark is taken before the read and again after it. Equal marks show that the records belong
  // to exactly that state of the file, from which appended lines can later be added.
  const bool marked = kit::MarkFileEnd(file, before);
  auto read = ReadSessionRawData(file);
  if (!read) return read;
  // Kept only when the file ended with a whole line and did not change
  // while it was read.
  if (marked && kit::MarkFileEnd(file, after) && before == after) {
    reads_.push_front(KeptRead{file, std::move(after), *read});
    // A fifth rollout pushes out the one used least recently; its next change costs a whole read.
    if (reads_.size() > kKeptReads) reads_.pop_back();
  }
  return read;
}

// An error means the file could not be used. A session of another project, an empty one and one
// without a user message return success and deliver nothing. The meta is checked first, so
// rollouts of other projects are not read in full.
core::Error CodexWatcher::ProcessFile(const std::string& file, const std::string& project_path,
                                      const std::string& normalized_project, const spi::SessionCallback& callback) {
  auto meta = LoadCodexSessionMeta(file);
  if (!meta) return meta.error().Wrap("failed to load session meta");
  std::string id(core::TrimUnicodeSpace(meta->Payload.ID));
  std::string cwd = NormalizeCodexPath(meta->Payload.CWD);
  if (cwd.empty()) {
    log::Debug("processCodexSessionFile: Session meta missing cwd", {{"sessionID", id}, {"path", file}});
    return core::Error::New("session meta missing cwd");
  }
  // Falls back to the path as given when it could not be normalized.
  const std::string& want = normalized_project.empty() ? project_path : normalized_project;
  if (!CodexPathsMatch(cwd, want)) {
    log::Debug("processCodexSessionFile: Session does not match project path",
               {{"sessionID", id}, {"sessionCWD", cwd}, {"projectPath", want}});
    return {};
  }
  log::Info("processCodexSessionFile: Session matched project", {{"sessionID", id}, {"sessionPath", file}});
  // The meta is moved from here, which is why the ID and working directory were copied out above.
  CodexSessionInfo info{id, file, std::make_shared<const CodexSessionMeta>(std::move(meta).value())};
  if (!info.SessionID.empty()) {
    if (auto bad = kit::ValidateSessionID(info.SessionID)) {
      return bad.Wrap("unsafe session ID in " + file).Wrap("failed to process session");
    }
  }
  auto read = ReadRollout(file);
  if (!read) return read.error().Wrap("failed to read session data").Wrap("failed to process session");
  auto s = ProcessReadSessionToAgentChat(info, std::move(read).value(), project_path, sink_.DebugRaw());
  if (!s) return s.error().Wrap("failed to process session");
  // The result has two layers: an error, checked above, and a value that may still hold no
  // session.
  if (!s->has_value()) {
    log::Debug("processCodexSessionFile: Skipping empty session", {{"sessionID", id}});
    return {};
  }
  // An empty slug is taken to mean that no user message has been written yet; a later write brings
  // the file back here.
  if ((*s)->Slug.empty()) {
    log::Debug("processCodexSessionFile: Skipping session without user message", {{"sessionID", id}});
    return {};
  }
  log::Info("processCodexSessionFile: Calling callback for session", {{"sessionID", id}});
  spi::DeliverSession("processCodexSessionFile", callback, &**s);
  return {};
}

// Runs on the watcher task and may also be called directly, with or without a watch. Standard
// exceptions are logged and stop here, so they do not reach the watcher task, though one thrown
// midway leaves the rest of the directory unread.
void CodexWatcher::Scan(const std::string& project_path, const std::string& session_dir,
                        const std::optional<std::string>& changed_file) {
  try {
    log::Info("ScanCodexSessions: === START SCAN ===", {{"timestamp", encoding::FormatRFC3339(clock_.load()->Now())}});
    if (changed_file) {
      log::Info("ScanCodexSessions: Scanning with changed file",
                {{"projectPath", project_path}, {"sessionDir", session_dir}, {"changedFile", *changed_file}});
    } else {
      log::Info("ScanCodexSessions: Scanning all sessions", {{"projectPath", project_path}, {"sessionDir", session_dir}});
    }
    // Fetched once per scan, so a directory scan uses the same callback throughout. After
    // ClearCallback a new scan returns here without reading anything.
    spi::SessionCallback cb = sink_.Callback();
    if (!cb) {
      log::Error("ScanCodexSessions: No callback provided - this should not happen");
      return;
    }
    std::string norm = NormalizeCodexPath(project_path);
    if (norm.empty()) log::Debug("ScanCodexSessions: Unable to normalize project path", {{"projectPath", project_path}});
    if (changed_file) {
      if (auto err = ProcessFile(*changed_file, project_path, norm, cb)) {
        log::Debug("ScanCodexSessions: Failed to process changed file", {{"file", *changed_file}, {"error", err}});
      }
    } else {
      core::Error err;
      auto entries = ReadDirAsc(session_dir, &err);
      if (err) {
        log::Error("ScanCodexSessions: Failed to read session directory", {{"directory", session_dir}, {"error", err}});
        return;
      }
      for (const kit::DirEntry& e : entries) {
        if (e.is_dir || !IsRolloutName(e.name)) continue;
        const std::string file = session_dir + "/" + e.name;
        // A failing file, such as a rollout whose meta line is not complete yet, is logged and
        // does not keep the others from being delivered.
        if (auto perr = ProcessFile(file, project_path, norm, cb)) {
          log::Debug("ScanCodexSessions: Failed to process session file", {{"file", file}, {"error", perr}});
        }
      }
      log::Info("ScanCodexSessions: Processing complete");
    }
    log::Info("ScanCodexSessions: === END SCAN ===", {{"timestamp", encoding::FormatRFC3339(clock_.load()->Now())}});
  } catch (const std::exception& e) {
    log::UserWarn("PANIC in ScanCodexSessions: {}\n", e.what());
    log::Error("ScanCodexSessions: PANIC recovered", {{"panic", std::string(e.what())}});
  }
}

}  // namespace vellumark::providers::codexcli
