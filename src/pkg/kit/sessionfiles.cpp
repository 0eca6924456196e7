/*
 * Turns session files on disk into callback deliveries, using a table of stamps to tell what is
 * new. A watch first records what the store lists and then places its watches; after that an event
 * either moves the watch further down and sweeps, or leads to the read of one file. Sweeps and
 * single files both end in Deliver, which updates the table before the callback runs. The table
 * has no lock of its own, so one thread at a time must drive it, while SharedSink locks its parts.
 */
#include "pkg/kit/sessionfiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "pkg/kit/paths.h"
#include "pkg/log/log.h"

namespace vellumark::kit {

bool OnTheWay(const std::string& dir, const std::string& target) {
  if (dir == target) return true;
  // The size test keeps the index in range, and the separator test rejects mere name prefixes:
  // "/h/.sto" begins "/h/.store/sessions", but the next character is "r", so it is not on the way.
  return target.size() > dir.size() && target.compare(0, dir.size(), dir) == 0 && target[dir.size()] == '/';
}

void DeliverNamed(const std::string& panic_log, const spi::SessionCallback& callback,
                  const spi::AgentChatSession& session) {
  // Calling an empty std::function throws, which would be logged below as if a callback had
  // failed.
  if (!callback) return;
  try {
    callback(session);
  } catch (const std::exception& e) {
    log::Error(panic_log, {{"sessionId", session.SessionID}, {"panic", e.what()}});
  } catch (...) {
    // Reached by thrown values that are not std::exception, such as an int, which carry no text to
    // log.
    log::Error(panic_log, {{"sessionId", session.SessionID}, {"panic", "unknown"}});
  }
}

void DeliverChecked(const std::string& label, const std::string& trigger, const spi::SessionCallback& callback,
                    const std::vector<spi::AgentChatSession>& found) {
  for (const spi::AgentChatSession& s : found) {
    log::Info(label + ": Delivering session update", {{"sessionId", s.SessionID}, {"trigger", trigger}});
    spi::DeliverSession(label, callback, &s);
  }
  log::Debug(label + ": Check complete", {{"trigger", trigger}, {"delivered", found.size()}});
}

void SharedSink::SetCallback(spi::SessionCallback callback) {
  std::unique_lock lk(mu_);
  // Must come before the move below, since a moved-from callback no longer tells whether one was
  // given.
  if (logged_) log::Info("SetWatcherCallback: Callback set", {{"isNil", callback == nullptr}});
  sink_.Callback = std::move(callback);
}

void SharedSink::ClearCallback() {
  std::unique_lock lk(mu_);
  sink_.Callback = nullptr;
  if (logged_) log::Info("ClearWatcherCallback: Callback cleared");
}

void SharedSink::SetDebugRaw(bool debug_raw) {
  std::unique_lock lk(mu_);
  sink_.DebugRaw = debug_raw;
  if (logged_) log::Debug("SetWatcherDebugRaw: Debug raw set", {{"debugRaw", debug_raw}});
}

void SharedSink::SetProject(std::string project) {
  std::unique_lock lk(mu_);
  sink_.Project = std::move(project);
}

// Copies all parts under one lock, so they belong together; three separate getter calls could
// straddle a setter. The lock is gone once the copy is returned, so a callback run from it may
// call the setters.
SessionSink SharedSink::Get() const {
  std::shared_lock lk(mu_);
  return sink_;
}

spi::SessionCallback SharedSink::Callback() const {
  std::shared_lock lk(mu_);
  return sink_.Callback;
}

bool SharedSink::DebugRaw() const {
  std::shared_lock lk(mu_);
  return sink_.DebugRaw;
}

std::string SharedSink::Project() const {
  std::shared_lock lk(mu_);
  return sink_.Project;
}

// Climbs one parent at a time: with only "/r/a" present, "/r/a/b/c" fails twice with ENOENT and
// ends at "/r/a".
ExistingLevel NearestExistingLevel(std::string path, bool dirs_only) {
  ExistingLevel level;
  for (;;) {
    if (::stat(path.c_str(), &level.St) == 0) {
      if (!dirs_only || S_ISDIR(level.St.st_mode)) {
        level.Found = true;
        break;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // Any other failure, such as a denied search, does not prove absence, so the climb stops at
      // this level.
      level.Errno = errno;
      break;
    }
    std::string parent = DirName(path);
    // The top is its own parent; without this test the loop would never end there.
    if (parent == path) break;
    path = std::move(parent);
  }
  level.Path = std::move(path);
  return level;
}

bool KnownFiles::Known(const std::string& path, const FileStamp& now, bool sizes) const {
  auto it = files_.find(path);
  // With 5 bytes at time 100 recorded, a file of 9 bytes at time 100 is known by time alone, but
  // not with sizes. A file whose time moved back stays known unless its size is compared and
  // differs.
  return it != files_.end() && it->second.MtimeNs >= now.MtimeNs && (!sizes || it->second.Size == now.Size);
}

void SeedKnownFiles(const SessionFileStore& store, KnownFiles& known) {
  auto files = store.List();
  if (!files) {
    log::Debug(store.Label + ": could not seed existing " + store.Kind, {{"error", files.error()}});
    return;
  }
  // No project is checked here, so other projects' files are recorded too.
  for (const ListedFile& f : *files) known.Remember(f.Path, f.Stamp);
  log::Debug(store.Label + ": seeded existing " + store.Kind + " as known",
             {{"count", static_cast<int64_t>(files->size())}});
}

namespace {

// Reads one file of the project and delivers its session; the stamp is
// recorded only then, so a file that gave nothing is read again when it
// changes.
void Deliver(const SessionFileStore& store, const std::string& path, const FileStamp& stamp,
             const SessionSink& sink, KnownFiles& known) {
  auto session = store.Read(path, sink.Project, sink.DebugRaw);
  if (!session) {
    log::Debug(store.Label + ": skipping session", {{"path", path}, {"error", session.error()}});
    return;
  }
  if (!*session) return;
  // The stamp was taken before the read, so a write during it that advances the file's time makes
  // the file count as changed at the next look.
  known.Remember(path, stamp);
  spi::DeliverSession(store.Label, sink.Callback, &**session);
}

}  // namespace

core::Error SweepSessionFiles(const SessionFileStore& store, const SessionSink& sink, KnownFiles& known) {
  auto files = store.List();
  if (!files) return files.error();
  // Stays empty when there is no project or the store has no rule, and then every file passes.
  std::function<bool(const std::string&)> belongs;
  if (!sink.Project.empty()) {
    if (store.Matcher) {
      belongs = store.Matcher(sink.Project);
    } else if (store.Belongs) {
      belongs = [&](const std::string& path) { return store.Belongs(path, sink.Project); };
    }
  }
  for (const ListedFile& f : *files) {
    // The stamp test comes first because it needs only the table, while a store's project rule may
    // have to open the file.
    if (known.Known(f.Path, f.Stamp, store.CompareSizes)) continue;
    if (belongs && !belongs(f.Path)) continue;
    Deliver(store, f.Path, f.Stamp, sink, known);
  }
  return {};
}

void ProcessSessionFile(const SessionFileStore& store, const std::string& path, const SessionSink& sink,
                        KnownFiles& known) {
  struct stat st;
  // A file can vanish between its event and this look; that is no error, and nothing is recorded.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const FileStamp stamp = StampOf(st);
  if (known.Known(path, stamp, store.CompareSizes)) return;
  if (!sink.Project.empty() && store.Belongs && !store.Belongs(path, sink.Project)) return;
  Deliver(store, path, stamp, sink, known);
}

// The store is held by reference and must outlive the watch, while the sink is fixed for the
// watch's life.
SessionFolderWatch::SessionFolderWatch(const SessionFileStore& store, std::string folder, std::string suffix,
                                       SessionFolderTexts texts, SessionSink sink)
    : store_(store),
      folder_(std::move(folder)),
      suffix_(std::move(suffix)),
      texts_(std::move(texts)),
      sink_(std::move(sink)) {}

core::Error SessionFolderWatch::Setup(StoreWatcher& w) {
  // Seeding after the watches were placed would record a file written in between as known without
  // delivering it. A failed seed does not stop the setup.
  SeedKnownFiles(store_, known_);
  return PlaceWatches(w);
}

core::Error SessionFolderWatch::PlaceWatches(StoreWatcher& w) {
  auto there = [this](const std::string& p) { return LevelThere(p); };
  if (!there(folder_)) {
    const std::string parent = DirName(folder_);
    // Said once the watch is in place, so that nothing created after it is
    // missed.
    auto placed = [&](const std::string& dir) {
      log::Debug(dir == parent ? texts_.WatchingParent : texts_.WatchingHigher, {{"path", dir}});
    };
    auto watched = w.WatchDeepest(parent, placed, there);
    // With folder "/h/.store/sessions" and only "/h" present, the watch lands on "/h", not the
    // parent, and the next step waits for an event.
    if (!watched) return watched.error();
    // A folder made before its parent's watch was in place sends no event.
    if (*watched != parent || !there(folder_)) return {};
  }
  return WatchFolder(w);
}

bool SessionFolderWatch::LevelThere(const std::string& path) const { return Present(path); }

core::Error SessionFolderWatch::WatchFolder(StoreWatcher& w) {
  if (auto err = w.Watch(folder_)) return err;
  log::Debug(texts_.WatchingFolder, {{"path", folder_}});
  return {};
}

void SessionFolderWatch::Rewatch(StoreWatcher& w) {
  // The error ends here, so Follow still sweeps when the watches could not be placed.
  if (auto err = PlaceWatches(w)) log::Debug(texts_.RewatchFailed, {{"error", err}});
}

void SessionFolderWatch::Follow(StoreWatcher& w) {
  Rewatch(w);
  Sweep();
}

void SessionFolderWatch::Sweep() {
  if (auto err = SweepSessionFiles(store_, sink_, known_)) log::Debug(texts_.SweepFailed, {{"error", err}});
}

void SessionFolderWatch::NewDirectory(StoreWatcher& w, const std::string& dir) {
  if (OnTheWay(dir, folder_)) Follow(w);
}

bool SessionFolderWatch::IsSessionFile(const std::string& path) const {
  // Only the folder holds sessions; a file of the same kind written in a
  // level above it while that is watched is not one.
  return path.ends_with(suffix_) && DirName(path) == folder_;
}

void SessionFolderWatch::OnEvent(StoreWatcher& w, const FSEvent& ev) {
  log::Debug(store_.Label + ": received fs event", {{"op", ev.OpString()}, {"path", ev.Name}});
  if (ev.Has(kOpCreate)) {
    struct stat st;
    if (::stat(ev.Name.c_str(), &st) != 0) {
      // If the event is kept, it goes on as a file's, and ProcessSessionFile looks at the path
      // again before reading it.
      if (!KeepUnexamined(ev.Name)) return;
    } else if (S_ISDIR(st.st_mode)) {
      NewDirectory(w, ev.Name);
      // Returning here keeps a directory whose name ends in the suffix from being taken for a
      // session file.
      return;
    }
  }
  if (!ev.Has(kOpCreate) && !ev.Has(kOpWrite)) return;
  if (IsSessionFile(ev.Name)) SessionFileChanged(w, ev);
}

bool SessionFolderWatch::KeepUnexamined(const std::string& path) {
  if (texts_.StatFailed.empty()) return false;
  // Reports the errno left by the stat in OnEvent, so nothing that may change it can be put in
  // between.
  log::Debug(texts_.StatFailed, {{"path", path}, {"error", std::string(std::strerror(errno))}});
  return true;
}

void SessionFolderWatch::SessionFileChanged(StoreWatcher&, const FSEvent& ev) {
  // Logged before the stamp and project tests, so the line does not mean that a session was
  // delivered.
  log::Debug(texts_.FileEvent, {{"op", ev.OpString()}, {"file", ev.Name}});
  ProcessSessionFile(store_, ev.Name, sink_, known_);
}

void SessionFolderWatch::OnError(StoreWatcher&, const core::Error& err) {
  log::Debug(store_.Label + ": watcher error", {{"error", err}});
}

core::Error RunSessionWatch(const core::Context& ctx, StoreBackend& backend, const std::string& label,
                            const std::string& agent) {
  StoreWatcherOptions opts;
  opts.AgentName = agent;
  opts.SetupFailedLog = label + ": setup watches failed";
  opts.CreateFailedContext = label + ": failed to create watcher";
  // Blocks the calling thread for the whole watch; the backend is used by reference and must live
  // until this returns.
  return StoreWatcher(backend, opts).Run(ctx);
}

}  // namespace vellumark::kit
