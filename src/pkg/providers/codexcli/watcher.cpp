#include "pkg/providers/codexcli/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "pkg/core/context.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/codexcli/store.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/waitdir.h"

namespace vellumark::providers::codexcli {

namespace {

// Callback and debug switch.
std::shared_mutex g_cb_mu;
spi::SessionCallback g_callback;
bool g_debug_raw = false;

// The running task and its stop signal.
std::mutex g_task_mu;
std::optional<core::Context> g_stop;
std::thread g_task;

std::string NowRFC3339() {
  return encoding::FormatRFC3339(std::chrono::system_clock::now());
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Directory entries in ascending name order.
std::vector<DirEntry> ReadDirAsc(const std::string& dir, core::Error* err) {
  auto entries = ReadDirSortedDesc(dir);
  if (!entries) {
    *err = entries.error();
    return {};
  }
  std::vector<DirEntry> out = std::move(entries).value();
  std::reverse(out.begin(), out.end());
  return out;
}

class Task {
 public:
  Task(std::string project, std::string root, std::string pinned, std::shared_ptr<kit::FSWatcher> fsw,
       core::Context ctx)
      : project_(std::move(project)),
        root_(std::move(root)),
        pinned_(std::move(pinned)),
        fsw_(std::move(fsw)),
        ctx_(std::move(ctx)) {}

  // ready is signalled once the initial watches are in place (or failed),
  // or, without a sessions root yet, once its creation is being watched.
  void Run(std::promise<void>& ready) {
    log::Info("startCodexSessionWatcher: Watcher task started", {{"sessionsRoot", root_}});
    {
      kit::EventLoop loop(ctx_);
      loop.Watch(*fsw_);
      bool signalled = false;
      auto signal = [&] {
        if (!signalled) ready.set_value();
        signalled = true;
      };
      bool ok = false;
      try {
        ok = Setup(signal);
      } catch (...) {
        signal();
        throw;
      }
      signal();
      if (ok) Loop(loop);
    }
    log::Info("startCodexSessionWatcher: Watcher task ended", {{"sessionsRoot", root_}});
    if (auto err = fsw_->Close()) log::Debug("startCodexSessionWatcher: Error closing watcher", {{"error", err}});
  }

 private:
  core::Error AddDirWatch(const std::string& dir) {
    std::lock_guard<std::mutex> lk(mu_);
    if (watched_.count(dir)) return {};
    if (auto err = fsw_->Add(dir)) return err;
    watched_.insert(dir);
    log::Info("startCodexSessionWatcher: Added watch", {{"directory", dir}});
    return {};
  }

  void RemoveDirWatch(const std::string& dir) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!watched_.count(dir)) return;
    if (auto err = fsw_->Remove(dir)) {
      log::Debug("startCodexSessionWatcher: Failed to remove watch", {{"directory", dir}, {"error", err}});
    }
    watched_.erase(dir);
    log::Info("startCodexSessionWatcher: Removed watch", {{"directory", dir}});
  }

  bool InScope(const std::string& dir) {
    return DirInWatchScope(dir, root_, pinned_, std::chrono::system_clock::now());
  }

  void ScanDayDir(const std::string& dir) {
    if (!Exists(dir)) return;
    log::Info("startCodexSessionWatcher: Scanning day directory", {{"directory", dir}});
    ScanCodexSessions(project_, dir, std::nullopt);
  }

  void WatchDayDir(const std::string& dir, bool scan) {
    if (!InScope(dir)) {
      log::Debug("startCodexSessionWatcher: Day directory outside watch window, skipping", {{"directory", dir}});
      return;
    }
    if (auto err = AddDirWatch(dir)) {
      log::Error("startCodexSessionWatcher: Failed to watch day directory", {{"directory", dir}, {"error", err}});
      return;
    }
    if (scan) ScanDayDir(dir);
  }

  void WatchMonthDir(const std::string& dir, bool scan) {
    if (InScope(dir)) {
      if (auto err = AddDirWatch(dir)) {
        log::Error("startCodexSessionWatcher: Failed to watch month directory", {{"directory", dir}, {"error", err}});
        return;
      }
    }
    core::Error err;
    for (const DirEntry& e : ReadDirAsc(dir, &err)) {
      if (e.is_dir && e.name.size() == 2) WatchDayDir(dir + "/" + e.name, scan);
    }
    if (err) log::Debug("startCodexSessionWatcher: Cannot read month directory", {{"directory", dir}, {"error", err}});
  }

  void WatchYearDir(const std::string& dir, bool scan) {
    if (InScope(dir)) {
      if (auto err = AddDirWatch(dir)) {
        log::Error("startCodexSessionWatcher: Failed to watch year directory", {{"directory", dir}, {"error", err}});
        return;
      }
    }
    core::Error err;
    for (const DirEntry& e : ReadDirAsc(dir, &err)) {
      if (e.is_dir && e.name.size() == 2) WatchMonthDir(dir + "/" + e.name, scan);
    }
    if (err) log::Debug("startCodexSessionWatcher: Cannot read year directory", {{"directory", dir}, {"error", err}});
  }

  void PruneWatchedDirs() {
    std::vector<std::string> stale;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& d : watched_) {
        if (d != root_ && !InScope(d)) stale.push_back(d);
      }
    }
    for (const auto& d : stale) RemoveDirWatch(d);
  }

  // Watches the root and the in-window tree below it. scan: read every
  // in-window day directory in full (the tree appeared after the start).
  bool WatchRoot(bool scan) {
    if (auto err = AddDirWatch(root_)) {
      log::UserError("Error watching sessions root: {}\n", err.Text());
      log::Error("startCodexSessionWatcher: Failed to watch sessions root", {{"error", err}});
      return false;
    }
    core::Error err;
    auto years = ReadDirAsc(root_, &err);
    if (err) {
      log::Warn("startCodexSessionWatcher: Cannot read sessions root", {{"directory", root_}, {"error", err}});
      return true;
    }
    for (const DirEntry& e : years) {
      if (e.is_dir && e.name.size() == 4) WatchYearDir(root_ + "/" + e.name, scan);
    }
    return true;
  }

  bool Setup(const std::function<void()>& watching) {
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0 && errno == ENOENT) {
      // Codex creates the sessions root on its first run: wait for it, then
      // read every in-window day directory that came with it.
      log::Info("startCodexSessionWatcher: Sessions root missing, waiting for it", {{"sessionsRoot", root_}});
      kit::WaitForDirectoryOptions wo;
      wo.OnWatching = watching;
      if (auto err = kit::WaitForDirectory(ctx_, root_, wo)) {
        if (ctx_.Done()) return false;
        log::UserError("Error watching sessions root: {}\n", err.Text());
        log::Error("startCodexSessionWatcher: Failed to watch sessions root", {{"error", err}});
        return false;
      }
      if (!WatchRoot(true)) return false;
    } else if (!WatchRoot(false)) {
      return false;
    }
    if (!pinned_.empty()) WatchDayDir(pinned_, false);
    log::Info("startCodexSessionWatcher: Now watching for file and directory events");
    return true;
  }

  // Moves events already queued for the same rollout out of the way: the
  // read about to happen sees everything they announce.
  void DropQueuedFor(const std::string& file) {
    kit::FSEvent ev;
    while (fsw_->Events()->TryRecv(ev) == kit::RecvStatus::Item) queued_.push_back(std::move(ev));
    queued_.erase(std::remove_if(queued_.begin(), queued_.end(),
                                 [&](const kit::FSEvent& e) {
                                   return e.Name == file && (e.Op & ~(kit::kOpCreate | kit::kOpWrite | kit::kOpChmod)) == 0;
                                 }),
                  queued_.end());
  }

  void Handle(const kit::FSEvent& ev) {
    const bool create = ev.Has(kit::kOpCreate), write = ev.Has(kit::kOpWrite), remove = ev.Has(kit::kOpRemove);
    if (!create && !write && !remove) return;
    const std::string dir = kit::DirName(ev.Name);
    if (IsRolloutName(ev.Name)) {
      if (create || write) {
        log::Info("startCodexSessionWatcher: JSONL file event", {{"operation", ev.OpString()}, {"file", ev.Name}});
        DropQueuedFor(ev.Name);
        ScanCodexSessions(project_, dir, ev.Name);
      } else {
        log::Info("startCodexSessionWatcher: JSONL file removed", {{"file", ev.Name}});
        ScanCodexSessions(project_, dir, std::nullopt);
      }
      return;
    }
    if (!create) return;
    std::string kind = DirType(ev.Name, root_);
    if (kind == "year") {
      log::Info("startCodexSessionWatcher: New year directory created", {{"directory", ev.Name}});
      WatchYearDir(ev.Name, true);
    } else if (kind == "month") {
      log::Info("startCodexSessionWatcher: New month directory created", {{"directory", ev.Name}});
      WatchMonthDir(ev.Name, true);
    } else if (kind == "day") {
      log::Info("startCodexSessionWatcher: New day directory created", {{"directory", ev.Name}});
      WatchDayDir(ev.Name, true);
      PruneWatchedDirs();
    }
  }

  void Loop(kit::EventLoop& loop) {
    for (;;) {
      if (!queued_.empty()) {
        if (ctx_.Done()) {
          log::Info("startCodexSessionWatcher: Context cancelled, stopping watcher");
          return;
        }
        kit::FSEvent ev = std::move(queued_.front());
        queued_.pop_front();
        Handle(ev);
        continue;
      }
      kit::LoopItem item = loop.Next();
      switch (item.kind) {
        case kit::LoopItem::Kind::Cancelled:
          log::Info("startCodexSessionWatcher: Context cancelled, stopping watcher");
          return;
        case kit::LoopItem::Kind::EventsClosed:
          log::Info("startCodexSessionWatcher: Watcher events channel closed");
          return;
        case kit::LoopItem::Kind::ErrorsClosed:
          log::Info("startCodexSessionWatcher: Watcher errors channel closed");
          return;
        case kit::LoopItem::Kind::Error:
          log::UserWarn("Watcher error: {}\n", item.error.Text());
          log::Error("startCodexSessionWatcher: Watcher error", {{"error", item.error}});
          break;
        case kit::LoopItem::Kind::Event:
          Handle(item.event);
          break;
        default:
          break;
      }
    }
  }

  std::string project_, root_, pinned_;
  std::shared_ptr<kit::FSWatcher> fsw_;
  core::Context ctx_;
  std::mutex mu_;
  std::set<std::string> watched_;
  std::deque<kit::FSEvent> queued_;
};

}  // namespace

void SetWatcherCallback(spi::SessionCallback callback) {
  std::unique_lock<std::shared_mutex> lk(g_cb_mu);
  log::Info("SetWatcherCallback: Callback set", {{"isNil", callback == nullptr}});
  g_callback = std::move(callback);
}

void ClearWatcherCallback() {
  std::unique_lock<std::shared_mutex> lk(g_cb_mu);
  g_callback = nullptr;
  log::Info("ClearWatcherCallback: Callback cleared");
}

spi::SessionCallback GetWatcherCallback() {
  std::shared_lock<std::shared_mutex> lk(g_cb_mu);
  return g_callback;
}

void SetWatcherDebugRaw(bool debug_raw) {
  std::unique_lock<std::shared_mutex> lk(g_cb_mu);
  g_debug_raw = debug_raw;
  log::Debug("SetWatcherDebugRaw: Debug raw set", {{"debugRaw", debug_raw}});
}

bool GetWatcherDebugRaw() {
  std::shared_lock<std::shared_mutex> lk(g_cb_mu);
  return g_debug_raw;
}

std::string DirType(const std::string& path, const std::string& root) {
  std::string p = kit::CleanPath(path), r = kit::CleanPath(root);
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') return "";
  std::string_view rel = std::string_view(p).substr(r.size() + 1);
  std::vector<size_t> lens;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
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
  if (!pinned_day_dir.empty() && dir == pinned_day_dir) return true;
  kit::ZonedTime cutoff = kit::WatchWindowCutoff(kit::ZonedTime{now, kit::TimeZone::Local});
  return kit::DateDirWithinWatchWindow(dir, root, 3, cutoff);
}

core::Error WatchForCodexSessions(const std::string& project_path, const std::string& resume_session_id) {
  {
    std::lock_guard<std::mutex> lk(g_task_mu);
    if (g_task.joinable()) return core::Error::New("a Codex session watcher is already running in this process");
    g_stop = core::Context::Background().WithCancel();
  }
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
  if (!resume_session_id.empty()) {
    log::Info("WatchForCodexSessions: Finding directory for resumed session", {{"sessionID", resume_session_id}});
    auto found = FindCodexSessions(project_path, resume_session_id, false);
    if (!found) return found.error().Wrap("failed to find resumed session");
    if (found->empty()) return core::Error::Format("resumed session {} not found", resume_session_id);
    pinned = kit::DirName(found->front().SessionPath);
    log::Info("WatchForCodexSessions: Found resumed session directory", {{"directory", pinned}});
  }
  return StartCodexSessionWatcher(project_path, root, pinned);
}

core::Error StartCodexSessionWatcher(const std::string& project_path, const std::string& sessions_root,
                                     const std::string& pinned_day_dir) {
  log::Info("startCodexSessionWatcher: Creating hierarchical watcher",
            {{"sessionsRoot", sessions_root}, {"pinnedDayDir", pinned_day_dir}});
  auto fsw = kit::NewFSWatcher();
  if (!fsw) return core::Error::New("failed to create file watcher: " + fsw.error().Text());
  std::shared_ptr<kit::FSWatcher> shared(std::move(*fsw));
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> started = ready->get_future();
  {
    std::lock_guard<std::mutex> lk(g_task_mu);
    if (g_task.joinable()) return core::Error::New("a Codex session watcher is already running in this process");
    if (!g_stop) g_stop = core::Context::Background().WithCancel();
    auto task = std::make_shared<Task>(project_path, sessions_root, pinned_day_dir, shared, *g_stop);
    g_task = std::thread([task, ready] {
      try {
        task->Run(*ready);
      } catch (const std::exception& e) {
        log::Error("startCodexSessionWatcher: watcher task failed", {{"panic", std::string(e.what())}});
      }
    });
  }
  // Changes made once this returns are seen: the initial watches are in
  // place (the agent is launched only after that).
  started.wait_for(std::chrono::seconds(10));
  return {};
}

void StopWatcher() {
  log::Info("StopWatcher: Signaling watcher to stop");
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(g_task_mu);
    if (g_stop) g_stop->Cancel();
    t = std::move(g_task);
  }
  log::Info("StopWatcher: Waiting for watcher task");
  if (t.joinable()) t.join();
  {
    std::lock_guard<std::mutex> lk(g_task_mu);
    g_stop.reset();
  }
  log::Info("StopWatcher: Watcher stopped");
}

bool WatcherRunning() {
  std::lock_guard<std::mutex> lk(g_task_mu);
  return g_task.joinable();
}

core::Error ProcessCodexSessionFile(const std::string& file, const std::string& project_path,
                                    const std::string& normalized_project, const spi::SessionCallback& callback) {
  auto meta = LoadCodexSessionMeta(file);
  if (!meta) return meta.error().Wrap("failed to load session meta");
  std::string id(kit::TrimUnicodeSpace(meta->Payload.ID));
  std::string cwd = NormalizeCodexPath(meta->Payload.CWD);
  if (cwd.empty()) {
    log::Debug("processCodexSessionFile: Session meta missing cwd", {{"sessionID", id}, {"path", file}});
    return core::Error::New("session meta missing cwd");
  }
  const std::string& want = normalized_project.empty() ? project_path : normalized_project;
  if (!CodexPathsMatch(cwd, want)) {
    log::Debug("processCodexSessionFile: Session does not match project path",
               {{"sessionID", id}, {"sessionCWD", cwd}, {"projectPath", want}});
    return {};
  }
  log::Info("processCodexSessionFile: Session matched project", {{"sessionID", id}, {"sessionPath", file}});
  CodexSessionInfo info{id, file, std::make_shared<const CodexSessionMeta>(std::move(meta).value())};
  auto s = ProcessSessionToAgentChat(info, project_path, GetWatcherDebugRaw());
  if (!s) return s.error().Wrap("failed to process session");
  if (!s->has_value()) {
    log::Debug("processCodexSessionFile: Skipping empty session", {{"sessionID", id}});
    return {};
  }
  if ((*s)->Slug.empty()) {
    log::Debug("processCodexSessionFile: Skipping session without user message", {{"sessionID", id}});
    return {};
  }
  log::Info("processCodexSessionFile: Calling callback for session", {{"sessionID", id}});
  spi::DeliverSession("processCodexSessionFile", callback, &**s);
  return {};
}

void ScanCodexSessions(const std::string& project_path, const std::string& session_dir,
                       const std::optional<std::string>& changed_file) {
  try {
    log::Info("ScanCodexSessions: === START SCAN ===", {{"timestamp", NowRFC3339()}});
    if (changed_file) {
      log::Info("ScanCodexSessions: Scanning with changed file",
                {{"projectPath", project_path}, {"sessionDir", session_dir}, {"changedFile", *changed_file}});
    } else {
      log::Info("ScanCodexSessions: Scanning all sessions", {{"projectPath", project_path}, {"sessionDir", session_dir}});
    }
    spi::SessionCallback cb = GetWatcherCallback();
    if (!cb) {
      log::Error("ScanCodexSessions: No callback provided - this should not happen");
      return;
    }
    std::string norm = NormalizeCodexPath(project_path);
    if (norm.empty()) log::Debug("ScanCodexSessions: Unable to normalize project path", {{"projectPath", project_path}});
    if (changed_file) {
      if (auto err = ProcessCodexSessionFile(*changed_file, project_path, norm, cb)) {
        log::Debug("ScanCodexSessions: Failed to process changed file", {{"file", *changed_file}, {"error", err}});
      }
    } else {
      core::Error err;
      auto entries = ReadDirAsc(session_dir, &err);
      if (err) {
        log::Error("ScanCodexSessions: Failed to read session directory", {{"directory", session_dir}, {"error", err}});
        return;
      }
      for (const DirEntry& e : entries) {
        if (e.is_dir || !IsRolloutName(e.name)) continue;
        const std::string file = session_dir + "/" + e.name;
        if (auto perr = ProcessCodexSessionFile(file, project_path, norm, cb)) {
          log::Debug("ScanCodexSessions: Failed to process session file", {{"file", file}, {"error", perr}});
        }
      }
      log::Info("ScanCodexSessions: Processing complete");
    }
    log::Info("ScanCodexSessions: === END SCAN ===", {{"timestamp", NowRFC3339()}});
  } catch (const std::exception& e) {
    log::UserWarn("PANIC in ScanCodexSessions: {}\n", e.what());
    log::Error("ScanCodexSessions: PANIC recovered", {{"panic", std::string(e.what())}});
  }
}

}  // namespace vellumark::providers::codexcli
