#include "pkg/providers/musecode/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::musecode {

namespace {

std::atomic<int64_t> g_parses{0};

std::shared_mutex g_lock;  // the settings and the stamps
spi::SessionCallback g_callback;
bool g_debug_raw = false;
std::string g_workspace_root;
std::map<std::string, kit::FileStamp> g_stamps;

// The day directory of a point in time, in local time.
std::string DayDirectory(const std::string& root, core::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return kit::JoinPath({root, fmt::format("{:04d}", tm.tm_year + 1900), fmt::format("{:02d}", tm.tm_mon + 1),
                        fmt::format("{:02d}", tm.tm_mday)});
}

// The local calendar day `days` after t (negative: before), at noon so that
// a daylight-saving change cannot move it to another day.
core::SysTime AddDays(core::SysTime t, int days) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int StoreDepth(const std::string& root, const std::string& dir) {
  if (dir == root) return 0;
  if (dir.size() <= root.size() || dir.compare(0, root.size(), root) != 0 || dir[root.size()] != '/') return 0;
  return static_cast<int>(std::count(dir.begin() + static_cast<long>(root.size()), dir.end(), '/'));
}

void ProcessSessionChange(const std::string& path) {
  log::Debug("processSessionChange: Detected Muse session file change", {{"file", path}});
  auto stamp = kit::StatFile(path);
  g_parses.fetch_add(1);
  auto s = ParseSessionFile(path);
  if (!s) {
    log::Error("processSessionChange: Failed to parse session file", {{"file", path}, {"error", s.error()}});
    return;
  }
  if (stamp) {
    std::unique_lock<std::shared_mutex> lk(g_lock);
    g_stamps[path] = *stamp;
  }
  if (s->Events.empty()) {
    log::Debug("processSessionChange: Session file has no conversation events yet", {{"file", path}});
    return;
  }
  spi::SessionCallback cb;
  std::string root;
  bool debug_raw = false;
  {
    std::shared_lock<std::shared_mutex> lk(g_lock);
    cb = g_callback;
    root = g_workspace_root;
    debug_raw = g_debug_raw;
  }
  if (!WorkspaceMatchesProject(s->WorkspaceRoot, root)) {
    log::Debug("processSessionChange: Session belongs to another project, skipping",
               {{"file", path}, {"sessionRoot", s->WorkspaceRoot}, {"watchedRoot", root}});
    return;
  }
  auto a = ConvertToAgentChatSession(std::move(*s), root, debug_raw);
  if (!a || !cb) return;
  try {
    cb(*a);
  } catch (const std::exception& e) {
    log::Error("muse: session callback panicked", {{"sessionId", a->SessionID}, {"panic", e.what()}});
  } catch (...) {
    log::Error("muse: session callback panicked", {{"sessionId", a->SessionID}, {"panic", "unknown"}});
  }
}

// Whether the file has changed since its last successful parse.
bool ChangedSinceParse(const std::string& path) {
  auto stamp = kit::StatFile(path);
  std::shared_lock<std::shared_mutex> lk(g_lock);
  auto it = g_stamps.find(path);
  return !(stamp && it != g_stamps.end() && it->second == *stamp);
}

class MuseWatcher {
 public:
  WatcherOptions opts;
  core::Clock* clock = nullptr;
  std::unique_ptr<kit::FSWatcher> fs;
  core::Context ctx = core::Context::Background();
  std::string root;
  std::set<std::string> watched;
  bool root_missing = false;
  std::function<std::vector<std::string>(core::SysTime)> sweep;
  std::thread task;

  std::set<std::string> DesiredWatchDirs(core::SysTime now) {
    std::set<std::string> out = {root};
    for (int i = 0; i <= 7; ++i) {
      const std::string day = DayDirectory(root, AddDays(now, -i));
      for (const std::string& d : {kit::DirName(kit::DirName(day)), kit::DirName(day), day}) {
        if (IsDir(d)) out.insert(d);
      }
      if (DIR* dd = ::opendir(day.c_str())) {
        while (dirent* e = ::readdir(dd)) {
          std::string n = e->d_name;
          if (n == "." || n == ".." || n == "subagent") continue;
          std::string p = kit::JoinPath(day, n);
          if (IsDir(p)) out.insert(p);
        }
        ::closedir(dd);
      }
    }
    return out;
  }

  void AddWatch(const std::string& dir) {
    if (watched.count(dir)) return;
    if (auto err = fs->Add(dir)) {
      log::Debug("Muse watcher: failed to add watch", {{"directory", dir}, {"error", err}});
      return;
    }
    watched.insert(dir);
  }

  void RemoveWatch(const std::string& dir) {
    if (!watched.count(dir)) return;
    if (auto err = fs->Remove(dir)) log::Debug("Muse watcher: failed to remove watch", {{"directory", dir}, {"error", err}});
    watched.erase(dir);
  }

  void Adopt(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
    } else {
      log::Debug("Muse watcher: could not adopt new directory", {{"directory", dir}});
      return;
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const std::string p = kit::JoinPath(dir, n);
      if (n == "session.jsonl" && !IsSubagentTranscript(p)) {
        if (ChangedSinceParse(p)) ProcessSessionChange(p);
      } else if (IsDir(p)) {
        int depth = StoreDepth(root, p);
        if (depth >= 1 && depth <= 4) {
          AddWatch(p);
          Adopt(p);
        }
      }
    }
  }

  void Refresh() {
    if (!IsDir(root)) {
      root_missing = true;
      log::Debug("Muse watcher: sessions root not present yet", {{"sessionsRoot", root}});
      return;
    }
    const bool was_missing = root_missing;
    root_missing = false;
    auto desired = DesiredWatchDirs(clock->Now());
    for (const auto& d : desired) AddWatch(d);
    for (const auto& d : std::vector<std::string>(watched.begin(), watched.end())) {
      if (!desired.count(d)) RemoveWatch(d);
    }
    if (was_missing) {
      for (const auto& d : desired) {
        if (StoreDepth(root, d) == 3) Adopt(d);
      }
    }
  }

  void HandleEvent(const kit::FSEvent& ev) {
    if (!ev.Has(kit::kOpCreate) && !ev.Has(kit::kOpWrite)) return;
    if (kit::BaseName(ev.Name) == "session.jsonl") {
      // Events queued while the file was parsed find it unchanged.
      if (!IsSubagentTranscript(ev.Name) && ChangedSinceParse(ev.Name)) ProcessSessionChange(ev.Name);
      return;
    }
    if (!ev.Has(kit::kOpCreate) || !IsDir(ev.Name) || kit::BaseName(ev.Name) == "subagent") return;
    auto cutoff = kit::WatchWindowCutoff({clock->Now(), kit::TimeZone::Local});
    if (!kit::DateDirWithinWatchWindow(ev.Name, root, 4, cutoff)) return;
    AddWatch(ev.Name);
    Adopt(ev.Name);
  }

  void Run() {
    {
      kit::EventLoop loop(ctx, clock);
      loop.Watch(*fs);
      const uint64_t timer = loop.AddTimer(root_missing ? opts.RootMissingRefresh : opts.Refresh);
      log::Info("Muse watcher: watching session store", {{"sessionsRoot", root}});
      for (bool running = true; running;) {
        kit::LoopItem item = loop.Next();
        switch (item.kind) {
          case kit::LoopItem::Kind::Cancelled:
            log::Info("Muse watcher: context cancelled, stopping");
            running = false;
            break;
          case kit::LoopItem::Kind::EventsClosed:
          case kit::LoopItem::Kind::ErrorsClosed:
            running = false;
            break;
          case kit::LoopItem::Kind::Error:
            log::Error("Muse watcher error", {{"error", item.error}});
            break;
          case kit::LoopItem::Kind::Event:
            HandleEvent(item.event);
            break;
          case kit::LoopItem::Kind::Timer:
            Refresh();
            loop.ResetTimer(timer, root_missing ? opts.RootMissingRefresh : opts.Refresh);
            break;
          default:
            break;
        }
      }
      loop.StopTimer(timer);
    }
    if (auto err = fs->Close()) log::Debug("Muse watcher: error closing watcher", {{"error", err}});
  }
};

std::mutex g_mu;
std::unique_ptr<MuseWatcher> g_active;

// The sweep over the days around a run: changes since the start in the days
// from the day after the start back 7 days, then every session file of the
// days from two days after the start to the day after the stop.
std::function<std::vector<std::string>(core::SysTime)> SessionChangesInWindow(const std::string& root, core::SysTime start) {
  std::vector<std::function<std::vector<std::string>()>> snaps;
  for (int i = 1; i >= -7; --i) snaps.push_back(kit::SessionFileChanges(DayDirectory(root, AddDays(start, i)), "*/session.jsonl"));
  return [snaps, root, start](core::SysTime stop) {
    std::vector<std::string> out;
    for (const auto& s : snaps) {
      for (auto& p : s()) out.push_back(std::move(p));
    }
    const std::string last = DayDirectory(root, AddDays(stop, 1));
    for (int i = 2; i < 400; ++i) {
      const std::string day = DayDirectory(root, AddDays(start, i));
      if (DIR* d = ::opendir(day.c_str())) {
        std::vector<std::string> found;
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          std::string f = kit::JoinPath({day, n, "session.jsonl"});
          struct stat st;
          if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(f);
        }
        ::closedir(d);
        std::sort(found.begin(), found.end());
        for (auto& f : found) out.push_back(std::move(f));
      }
      if (day >= last) break;
    }
    return out;
  };
}

}  // namespace

void SetWatcherDebugRaw(bool debug_raw) {
  std::unique_lock<std::shared_mutex> lk(g_lock);
  g_debug_raw = debug_raw;
}

int64_t WatcherParses() { return g_parses.load(); }

void StopWatcher() {
  std::unique_ptr<MuseWatcher> w;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    w = std::move(g_active);
  }
  if (!w) return;
  log::Info("StopWatcher: Signaling Muse watcher to stop");
  w->ctx.Cancel();
  if (w->task.joinable()) w->task.join();
  for (const auto& path : w->sweep(w->clock->Now())) {
    if (ChangedSinceParse(path)) ProcessSessionChange(path);
  }
  log::Info("StopWatcher: Muse watcher stopped");
}

core::Error WatchMuseProject(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts) {
  auto project = DefaultProjectPath(project_path);
  if (!project) return project.error();
  StopWatcher();
  {
    std::unique_lock<std::shared_mutex> lk(g_lock);
    g_callback = std::move(callback);
    g_workspace_root = *project;
  }
  auto root = GetMuseSessionsDir();
  if (!root) return root.error().Wrap("failed to get muse sessions dir");
  kit::FSWatcherOptions fopts;
  fopts.Clock = opts.Clock;
  auto fsw = kit::NewFSWatcher(fopts);
  if (!fsw) return fsw.error().Wrap("failed to create file watcher");
  auto w = std::make_unique<MuseWatcher>();
  w->opts = opts;
  w->clock = opts.Clock ? opts.Clock : core::RealClock();
  w->fs = std::move(*fsw);
  w->root = kit::CleanPath(*root);
  w->ctx = core::Context::Background().WithCancel();
  w->sweep = SessionChangesInWindow(w->root, w->clock->Now());
  {
    std::unique_lock<std::shared_mutex> lk(g_lock);
    g_stamps.clear();
  }
  // Watches are in place before the agent starts writing.
  w->Refresh();
  MuseWatcher* raw = w.get();
  w->task = std::thread([raw] { raw->Run(); });
  std::lock_guard<std::mutex> lk(g_mu);
  g_active = std::move(w);
  return {};
}

}  // namespace vellumark::providers::musecode
