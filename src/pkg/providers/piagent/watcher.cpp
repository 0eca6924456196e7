#include "pkg/providers/piagent/watcher.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/piagent/builder.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/launch.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::piagent {

namespace {

std::mutex g_mu;  // the slot, the callback and the debug switch
std::shared_ptr<PiWatcher> g_current;
spi::SessionCallback g_callback;
bool g_debug_raw = false;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void SetWatcherCallback(spi::SessionCallback callback) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_callback = std::move(callback);
}

void ClearWatcherCallback() { SetWatcherCallback(nullptr); }

void SetWatcherDebugRaw(bool debug_raw) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_debug_raw = debug_raw;
}

PiWatcher::~PiWatcher() {
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

core::Error PiWatcher::Err() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

std::string PiWatcher::Watched() {
  std::lock_guard<std::mutex> lk(mu_);
  return watched_view_;
}

bool PiWatcher::WaitDoneOrCancelled(const core::Context& ctx) {
  uint64_t id = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  });
  bool done;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return done_ || ctx.Done(); });
    done = done_;
  }
  ctx.RemoveCallback(id);
  return done;
}

core::Result<PiWatcher::Stamp> PiWatcher::StampFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return kit::NewOSError("stat", path, errno);
  return Stamp{static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

core::Error PiWatcher::RecordBaseline() {
  auto files = JsonlFilesInDir(dir_);
  if (!files) return files.error();
  for (const auto& f : *files) {
    auto st = StampFile(f);
    if (!st) {
      if (kit::IsNotExist(st.error())) continue;
      return st.error();
    }
    stamps_[f] = *st;
    baseline_.insert(f);
  }
  return {};
}

core::Error PiWatcher::EnsureWatch() {
  std::string path = dir_;
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return core::Error::Format("pi: session watch path is not a directory: {}", path);
      if (path == watched_ && st.st_dev == watched_dev_ && st.st_ino == watched_ino_) {
        auto list = fs_->WatchList();
        if (std::find(list.begin(), list.end(), path) != list.end()) return {};
      }
      if (!watched_.empty()) {
        auto err = fs_->Remove(watched_);
        if (err && !err.Is(kit::ErrNonExistentWatch())) {
          return err.Wrap(fmt::format("pi: removing directory watch {}", watched_));
        }
      }
      if (auto err = fs_->Add(path)) return err.Wrap(fmt::format("pi: watching directory {}", path));
      watched_ = path;
      watched_dev_ = st.st_dev;
      watched_ino_ = st.st_ino;
      {
        std::lock_guard<std::mutex> lk(mu_);
        watched_view_ = path;
      }
      log::Info("WatchAgent: watching pi session directory", {{"path", path}, {"targetPath", dir_}});
      return {};
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      return kit::NewOSError("stat", path, errno).Wrap(fmt::format("pi: inspecting watch directory {}", path));
    }
    std::string parent = kit::DirName(path);
    if (parent == path) return core::Error::Format("pi: no existing watch ancestor for {}", dir_);
    path = parent;
  }
}

void PiWatcher::EmitSession(const std::string& path, const Stamp& stamp) {
  // A file that does not read or build is retried only once it changes, so
  // a broken file is not re-read in full at every rescan.
  stamps_[path] = stamp;
  auto snap = ReadEntries(path);
  if (!snap) {
    log::Debug("WatchAgent: pi session is not ready", {{"path", path}, {"error", snap.error()}});
    return;
  }
  baseline_.erase(path);
  if (!HeaderBelongsToProject(path, snap->header ? &*snap->header : nullptr, candidates_, flat_)) return;
  auto session = AgentSession(std::move(*snap), path, candidates_.front(), debug_raw_);
  if (!session) {
    log::Debug("WatchAgent: pi session is not ready", {{"path", path}, {"error", session.error()}});
    return;
  }
  spi::DeliverSession(kAgentName, callback_, &*session);
}

core::Error PiWatcher::ReconcileDue(std::optional<SteadyTime> t) {
  auto files = JsonlFilesInDir(dir_);
  if (!files) return files.error();
  std::set<std::string> listed(files->begin(), files->end());
  for (const auto& f : *files) {
    auto p = pending_.find(f);
    if (t && p != pending_.end() && p->second > *t) continue;  // still settling
    if (p != pending_.end()) pending_.erase(p);
    auto st = StampFile(f);
    if (!st) {
      if (kit::IsNotExist(st.error())) continue;
      return st.error();
    }
    auto old = stamps_.find(f);
    if (old == stamps_.end() || !(old->second == *st)) EmitSession(f, *st);
  }
  for (auto it = stamps_.begin(); it != stamps_.end();) {
    it = listed.count(it->first) ? std::next(it) : stamps_.erase(it);
  }
  for (auto it = baseline_.begin(); it != baseline_.end();) {
    it = listed.count(*it) ? std::next(it) : baseline_.erase(it);
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = listed.count(it->first) ? std::next(it) : pending_.erase(it);
  }
  return {};
}

core::Error PiWatcher::Loop(kit::EventLoop& loop) {
  if (auto err = ReconcileDue(std::nullopt)) return err;
  const uint64_t debounce_tick = loop.AddTicker(opts_.Debounce);
  const uint64_t rescan_tick = loop.AddTicker(opts_.Rescan);
  struct StopTickers {
    kit::EventLoop& loop;
    uint64_t a, b;
    ~StopTickers() {
      loop.StopTicker(a);
      loop.StopTicker(b);
    }
  } stop{loop, debounce_tick, rescan_tick};
  for (;;) {
    kit::LoopItem item = loop.Next();
    switch (item.kind) {
      case kit::LoopItem::Kind::Cancelled:
        return {};
      case kit::LoopItem::Kind::Tick:
        if (item.id == rescan_tick) {
          if (auto err = EnsureWatch()) return err;
          if (auto err = ReconcileDue(clock_->Steady())) return err;
        } else if (item.id == debounce_tick) {
          const SteadyTime now = clock_->Steady();
          bool due = false;
          for (const auto& [path, deadline] : pending_) due = due || deadline <= now;
          if (due) {
            if (auto err = ReconcileDue(now)) return err;
          }
        }
        break;
      case kit::LoopItem::Kind::ErrorsClosed:
        return core::Error::New("pi: filesystem error stream closed");
      case kit::LoopItem::Kind::Error:
        if (item.error.Is(kit::ErrEventOverflow())) {
          log::Warn("WatchAgent: pi filesystem events overflowed; reconciling sessions", {{"error", item.error}});
          if (auto err = ReconcileDue(std::nullopt)) return err;
          break;
        }
        return item.error.Wrap("pi: filesystem watcher");
      case kit::LoopItem::Kind::EventsClosed:
        return core::Error::New("pi: filesystem event stream closed");
      case kit::LoopItem::Kind::Event: {
        const kit::FSEvent& ev = item.event;
        if (watched_ != dir_ || ev.Name == dir_) {
          if (auto err = EnsureWatch()) return err;
          if (auto err = ReconcileDue(std::nullopt)) return err;
          break;
        }
        if ((ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite)) && kit::DirName(ev.Name) == dir_ &&
            EndsWith(ev.Name, ".jsonl")) {
          if (baseline_.erase(ev.Name)) stamps_.erase(ev.Name);
          pending_[ev.Name] = clock_->Steady() + opts_.Debounce;
        }
        break;
      }
      default:
        break;
    }
  }
}

core::Error PiWatcher::Run() {
  core::Error err;
  {
    kit::EventLoop loop(ctx_, clock_);
    loop.Watch(*fs_);
    err = Loop(loop);
  }
  // The last pass runs on every way out: writes made just before the agent
  // exited are delivered even when their quiet period had not ended.
  return JoinErrors(err, ReconcileDue(std::nullopt));
}

core::Result<std::shared_ptr<PiWatcher>> StartProjectWatcher(const std::string& project_path, WatcherOptions opts) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_current) return core::Error::New("pi: a session watcher is already running");
  auto root = PiSessionsRoot();
  if (!root) return root.error();
  auto dir = ProjectSessionDir(project_path);
  if (!dir) return dir.error();
  auto cands = ProjectCandidates(project_path);
  if (!cands) return cands.error();
  kit::FSWatcherOptions fopts;
  fopts.Clock = opts.Clock;
  auto fsw = kit::NewFSWatcher(fopts);
  if (!fsw) return fsw.error().Wrap("pi: creating file watcher");

  auto w = std::shared_ptr<PiWatcher>(new PiWatcher());
  w->opts_ = opts;
  w->clock_ = opts.Clock ? opts.Clock : core::RealClock();
  w->fs_ = std::move(*fsw);
  w->dir_ = kit::CleanPath(*dir);
  w->flat_ = root->flat;
  w->candidates_ = *cands;
  w->callback_ = g_callback;
  w->debug_raw_ = g_debug_raw;
  w->ctx_ = core::Context::Background().WithCancel();
  auto fail = [&](core::Error err) {
    w->ctx_.Cancel();
    (void)w->fs_->Close();
    return err;
  };
  if (auto err = w->EnsureWatch()) return fail(err);
  if (w->watched_ == w->dir_) {
    if (auto err = w->RecordBaseline()) return fail(err);
  }
  g_current = w;
  PiWatcher* raw = w.get();
  const std::string project = project_path;
  w->task_ = std::thread([raw, project] {
    core::Error err = raw->Run();
    if (err) log::Error("WatchAgent: pi session watcher failed", {{"projectPath", project}, {"error", err}});
    (void)raw->fs_->Close();
    std::lock_guard<std::mutex> lk(raw->mu_);
    raw->err_ = err;
    raw->done_ = true;
    raw->cv_.notify_all();
  });
  return w;
}

void StopWatcher(const std::shared_ptr<PiWatcher>& watcher) {
  if (!watcher) return;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    watcher->ctx_.Cancel();
  }
  std::call_once(watcher->joined_, [&] {
    if (watcher->task_.joinable()) watcher->task_.join();
  });
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_current == watcher) g_current.reset();
}

}  // namespace vellumark::providers::piagent
