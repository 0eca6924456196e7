#include "pkg/providers/piagent/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/providers/piagent/builder.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/launch.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"

namespace vellumark::providers::piagent {

namespace {

// Pi watches one project at a time in a process: a second start while a
// watcher runs is refused rather than saving the same sessions twice.
kit::SoleWatch g_sole("pi: a session watcher is already running");

}  // namespace

// The project's session directory (or, until it exists, its nearest
// existing ancestor): each file's writes settle for a quiet period before
// it is read, a rescan every few seconds catches what a notification
// missed, and a failure ends the watch with its error.
class PiWatcher::Store : public kit::StoreBackend {
 public:
  Store(std::string dir, bool flat, std::vector<std::string> candidates, spi::SessionCallback callback,
        bool debug_raw, std::string project)
      : dir_(std::move(dir)), flat_(flat), candidates_(std::move(candidates)), callback_(std::move(callback)),
        debug_raw_(debug_raw), project_(std::move(project)) {}

  core::Error Err() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }
  std::string Watched() {
    std::lock_guard<std::mutex> lk(mu_);
    return watched_view_;
  }

  core::Error Setup(kit::StoreWatcher& w) override {
    if (auto err = EnsureWatch(w)) return err;
    if (watched_.Path() == dir_) return RecordBaseline(w);
    return {};
  }
  void OnStart(kit::StoreWatcher& w) override { Check(w, ReconcileDue(w, false)); }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    if (watched_.Path() != dir_ || ev.Name == dir_) {
      if (Check(w, EnsureWatch(w))) Check(w, ReconcileDue(w, false));
      return;
    }
    if ((ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite)) && kit::DirName(ev.Name) == dir_ &&
        ev.Name.ends_with(".jsonl")) {
      if (baseline_.erase(ev.Name)) w.Stamps().erase(ev.Name);
      pending_.insert(ev.Name);
      w.Settle(ev.Name);
    }
  }

  void OnSettled(kit::StoreWatcher& w, const std::string& path) override {
    pending_.erase(path);
    Check(w, ReconcileDue(w, true));
  }

  void OnReconcile(kit::StoreWatcher& w) override {
    if (Check(w, EnsureWatch(w))) Check(w, ReconcileDue(w, true));
  }

  void OnError(kit::StoreWatcher& w, const core::Error& err) override {
    if (err.Is(kit::ErrEventOverflow())) {
      log::Warn("WatchAgent: pi filesystem events overflowed; reconciling sessions", {{"error", err}});
      Check(w, ReconcileDue(w, false));
      return;
    }
    Check(w, err.Wrap("pi: filesystem watcher"));
  }

  void OnClosed(kit::StoreWatcher& w, bool events) override {
    Check(w, core::Error::New(events ? "pi: filesystem event stream closed" : "pi: filesystem error stream closed"));
  }

  // The last pass runs on every way out: writes made just before the agent
  // exited are delivered even when their quiet period had not ended.
  void OnStop(kit::StoreWatcher& w) override {
    core::Error err = JoinErrors(loop_err_, ReconcileDue(w, false));
    if (err) log::Error("WatchAgent: pi session watcher failed", {{"projectPath", project_}, {"error", err}});
    std::lock_guard<std::mutex> lk(mu_);
    err_ = err;
  }

 private:
  // A failure ends the watch with it; true when there was none.
  bool Check(kit::StoreWatcher& w, core::Error err) {
    if (!err) return true;
    if (!loop_err_) {
      loop_err_ = std::move(err);
      w.Finish();
    }
    return false;
  }

  core::Error RecordBaseline(kit::StoreWatcher& w) {
    auto files = JsonlFilesInDir(dir_);
    if (!files) return files.error();
    for (const auto& f : *files) {
      auto st = kit::StatFile(f);
      if (!st) {
        if (kit::IsNotExist(st.error())) continue;
        return st.error();
      }
      w.Record(f, *st);
      baseline_.insert(f);
    }
    return {};
  }

  // The level is watched anew when its directory was replaced or its
  // watch dropped; failing to remove the old watch ends the watch, as any
  // failure does.
  core::Error EnsureWatch(kit::StoreWatcher& w) {
    const kit::ExistingLevel level = kit::NearestExistingLevel(dir_, false);
    const std::string& path = level.Path;
    const struct stat& st = level.St;
    if (level.Errno) {
      return kit::NewOSError("stat", path, level.Errno).Wrap(fmt::format("pi: inspecting watch directory {}", path));
    }
    if (!level.Found) return core::Error::Format("pi: no existing watch ancestor for {}", dir_);
    if (!S_ISDIR(st.st_mode)) return core::Error::Format("pi: session watch path is not a directory: {}", path);
    core::Error unwatch_err;
    auto moved = watched_.MoveTo(w, path, st, [&](const std::string& old, const core::Error& err) {
      if (!unwatch_err && !err.Is(kit::ErrNonExistentWatch())) {
        unwatch_err = err.Wrap(fmt::format("pi: removing directory watch {}", old));
      }
    });
    if (unwatch_err) return unwatch_err;
    if (!moved) return moved.error().Wrap(fmt::format("pi: watching directory {}", path));
    if (!*moved) return {};
    {
      std::lock_guard<std::mutex> lk(mu_);
      watched_view_ = path;
    }
    log::Info("WatchAgent: watching pi session directory", {{"path", path}, {"targetPath", dir_}});
    return {};
  }

  void EmitSession(kit::StoreWatcher& w, const std::string& path, const kit::FileStamp& stamp) {
    // A file that does not read or build is retried only once it changes, so
    // a broken file is not re-read in full at every rescan.
    w.Record(path, stamp);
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

  // Every changed file of the directory; with `settling`, files whose
  // quiet period has not ended are left for it, else they are read now.
  core::Error ReconcileDue(kit::StoreWatcher& w, bool settling) {
    auto files = JsonlFilesInDir(dir_);
    if (!files) return files.error();
    std::set<std::string> listed(files->begin(), files->end());
    for (const auto& f : *files) {
      if (pending_.count(f)) {
        if (settling) continue;
        pending_.erase(f);
        w.CancelSettle(f);
      }
      auto st = kit::StatFile(f);
      if (!st) {
        if (kit::IsNotExist(st.error())) continue;
        return st.error();
      }
      if (w.Changed(f, *st)) EmitSession(w, f, *st);
    }
    w.ForgetStampsExcept(listed);
    for (auto it = baseline_.begin(); it != baseline_.end();) {
      it = listed.count(*it) ? std::next(it) : baseline_.erase(it);
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (listed.count(*it)) {
        ++it;
      } else {
        w.CancelSettle(*it);
        it = pending_.erase(it);
      }
    }
    return {};
  }

  std::string dir_;
  bool flat_;
  std::vector<std::string> candidates_;
  spi::SessionCallback callback_;
  bool debug_raw_;
  std::string project_;
  std::set<std::string> baseline_;
  std::set<std::string> pending_;
  kit::LevelWatch watched_;
  core::Error loop_err_;

  std::mutex mu_;  // err_ and the watched directory as seen from outside
  core::Error err_;
  std::string watched_view_;
};

PiWatcher::~PiWatcher() {
  if (watcher_) watcher_->Stop();
  g_sole.Release(this);
}

core::Error PiWatcher::Err() { return store_->Err(); }

std::string PiWatcher::Watched() { return store_->Watched(); }

bool PiWatcher::WaitDoneOrCancelled(const core::Context& ctx) { return watcher_->Wait(ctx); }

core::Result<std::unique_ptr<PiWatcher>> StartProjectWatcher(const std::string& project_path,
                                                             spi::SessionCallback callback, bool debug_raw,
                                                             WatcherOptions opts) {
  // Claimed before the watch starts: a refused start runs no pass of its own.
  auto w = std::unique_ptr<PiWatcher>(new PiWatcher());
  if (auto refused = g_sole.Claim(w.get())) return refused;
  auto root = PiSessionsRoot();
  if (!root) return root.error();
  auto dir = ProjectSessionDir(project_path);
  if (!dir) return dir.error();
  auto cands = ProjectCandidates(project_path);
  if (!cands) return cands.error();

  w->store_ = std::make_unique<PiWatcher::Store>(kit::CleanPath(*dir), root->flat, *cands, std::move(callback),
                                                 debug_raw, project_path);
  kit::StoreWatcherOptions so;
  so.Clock = opts.Clock;
  so.Settle = opts.Debounce;
  so.Reconcile = opts.Rescan;
  so.CreateFailedContext = "pi: creating file watcher";
  w->watcher_ = std::make_unique<kit::StoreWatcher>(*w->store_, so);
  if (auto err = w->watcher_->StartAfterSetup(core::Context::Background())) return err;
  return w;
}

void PiWatcher::Stop() {
  std::call_once(joined_, [&] { watcher_->Stop(); });
  g_sole.Release(this);
}

}  // namespace vellumark::providers::piagent
