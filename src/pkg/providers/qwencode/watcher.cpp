#include "pkg/providers/qwencode/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::qwencode {

namespace {

struct Stamp {
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const Stamp&) const = default;
};

std::atomic<int64_t> g_parses{0};

class QwenWatcher {
 public:
  WatcherOptions opts;
  core::Clock* clock = nullptr;
  std::unique_ptr<kit::FSWatcher> fs;
  core::Context ctx = core::Context::Background();
  std::string project, chats;
  std::string ancestor;
  std::map<std::string, Stamp> stamps;
  spi::SessionCallback callback;
  bool debug_raw = false;
  std::thread task;

  core::Error Reconcile(bool baseline) {
    // 1-2: the nearest existing directory at or above the project directory.
    std::string dir = kit::DirName(chats);
    for (;;) {
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) break;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        return kit::NewOSError("stat", dir, errno).Wrap("stat Qwen ancestor");
      }
      std::string parent = kit::DirName(dir);
      if (parent == dir) return core::Error::Format("no directory to watch for {}", chats);
      dir = parent;
    }
    if (dir != ancestor) {
      if (auto err = fs->Add(dir)) return err.Wrap("watch Qwen ancestor " + encoding::Quote(dir));
      if (!ancestor.empty()) (void)fs->Remove(ancestor);
      ancestor = dir;
    }
    // 3-6: the chats of the watch window.
    std::vector<std::string> names;
    if (DIR* d = opendir(chats.c_str())) {
      while (dirent* e = readdir(d)) names.push_back(e->d_name);
      closedir(d);
    } else if (errno != ENOENT) {
      return kit::NewOSError("open", chats, errno).Wrap("read Qwen chats");
    }
    std::sort(names.begin(), names.end());
    const auto cutoff = kit::WatchWindowCutoff({clock->Now(), kit::TimeZone::Local}).Time;
    auto watched_list = fs->WatchList();
    std::set<std::string> watched(watched_list.begin(), watched_list.end());
    std::set<std::string> seen;
    for (const auto& name : names) {
      if (!IsSessionFile(name)) continue;
      std::string path = kit::JoinPath(chats, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto mtime = core::SysTime(std::chrono::duration_cast<core::SysTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime < cutoff) continue;
      seen.insert(path);
      if (!watched.count(path)) {
        if (auto err = fs->Add(path)) log::Debug("Qwen watcher: File unavailable for watch", {{"path", path}, {"error", err}});
      }
      Stamp s{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      if (baseline) {
        stamps[path] = s;
        continue;
      }
      auto it = stamps.find(path);
      if (it == stamps.end() || !(it->second == s)) Emit(path);
    }
    for (auto it = stamps.begin(); it != stamps.end();) {
      if (seen.count(it->first)) {
        ++it;
        continue;
      }
      (void)fs->Remove(it->first);
      it = stamps.erase(it);
    }
    return {};
  }

  // Reads and delivers one chat. With `only_if_changed`, a file whose size
  // and time match what was last delivered is passed over: events queued
  // while an earlier write was being read cost one stat each.
  void Emit(const std::string& path, bool only_if_changed = false) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    Stamp s{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (only_if_changed) {
      auto it = stamps.find(path);
      if (it != stamps.end() && it->second == s) return;
    }
    stamps[path] = s;
    g_parses.fetch_add(1);
    auto session = ParseSessionFile(path);
    if (!session) {
      log::Debug("Qwen watcher: Session unavailable", {{"path", path}, {"error", session.error()}});
      return;
    }
    if (!SessionBelongsToProject(session->Cwd, project)) return;
    auto a = ConvertToAgentChatSession(std::move(*session), project, debug_raw);
    if (!a || !callback) return;
    try {
      callback(*a);
    } catch (const std::exception& e) {
      log::Error("Qwen watcher: Session callback panicked", {{"sessionId", a->SessionID}, {"panic", e.what()}});
    } catch (...) {
      log::Error("Qwen watcher: Session callback panicked", {{"sessionId", a->SessionID}, {"panic", "unknown"}});
    }
  }

  void Pass() {
    if (auto err = Reconcile(false)) log::Warn("Qwen watcher: Reconcile failed", {{"path", chats}, {"error", err}});
  }

  void Run() {
    {
      kit::EventLoop loop(ctx, clock);
      loop.Watch(*fs);
      const uint64_t tick = loop.AddTicker(opts.Tick);
      Pass();
      bool running = true;
      while (running) {
        kit::LoopItem item = loop.Next();
        switch (item.kind) {
          case kit::LoopItem::Kind::Cancelled:
          case kit::LoopItem::Kind::EventsClosed:
          case kit::LoopItem::Kind::ErrorsClosed:
            running = false;
            break;
          case kit::LoopItem::Kind::Tick:
            Pass();
            break;
          case kit::LoopItem::Kind::Event: {
            const kit::FSEvent& ev = item.event;
            if (kit::DirName(ev.Name) == chats && IsSessionFile(kit::BaseName(ev.Name)) &&
                (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite))) {
              Emit(ev.Name, true);
            }
            if (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename)) Pass();
            break;
          }
          case kit::LoopItem::Kind::Error:
            log::Warn("Qwen watcher: Filesystem event error", {{"error", item.error}});
            Pass();
            break;
          default:
            break;
        }
      }
      loop.StopTicker(tick);
    }
    // The last pass runs however the loop ended, a closed notifier queue
    // included, so writes made just before the end are delivered.
    Pass();
    (void)fs->Close();
  }
};

std::mutex g_mu;  // the active watcher; held by StopWatcher while it waits
std::unique_ptr<QwenWatcher> g_active;
std::shared_mutex g_debug_mu;
bool g_debug_raw = false;

}  // namespace

void SetWatcherDebugRaw(bool debug_raw) {
  std::unique_lock<std::shared_mutex> lk(g_debug_mu);
  g_debug_raw = debug_raw;
}

int64_t WatcherParses() { return g_parses.load(); }

core::Error WatchQwenProject(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_active) return core::Error::New("qwen watcher is already running");
  auto project = DefaultProjectPath(project_path);
  if (!project) return project.error();
  auto chats = ChatsDirFor(*project);
  if (!chats) return chats.error();
  kit::FSWatcherOptions fopts;
  fopts.Clock = opts.Clock;
  auto fsw = kit::NewFSWatcher(fopts);
  if (!fsw) return fsw.error().Wrap("create Qwen watcher");
  auto w = std::make_unique<QwenWatcher>();
  w->opts = opts;
  w->clock = opts.Clock ? opts.Clock : core::RealClock();
  w->fs = std::move(*fsw);
  w->project = *project;
  w->chats = *chats;
  w->callback = std::move(callback);
  {
    std::shared_lock<std::shared_mutex> dl(g_debug_mu);
    w->debug_raw = g_debug_raw;
  }
  w->ctx = core::Context::Background().WithCancel();
  g_parses.store(0);
  if (auto err = w->Reconcile(true)) {
    w->ctx.Cancel();
    (void)w->fs->Close();
    return err;
  }
  QwenWatcher* raw = w.get();
  w->task = std::thread([raw] { raw->Run(); });
  g_active = std::move(w);
  log::Info("WatchQwenProject: Qwen watcher armed", {{"projectPath", *project}, {"path", *chats}});
  return {};
}

void StopWatcher() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_active) return;
  g_active->ctx.Cancel();
  if (g_active->task.joinable()) g_active->task.join();
  g_active.reset();
  log::Info("StopWatcher: Qwen watcher stopped; saves drained");
}

}  // namespace vellumark::providers::qwencode
