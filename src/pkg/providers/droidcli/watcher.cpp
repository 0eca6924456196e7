/*
 * Connects Droid's session files to the kit's shared watching code. SessionFiles describes how to
 * list, match and read them, and seeding, sweeping and live watching all go through that one
 * description. The Sessions class adds the directory rules: which folders get a watch, and what
 * happens when a new one appears. WatchSessions checks its inputs, builds a Sessions object and
 * hands control to the kit, which calls back into the overrides.
 */
#include "pkg/providers/droidcli/watcher.h"

#include <filesystem>

#include "pkg/kit/paths.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/builder.h"
#include "pkg/providers/droidcli/provider.h"
#include "pkg/providers/droidcli/store.h"

namespace vellumark::providers::droidcli {

namespace fs = std::filesystem;

// Built on first use and kept for the life of the process, so callers may hold the reference. C++
// makes the initialization of a local static thread-safe.
const kit::SessionFileStore& SessionFiles() {
  static const kit::SessionFileStore store = [] {
    kit::SessionFileStore s;
    s.Label = "droidcli";
    s.CompareSizes = true;
    s.List = []() -> core::Result<std::vector<kit::ListedFile>> {
      auto files = ListSessionFiles();
      // A failed listing is passed on as an error, so it cannot be mistaken for an empty store.
      if (!files) return files.error();
      std::vector<kit::ListedFile> out;
      out.reserve(files->size());
      for (const SessionFile& f : *files) out.push_back({f.Path, {.Size = f.Size, .MtimeNs = f.ModTime}});
      return out;
    };
    s.Belongs = SessionMentionsProject;
    s.Matcher = [](const std::string& project) {
      // The membership object is made once per matcher and then asked about each path. Holding it
      // by shared pointer lets copies of the matcher use the same object.
      return [member = std::make_shared<ProjectMembership>(project)](const std::string& path) {
        return member->Contains(path);
      };
    };
    s.Read = [](const std::string& path, const std::string& project,
                bool debug_raw) -> core::Result<std::optional<spi::AgentChatSession>> {
      auto parsed = ParseFactorySession(path);
      if (!parsed) return parsed.error();
      return ConvertToAgentSession(&*parsed, project, debug_raw);
    };
    return s;
  }();
  return store;
}

// Only records what is there: no callback is involved, so nothing is delivered for files that
// exist at this point.
ProcessedTable SeedProcessedSessions() {
  ProcessedTable table;
  kit::SeedKnownFiles(SessionFiles(), table);
  return table;
}

// The table is read and updated in place, so the caller must pass the same one to successive
// sweeps for unchanged files to be left out.
core::Error ScanAndProcessSessions(const std::string& project_path, bool debug_raw,
                                   const spi::SessionCallback& callback, ProcessedTable& table) {
  return kit::SweepSessionFiles(SessionFiles(), {project_path, debug_raw, callback}, table);
}

namespace {

// Adds the watch, then says so: once said, nothing created in dir is missed.
core::Error WatchAndSay(kit::StoreWatcher& watcher, const std::string& dir, const char* what) {
  if (auto err = watcher.Watch(dir)) return err;
  log::Debug(what, {{"path", dir}});
  return {};
}

// ~/.factory/sessions (the project's directory of it when known), or while
// it is missing the level above it that exists.
class Sessions : public kit::SessionFolderWatch {
 public:
  // The parent is taken from folder_, not from root, because root has been moved into the base
  // class by then. Bases are initialized before members, so folder_ is ready.
  Sessions(std::string root, const std::string& project_path, bool debug_raw, const spi::SessionCallback& callback)
      : kit::SessionFolderWatch(SessionFiles(), std::move(root), ".jsonl", Texts(), {project_path, debug_raw, callback}),
        parent_(kit::DirName(folder_)) {}

 protected:
  // The climb ends at home: a home that cannot be watched is said, not
  // climbed past.
  bool LevelThere(const std::string& path) const override {
    // Only the length is compared, as the climb moves through ancestors of the root. With a root
    // of /home/u/.factory/sessions the parent is /home/u/.factory, so /home/u is shorter and
    // counts as present without a look at the disk.
    return path.size() < parent_.size() || kit::IsDirectory(path);
  }

  // The project's directory of the root, or every directory below it.
  core::Error WatchFolder(kit::StoreWatcher& watcher) override {
    const std::string& root = folder_;
    const std::string& project_path = sink_.Project;
    if (!project_path.empty()) {
      auto dir = ResolveProjectSessionDir(project_path);
      if (!dir) {
        // Failing to resolve is not fatal: control falls through to the watch of all directories,
        // as it does for an empty result.
        log::Debug("droidcli: failed to resolve project session dir, falling back to all", {{"error", dir.error()}});
      } else if (!dir->empty()) {
        // The project's directory may not exist until its first session. The root is watched
        // meanwhile, and NewDirectory takes over when the directory is created.
        if (!kit::IsDirectory(*dir)) {
          return WatchAndSay(watcher, root, "droidcli: watching sessions dir for project directory creation");
        }
        return WatchAndSay(watcher, *dir, "droidcli: watching project session directory");
      }
    }
    std::error_code ec;
    // A directory that cannot be watched is logged and skipped, so one failure does not cost the
    // others their watch, and the method still reports success.
    auto add = [&](const std::string& d) {
      if (auto err = watcher.Watch(d)) {
        log::Debug("droidcli: failed to watch directory", {{"path", d}, {"error", err}});
      } else {
        log::Debug("droidcli: watching directory", {{"path", d}});
      }
    };
    // The iterator yields only entries below the root, so the root needs its own call.
    add(root);
    // Its own walk: a watch covers one folder, so every folder below the root
    // gets one, symlinked folders excepted.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) add(it->path().string());
      // An entry can vanish between being listed and being checked. Clearing the code keeps that
      // from ending the walk, while an error from the increment is still seen by the loop
      // condition.
      ec.clear();
    }
    return {};
  }

  void NewDirectory(kit::StoreWatcher& w, const std::string& dir) override {
    if (kit::OnTheWay(dir, folder_)) {
      Follow(w);
    } else if (IsTargetProjectDir(dir, sink_.Project)) {
      if (w.Watch(dir)) return;
      log::Debug("droidcli: watching new directory", {{"path", dir}});
      // Sweeping comes after the watch is set: files written between the directory's creation and
      // the watch raise no event, and this picks them up.
      Sweep();
    } else {
      log::Debug("droidcli: ignoring directory not belonging to project", {{"path", dir}, {"project", sink_.Project}});
    }
  }

  // Sessions live in the project directories below the root.
  bool IsSessionFile(const std::string& path) const override {
    // The length test rejects a string that is nothing but the six-character suffix.
    return path.size() > 6 && path.ends_with(".jsonl");
  }

 private:
  // Static because it is called while the base class is still being constructed, before this
  // object's members exist.
  static kit::SessionFolderTexts Texts() {
    kit::SessionFolderTexts t;
    t.WatchingParent = "droidcli: watching .factory for sessions creation";
    t.WatchingHigher = "droidcli: watching home for .factory creation";
    t.FileEvent = "droidcli: jsonl file event";
    t.RewatchFailed = "droidcli: failed to setup watches for new sessions dir";
    t.SweepFailed = "droidcli: scan after new directory watch failed";
    t.StatFailed = "droidcli: stat failed on created path";
    return t;
  }

  const std::string parent_;
};

}  // namespace

// An empty callback is refused before any path is resolved. The Sessions object lives on this
// stack frame for as long as the kit's watch runs.
core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback) {
  if (!callback) return core::Error::New("session callback is required");
  auto root = ResolveSessionsDir();
  if (!root) return root.error();
  Sessions store(*root, project_path, debug_raw, callback);
  return kit::RunSessionWatch(ctx, store, "droidcli", kProviderName);
}

}  // namespace vellumark::providers::droidcli
