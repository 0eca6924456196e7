#include "pkg/providers/deepseektui/watcher.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/builder.h"
#include "pkg/providers/deepseektui/store.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::deepseektui {

namespace {

int64_t ModNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Exists, or cannot be looked at for another reason than absence.
bool Present(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void Deliver(const std::string& path, int64_t mod_time, const std::string& project_path, bool debug_raw,
             const spi::SessionCallback& callback, KnownSessions& known) {
  auto s = ParseSessionFile(path, true);
  if (!s) {
    log::Debug("deepseek: skipping session", {{"path", path}, {"error", s.error()}});
    return;
  }
  auto a = ConvertToAgentSession(std::move(*s), project_path, debug_raw);
  if (!a) return;
  known[path] = mod_time;
  spi::DeliverSession("deepseek", callback, &*a);
}

bool IsKnown(const KnownSessions& known, const std::string& path, int64_t mod_time) {
  auto it = known.find(path);
  return it != known.end() && it->second >= mod_time;
}

// Whether a new directory is a step on the way to the sessions directory.
bool OnTheWay(const std::string& dir, const std::string& sessions_dir) {
  if (dir == sessions_dir) return true;
  return sessions_dir.size() > dir.size() && sessions_dir.compare(0, dir.size(), dir) == 0 &&
         sessions_dir[dir.size()] == '/';
}

}  // namespace

void SeedProcessedSessions(KnownSessions& known) {
  auto files = ListSessionFiles();
  if (!files) {
    log::Debug("deepseek: could not seed existing sessions", {{"error", files.error()}});
    return;
  }
  for (const auto& f : *files) known[f.path] = f.mod_time;
  log::Debug("deepseek: seeded existing sessions as known", {{"count", static_cast<int64_t>(files->size())}});
}

core::Error ScanAndProcessSessions(const std::string& project_path, bool debug_raw,
                                   const spi::SessionCallback& callback, KnownSessions& known) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  ProjectMatcher matcher(project_path);
  for (const auto& f : *files) {
    if (IsKnown(known, f.path, f.mod_time)) continue;
    if (!project_path.empty() && !matcher.Matches(f.path)) continue;
    Deliver(f.path, f.mod_time, project_path, debug_raw, callback, known);
  }
  return {};
}

void ProcessSessionFile(const std::string& path, const std::string& project_path, bool debug_raw,
                        const spi::SessionCallback& callback, KnownSessions& known) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int64_t mod = ModNanos(st);
  if (IsKnown(known, path, mod)) return;
  if (!project_path.empty() && !SessionMentionsProject(path, project_path)) return;
  Deliver(path, mod, project_path, debug_raw, callback, known);
}

namespace {

// The sessions directory, watched down from home -> .deepseek -> sessions
// (or, without a home, its nearest existing ancestor); every create or
// write of a session file in it is read and delivered.
class Store : public kit::StoreBackend {
 public:
  Store(std::string sessions_dir, const std::string& project_path, bool debug_raw,
        const spi::SessionCallback& callback)
      : sessions_dir_(std::move(sessions_dir)), project_path_(project_path), debug_raw_(debug_raw),
        callback_(callback) {}

  core::Error Setup(kit::StoreWatcher& w) override {
    SeedProcessedSessions(known_);
    return PlaceWatch(w);
  }

  core::Error PlaceWatch(kit::StoreWatcher& w) {
    const std::string dot = kit::DirName(sessions_dir_);
    // Said once the watch is in place, so that nothing created after it is
    // missed.
    auto placed = [&](const std::string& dir) {
      const char* what = dir == sessions_dir_ ? "deepseek: watching sessions directory"
                         : dir == dot         ? "deepseek: watching .deepseek for sessions creation"
                                              : "deepseek: watching home for .deepseek creation";
      log::Debug(what, {{"path", dir}});
    };
    auto watched = w.WatchDeepest(sessions_dir_, placed, Present);
    return watched ? core::Error() : watched.error();
  }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    log::Debug("deepseek: received fs event", {{"op", ev.OpString()}, {"path", ev.Name}});
    if (ev.Has(kit::kOpCreate)) {
      struct stat st;
      if (::stat(ev.Name.c_str(), &st) != 0) return;
      if (S_ISDIR(st.st_mode)) {
        if (OnTheWay(ev.Name, sessions_dir_)) {
          if (auto err = PlaceWatch(w)) log::Debug("deepseek: failed to setup watch on new sessions dir", {{"error", err}});
          if (auto err = ScanAndProcessSessions(project_path_, debug_raw_, callback_, known_)) {
            log::Debug("deepseek: scan after new dir watch failed", {{"error", err}});
          }
        }
        return;
      }
    }
    if (!ev.Has(kit::kOpCreate) && !ev.Has(kit::kOpWrite)) return;
    const std::string& p = ev.Name;
    if (p.size() < 5 || p.compare(p.size() - 5, 5, ".json") != 0) return;
    // Only the sessions directory holds sessions; a .json file written in
    // the home or .deepseek directory while they are watched is not one.
    if (kit::DirName(p) != sessions_dir_) return;
    log::Debug("deepseek: json file event", {{"op", ev.OpString()}, {"file", p}});
    ProcessSessionFile(p, project_path_, debug_raw_, callback_, known_);
  }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    log::Debug("deepseek: watcher error", {{"error", err}});
  }

 private:
  std::string sessions_dir_;
  const std::string& project_path_;
  bool debug_raw_;
  const spi::SessionCallback& callback_;
  KnownSessions known_;
};

}  // namespace

core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback) {
  if (!callback) return core::Error::New("session callback is required");
  auto sessions_dir = ResolveSessionsDir();
  if (!sessions_dir) return sessions_dir.error();
  kit::StoreWatcherOptions opts;
  opts.AgentName = kAgentName;
  opts.SetupFailedLog = "deepseek: setup watches failed";
  opts.CreateFailedContext = "deepseek: failed to create watcher";
  Store store(*sessions_dir, project_path, debug_raw, callback);
  return kit::StoreWatcher(store, opts).Run(ctx);
}

}  // namespace vellumark::providers::deepseektui
