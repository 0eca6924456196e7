/*
 * Turns commits made to Cursor chat databases into delivered sessions. A kit::StoreWatcher drives
 * the nested Store adapter, whose callbacks lead to Reconcile, which picks the chats to track, and
 * to CheckDatabaseCommit, which compares a chat's committed version with the last one handled. A
 * changed version goes to ProcessSessionChanges, which rereads the whole chat and calls the
 * session callback. The maps of stamps, WAL flags and trackers are used without a lock from those
 * callbacks, and Start touches them only while no StoreWatcher exists; trackedMu_ covers just the
 * published count.
 */
#include "pkg/providers/cursorcli/watcher.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/store.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::cursorcli {

core::Result<std::unique_ptr<CursorWatcher>> NewCursorWatcher(const std::string& project_path, bool debug_raw,
                                                              spi::SessionCallback callback,
                                                              const WatcherOptions& options) {
  auto dir = GetProjectHashDir(project_path);
  if (!dir) return dir.error().Wrap("failed to get project hash directory");
  // The constructor is private and open to this friend function, which std::make_unique is not,
  // hence the plain new.
  std::unique_ptr<CursorWatcher> w(new CursorWatcher());
  w->projectPath_ = project_path;
  w->hashDir_ = *dir;
  w->debugRaw_ = debug_raw;
  w->callback_ = std::move(callback);
  w->opts_ = options;
  w->clock_ = options.Clock ? options.Clock : core::RealClock();
  return w;
}

core::Result<std::unique_ptr<CursorWatcher>> WatchCursorProject(const std::string& project_path, bool debug_raw,
                                                                spi::SessionCallback callback,
                                                                const WatcherOptions& options) {
  auto w = NewCursorWatcher(project_path, debug_raw, std::move(callback), options);
  if (!w) return w.error();
  // On failure the new watcher is destroyed here; its Stop returns at once because Start has
  // already reset watcher_.
  if (core::Error e = (*w)->Start()) return e;
  return w;
}

CursorWatcher::~CursorWatcher() { Stop(); }

// Reads a copy of the map's size under its own mutex, so a caller on another thread neither
// touches databases_ nor waits for a Stop that holds mu_.
size_t CursorWatcher::Tracked() const {
  std::lock_guard<std::mutex> lk(trackedMu_);
  return tracked_;
}

// File events are a hint to rescan the chat directory; commits are found by
// polling each tracked chat's committed version.
class CursorWatcher::Store : public kit::StoreBackend {
 public:
  explicit Store(CursorWatcher& owner) : owner_(owner) {}

  // The first scan runs with deliver false: it records the current versions as the baseline and
  // calls no callback. When it fails partway, the connections opened so far are closed, so a later
  // Start begins with none.
  core::Error Setup(kit::StoreWatcher& w) override {
    core::Error e = owner_.Reconcile(w, false);
    if (e) owner_.CloseDatabases();
    return e;
  }
  // Which file changed is ignored. Since all events share one key, a burst of writes ends in a
  // single rescan.
  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent&) override { w.Settle(kScan); }
  void OnSettled(kit::StoreWatcher& w, const std::string&) override { Logged(owner_.Reconcile(w, true)); }
  void OnReconcile(kit::StoreWatcher& w) override { Logged(owner_.Reconcile(w, true)); }
  void OnPoll(kit::StoreWatcher&) override { owner_.CheckDatabaseCommits(); }
  // Events may have been lost with the error, so the directory is scanned again instead of waiting
  // for the next event.
  void OnError(kit::StoreWatcher& w, const core::Error& err) override {
    log::Warn("Cursor watcher event error", {{"error", err}});
    Logged(owner_.Reconcile(w, true));
  }
  void OnStop(kit::StoreWatcher& w) override {
    // Stopped, not ended by the notifier: the last commits are delivered.
    if (w.context().Done()) {
      if (core::Error e = owner_.Reconcile(w, true)) log::Warn("Cursor final session scan failed", {{"error", e}});
    }
    // Must follow the final scan, which still reads through these connections.
    owner_.CloseDatabases();
  }

 private:
  // The one key of the quiet period: a rescan covers every chat.
  static constexpr const char* kScan = "scan";
  static void Logged(const core::Error& e) {
    if (e) log::Warn("Cursor watcher reconciliation failed", {{"error", e}});
  }
  CursorWatcher& owner_;
};

core::Error CursorWatcher::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (watcher_) return core::Error::New("cursor watcher already started");
  // Stamps left from an earlier run would make chats look changed or unchanged against the wrong
  // baseline.
  stamps_.clear();
  walEnabled_.clear();
  databases_.clear();
  // The StoreWatcher is built on *store_, so the adapter has to exist first and may be replaced
  // only while watcher_ is null, as the check above ensures.
  store_ = std::make_unique<Store>(*this);
  kit::StoreWatcherOptions wo;
  wo.Settle = opts_.Debounce;
  wo.Reconcile = opts_.Rescan;
  wo.Poll = opts_.Poll;
  wo.Clock = clock_;
  watcher_ = std::make_unique<kit::StoreWatcher>(*store_, wo);
  if (core::Error e = watcher_->StartAfterSetup(core::Context::Background())) {
    // A null watcher_ is what marks the object as not started, so Start can be tried again after
    // the cause is gone.
    watcher_.reset();
    return e;
  }
  log::Info("Cursor watcher started", {{"projectPath", projectPath_}});
  return {};
}

// Holds mu_ until the loop has ended. The session callback must not call Stop, because it runs
// inside the loop that Stop waits for.
void CursorWatcher::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!watcher_) return;
  watcher_->Stop();
  watcher_.reset();
  log::Info("Cursor watcher stopped");
}

// Both files are needed: in WAL mode a commit lands in the log, and the main file may stay
// untouched until a checkpoint.
CursorWatcher::DatabaseStamp CursorWatcher::CursorDatabaseStamp(const std::string& store_path) {
  auto one = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? kit::StampOf(st) : kit::FileStamp{};
  };
  return {one(store_path), one(store_path + "-wal")};
}

// Brings watches and trackers in line with the disk. With deliver false new trackers only take a
// baseline; with deliver true a chat first tracked now is delivered too. An error return leaves
// the existing trackers in place for the next scan.
core::Error CursorWatcher::Reconcile(kit::StoreWatcher& w, bool deliver) {
  // The nearest existing directory at or above the project's chat directory.
  const kit::ExistingLevel level = kit::NearestExistingLevel(hashDir_, false);
  const std::string& root = level.Path;
  if (!level.Found) return kit::NewOSError("stat", root, level.Errno ? level.Errno : ENOENT);
  if (!S_ISDIR(level.St.st_mode)) return core::Error::New(fmt::format("not a directory: {}", root));

  std::set<std::string> keep{root};
  // What the notifier still watches: a removed directory lost its watch.
  const std::vector<std::string> live = w.notifier()->WatchList();
  const std::set<std::string> live_set(live.begin(), live.end());
  // Walks a copy, so Forget is free to change the watcher's own set.
  for (const auto& p : std::vector<std::string>(w.Watched().begin(), w.Watched().end())) {
    if (!live_set.count(p)) w.Forget(p);
  }
  // While the chat directory is missing, this watches its nearest existing parent. If chats/abc
  // does not exist yet, chats is watched; once abc appears, the rescan watches abc and the unwatch
  // step below drops chats.
  if (!w.Watching(root)) {
    if (core::Error e = w.Watch(root)) return e;
  }

  if (root == hashDir_) {
    auto ids = GetCursorSessionDirs(hashDir_);
    if (!ids) return ids.error();
    // Expressed in nanoseconds since the epoch to compare with MtimeNs.
    const int64_t cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               kit::WatchWindowCutoff({w.clock()->Now(), kit::TimeZone::Local}).Time.time_since_epoch())
                               .count();
    for (const std::string& id : *ids) {
      const std::string dir = kit::JoinPath(hashDir_, id);
      const std::string store = kit::JoinPath(dir, kStoreFile);
      const DatabaseStamp now = CursorDatabaseStamp(store);
      const bool exists = now.store.MtimeNs != 0;
      auto prev = stamps_.find(id);
      bool changed;
      // A directory without a store yet counts as changed, so it stays watched and the creation of
      // store.db is noticed. The first scan has nothing to compare with and goes by age alone;
      // later scans also take in new ids and differing stamps.
      if (!exists) {
        changed = true;
      } else if (!deliver) {
        changed = false;
      } else {
        changed = prev == stamps_.end() || !(prev->second == now);
      }
      // An old chat is left without a connection at the start. When it is written to later, its
      // stamp differs, it comes into scope here, and its new tracker starts as pending and is
      // delivered.
      const bool in_scope = changed || now.store.MtimeNs > cutoff || now.wal.MtimeNs > cutoff;
      if (in_scope) {
        keep.insert(dir);
        if (!w.Watching(dir)) {
          if (core::Error e = w.Watch(dir)) return e;
        }
      }
      // Done once per store, even for chats out of scope. A failure leaves the id out of the map,
      // so the next scan tries again.
      if (exists && !walEnabled_.count(id)) {
        if (core::Error e = kit::EnsureWALMode(store)) {
          log::Warn("Cursor watcher could not enable WAL", {{"path", store}, {"error", e}});
        } else {
          walEnabled_[id] = true;
        }
      }
      // Stamped afresh, since switching to WAL can itself alter the files and would otherwise look
      // like a change at the next scan.
      stamps_[id] = CursorDatabaseStamp(store);
      if (in_scope && exists) CheckDatabaseCommit(id, store, deliver);
    }
  }
  w.UnwatchExcept(keep);
  // Closes the trackers of chats that vanished or grew too old. Their stamps stay, so an aged chat
  // returns when its files change.
  for (auto it = databases_.begin(); it != databases_.end();) {
    if (keep.count(kit::JoinPath(hashDir_, it->first))) {
      ++it;
      continue;
    }
    CloseTracker(it->second);
    walEnabled_.erase(it->first);
    it = databases_.erase(it);
  }
  std::lock_guard<std::mutex> lk(trackedMu_);
  tracked_ = databases_.size();
  return {};
}

void CursorWatcher::CheckDatabaseCommits() {
  // Runs every poll for every tracked chat: no listing, one path each.
  std::string path = hashDir_;
  const size_t base = path.size();
  for (auto it = databases_.begin(); it != databases_.end();) {
    // A copy, because the check may erase the map node that owns the key and still use the id
    // afterwards.
    const std::string id = it->first;
    ++it;  // the check may close this chat's tracker
    // Cutting back to the directory prefix reuses the buffer for the next chat.
    path.resize(base);
    path += '/';
    path += id;
    path += '/';
    path += kStoreFile;
    CheckDatabaseCommit(id, path, true, true);
  }
}

void CursorWatcher::CheckDatabaseCommit(const std::string& session_id, const std::string& store_path, bool deliver,
                                        bool poll) {
  const std::string wal = store_path + "-wal";
  if (poll && deliver) {
    // An idle chat in WAL mode: every commit goes through the log, so a log
    // of the same size and time as at the last read means no commit. One
    // stat; the full check (replaced store, version) every few polls.
    auto idle = databases_.find(session_id);
    // A pending delivery is never skipped here. With kForcedReadEvery at 4, skipped goes 1, 2, 3
    // on three idle polls, and the fourth falls through to the full check, which sets it back to
    // 0.
    if (idle != databases_.end() && !idle->second.pending && idle->second.seen.wal.MtimeNs != 0 &&
        idle->second.skipped + 1 < kForcedReadEvery) {
      struct stat wst;
      if (::stat(wal.c_str(), &wst) == 0 &&
          kit::StampOf(wst) == idle->second.seen.wal) {
        ++idle->second.skipped;
        return;
      }
    }
  }
  struct stat st;
  const bool ok = ::stat(store_path.c_str(), &st) == 0;
  auto it = databases_.find(session_id);
  if (it != databases_.end() && (!ok || st.st_dev != it->second.dev || st.st_ino != it->second.ino)) {
    // Gone or replaced: the connection reads the old file.
    CloseTracker(it->second);
    databases_.erase(it);
    // Lets the next scan enable WAL on the replacement file.
    walEnabled_.erase(session_id);
    it = databases_.end();
  }
  if (!ok) return;
  if (it == databases_.end()) {
    Tracker t;
    // A directory or pipe named store.db is refused before SQLite is asked to open it. Without a
    // tracker, polls pass the chat by, so the next attempt comes from a rescan.
    auto opened = S_ISREG(st.st_mode) ? kit::OpenReadOnlyDatabase(store_path, {.one_thread = true})
                                      : core::Result<sqlite3*>(core::Error::New("not a regular file"));
    if (!opened) {
      const core::Error& err = opened.error();
      const std::string why = kit::IsNotRegularFile(err) ? "not a regular file" : err.Text();
      log::Warn("Cursor watcher could not open commit tracker", {{"path", store_path}, {"error", why}});
      return;
    }
    t.db = *opened;
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    // A chat first seen after the start has no earlier version to compare with, so it is marked as
    // owing a delivery.
    t.pending = deliver;
    // The map takes over the raw handles. Tracker has no destructor, so CloseTracker must run
    // before an entry is erased.
    it = databases_.emplace(session_id, t).first;
    std::lock_guard<std::mutex> lk(trackedMu_);
    tracked_ = databases_.size();
  }
  Tracker& t = it->second;
  // Taken before the version is read: a commit after it changes the stamp.
  struct stat wst;
  const DatabaseStamp now{kit::StampOf(st),
                          ::stat(wal.c_str(), &wst) == 0
                              ? kit::StampOf(wst)
                              : kit::FileStamp{}};
  // The same saving for a store without a log, where both stamps must match. The increment comes
  // last, so it counts just the polls that pass the other tests; the fourth reads the version.
  if (poll && deliver && !t.pending && now == t.seen && t.seen.wal.MtimeNs == 0 && ++t.skipped < kForcedReadEvery) {
    return;
  }
  t.skipped = 0;
  t.seen = now;
  int64_t version = 0;
  // The number is comparable only within one connection, which is why version lives in the tracker
  // and is dropped with it.
  if (!t.version_query) sqlite3_prepare_v2(t.db, "PRAGMA data_version", -1, &t.version_query, nullptr);
  const bool read = t.version_query && sqlite3_step(t.version_query) == SQLITE_ROW;
  if (read) version = sqlite3_column_int64(t.version_query, 0);
  if (t.version_query) sqlite3_reset(t.version_query);
  if (!read) {
    log::Warn("Cursor watcher could not read committed version", {{"path", store_path}, {"error", sqlite3_errmsg(t.db)}});
    return;
  }
  if (!deliver) {
    t.version = version;
    return;
  }
  // The version was read before the chat's content, so a commit landing in between causes a second
  // delivery, not a lost one. After a failure version and pending stay as they were, and a later
  // check tries again.
  if (t.pending || version != t.version) {
    if (ProcessSessionChanges(session_id, store_path)) {
      t.version = version;
      t.pending = false;
    }
  }
}

// True tells the caller to accept the version. A read error, a chat without messages yet or a
// failed build returns false, so the chat is tried again.
bool CursorWatcher::ProcessSessionChanges(const std::string& session_id, const std::string& store_path) {
  log::Info("Processing Cursor session changes", {{"sessionId", session_id}});
  auto read = ReadSessionData(kit::DirName(store_path));
  if (!read) {
    log::Error("Failed to read session data", {{"sessionId", session_id}, {"error", read.error()}});
    return false;
  }
  if (read->Ordered.empty()) {
    log::Debug("Session has no message records", {{"sessionId", session_id}});
    return false;
  }
  // Built as sync builds it, without first-seen message times: the store
  // records no times of its own, and times only a watcher saw would make
  // every later sync rewrite the history file without them.
  auto data = GenerateAgentSession(read->Ordered, projectPath_, session_id, read->CreatedAt, read->Slug, nullptr);
  if (!data) {
    log::Error("Failed to generate SessionData", {{"sessionId", session_id}, {"error", data.error()}});
    return false;
  }
  spi::AgentChatSession s;
  s.SessionID = session_id;
  s.CreatedAt = read->CreatedAt;
  s.Slug = read->Slug;
  s.RawData = EncodeBlobRecords(read->Ordered);
  if (debugRaw_) {
    // A failed dump is logged and the session is still delivered. Orphans go to the dump alone;
    // RawData holds the ordered blobs.
    if (core::Error e = WriteDebugOutput(session_id, s.RawData, read->Orphans)) {
      auto dbg = kit::GetDebugDir(session_id);
      log::Warn("Failed to write debug output",
                {{"sessionID", session_id}, {"path", dbg ? *dbg : std::string()}, {"error", e}});
    }
  }
  s.SessionData = std::make_shared<const spi::schema::SessionData>(std::move(*data));
  // Without a callback the change still counts as handled.
  if (callback_) spi::DeliverSession("Cursor session callback", callback_, &s);
  return true;
}

// The statement is finalized before its connection is closed. Both calls accept null, so a tracker
// whose query was never prepared can be closed too.
void CursorWatcher::CloseTracker(Tracker& t) {
  sqlite3_finalize(t.version_query);
  t.version_query = nullptr;
  sqlite3_close_v2(t.db);
  t.db = nullptr;
}

void CursorWatcher::CloseDatabases() {
  for (auto& [id, t] : databases_) CloseTracker(t);
  databases_.clear();
  std::lock_guard<std::mutex> lk(trackedMu_);
  tracked_ = 0;
}

}  // namespace vellumark::providers::cursorcli
