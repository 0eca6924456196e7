#include "pkg/providers/droidcli/watcher.h"

#include <sys/stat.h>

#include <filesystem>

#include "pkg/log/log.h"
#include "pkg/providers/droidcli/builder.h"
#include "pkg/providers/droidcli/provider.h"
#include "pkg/providers/droidcli/store.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::droidcli {

namespace fs = std::filesystem;

namespace {

bool Unchanged(const ProcessedTable& table, const std::string& path, const FileStamp& now) {
  auto it = table.find(path);
  return it != table.end() && it->second.ModTime >= now.ModTime && it->second.Size == now.Size;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Deliver(const std::string& path, const FileStamp& stamp, const std::string& project_path, bool debug_raw,
             const spi::SessionCallback& callback, ProcessedTable& table) {
  auto parsed = ParseFactorySession(path);
  if (!parsed) {
    log::Debug("droidcli: skipping session", {{"path", path}, {"error", parsed.error()}});
    return;
  }
  auto session = ConvertToAgentSession(&*parsed, project_path, debug_raw);
  if (!session) return;  // read again on its next change
  table[path] = stamp;
  spi::DeliverSession("droidcli", callback, &*session);
}

// Adds the watch, then says so: once said, nothing created in dir is missed.
core::Error WatchAndSay(kit::StoreWatcher& watcher, const std::string& dir, const char* what) {
  if (auto err = watcher.Watch(dir)) return err;
  log::Debug(what, {{"path", dir}});
  return {};
}

core::Error SetupDirectoryWatches(kit::StoreWatcher& watcher, const std::string& root, const std::string& project_path) {
  if (!IsDir(root)) {
    const std::string parent = kit::DirName(root);
    if (!IsDir(parent)) return WatchAndSay(watcher, kit::DirName(parent), "droidcli: watching home for .factory creation");
    return WatchAndSay(watcher, parent, "droidcli: watching .factory for sessions creation");
  }
  if (!project_path.empty()) {
    auto dir = ResolveProjectSessionDir(project_path);
    if (!dir) {
      log::Debug("droidcli: failed to resolve project session dir, falling back to all", {{"error", dir.error()}});
    } else if (!dir->empty()) {
      if (!IsDir(*dir)) {
        return WatchAndSay(watcher, root, "droidcli: watching sessions dir for project directory creation");
      }
      return WatchAndSay(watcher, *dir, "droidcli: watching project session directory");
    }
  }
  std::error_code ec;
  auto add = [&](const std::string& d) {
    if (auto err = watcher.Watch(d)) {
      log::Debug("droidcli: failed to watch directory", {{"path", d}, {"error", err}});
    } else {
      log::Debug("droidcli: watching directory", {{"path", d}});
    }
  };
  add(root);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) add(it->path().string());
    ec.clear();
  }
  return {};
}

}  // namespace

ProcessedTable SeedProcessedSessions() {
  ProcessedTable table;
  auto files = ListSessionFiles();
  if (!files) {
    log::Debug("droidcli: could not seed existing sessions", {{"error", files.error()}});
    return table;
  }
  for (const SessionFile& f : *files) table[f.Path] = {f.ModTime, f.Size};
  log::Debug("droidcli: seeded existing sessions as known", {{"count", static_cast<int64_t>(table.size())}});
  return table;
}

void ProcessSessionFile(const std::string& path, const std::string& project_path, bool debug_raw,
                        const spi::SessionCallback& callback, ProcessedTable& table) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  FileStamp stamp{int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
  if (Unchanged(table, path, stamp)) return;
  if (!project_path.empty() && !SessionMentionsProject(path, project_path)) return;
  Deliver(path, stamp, project_path, debug_raw, callback, table);
}

core::Error ScanAndProcessSessions(const std::string& project_path, bool debug_raw,
                                   const spi::SessionCallback& callback, ProcessedTable& table) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  ProjectMembership member(project_path);
  for (const SessionFile& f : *files) {
    FileStamp stamp{f.ModTime, f.Size};
    if (Unchanged(table, f.Path, stamp)) continue;
    if (!project_path.empty() && !member.Contains(f.Path)) continue;
    Deliver(f.Path, stamp, project_path, debug_raw, callback, table);
  }
  return {};
}

namespace {

// ~/.factory/sessions (the project's directory of it when known), or while
// it is missing the level above it that exists.
class Sessions : public kit::StoreBackend {
 public:
  Sessions(std::string root, const std::string& project_path, bool debug_raw, const spi::SessionCallback& callback)
      : root_(std::move(root)), parent_(kit::DirName(root_)), project_path_(project_path), debug_raw_(debug_raw),
        callback_(callback) {}

  core::Error Setup(kit::StoreWatcher& w) override {
    table_ = SeedProcessedSessions();
    return SetupDirectoryWatches(w, root_, project_path_);
  }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    log::Debug("droidcli: received fs event", {{"op", ev.OpString()}, {"path", ev.Name}});
    if (ev.Has(kit::kOpCreate)) {
      struct stat st;
      if (::stat(ev.Name.c_str(), &st) != 0) {
        log::Debug("droidcli: stat failed on created path", {{"path", ev.Name}, {"error", std::string(strerror(errno))}});
      } else if (S_ISDIR(st.st_mode)) {
        if (ev.Name == root_ || ev.Name == parent_) {
          if (auto err = SetupDirectoryWatches(w, root_, project_path_)) {
            log::Debug("droidcli: failed to setup watches for new sessions dir", {{"error", err}});
          }
          // Files may have been written before the new watches existed.
          Scan();
        } else if (IsTargetProjectDir(ev.Name, project_path_)) {
          if (w.Watch(ev.Name)) return;
          log::Debug("droidcli: watching new directory", {{"path", ev.Name}});
          Scan();
        } else {
          log::Debug("droidcli: ignoring directory not belonging to project",
                     {{"path", ev.Name}, {"project", project_path_}});
        }
        return;
      }
    }
    if (ev.Name.size() > 6 && ev.Name.compare(ev.Name.size() - 6, 6, ".jsonl") == 0 &&
        (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite))) {
      log::Debug("droidcli: jsonl file event", {{"op", ev.OpString()}, {"file", ev.Name}});
      ProcessSessionFile(ev.Name, project_path_, debug_raw_, callback_, table_);
    }
  }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    log::Debug("droidcli: watcher error", {{"error", err}});
  }

 private:
  void Scan() {
    if (auto err = ScanAndProcessSessions(project_path_, debug_raw_, callback_, table_)) {
      log::Debug("droidcli: scan after new directory watch failed", {{"error", err}});
    }
  }

  std::string root_, parent_;
  const std::string& project_path_;
  bool debug_raw_;
  const spi::SessionCallback& callback_;
  ProcessedTable table_;
};

}  // namespace

core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback) {
  if (!callback) return core::Error::New("session callback is required");
  auto root = ResolveSessionsDir();
  if (!root) return root.error();
  kit::StoreWatcherOptions opts;
  opts.AgentName = kProviderName;
  opts.SetupFailedLog = "droidcli: setup watches failed";
  opts.CreateFailedContext = "droidcli: failed to create watcher";
  Sessions store(*root, project_path, debug_raw, callback);
  return kit::StoreWatcher(store, opts).Run(ctx);
}

}  // namespace vellumark::providers::droidcli
