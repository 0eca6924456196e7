#include "pkg/providers/deepseektui/watcher.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/builder.h"
#include "pkg/providers/deepseektui/store.h"
#include "pkg/spi/eventloop.h"
#include "pkg/spi/fswatch.h"
#include "pkg/spi/paths.h"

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

// The deepest existing step of home -> .deepseek -> sessions, watched. When
// even the home directory is missing, its nearest existing ancestor. Said
// once the watch is in place, so that nothing created after it is missed.
core::Error WatchDeepestStep(spi::FSWatcher& w, const std::string& sessions_dir, std::string& watched) {
  const std::string dot = spi::DirName(sessions_dir);
  const char* what;
  if (Present(sessions_dir)) {
    what = "deepseek: watching sessions directory";
    watched = sessions_dir;
  } else if (Present(dot)) {
    what = "deepseek: watching .deepseek for sessions creation";
    watched = dot;
  } else {
    std::string dir = spi::DirName(dot);
    while (!Present(dir) && spi::DirName(dir) != dir) dir = spi::DirName(dir);
    what = "deepseek: watching home for .deepseek creation";
    watched = dir;
  }
  if (auto err = w.Add(watched)) return err;
  log::Debug(what, {{"path", watched}});
  return {};
}

}  // namespace

core::Error SetupWatcher(spi::FSWatcher& w, const std::string& sessions_dir) {
  for (;;) {
    std::string watched;
    if (auto err = WatchDeepestStep(w, sessions_dir, watched)) return err;
    if (watched == sessions_dir) return {};
    // A step created between looking and watching sends its parent's watch
    // no event: look again, or the store would never be followed.
    const size_t next = sessions_dir.find('/', watched.size() + 1);
    const std::string below = sessions_dir.substr(0, next);
    if (!Present(below)) return {};
  }
}

namespace {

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

core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback) {
  if (!callback) return core::Error::New("session callback is required");
  auto sessions_dir = ResolveSessionsDir();
  if (!sessions_dir) return sessions_dir.error();
  auto w = spi::NewFSWatcher();
  if (!w) return w.error().Wrap("deepseek: failed to create watcher");
  spi::FSWatcher& watcher = **w;
  struct Closer {
    spi::FSWatcher& w;
    ~Closer() { w.Close(); }
  } closer{watcher};

  KnownSessions known;
  SeedProcessedSessions(known);
  if (auto err = SetupWatcher(watcher, *sessions_dir)) {
    // Nothing would be saved, yet the watch goes on as if it were: say so.
    log::Debug("deepseek: setup watches failed", {{"error", err}});
    log::UserWarn("{} sessions are not saved live: {}", kAgentName, err.Text());
  }

  spi::EventLoop loop(ctx);
  loop.Watch(watcher);
  spi::EventLoop::Handlers h;
  h.OnEvent = [&](const spi::FSEvent& ev) {
    log::Debug("deepseek: received fs event", {{"op", ev.OpString()}, {"path", ev.Name}});
    if (ev.Has(spi::kOpCreate)) {
      struct stat st;
      if (::stat(ev.Name.c_str(), &st) != 0) return;
      if (S_ISDIR(st.st_mode)) {
        if (OnTheWay(ev.Name, *sessions_dir)) {
          if (auto err = SetupWatcher(watcher, *sessions_dir)) {
            log::Debug("deepseek: failed to setup watch on new sessions dir", {{"error", err}});
          }
          if (auto err = ScanAndProcessSessions(project_path, debug_raw, callback, known)) {
            log::Debug("deepseek: scan after new dir watch failed", {{"error", err}});
          }
        }
        return;
      }
    }
    if (!ev.Has(spi::kOpCreate) && !ev.Has(spi::kOpWrite)) return;
    const std::string& p = ev.Name;
    if (p.size() < 5 || p.compare(p.size() - 5, 5, ".json") != 0) return;
    // Only the sessions directory holds sessions; a .json file written in
    // the home or .deepseek directory while they are watched is not one.
    if (spi::DirName(p) != *sessions_dir) return;
    log::Debug("deepseek: json file event", {{"op", ev.OpString()}, {"file", p}});
    ProcessSessionFile(p, project_path, debug_raw, callback, known);
  };
  h.OnError = [](const core::Error& err) { log::Debug("deepseek: watcher error", {{"error", err}}); };
  return loop.Run(h);
}

}  // namespace vellumark::providers::deepseektui
