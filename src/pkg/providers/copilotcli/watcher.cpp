/*
 * Watches the store of Copilot CLI event logs and delivers new or changed sessions of one project
 * to a callback. StartWatcherWithHook gives a Store to a kit::StoreWatcher, which runs its Setup
 * and then calls its event methods. File events merely schedule work; a settled burst, the
 * periodic reconcile and the stop all end in Check, which lists the store, picks logs whose stamp
 * changed, settles whose they are, converts them and delivers the result. The stamps held by the
 * StoreWatcher record what has been dealt with, and owned_ remembers which logs belong to the
 * project.
 */
#include "pkg/providers/copilotcli/watcher.h"

#include <optional>
#include <set>

#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/builder.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::copilotcli {

namespace {

// Whether the root exists, and the names of the directories in it (none when
// it exists but cannot be read).
std::pair<bool, std::optional<std::set<std::string>>> ListStartupDirs(const std::string& root) {
  auto entries = kit::ReadDirEntries(root, kit::DirOrder::kListed);
  if (!entries) {
    if (kit::IsNotExist(entries.error())) return {false, std::set<std::string>()};
    log::Warn("Copilot CLI watcher: Cannot list session store at startup", {{"path", root}, {"error", entries.error()}});
    // No value, as opposed to an empty set, means that the names are unknown; PredatesStartup then
    // goes by the file time alone.
    return {true, std::nullopt};
  }
  std::set<std::string> names;
  for (kit::DirEntry& e : *entries) {
    if (e.is_dir) names.insert(std::move(e.name));
  }
  return {true, std::move(names)};
}

}  // namespace

// The store's event logs of the project's sessions, each watched on its
// own; a burst of writes is checked once it has settled, and the whole store
// every few seconds.
class SessionWatcher::Store : public kit::StoreBackend {
 public:
  Store(SessionWatcher& owner, std::string project_root, std::string resumed_session_id, bool debug_raw,
        spi::SessionCallback callback, std::string sessions_root, const std::function<void()>& hook)
      : owner_(owner),
        projectRoot_(std::move(project_root)),
        resumedSessionID_(std::move(resumed_session_id)),
        debugRaw_(debug_raw),
        callback_(std::move(callback)),
        sessionsRoot_(std::move(sessions_root)),
        hook_(hook) {}

  core::Error Setup(kit::StoreWatcher& w) override {
    // Taken before the listing, so a log written while the listing runs does not count as older
    // than the start.
    startTime_ = w.clock()->Now();
    auto files = ListSessionFiles();
    if (!files) return files.error();
    for (const SessionFile& f : *files) {
      // Recording the stamp makes the log count as already handled: it is delivered only after it
      // changes. Logs not older than the start get no stamp, so the first check picks them up.
      if (f.ModTime < startTime_) w.Record(f.Path, StampOf(f));
    }
    auto [exists, dirs] = ListStartupDirs(sessionsRoot_);
    storeAtStartup_ = exists;
    startupDirs_ = std::move(dirs);
    UpdateWatches(w, *files);
    // Runs once the baseline and the watches are in place, but before Setup returns.
    if (hook_) hook_();
    log::Info("Copilot CLI watcher started", {{"projectRoot", projectRoot_},
                                              {"resumedSessionId", resumedSessionID_},
                                              {"sessionsRoot", sessionsRoot_},
                                              {"storeExists", storeAtStartup_},
                                              {"baselined", w.Stamps().size()},
                                              {"watchedFiles", w.WatchCount()}});
    return {};
  }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& event) override {
    log::Debug("Copilot CLI watcher: File event", {{"path", event.Name}, {"op", event.OpString()}});
    // A removal schedules no check. If the path comes back, the listing in a later Check finds it
    // again.
    if (event.Has(kit::kOpRemove) || event.Has(kit::kOpRename)) {
      w.Forget(event.Name);
      return;
    }
    if (!w.Watching(event.Name) || !(event.Has(kit::kOpWrite) || event.Has(kit::kOpCreate))) return;
    // One key for all files lets writes to several logs share a quiet period and end in a single
    // Check.
    const core::Duration wait = w.Settle(kCheck);
    log::Debug("Copilot CLI watcher: Check scheduled", {{"path", event.Name}, {"in", wait}});
  }

  void OnSettled(kit::StoreWatcher& w, const std::string&) override { Check(w, "file-change"); }
  void OnReconcile(kit::StoreWatcher& w) override { Check(w, "reconcile"); }
  // A last check delivers writes whose quiet period had not yet run out.
  void OnStop(kit::StoreWatcher& w) override { Check(w, "shutdown"); }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    log::Warn("Copilot CLI watcher: File watch error", {{"error", err}});
  }

 private:
  // The one key of the quiet period: a check covers every file.
  static constexpr const char* kCheck = "check";

  // An empty header means the log could not be read, and owned then says nothing, so Check tests
  // the header first.
  struct OwnershipAnswer {
    std::optional<SessionHeader> header;
    bool owned = false;
  };
  // Size and time of an event log as listed: a file delivered (or
  // baselined) is read again only once either changes.
  static kit::FileStamp StampOf(const SessionFile& f) {
    return {.Size = f.Size,
            .MtimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(f.ModTime.time_since_epoch()).count()};
  }

  void UpdateWatches(kit::StoreWatcher& w, const std::vector<SessionFile>& files) {
    const auto cutoff = kit::WatchWindowCutoff({w.clock()->Now(), kit::TimeZone::Local}).Time;
    for (const SessionFile& f : files) {
      // A log too old for a watch is still compared by stamp in every Check, so a write to it is
      // noticed at the next reconcile.
      if (f.ModTime < cutoff) {
        if (auto err = w.Unwatch(f.Path)) {
          log::Debug("Copilot CLI watcher: Failed to unwatch transcript", {{"path", f.Path}, {"error", err}});
        }
        continue;
      }
      if (w.Watching(f.Path)) continue;
      // A remembered "not ours" ends the matter before Ownership, which would open the file.
      if (auto it = owned_.find(f.Path); it != owned_.end() && !it->second) continue;
      if (!Ownership(f.Path).owned) continue;
      // A failed watch is not fatal, since the log is still covered by the periodic checks.
      if (auto err = w.Watch(f.Path)) {
        log::Debug("Copilot CLI watcher: Failed to watch transcript", {{"path", f.Path}, {"error", err}});
      }
    }
  }

  // The header is read on each call because Check needs it for the conversion, while the answer on
  // ownership is decided once per path and then reused.
  OwnershipAnswer Ownership(const std::string& path) {
    auto header = ReadSessionHeader(path, true);
    if (!header) {
      // Asked again at the next check: the agent may still be writing it.
      log::Debug("Copilot CLI watcher: Session header not readable yet", {{"path", path}, {"error", header.error()}});
      return {};
    }
    OwnershipAnswer answer{std::move(*header), false};
    if (auto it = owned_.find(path); it != owned_.end()) {
      answer.owned = it->second;
      return answer;
    }
    // The directory name is the session ID: for session-state/abc1/events.jsonl it is "abc1". The
    // resumed session is owned whatever its recorded cwd.
    if (!resumedSessionID_.empty() && kit::BaseName(kit::DirName(path)) == resumedSessionID_) {
      answer.owned = true;
    } else {
      answer.owned = BelongsToProject(*answer.header, projectRoot_);
    }
    // Reached only with a readable header, so a log that is still being written is not fixed as
    // foreign.
    owned_[path] = answer.owned;
    return answer;
  }

  // Tells an old log from one that arrived later with an old file time. With a start at 10:00 and
  // a file time of 9:00, the log predates the start if its directory was listed then, and is new
  // if it was not. When there was no store at startup, nothing predates it.
  bool PredatesStartup(const SessionFile& f) const {
    if (!storeAtStartup_ || !(f.ModTime < startTime_)) return false;
    return !startupDirs_ || startupDirs_->count(kit::BaseName(kit::DirName(f.Path)));
  }

  void Check(kit::StoreWatcher& w, const std::string& trigger) {
    owner_.checks_.Count(trigger);
    auto files = ListSessionFiles();
    if (!files) {
      log::Warn("Copilot CLI watcher: Check failed", {{"trigger", trigger}, {"error", files.error()}});
      return;
    }
    // Watches are set before any log is converted, so a write during the work below can still
    // raise an event.
    UpdateWatches(w, *files);
    std::vector<spi::AgentChatSession> queued;
    for (const SessionFile& f : *files) {
      // The stamp comes from the listing, before the content is read. A write in between gives a
      // different stamp next time, and the log is converted again.
      const kit::FileStamp stamp = StampOf(f);
      if (!w.Changed(f.Path, stamp)) continue;
      if (!w.Stamps().count(f.Path) && PredatesStartup(f)) {
        w.Record(f.Path, stamp);
        continue;
      }
      OwnershipAnswer answer = Ownership(f.Path);
      // No stamp is recorded, so the next check tries this log again; the same holds for a failed
      // or empty conversion below.
      if (!answer.header) continue;
      if (!answer.owned) {
        // Recorded although not delivered, which keeps foreign logs from being opened again until
        // they change.
        w.Record(f.Path, stamp);
        continue;
      }
      auto converted = ConvertSession(f, *answer.header, projectRoot_, debugRaw_, true);
      if (!converted) {
        log::Warn("Copilot CLI watcher: Failed to read session", {{"sessionId", f.SessionID}, {"error", converted.error()}});
        continue;
      }
      if (!*converted) continue;
      w.Record(f.Path, stamp);
      queued.push_back(std::move(**converted));
    }
    kit::DeliverChecked("Copilot CLI watcher", trigger, callback_, queued);
  }

  SessionWatcher& owner_;
  std::string projectRoot_;
  std::string resumedSessionID_;
  bool debugRaw_ = false;
  spi::SessionCallback callback_;
  std::string sessionsRoot_;
  std::function<void()> hook_;
  // Ownership by log path, filled by Ownership and kept for the life of the store.
  std::map<std::string, bool> owned_;
  std::chrono::system_clock::time_point startTime_;
  bool storeAtStartup_ = false;
  std::optional<std::set<std::string>> startupDirs_;
};

core::Result<std::unique_ptr<SessionWatcher>> StartWatcherWithHook(const std::string& project_root,
                                                                   const std::string& resumed_session_id,
                                                                   bool debug_raw, spi::SessionCallback callback,
                                                                   const std::function<void()>& hook,
                                                                   const WatcherOptions& options) {
  if (!callback) return core::Error::New("session callback must not be nil");
  auto root = SessionsRoot();
  if (!root) return root.error();
  std::unique_ptr<SessionWatcher> w(new SessionWatcher());
  // The order matters: the store keeps a reference to the SessionWatcher, and the StoreWatcher
  // made below keeps one to the store.
  w->store_ = std::make_unique<SessionWatcher::Store>(*w, project_root, resumed_session_id, debug_raw,
                                                      std::move(callback), *root, hook);
  kit::StoreWatcherOptions wo;
  wo.CreateFailedContext = "failed to create file watcher";
  wo.CloseFailedLog = "Failed to close Copilot CLI file watcher";
  wo.Settle = options.Debounce;
  wo.SettleMaxWait = options.MaxWait;
  wo.Reconcile = options.Reconcile;
  // A closed stream is no longer waited on; the checks go on until stopped.
  wo.OutlivesNotifier = true;
  wo.Clock = options.Clock;
  w->watcher_ = std::make_unique<kit::StoreWatcher>(*w->store_, wo);
  if (auto err = w->watcher_->StartAfterSetup(core::Context::Background())) {
    // With watcher_ empty, the Stop run by the destructor of w returns at once and logs nothing.
    w->watcher_.reset();
    return err;
  }
  return w;
}

SessionWatcher::~SessionWatcher() { Stop(); }

void SessionWatcher::Stop() {
  // Stop may be called explicitly and again by the destructor; the flag lets the body run once.
  std::call_once(stopOnce_, [this] {
    if (!watcher_) return;
    log::Info("Stopping Copilot CLI watcher");
    watcher_->Stop();
    log::Info("Copilot CLI watcher stopped");
  });
}

}  // namespace vellumark::providers::copilotcli
