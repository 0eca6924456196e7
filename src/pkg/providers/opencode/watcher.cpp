/*
 * Delivers a project's OpenCode sessions when they change. Startup, settled file events, the
 * periodic pass and shutdown all lead to SessionWatcher::Check, which lists the session summaries,
 * compares each with the signature remembered in known_, and reads in full only those that differ.
 * Store turns the store watcher's callbacks into these checks and moves the directory watch toward
 * the database as directories appear. Setup has to run before the first check, because it sets
 * start_millis_ and adopt_existing_, which decide whether a session not seen before is old.
 */
#include "pkg/providers/opencode/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/providers/opencode/builder.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/opencode/store.h"
#include "pkg/providers/opencode/transcript.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::opencode {

namespace {

int64_t Millis(core::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// OpenCode's part of watching: the database's directory (or its nearest
// existing ancestor until the store appears), the database and its
// "-wal"/"-shm" companions settling into one check, and a check on every
// periodic pass and on the way out.
class SessionWatcher::Store : public kit::StoreBackend {
 public:
  explicit Store(SessionWatcher& owner) : o_(owner) {}

  core::Error Setup(kit::StoreWatcher& w) override {
    struct stat st;
    if (::stat(o_.db_path_.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        // With no database at the start, each session found later counts as new: the flag turns
        // off the PredatesStart skip in Check, so even sessions with old times are delivered.
        o_.adopt_existing_ = true;
      } else {
        log::Warn("WatchAgent: Cannot inspect OpenCode database",
                  {{"path", o_.db_path_}, {"error", std::string(std::strerror(errno))}});
      }
    }
    // Taken before the watch is placed, so a session changed while the watch is being set up does
    // not count as older than the start.
    o_.start_millis_ = Millis(o_.clock_->Now());
    if (auto err = UpdateWatch(w)) return err;
    // Only a database that existed at the start is switched: one created
    // later is OpenCode's to set up.
    if (!o_.adopt_existing_ && ::stat(o_.db_path_.c_str(), &st) == 0) {
      if (auto err = kit::EnsureWALMode(o_.db_path_)) {
        // Not fatal: the watcher goes on with the journal mode the database has.
        log::Warn("WatchAgent: Failed to ensure WAL mode on OpenCode database", {{"path", o_.db_path_}, {"error", err}});
      }
    }
    log::Info("OpenCode watcher started", {{"projectPath", o_.project_path_},
                                           {"dbPath", o_.db_path_},
                                           {"watchedDir", o_.level_.Path()},
                                           {"storeExists", !o_.adopt_existing_}});
    return {};
  }

  void OnStart(kit::StoreWatcher&) override { o_.Check("startup"); }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    if (Relevant(w, ev)) w.Settle(kFileChange);
  }

  void OnSettled(kit::StoreWatcher&, const std::string&) override { o_.Check("file-change"); }

  void OnReconcile(kit::StoreWatcher& w) override {
    // Still on an ancestor, so the timer tries again to move closer, in case the event for a new
    // directory was missed.
    if (o_.level_.Path() != o_.db_dir_) {
      if (auto err = UpdateWatch(w)) log::Debug("OpenCode watcher: Failed to update watch", {{"error", err}});
    }
    o_.Check("reconcile");
  }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    log::Warn("OpenCode watcher: File watch error", {{"error", err}});
  }

  void OnStop(kit::StoreWatcher& w) override {
    // The shutdown check covers whatever the pending one would have found.
    w.CancelSettle(kFileChange);
    o_.Check("shutdown");
  }

 private:
  static constexpr const char* kFileChange = "file-change";

  // Suppose the database belongs in /a/b/c and only /a exists: /a is watched first. If /a/b
  // appears meanwhile, the next round moves there, and the loop ends when MoveTo reports no move.
  core::Error UpdateWatch(kit::StoreWatcher& w) {
    // A level made between the look-up and the new watch sends that watch
    // no event: look again after each move until the level stays.
    for (;;) {
      const std::string target = kit::NearestDirectory(o_.db_dir_);
      auto moved = o_.level_.MoveTo(w, target);
      if (!moved) return moved.error().Wrap("failed to watch " + target);
      if (!*moved) return {};
      log::Debug("OpenCode watcher: Watching directory", {{"dir", target}, {"waitingForStore", target != o_.db_dir_}});
    }
  }

  // Whether the event may have changed the project's sessions.
  bool Relevant(kit::StoreWatcher& w, const kit::FSEvent& ev) {
    log::Debug("OpenCode watcher: File event", {{"path", ev.Name}, {"op", ev.OpString()}});
    const std::string& db = o_.db_path_;
    if (o_.level_.Path() == o_.db_dir_) {
      // The watched directory itself is gone, so the watch falls back to the nearest ancestor that
      // exists. There is nothing to read yet, hence no check.
      if (ev.Name == o_.db_dir_ && (ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename))) {
        if (auto err = UpdateWatch(w)) log::Warn("OpenCode watcher: Failed to re-establish watch", {{"error", err}});
        return false;
      }
      // For a database x.db this accepts x.db, x.db-wal and x.db-shm but not x.db.bak, since the
      // character after the full path must be a dash.
      const bool ours = ev.Name == db || (ev.Name.size() > db.size() && ev.Name.compare(0, db.size(), db) == 0 &&
                                          ev.Name[db.size()] == '-');
      return ours && (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite));
    }
    if (ev.Has(kit::kOpCreate)) {
      if (auto err = UpdateWatch(w)) {
        log::Warn("OpenCode watcher: Failed to follow new directory", {{"path", ev.Name}, {"error", err}});
      }
    }
    // True when the watch has just reached the database's directory. The database may have been
    // written there before the watch existed, so a check is due whatever file the event named.
    return o_.level_.Path() == o_.db_dir_;
  }

  SessionWatcher& o_;
};

core::Result<std::unique_ptr<SessionWatcher>> SessionWatcher::Start(const std::string& project_path, bool debug_raw,
                                                                    spi::SessionCallback callback,
                                                                    WatcherOptions opts) {
  if (!callback) return core::Error::New("session callback must not be nil");
  auto db_path = GetDatabasePath();
  if (!db_path) return db_path.error();

  std::unique_ptr<SessionWatcher> w(new SessionWatcher());
  w->project_path_ = project_path;
  w->debug_raw_ = debug_raw;
  w->callback_ = std::move(callback);
  w->opts_ = std::move(opts);
  w->clock_ = w->opts_.Clock ? w->opts_.Clock : core::RealClock();
  w->db_path_ = *db_path;
  w->db_dir_ = kit::DirName(*db_path);
  // Made before the store watcher that refers to it and, by the member order in the header,
  // destroyed after it.
  w->store_ = std::make_unique<Store>(*w);
  kit::StoreWatcherOptions so;
  so.CreateFailedContext = "failed to create file watcher";
  so.Settle = w->opts_.Debounce;
  // A burst of writes is checked at the latest DebounceCap after its first
  // event.
  so.SettleMaxWait = w->opts_.DebounceCap;
  so.CloseFailedLog = "Failed to close OpenCode file watcher";
  so.Reconcile = w->opts_.Reconcile;
  so.Clock = w->clock_;
  w->watcher_ = std::make_unique<kit::StoreWatcher>(*w->store_, so);
  // The first watch is in place before the start returns; failing to place
  // it (or to create the notifier) is the start's failure.
  if (auto err = w->watcher_->StartAfterSetup(core::Context::Background())) {
    // Keeps the destructor's Stop from stopping a watcher whose start failed.
    w->stopped_ = true;
    return err;
  }
  return w;
}

SessionWatcher::~SessionWatcher() { Stop(); }

void SessionWatcher::Stop() {
  // The exchange lets a single caller through, so an explicit Stop followed by the destructor runs
  // the shutdown only once.
  if (stopped_.exchange(true)) return;
  log::Info("Stopping OpenCode watcher");
  watcher_->Stop();
  log::Info("OpenCode watcher stopped");
}

// Both times must lie strictly before the start. With a start at 1000, the pair 999 and 999 is
// old, while 1000 and 999 is not and gets delivered.
bool SessionWatcher::PredatesStart(int64_t time_updated, int64_t last_message_update) const {
  return time_updated < start_millis_ && last_message_update < start_millis_;
}

void SessionWatcher::Check(const std::string& trigger) {
  std::vector<spi::AgentChatSession> queued;
  std::vector<std::pair<std::string, Signature>> seen;
  core::Error err = WithDatabase([&](Database& db, const std::string&) -> core::Error {
    auto list = ListSessionSummaries(db, project_path_);
    if (!list) return list.error();
    for (const SessionSummary& s : list->Summaries) {
      const Signature sig{s.TimeUpdated, s.MessageCount, s.LastMessageUpdate};
      auto it = known_.find(s.ID);
      if (it != known_.end() && it->second == sig) continue;
      if (it == known_.end() && !adopt_existing_ && PredatesStart(s.TimeUpdated, s.LastMessageUpdate)) {
        // Remembered without delivery, so the session is delivered once its signature changes.
        known_[s.ID] = sig;
        continue;
      }
      auto snap = ReadSessionSnapshot(db, s.ID);
      if (!snap) {
        log::Warn("OpenCode watcher: Failed to read session", {{"sessionId", s.ID}, {"error", snap.error()}});
        // known_ is left as it was, so the next check tries this session again.
        continue;
      }
      auto session = ConvertSnapshot(snap->has_value() ? &**snap : nullptr, project_path_, debug_raw_);
      if (!session) continue;
      // The signature comes from the listing, which was read before the snapshot. A message that
      // arrives between the two makes the next listing differ, so the session is delivered again
      // rather than missed.
      known_[s.ID] = sig;
      queued.push_back(std::move(*session));
    }
    return {};
  });
  // A missing database is normal while the store has not appeared yet, so it is not logged.
  if (err && !err.Is(ErrDatabaseNotFound())) {
    log::Warn("OpenCode watcher: Check failed", {{"trigger", trigger}, {"error", err}});
  }
  // Delivered after the database is closed.
  kit::DeliverChecked("OpenCode watcher", trigger, callback_, queued);
  if (opts_.OnCheck) opts_.OnCheck(trigger);
}

}  // namespace vellumark::providers::opencode
