/*
 * Follows one project's Claude Code transcripts on disk and hands changed sessions to a callback.
 * A start call wraps a Store in a Task, whose kit watcher drives the Store through its hooks while
 * the Store moves from waiting for directories to watching single .jsonl files. Events, listings
 * and expired holds all lead to ScanJSONLFiles, which reads through live_, parks the session in
 * gate_ while shell tool uses are open, and otherwise converts and delivers it. Stop ends the
 * tasks first, then flushes gate_ and clears live_, so the callback must stay set until Stop
 * returns if held sessions are to arrive.
 */
#include "pkg/providers/claudecode/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/livesession.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::claudecode {

namespace {

// Last component of the cleaned path: "/home/u/.claude" gives ".claude", and a path without a
// slash comes back whole.
std::string Base(const std::string& path) {
  std::string clean = kit::CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Parent of the cleaned path, never empty: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives
// ".".
std::string Dir(const std::string& path) {
  std::string clean = kit::CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string Timestamp(core::Clock* clock) { return encoding::FormatRFC3339(clock->Now(), false); }

}  // namespace

// ---- Helpers ----

WatchChanges ReconcileFileWatches(const std::map<std::string, core::SysTime>& current,
                                  const std::set<std::string>& watched, core::SysTime cutoff) {
  // With a cutoff of 100, current {a: 100, b: 99} and watched {b, c}, the result adds a and
  // removes b (too old) and c (gone). The two lists cannot overlap, since one takes unwatched
  // paths and the other watched ones.
  WatchChanges out;
  for (const auto& [path, mtime] : current) {
    // The cutoff itself counts as recent here and in the removal test below, so a file exactly on
    // it is not added and dropped in turn.
    if (!watched.count(path) && mtime >= cutoff) out.add.push_back(path);
  }
  for (const auto& path : watched) {
    auto it = current.find(path);
    if (it == current.end() || it->second < cutoff) out.remove.push_back(path);
  }
  return out;
}

// The oldest modification time still worth a watch. If the calendar step gives no value, plain
// 24-hour days are used, so days = 2 means 48 hours before now.
core::SysTime WatchCutoff(core::SysTime now, int days) {
  // By the calendar, so a summer-time change keeps the clock time.
  return encoding::AddLocalDays(now, -days).value_or(now - std::chrono::hours(24 * days));
}

// Returns nullopt both for empty input and when ProcessSession yields nothing; ScanJSONLFiles then
// skips the callback. The span is mutable, so callers should not count on the records being
// unchanged afterwards.
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(const std::string& session_uuid,
                                                               std::span<JSONLRecord> records,
                                                               const std::string& workspace_root, bool debug_raw) {
  if (records.empty()) return std::nullopt;
  auto out = ProcessSession(session_uuid, records, workspace_root, debug_raw);
  if (!out) {
    // Filtered again just to explain the missing result: the warning is logged when records remain
    // and the first of them has no timestamp. A session that is empty after filtering stays
    // silent.
    std::span<JSONLRecord> kept = FilterWarmupMessages(records);
    if (!kept.empty() && !StrField(kept.front().Data, "timestamp")) {
      log::Warn("convertToAgentChatSession: No timestamp found in root record");
    }
  }
  return out;
}

// ---- Watcher state ----

Watcher::Watcher(WatcherOptions opts)
    : opts_(opts),
      clock_(opts.Clock ? opts.Clock : core::RealClock()),
      gate_(clock_, opts.ShellGateMaxWait) {}

// Tasks hold a reference to this watcher, so they are stopped before the members go away. mu_ is
// released before EndTasks, so stopping does not hold up a Context() call. After an earlier Stop
// the task list is already empty.
Watcher::~Watcher() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ctx_) ctx_->Cancel();
  }
  EndTasks();
}

void Watcher::SetCallback(spi::SessionCallback callback) { sink_.SetCallback(std::move(callback)); }
void Watcher::ClearCallback() { sink_.ClearCallback(); }
void Watcher::SetDebugRaw(bool debug_raw) { sink_.SetDebugRaw(debug_raw); }
void Watcher::SetWorkspaceRoot(std::string root) { sink_.SetProject(std::move(root)); }

// Returns a copy taken under the lock, so a later NewContext does not change the context a task
// was started with. Before the first NewContext it is the background context; tasks started on
// that are ended by EndTasks, not by cancelling ctx_.
core::Context Watcher::Context() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ctx_ ? *ctx_ : core::Context::Background();
}

// A context cancelled by Stop stays cancelled, so watching again needs a fresh one.
void Watcher::NewContext() {
  std::lock_guard<std::mutex> lk(mu_);
  ctx_ = core::Context::Background().WithCancel();
}

// ---- The watcher's task ----

// Claude Code's store for one project. A task that starts in the set-up
// phase waits for the configuration and projects directories (names
// compared ignoring case), then carries on as a project task: it waits for
// the project's transcript folder in its parent, then watches the folder's
// recently changed transcripts one file at a time and lists the folder on
// the kit's periodic pass.
class Watcher::Store : public kit::StoreBackend {
 public:
  // One watcher serves all phases, and the phase decides what an event, an error or a periodic
  // pass means. A project task also starts out as kSetup, until BeginProject moves it to kFolder
  // or kMonitor; kEnded ignores whatever still comes in.
  enum class Phase { kSetup, kFolder, kMonitor, kEnded };

  explicit Store(Watcher& w) : w_(w) {}

  // The set-up phase: watch_dir is watched for watching_for to appear.
  void ForSetup(std::string project_path, std::string claude_dir, std::string projects_dir, std::string watch_dir,
                std::string watching_for) {
    phase_ = Phase::kSetup;
    project_path_ = std::move(project_path);
    claude_dir_ = std::move(claude_dir);
    projects_dir_ = std::move(projects_dir);
    watch_dir_ = std::move(watch_dir);
    watching_for_ = std::move(watching_for);
  }
  // The project phase on a transcript folder (which need not exist yet).
  void ForProject(std::string folder) {
    // Both spellings start out equal; Monitor may later correct listing_dir_ to the one on disk.
    // When called before the start, begin_project_ makes Setup add no watch and OnStart go
    // straight to BeginProject.
    project_dir_ = listing_dir_ = std::move(folder);
    begin_project_ = true;
  }

  // Lets StartTask tell a failure inside Setup from one that came before it.
  bool SetupRan() const { return setup_ran_; }
  bool Ended() const { return ended_.load(); }

  core::Error Setup(kit::StoreWatcher& sw) override {
    setup_ran_ = true;
    // A project task adds its watches in BeginProject, where a failure is logged and ends the task
    // instead of failing the start call.
    if (begin_project_) return {};
    log::Info("WatchForClaudeSetup: Adding directory to watcher", {{"directory", watch_dir_}});
    if (auto err = sw.Watch(watch_dir_)) return core::Error::Format("failed to watch directory {}: {}", watch_dir_, err.Text());
    log::Info("WatchForClaudeSetup: Successfully started watching", {{"directory", watch_dir_}});
    return {};
  }

  void OnStart(kit::StoreWatcher& sw) override {
    if (begin_project_) {
      BeginProject(sw);
      return;
    }
    // A directory created between the look-up and the watch sends no event.
    if (AlreadyThere()) Created(sw, kit::JoinPath(watch_dir_, watching_for_));
  }

  void OnEvent(kit::StoreWatcher& sw, const kit::FSEvent& ev) override {
    switch (phase_) {
      case Phase::kSetup:
        log::Info("WatchForClaudeSetup: Received event", {{"operation", ev.OpString()}, {"path", ev.Name}});
        // The watched directory also reports its other entries, so just the creation of the
        // awaited name counts. Case is ignored, as the name on disk may be spelled differently.
        if (ev.Has(kit::kOpCreate) && core::ASCIIEqualFold(Base(ev.Name), watching_for_)) Created(sw, ev.Name);
        break;
      case Phase::kFolder:
        FolderEvent(sw, ev);
        break;
      case Phase::kMonitor:
        MonitorEvent(ev);
        break;
      case Phase::kEnded:
        break;
    }
  }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    switch (phase_) {
      case Phase::kSetup:
        log::UserWarn("Watcher error: {}", err.Text());
        log::Error("WatchForClaudeSetup: Watcher error", {{"error", err}});
        break;
      case Phase::kFolder:
        log::UserWarn("Watcher error while waiting for project directory: {}", err.Text());
        log::Error("startProjectWatcher: Watcher error", {{"error", err}});
        break;
      case Phase::kMonitor:
        log::UserError("Watcher error: {}", err.Text());
        break;
      case Phase::kEnded:
        break;
    }
  }

  void OnClosed(kit::StoreWatcher&, bool events) override {
    if (phase_ != Phase::kFolder) return;
    log::Info(events ? "startProjectWatcher: Watcher events channel closed"
                     : "startProjectWatcher: Watcher errors channel closed");
  }

  // The periodic listing: new transcripts, old ones dropped, expired holds.
  void OnReconcile(kit::StoreWatcher& sw) override {
    // Before the monitor phase there is no transcript folder to list and no file watch to bring up
    // to date.
    if (phase_ != Phase::kMonitor) return;
    // Newly watched files are scanned at once, because what was written before their watch was in
    // place sent no event.
    List(sw, true);
    // The gate hands back sessions held past its limit. They are scanned with the gate bypassed;
    // otherwise a shell tool use that is still open would park them again.
    w_.gate_.FlushExpired(w_.clock_->Now(), [this](const DeferredSession& key, const DeferredScan& scan) {
      w_.ScanJSONLFiles(key.claudeProjectDir, scan.file, true);
    });
  }

  void OnStop(kit::StoreWatcher& sw) override {
    // The messages depend on the phase the task was in, so phase_ is overwritten at the very end.
    if (sw.context().Done()) {
      if (phase_ == Phase::kFolder) {
        log::Info("startProjectWatcher: Context cancelled while waiting for directory creation");
      } else if (phase_ == Phase::kMonitor) {
        log::Info("startProjectWatcher: Context cancelled, stopping watcher");
      }
    }
    if (project_started_) log::Info("startProjectWatcher: Watcher task exiting, closing watcher");
    phase_ = Phase::kEnded;
    ended_ = true;
  }

 private:
  void End(kit::StoreWatcher& sw) {
    // Set before Finish, so events that still arrive fall into the ignored phase.
    phase_ = Phase::kEnded;
    sw.Finish();
  }

  // ---- The set-up phase ----

  // True when the awaited directory appeared before its watch was in place.
  bool AlreadyThere() const { return kit::Present(kit::JoinPath(watch_dir_, watching_for_)); }

  // Reached when the awaited directory appears, by event or by look-up. If it was the
  // configuration directory, the wait moves on to "projects" inside it; if it was "projects"
  // itself, set-up is complete.
  void Created(kit::StoreWatcher& sw, const std::string& path) {
    log::Info("Detected creation", {{"path", path}});
    log::Info("WatchForClaudeSetup: Target directory created", {{"path", path}});
    log::Info("WatchForClaudeSetup: Waiting 1 second for things to settle");
    // Gives whoever creates the directory time to fill it before it is examined. The hook does not
    // return until this sleep is over.
    w_.clock_->Sleep(w_.opts_.SetupSettle);
    if (watching_for_ == Base(claude_dir_)) {
      log::Info("WatchForClaudeSetup: Claude config directory was created, checking if projects exists",
                {{"claudeDir", claude_dir_}});
      // Both directories may be created in one go, and "projects" sent no event here because its
      // parent was not being watched yet.
      if (kit::Present(projects_dir_)) {
        log::Info("WatchForClaudeSetup: projects directory already exists!");
        SetupDone(sw);
        return;
      }
      log::Info("WatchForClaudeSetup: projects directory does not exist, switching watcher");
      (void)sw.Unwatch(watch_dir_);
      // Changed after the old directory is unwatched, since that call needs the old value, and
      // before the look-up below, since AlreadyThere reads both members.
      watch_dir_ = claude_dir_;
      watching_for_ = "projects";
      log::Info("WatchForClaudeSetup: Switching to watch", {{"watchDir", watch_dir_}, {"watchingFor", watching_for_}});
      if (auto err = sw.Watch(watch_dir_)) {
        log::UserWarn("Error switching to watch Claude directory {}: {}", claude_dir_, err.Text());
        log::Error("WatchForClaudeSetup: Failed to switch watcher", {{"error", err}});
        End(sw);
        return;
      }
      log::Info("Now watching for creation of projects directory", {{"projectsDir", projects_dir_}});
      // Covers a "projects" directory made between the check above and the new watch.
      if (AlreadyThere()) SetupDone(sw);
      return;
    }
    SetupDone(sw);
  }

  // The projects directory exists: the same task goes on as the project's.
  void SetupDone(kit::StoreWatcher& sw) {
    log::Info("WatchForClaudeSetup: Projects directory should now exist, cleaning up watcher");
    (void)sw.Unwatch(watch_dir_);
    log::Info("Claude projects directory now exists, starting normal file watcher\n");
    log::Info("WatchForClaudeSetup: Getting project directory name");
    // Can be asked for only now: while the projects directory is missing this look-up fails, which
    // is what sent WatchForProjectDir into the set-up phase.
    auto folder = GetClaudeCodeProjectDir(project_path_);
    if (!folder) {
      log::UserWarn("Error getting project directory after Claude setup: {}", folder.error().Text());
      log::Error("WatchForClaudeSetup: Failed to get project directory", {{"error", folder.error()}});
      End(sw);
      return;
    }
    log::Info("WatchForClaudeSetup: Project directory will be", {{"directory", *folder}});
    log::Info("startProjectWatcher: Creating file watcher", {{"directory", *folder}});
    // Setup and OnStart have already run for this task, so recording the folder is not enough and
    // BeginProject is called directly.
    ForProject(*folder);
    log::Info("WatchForClaudeSetup: Successfully started project watcher");
    BeginProject(sw);
  }

  // ---- The project phase ----

  void BeginProject(kit::StoreWatcher& sw) {
    project_started_ = true;
    log::Info("startProjectWatcher: Watcher task started", {{"directory", project_dir_}});
    struct stat st;
    // Whatever makes stat fail, not just a missing folder, leads to waiting in the parent. errno
    // is passed on by value because later calls may overwrite it.
    if (::stat(project_dir_.c_str(), &st) != 0) {
      WaitForFolder(sw, errno);
      return;
    }
    log::Info("startProjectWatcher: Project directory exists");
    log::Info("startProjectWatcher: Waiting for JSONL file system events");
    Monitor(sw);
  }

  // Watches the parent until the project folder appears. Without a watch on the parent nothing
  // could report the folder, so a failure there ends the task.
  void WaitForFolder(kit::StoreWatcher& sw, int stat_errno) {
    parent_ = Dir(project_dir_);
    name_ = Base(project_dir_);
    log::Warn("startProjectWatcher: Cannot access project directory, watching parent",
              {{"error", kit::NewOSError("stat", project_dir_, stat_errno)}, {"parentDir", parent_}, {"projectName", name_}});
    if (auto err = sw.Watch(parent_)) {
      log::UserError("Error watching parent directory: {}", err.Text());
      log::Error("startProjectWatcher: Failed to watch parent directory", {{"error", err}});
      End(sw);
      return;
    }
    log::Info("startProjectWatcher: Now watching for events in parent directory");
    // A folder created between the look-up and the watch sends no event.
    if (struct stat st; ::stat(project_dir_.c_str(), &st) == 0) {
      (void)sw.Unwatch(parent_);
      Monitor(sw);
      return;
    }
    phase_ = Phase::kFolder;
  }

  void FolderEvent(kit::StoreWatcher& sw, const kit::FSEvent& ev) {
    std::string base = Base(ev.Name);
    bool same = core::ASCIIEqualFold(base, name_);
    log::Info("startProjectWatcher: Parent directory event",
              {{"operation", ev.OpString()}, {"path", ev.Name}, {"lookingFor", name_}});
    log::Info("startProjectWatcher: Event basename comparison",
              {{"basename", base}, {"comparingWith", name_}, {"equalFold", same}});
    if (!ev.Has(kit::kOpCreate) || !same) return;
    log::Info("startProjectWatcher: Detected project directory creation", {{"path", ev.Name}});
    log::Info("startProjectWatcher: Initial scan disabled; waiting for JSONL events");
    // Takes the spelling from the event: if name_ is "-home-u-App" and the event says
    // "-home-u-app", the second is used from here on.
    project_dir_ = kit::JoinPath(parent_, base);
    listing_dir_ = project_dir_;
    (void)sw.Unwatch(parent_);
    Monitor(sw);
  }

  void Monitor(kit::StoreWatcher& sw) {
    phase_ = Phase::kMonitor;
    // The folder may be spelled differently from the computed name on a
    // case-insensitive file system; watches use the spelling on disk.
    std::string parent = Dir(project_dir_);
    std::string name = Base(project_dir_);
    // Stays in use when the parent cannot be read or has no matching entry.
    listing_dir_ = project_dir_;
    if (auto entries = kit::ReadDirEntries(parent, kit::DirOrder::kListed)) {
      for (const kit::DirEntry& e : *entries) {
        if (core::ASCIIEqualFold(e.name, name)) {
          listing_dir_ = kit::JoinPath(parent, e.name);
          break;
        }
      }
    }
    log::Info("startProjectWatcher: Now monitoring project directory for changes", {{"directory", listing_dir_}});
    // Transcripts already present are watched but not scanned, so old sessions are not delivered
    // until they change.
    List(sw, false);
    log::Info("startProjectWatcher: Successfully monitoring project directory for future changes");
  }

  void MonitorEvent(const kit::FSEvent& ev) {
    if (!ev.Name.ends_with(".jsonl")) return;
    // Tested before create and write, so an event that carries both kinds is not scanned. Once the
    // path has left files_, the next listing can watch it again if a file of that name is back.
    if (ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename)) {
      // The notifier drops its own watch of a file that went away.
      files_.erase(ev.Name);
      return;
    }
    if (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite)) {
      log::Info("JSONL file modified", {{"file", ev.Name}, {"operation", ev.OpString()}});
      // Scans are given project_dir_, not listing_dir_, because the gate files held sessions under
      // this folder name and must see the same one each time.
      w_.ScanJSONLFiles(project_dir_, ev.Name, false);
    }
  }

  // Brings the file watches in line with the folder as it is now. If the folder cannot be read,
  // the present watches are left alone until a later listing succeeds.
  void List(kit::StoreWatcher& sw, bool rescan_added) {
    auto names = kit::ListDirNames(listing_dir_, kit::DirNames::kAll, ".jsonl");
    if (!names) {
      log::Debug("startProjectWatcher: Cannot read project directory",
                 {{"directory", listing_dir_}, {"error", names.error()}});
      return;
    }
    std::map<std::string, core::SysTime> current;
    for (const std::string& name : *names) {
      std::string path = kit::JoinPath(listing_dir_, name);
      struct stat st;
      // A file that vanished since the listing is left out of current, so its watch is dropped
      // below. lstat does not follow links, so a link counts with its own modification time.
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      current.emplace(std::move(path), kit::ModTime(st));
    }

    kit::FSWatcher& fs = *sw.notifier();
    WatchChanges changes =
        ReconcileFileWatches(current, files_, WatchCutoff(w_.clock_->Now(), w_.opts_.WatchWindowDays));
    for (const auto& file : changes.remove) {
      // The entry leaves files_ even when Remove fails, since the notifier may already have let go
      // of a file that is gone.
      if (auto err = fs.Remove(file)) {
        log::Debug("startProjectWatcher: Failed to remove file watch", {{"file", file}, {"error", err}});
      }
      files_.erase(file);
      log::Info("startProjectWatcher: Removed file watch", {{"file", file}});
    }
    for (const auto& file : changes.add) {
      if (auto err = fs.Add(file)) {
        // Tried again at the next listing.
        log::Debug("startProjectWatcher: Failed to watch file", {{"file", file}, {"error", err}});
        continue;
      }
      files_.insert(file);
      log::Info("startProjectWatcher: Added file watch", {{"file", file}});
      if (rescan_added) w_.ScanJSONLFiles(project_dir_, file, false);
    }
  }

  // Must outlive the store; the watcher's destructor stops its tasks before its members are
  // destroyed.
  Watcher& w_;
  Phase phase_ = Phase::kSetup;
  bool begin_project_ = false, project_started_ = false, setup_ran_ = false;
  // Atomic because RunningTasks reads it from outside the task.
  std::atomic<bool> ended_{false};
  // The set-up phase.
  std::string project_path_, claude_dir_, projects_dir_, watch_dir_, watching_for_;
  // The project phase.
  std::string project_dir_;  // what rescans are given
  std::string listing_dir_;  // the folder as its parent spells it
  std::string parent_, name_;
  // Holds a path only after its watch was added, which is why a failed one shows up as new at the
  // next listing.
  std::set<std::string> files_;  // transcripts watched
};

struct Watcher::Task {
  Task(std::unique_ptr<Store> s, kit::StoreWatcherOptions opts) : store(std::move(s)), watcher(*store, std::move(opts)) {}
  // Declared before watcher, which is built on *store: members are constructed in this order and
  // destroyed in reverse, so the store is there for the watcher's whole life.
  std::unique_ptr<Store> store;
  kit::StoreWatcher watcher;
};

// Keeps the task only if it started; on failure it is destroyed on return. setup_ran is written on
// failure alone, so callers must initialise it.
core::Error Watcher::StartTask(std::unique_ptr<Store> store, bool* setup_ran) {
  kit::StoreWatcherOptions so;
  so.Clock = clock_;
  so.CloseTimeout = opts_.CloseTimeout;
  so.Reconcile = opts_.ListInterval;
  auto task = std::make_unique<Task>(std::move(store), so);
  if (auto err = task->watcher.StartAfterSetup(Context())) {
    if (setup_ran) *setup_ran = task->store->SetupRan();
    return err;
  }
  std::lock_guard<std::mutex> lk(tasks_mu_);
  tasks_.push_back(std::move(task));
  return {};
}

// The list is swapped out under the lock and stopped outside it, so RunningTasks is not blocked
// while tasks wind down. A second call finds an empty list and does nothing.
void Watcher::EndTasks() {
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t->watcher.Stop();
}

// A task that ended by itself stays in the list until EndTasks, so the size of the list would
// count too many.
size_t Watcher::RunningTasks() const {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->store->Ended() ? 0 : 1;
  return n;
}

// ---- Starting and stopping ----

core::Error Watcher::WatchForProjectDir(const std::string& project_path) {
  // Comes first because both ways of starting below take their context from ctx_.
  NewContext();
  log::Info("WatchForProjectDir: Determining project directory to monitor");
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) {
    log::Error("WatchForProjectDir: Failed to get project directory", {{"error", folder.error()}});
    // This one failure is recognised by its text, so the wording must match what
    // GetClaudeCodeProjectDir reports. Other failures go back to the caller.
    if (folder.error().Text().find("claude projects directory not found") != std::string::npos) {
      log::Error("WatchForProjectDir: Claude projects directory not found while starting setup watcher");
      return WatchForClaudeSetup(project_path);
    }
    return core::Error::New("failed to get project directory: " + folder.error().Text());
  }
  log::Info("WatchForProjectDir: Project directory found", {{"directory", *folder}});
  return StartProjectWatcher(*folder);
}

core::Error Watcher::StartProjectWatcher(const std::string& claude_project_dir) {
  log::Info("startProjectWatcher: Creating file watcher", {{"directory", claude_project_dir}});
  auto store = std::make_unique<Store>(*this);
  store->ForProject(claude_project_dir);
  if (auto err = StartTask(std::move(store))) return core::Error::New("failed to create file watcher: " + err.Text());
  return {};
}

core::Error Watcher::WatchForClaudeSetup(const std::string& project_path) {
  log::Info("WatchForClaudeSetup: Starting Claude directory setup watcher");
  auto cfg = ClaudeConfigDir();
  if (!cfg) return cfg.error();
  const std::string claude_dir = *cfg;
  const std::string parent_dir = Dir(claude_dir);
  const std::string projects_dir = kit::JoinPath(claude_dir, "projects");
  log::Info("WatchForClaudeSetup: Directories",
            {{"parentDir", parent_dir}, {"claudeDir", claude_dir}, {"projectsDir", projects_dir}});

  std::string watch_dir, watching_for;
  // Picks the nearest directory that can be watched. For "/home/u/.claude", if it is missing,
  // "/home/u" is watched for ".claude"; if it exists, it is watched itself for "projects".
  if (!kit::Present(claude_dir)) {
    watch_dir = parent_dir;
    watching_for = Base(claude_dir);
    log::Warn("WatchForClaudeSetup: Claude config directory does not exist", {{"claudeDir", claude_dir}});
    log::Info("Claude directory not found, watching for its creation", {{"claudeDir", claude_dir}});
  } else {
    watch_dir = claude_dir;
    watching_for = "projects";
    log::Warn("WatchForClaudeSetup: Claude config directory exists, checking for projects", {{"claudeDir", claude_dir}});
    log::Info("Claude directory found, watching for creation of projects directory", {{"projectsDir", projects_dir}});
  }
  log::Info("WatchForClaudeSetup: Will watch directory", {{"watchDir", watch_dir}, {"watchingFor", watching_for}});

  auto store = std::make_unique<Store>(*this);
  store->ForSetup(project_path, claude_dir, projects_dir, watch_dir, watching_for);
  bool setup_ran = false;
  if (auto err = StartTask(std::move(store), &setup_ran)) {
    // An error from Setup already names the directory that could not be watched, so it is returned
    // as it is; an earlier failure gets its own message.
    if (setup_ran) return err;
    log::UserWarn("Failed to create file watcher: {}", err.Text());
    log::Error("WatchForClaudeSetup: Failed to create file watcher", {{"error", err}});
    return core::Error::New("failed to create file watcher: " + err.Text());
  }
  return {};
}

void Watcher::Stop() {
  log::Info("StopWatcher: Signaling watcher to stop");
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ctx_) ctx_->Cancel();
  }
  log::Info("StopWatcher: Waiting for watcher task to finish");
  EndTasks();
  // Done after the tasks have ended, so they cannot park another session behind the flush.
  // Bypassing the gate delivers held sessions although their shell tool uses are still open. These
  // scans read through live_, so it is cleared afterwards.
  gate_.FlushAll([this](const DeferredSession& key, const DeferredScan& scan) {
    ScanJSONLFiles(key.claudeProjectDir, scan.file, true);
  });
  // What was read is held only while the store is watched.
  live_.Clear();
  log::Info("StopWatcher: Watcher stopped");
}

// ---- Rescanning one changed transcript ----

void Watcher::ScanJSONLFiles(const std::string& claude_project_dir, const std::string& changed_file,
                             bool bypass_shell_gate) {
  // An exception ends this one scan and is logged; it does not reach the watcher's hooks or Stop,
  // so watching goes on.
  try {
    log::Info("ScanJSONLFiles: === START SCAN ===", {{"timestamp", Timestamp(clock_)}});
    log::Info("ScanJSONLFiles: Scanning JSONL files with changed file",
              {{"directory", claude_project_dir}, {"changedFile", changed_file}});
    auto id = ExtractSessionIDFromFile(changed_file);
    if (!id) {
      log::Warn("ScanJSONLFiles: Failed to extract session ID from file",
                {{"file", changed_file}, {"error", id.error()}});
      log::Info("ScanJSONLFiles: Skipping scan due to file read error", {{"file", changed_file}});
      return;
    }
    const std::string session_id = *id;
    // Normal for a transcript that has just been created; a later write leads to another scan.
    if (session_id.empty()) {
      log::Info("ScanJSONLFiles: Skipping scan; session ID not present yet", {{"file", changed_file}});
      return;
    }
    log::Info("ScanJSONLFiles: Extracted session ID from changed file",
              {{"sessionUuid", session_id}, {"file", changed_file}});

    // Tells whether the whole file or just its new end was read; here it serves the log.
    LiveRead how = LiveRead::kFull;
    auto read = live_.Read(claude_project_dir, session_id, changed_file, &how);
    if (!read) {
      log::UserWarn("Error parsing project sessions: {}", read.error().Text());
      log::Error("ScanJSONLFiles: Error parsing project sessions", {{"error", read.error()}});
      return;
    }
    std::vector<Session> sessions;
    if (!read->empty()) sessions.push_back(Session{session_id, std::move(read).value()});
    log::Info("ScanJSONLFiles: Processing sessions", {{"sessionCount", sessions.size()},
                                                      {"targetSessionUuid", session_id},
                                                      {"appendedOnly", how == LiveRead::kAppended}});
    // Taken once as a local value, so clearing the callback during the scan does not affect this
    // delivery.
    spi::SessionCallback callback = sink_.Callback();
    if (!callback) {
      log::Error("ScanJSONLFiles: No callback provided - this should not happen");
      return;
    }
    log::Info("ScanJSONLFiles: Processing sessions with callback");
    const std::string root = sink_.Project();
    for (Session& s : sessions) {
      if (s.Records.empty() || s.SessionUuid != session_id) continue;
      if (!bypass_shell_gate) {
        std::vector<std::string> open = OpenShellToolUses(s.Records);
        if (!open.empty()) {
          // Parks the session instead of delivering it half way through a shell command. It comes
          // out by a later scan that finds no open tool use, by expiry on the periodic pass, or by
          // the flush in Stop.
          gate_.Defer(claude_project_dir, s.SessionUuid, changed_file, open);
          continue;
        }
      }
      // This scan replaces one that is still held for the session; left in place, the held one
      // would deliver the session again when it expires.
      gate_.Clear(claude_project_dir, s.SessionUuid);
      auto session = ConvertToAgentChatSession(s.SessionUuid, s.Records, root, sink_.DebugRaw());
      // Frees the records before the callback runs, so a long transcript is not held in memory
      // beside the converted session. clear() alone would keep the vector's storage.
      std::vector<JSONLRecord>().swap(s.Records);
      if (!session) continue;
      log::Info("ScanJSONLFiles: Calling callback for session", {{"sessionId", session->SessionID}});
      spi::DeliverSession("ScanJSONLFiles", callback, &*session);
    }
    log::Info("ScanJSONLFiles: Processing complete");
    log::Info("ScanJSONLFiles: === END SCAN ===", {{"timestamp", Timestamp(clock_)}});
  } catch (const std::exception& e) {
    log::UserWarn("PANIC in ScanJSONLFiles: {}", e.what());
    log::Error("ScanJSONLFiles: PANIC recovered", {{"panic", e.what()}});
  } catch (...) {
    log::UserWarn("PANIC in ScanJSONLFiles: {}", "unknown failure");
    log::Error("ScanJSONLFiles: PANIC recovered", {{"panic", "unknown failure"}});
  }
}

}  // namespace vellumark::providers::claudecode
