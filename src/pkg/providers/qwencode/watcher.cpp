#include "pkg/providers/qwencode/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::qwencode {

// The project's chats: the nearest existing directory at or above the
// project directory is watched, and every chat of the watch window.
class Watcher::Store : public kit::StoreBackend {
 public:
  Store(std::string project, std::string chats, spi::SessionCallback callback, bool debug_raw,
        std::atomic<int64_t>& parses, WatcherOptions opts)
      : project_(std::move(project)), chats_(std::move(chats)), callback_(std::move(callback)),
        debug_raw_(debug_raw), parses_(parses) {
    kit::StoreWatcherOptions o;
    o.Clock = opts.Clock;
    o.Reconcile = opts.Tick;
    o.CreateFailedContext = "create Qwen watcher";
    watcher_ = std::make_unique<kit::StoreWatcher>(*this, o);
  }

  kit::StoreWatcher& watcher() { return *watcher_; }

  // The baseline: what is there now is known, not delivered.
  core::Error Setup(kit::StoreWatcher& w) override { return Reconcile(w, true); }
  void OnStart(kit::StoreWatcher& w) override { Pass(w); }
  void OnReconcile(kit::StoreWatcher& w) override { Pass(w); }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    if (kit::DirName(ev.Name) == chats_ && IsSessionFile(kit::BaseName(ev.Name)) &&
        (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite))) {
      Emit(w, ev.Name, true);
    }
    if (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename)) Pass(w);
  }

  void OnError(kit::StoreWatcher& w, const core::Error& err) override {
    log::Warn("Qwen watcher: Filesystem event error", {{"error", err}});
    Pass(w);
  }

  // The last pass runs however the loop ended, a closed notifier queue
  // included, so writes made just before the end are delivered.
  void OnStop(kit::StoreWatcher& w) override { Pass(w); }

 private:
  core::Error Reconcile(kit::StoreWatcher& w, bool baseline) {
    kit::FSWatcher& fs = *w.notifier();
    // The nearest existing directory at or above the project directory.
    const kit::ExistingLevel level = kit::NearestExistingLevel(kit::DirName(chats_), true);
    const std::string& dir = level.Path;
    if (level.Errno) return kit::NewOSError("stat", dir, level.Errno).Wrap("stat Qwen ancestor");
    if (!level.Found) return core::Error::Format("no directory to watch for {}", chats_);
    if (auto moved = ancestor_.MoveTo(w, dir); !moved) {
      return moved.error().Wrap("watch Qwen ancestor " + encoding::Quote(dir));
    }
    // The chats of the watch window.
    auto listed = kit::ListDirNames(chats_);
    if (!listed && !kit::IsNotExist(listed.error())) return listed.error().Wrap("read Qwen chats");
    const std::vector<std::string> names = listed ? std::move(*listed) : std::vector<std::string>();
    const auto cutoff = kit::WatchWindowCutoff({w.clock()->Now(), kit::TimeZone::Local}).Time;
    auto watched_list = fs.WatchList();
    std::set<std::string> watched(watched_list.begin(), watched_list.end());
    std::set<std::string> seen;
    for (const auto& name : names) {
      if (!IsSessionFile(name)) continue;
      std::string path = kit::JoinPath(chats_, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (kit::ModTime(st) < cutoff) continue;
      seen.insert(path);
      if (!watched.count(path)) {
        if (auto err = fs.Add(path)) log::Debug("Qwen watcher: File unavailable for watch", {{"path", path}, {"error", err}});
      }
      if (baseline) {
        w.Record(path, kit::StampOf(st));
        continue;
      }
      if (w.Changed(path, kit::StampOf(st))) Emit(w, path);
    }
    w.ForgetStampsExcept(seen, [&](const std::string& path) { (void)fs.Remove(path); });
    return {};
  }

  void Pass(kit::StoreWatcher& w) {
    if (auto err = Reconcile(w, false)) log::Warn("Qwen watcher: Reconcile failed", {{"path", chats_}, {"error", err}});
  }

  // Reads and delivers one chat. With `only_if_changed`, a file whose size
  // and time match what was last delivered is passed over: events queued
  // while an earlier write was being read cost one stat each.
  void Emit(kit::StoreWatcher& w, const std::string& path, bool only_if_changed = false) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (only_if_changed && !w.Changed(path, kit::StampOf(st))) return;
    w.Record(path, kit::StampOf(st));
    parses_.fetch_add(1);
    auto session = ParseSessionFile(path);
    if (!session) {
      log::Debug("Qwen watcher: Session unavailable", {{"path", path}, {"error", session.error()}});
      return;
    }
    if (!SessionBelongsToProject(session->Cwd, project_)) return;
    auto a = ConvertToAgentChatSession(std::move(*session), project_, debug_raw_);
    if (a) kit::DeliverNamed("Qwen watcher: Session callback panicked", callback_, *a);
  }

  std::string project_, chats_;
  kit::LevelWatch ancestor_;
  spi::SessionCallback callback_;
  bool debug_raw_;
  std::atomic<int64_t>& parses_;
  std::unique_ptr<kit::StoreWatcher> watcher_;
};

namespace {

// Qwen watches one project at a time in a process: a second start while a
// watcher is active is refused and leaves the first running.
kit::SoleWatch g_sole("qwen watcher is already running");

}  // namespace

Watcher::Watcher() = default;
Watcher::~Watcher() { Stop(); }

core::Error Watcher::Watch(const std::string& project_path, spi::SessionCallback callback, bool debug_raw,
                           WatcherOptions opts) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto refused = g_sole.Claim(this)) return refused;
  core::Error err = [&]() -> core::Error {
    auto project = DefaultProjectPath(project_path);
    if (!project) return project.error();
    auto chats = ChatsDirFor(*project);
    if (!chats) return chats.error();
    parses_.store(0);
    auto store = std::make_unique<Store>(*project, *chats, std::move(callback), debug_raw, parses_, opts);
    if (auto err = store->watcher().StartAfterSetup(core::Context::Background())) return err;
    store_ = std::move(store);
    log::Info("WatchQwenProject: Qwen watcher armed", {{"projectPath", *project}, {"path", *chats}});
    return {};
  }();
  if (err) g_sole.Release(this);
  return err;
}

void Watcher::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!store_) return;
  store_->watcher().Stop();
  store_.reset();
  g_sole.Release(this);
  log::Info("StopWatcher: Qwen watcher stopped; saves drained");
}

}  // namespace vellumark::providers::qwencode
