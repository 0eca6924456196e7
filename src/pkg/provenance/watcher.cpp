/*
 * Turns the raw notifications of one project tree into file events for the engine. Building a
 * watcher loads the root's ignore rules and tries to watch each directory the filters pass. Start
 * then runs an event loop on its own thread, where a notification must pass the filters, the
 * mapping of its operation and the debounce before it is pushed. A newly created directory goes
 * through the same tree walk as the root, so rules and watches can be added while the loop runs.
 */
#include "pkg/provenance/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/uuid.h"

namespace vellumark::provenance {

namespace fs = std::filesystem;

namespace {

const std::set<std::string, std::less<>>& IgnoredDirs() {
  static const std::set<std::string, std::less<>> dirs = {
      ".git",   ".vellumark", "node_modules", ".next",   "__pycache__", ".venv",       "venv",          "vendor",
      ".idea",  ".vscode",    "dist",         ".claude", ".cursor",     ".codex",      ".aider",        ".copilot",
      ".github", ".gradle",   ".mvn",         "build",   "target",      ".terraform",  ".cache",        ".tox",
      ".eggs",  ".mypy_cache", ".pytest_cache", ".ruff_cache", "coverage"};
  return dirs;
}

const std::set<std::string, std::less<>>& IgnoredExtensions() {
  static const std::set<std::string, std::less<>> exts = {".exe", ".dll", ".so",  ".dylib", ".o",   ".a",
                                                          ".out", ".class", ".jar", ".pyc",  ".pyo", ".wasm",
                                                          ".swp", ".swo", ".tmp", ".bak",  ".log"};
  return exts;
}

// Ignore files larger than this are not read: they are hand-written lists.
constexpr std::uintmax_t kMaxIgnoreFileBytes = 1 << 20;
constexpr auto kDebounce = std::chrono::milliseconds(100);

// One notification can carry several operations, and the order of the tests decides: create
// together with write gives "create". An operation outside these four gives an empty string, which
// HandleEvent drops.
std::string MapChangeType(uint32_t op) {
  if (op & kit::kOpCreate) return "create";
  if (op & kit::kOpWrite) return "modify";
  if (op & kit::kOpRemove) return "delete";
  if (op & kit::kOpRename) return "rename";
  return {};
}

}  // namespace

core::Result<std::shared_ptr<ProjectWatcher>> ProjectWatcher::New(std::shared_ptr<Engine> engine,
                                                                  const std::string& root) {
  std::shared_ptr<ProjectWatcher> w(new ProjectWatcher());
  w->engine_ = std::move(engine);
  auto canonical = kit::GetCanonicalPath(root);
  w->root_ = canonical.ok() ? *canonical : root;
  auto watcher = kit::NewFSWatcher();
  if (!watcher) return watcher.error();
  w->watcher_ = std::move(*watcher);
  // These rules must be loaded before AddTree, which asks ShouldWatch about each subdirectory. The
  // root's .gitignore is read by AddTree itself.
  w->LoadIgnoreFile(w->root_, ".intentignore");
  struct ::stat st;
  if (::stat(w->root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    w->watcher_->Close();
    return core::Error::Format("walking {}: not a directory", w->root_);
  }
  w->AddTree(w->root_, false);
  log::Info("FSWatcher initialized", {{"rootDir", w->root_}});
  return w;
}

ProjectWatcher::~ProjectWatcher() { Stop(); }

void ProjectWatcher::LoadIgnoreFile(const std::string& dir, const char* name) {
  const fs::path p = fs::path(dir) / name;
  std::error_code ec;
  // When the size can't be read, file_size returns the largest value of its type, so the file is
  // passed over like one that is too large.
  if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) > kMaxIgnoreFileBytes) return;
  std::ifstream in(p);
  if (!in) return;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  IgnoreRules rules(lines);
  if (rules.size() > 0) ignore_.emplace_back(dir, std::move(rules));
}

bool ProjectWatcher::ShouldWatch(const std::string& path, bool is_dir) const {
  // The root is the project the user chose: its own name (hidden, "build",
  // "vendor") never excludes it.
  if (path == root_) return true;
  const std::string base = kit::BaseName(path);
  if (is_dir && IgnoredDirs().count(base)) return false;
  if (!base.empty() && base[0] == '.') return false;
  if (!is_dir) {
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && IgnoredExtensions().count(core::ASCIILower(base.substr(dot)))) return false;
  }
  // Rules apply only below their own directory, hence the relative path: with rules from /p/src,
  // /p/src/a.c is tested as "a.c", while /p/b.c becomes "../b.c" and is skipped. One matching set
  // is enough to leave the path out; a later set can't bring it back.
  for (const auto& [dir, rules] : ignore_) {
    std::error_code ec;
    std::string rel = fs::path(path).lexically_relative(dir).generic_string();
    if (rel.empty() || rel == "." || rel.starts_with("..")) continue;
    if (is_dir) rel.push_back('/');
    if (rules.Match(rel)) return false;
  }
  return true;
}

bool ProjectWatcher::AddWatch(const std::string& dir) {
  if (auto err = watcher_->Add(dir)) {
    log::Warn("Failed to watch directory", {{"path", dir}, {"error", err}});
    // inotify reports an exhausted watch limit as ENOSPC. The user is told once per watcher, while
    // the log gets a line for each directory that fails.
    if (kit::ErrnoOf(err) == ENOSPC && !warned_limit_) {
      warned_limit_ = true;
      log::UserWarn("Provenance tracking is partial: the system's limit of file watches was reached, so changes "
                    "below {} are not all seen.\n",
                    dir);
    }
    return false;
  }
  return true;
}

void ProjectWatcher::AddTree(const std::string& top, bool report_files) {
  // Lexical order, a directory before what it holds; symbolic links are not
  // followed and entries that vanish mid-walk are passed over.
  std::vector<std::string> pending = {top};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    LoadIgnoreFile(dir, ".gitignore");
    // The watch comes before the listing, so a file made in between is not lost. When both the
    // watch and the listing see it, the debounce drops the second report if it follows within 100
    // ms.
    AddWatch(dir);
    std::vector<std::string> subdirs;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const auto& e : entries) {
      const std::string p = e.path().string();
      std::error_code sec;
      if (e.is_symlink(sec)) continue;
      if (e.is_directory(sec)) {
        if (ShouldWatch(p, true)) subdirs.push_back(p);
      } else if (report_files && e.is_regular_file(sec) && ShouldWatch(p, false) && !ShouldDebounce(p)) {
        struct ::stat st;
        bool ok = ::lstat(p.c_str(), &st) == 0;
        Push(p, "create", ok, st);
      }
    }
    // pending is a stack, so subdirectories go on in reverse: of a and b, b is pushed first, and a
    // is walked next with everything below it.
    for (auto it2 = subdirs.rbegin(); it2 != subdirs.rend(); ++it2) pending.push_back(*it2);
  }
}

// Tests and records in one step. A dropped event does not renew the stored time, so of events at
// 0, 60 and 120 ms the first and the third pass.
bool ProjectWatcher::ShouldDebounce(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  auto it = last_seen_.find(path);
  if (it != last_seen_.end() && now - it->second < kDebounce) return true;
  last_seen_[path] = now;
  // Entries older than the debounce decide nothing: drop them as the map
  // grows, so a long session over many files keeps it small.
  if (last_seen_.size() > 4096) {
    for (auto i = last_seen_.begin(); i != last_seen_.end();) {
      i = now - i->second >= kDebounce ? last_seen_.erase(i) : std::next(i);
    }
  }
  return false;
}

void ProjectWatcher::Push(const std::string& path, const std::string& change, bool stat_ok, const struct ::stat& st) {
  FileEvent f;
  f.ID = kit::NewUUID();
  f.Path = path;
  f.ChangeType = change;
  // st holds nothing usable after a failed lstat, so it is read only when stat_ok is set; a
  // deleted file gets the current time instead.
  f.Timestamp = stat_ok ? kit::ModTime(st) : std::chrono::system_clock::now();
  auto r = engine_->PushFileEvent(f);
  if (!r) log::Warn("Failed to push file event", {{"path", path}, {"changeType", change}, {"error", r.error()}});
}

void ProjectWatcher::HandleEvent(const kit::FSEvent& ev) {
  const std::string& p = ev.Name;
  struct ::stat st;
  // lstat does not follow links, so a link to a directory counts as a file here. So does a path
  // that is already gone, which is how a deletion reaches the file branch below.
  const bool stat_ok = ::lstat(p.c_str(), &st) == 0;
  const bool is_dir = stat_ok && S_ISDIR(st.st_mode);
  if (!ShouldWatch(p, is_dir)) return;
  if (is_dir) {
    // What an agent's "mkdir -p a/b && write a/b/f" made before the watch
    // existed is found by walking the new directory.
    if (ev.Has(kit::kOpCreate)) AddTree(p, true);
    return;
  }
  std::string change = MapChangeType(ev.Op);
  if (change.empty() || ShouldDebounce(p)) return;
  Push(p, change, stat_ok, st);
}

void ProjectWatcher::Start(const core::Context& ctx) {
  if (started_) return;
  started_ = true;
  ctx_ = ctx.WithCancel();
  // The thread uses this and ctx_, so ctx_ is set before it starts, and the destructor goes
  // through Stop to join it before the members are destroyed.
  loop_ = std::thread([this] {
    kit::EventLoop loop(ctx_);
    loop.Watch(*watcher_);
    kit::EventLoop::Handlers h;
    h.OnEvent = [this](const kit::FSEvent& ev) { HandleEvent(ev); };
    h.OnError = [](const core::Error& err) { log::Warn("FSWatcher error", {{"error", err}}); };
    loop.Run(h);
  });
  log::Info("FSWatcher started", {{"rootDir", root_}});
}

void ProjectWatcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (started_) {
    // Cancelling comes first, as the join waits for the loop to return, and the notifier is closed
    // only once the loop no longer uses it. The loop thread itself must not call Stop: it can't
    // join itself.
    ctx_.Cancel();
    if (loop_.joinable()) loop_.join();
  }
  if (watcher_) watcher_->Close();
  log::Info("FSWatcher stopped", {{"rootDir", root_}});
}

}  // namespace vellumark::provenance
