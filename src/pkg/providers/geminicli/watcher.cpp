/*
 * Follows one project's Gemini chats: a directory search that waits on file events, a store that
 * turns those events into session changes, and a front object that delivers the sessions. Watch
 * starts a kit::StoreWatcher over the store; its Setup waits for each directory level in turn and
 * registers the watches, and OnEvent then passes chat paths to ProcessSessionChange. That method
 * parses the changed file, merges it with others of the same short id, normalises the result and
 * hands it to Deliver. The callback, project and raw flag live in a shared sink that outlasts a
 * stopped watch.
 */
#include "pkg/providers/geminicli/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/geminicli/builder.h"
#include "pkg/providers/geminicli/parser.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/waitdir.h"

namespace vellumark::providers::geminicli {

namespace {

// The project directory as the watcher accepts it: the claimed basename
// directory, the hash directory when it is a directory, or the scan's hit.
std::string CheckProjectDir(const std::string& tmp_dir, const std::string& project_path, const std::string& canonical,
                            const std::string& hash_dir) {
  if (std::string dir = FindProjectDirByBasename(tmp_dir, project_path, canonical); !dir.empty()) return dir;
  if (kit::IsDirectory(hash_dir)) {
    log::Debug("Gemini watcher: hash-based project directory ready", {{"path", hash_dir}});
    return hash_dir;
  }
  // The scan comes last, and its error is treated like a miss: the empty string tells the caller
  // to keep waiting, not to give up.
  auto scanned = FindProjectDirByProjectRoot(tmp_dir, project_path);
  if (scanned.ok()) return *scanned;
  return {};
}

// Checks, watches, then checks again before blocking on events. Returns the directory found, the
// context's error on cancellation, or a wrapped watcher error.
core::Result<std::string> WaitForProjectDir(const core::Context& ctx, const std::string& tmp_dir,
                                            const std::string& project_path, const std::string& hash_dir) {
  // Worked out once, since the check below runs again on every relevant event.
  const std::string canonical = CanonicalizeProjectPath(project_path);
  if (std::string dir = CheckProjectDir(tmp_dir, project_path, canonical, hash_dir); !dir.empty()) return dir;
  auto watcher = kit::NewFSWatcher();
  if (!watcher) return watcher.error().Wrap("failed to create watcher for Gemini project directory");
  if (auto err = (*watcher)->Add(tmp_dir)) {
    return err.Wrap(fmt::format("failed to watch tmp directory {}", encoding::Quote(tmp_dir)));
  }
  log::Debug("Gemini watcher: watching for project directory creation",
             {{"tmpDir", tmp_dir}, {"hashDir", kit::BaseName(hash_dir)}});
  // Gemini may write .project_root just after creating the basename
  // directory; a watch on that directory catches the claim arriving late.
  const std::string basename_dir = kit::JoinPath(tmp_dir, kit::BaseName(project_path));
  if (kit::IsDirectory(basename_dir)) (*watcher)->Add(basename_dir);
  // This second check must follow the Add calls: a directory created between the first check and
  // the watch raises no event, and without it the loop could wait for ever.
  if (std::string dir = CheckProjectDir(tmp_dir, project_path, canonical, hash_dir); !dir.empty()) return dir;
  kit::EventLoop loop(ctx);
  loop.Watch(**watcher);
  while (true) {
    kit::LoopItem item = loop.Next();
    switch (item.kind) {
      case kit::LoopItem::Kind::Cancelled:
        return ctx.Err();
      case kit::LoopItem::Kind::Event: {
        const bool claim = kit::BaseName(item.event.Name) == ".project_root";
        // Creation of anything may complete the search, but other operations count only for
        // .project_root: the file may be created empty and get its content in a later write.
        if (!item.event.Has(kit::kOpCreate) && !claim) break;
        // The new directory is watched before the check below. A claim written earlier is found by
        // that check, and one written later raises an event on this watch.
        if (item.event.Has(kit::kOpCreate) && kit::CleanPath(item.event.Name) == basename_dir &&
            kit::IsDirectory(basename_dir)) {
          (*watcher)->Add(basename_dir);
        }
        if (std::string dir = CheckProjectDir(tmp_dir, project_path, canonical, hash_dir); !dir.empty()) return dir;
        break;
      }
      case kit::LoopItem::Kind::Error:
        return item.error.Wrap("watcher error while waiting for Gemini project directory");
      case kit::LoopItem::Kind::EventsClosed:
      case kit::LoopItem::Kind::ErrorsClosed:
        return core::Error::New("watcher closed while waiting for Gemini project directory");
      default:
        break;
    }
  }
}

}  // namespace

// Gemini's store for one project: its levels waited for one by one (the
// project directory by its claim), then the chats directory and the
// project's artifacts watched.
class GeminiStore : public kit::StoreBackend {
 public:
  GeminiStore(GeminiWatcher& owner, std::string project_path, std::string hash_dir)
      : owner_(owner), project_path_(std::move(project_path)), hash_dir_(std::move(hash_dir)) {}

  // The order is fixed, as each level is waited for inside the one before it. An empty error means
  // either that the watches are in place or that the wait was cancelled, which Stopped reports as
  // no failure.
  core::Error Setup(kit::StoreWatcher& w) override {
    const core::Context& ctx = w.context();
    // The upper levels come from the hash path: ~/.gemini/tmp/<hash> gives ~/.gemini/tmp, and that
    // gives ~/.gemini. This holds even when the project directory found later is not the hash one.
    const std::string tmp_dir = kit::DirName(hash_dir_);
    const std::string home_dir = kit::DirName(tmp_dir);
    if (auto err = WaitForDirectory(ctx, home_dir, "Gemini root directory")) return Stopped(ctx, "root directory", err);
    if (auto err = WaitForDirectory(ctx, tmp_dir, "Gemini tmp directory")) return Stopped(ctx, "tmp directory", err);
    auto project_dir = WaitForProjectDir(ctx, tmp_dir, project_path_, hash_dir_);
    if (!project_dir) return Stopped(ctx, "project directory", project_dir.error());
    chats_ = kit::JoinPath(*project_dir, "chats");
    if (auto err = WaitForDirectory(ctx, chats_, "Gemini chats directory")) return Stopped(ctx, "chats directory", err);
    // Without this watch no chat would be seen, so failure ends the setup; a failed project
    // directory watch below costs only the artifact log lines.
    if (auto err = w.Watch(chats_)) {
      log::Error("Failed to add chats dir to watcher", {{"error", err}});
      return err;
    }
    // The artifacts are followed for the log only.
    const core::Error unwatched = w.Watch(*project_dir);
    // One watch on the directory serves both names, so a single error is reported once for each,
    // and artifacts_ then stays empty.
    for (const char* name : {"logs.json", "shell_history"}) {
      const std::string path = kit::JoinPath(*project_dir, name);
      if (unwatched) {
        log::Warn(fmt::format("Failed to watch {}", name), {{"error", unwatched}});
        continue;
      }
      // Keyed by the cleaned path because OnEvent cleans the event's name before its lookup.
      artifacts_.emplace(kit::CleanPath(path), name);
      log::Info("Gemini watcher: monitoring artifact", {{"artifact", name}, {"path", path}});
    }
    return {};
  }

  // Artifacts are matched first and only logged. A chat must end in .json and sit directly in
  // chats_, so a .json file beside logs.json is ignored.
  void OnEvent(kit::StoreWatcher&, const kit::FSEvent& ev) override {
    if (!ev.Has(kit::kOpCreate) && !ev.Has(kit::kOpWrite)) return;
    if (auto it = artifacts_.find(kit::CleanPath(ev.Name)); it != artifacts_.end()) {
      log::Info("Gemini artifact updated", {{"artifact", it->second}, {"path", ev.Name}, {"op", ev.OpString()}});
      return;
    }
    // The project directory is watched too: only a chats file is a chat.
    if (ev.Name.ends_with(".json") && kit::DirName(ev.Name) == chats_) owner_.ProcessSessionChange(ev.Name);
  }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    log::Error("Watcher error", {{"error", err}});
    for (const auto& [path, label] : artifacts_) {
      log::Warn("Gemini artifact watcher error", {{"artifact", label}, {"error", err}});
    }
  }

 private:
  // The watcher gives up waiting: an error for the user unless it was
  // stopped.
  static core::Error Stopped(const core::Context& ctx, const char* waiting_for, const core::Error& err) {
    // The context decides, not the error's content: any error that arrives once the context is
    // done counts as a normal stop.
    if (ctx.Done()) {
      log::Debug("Stopped Gemini watcher while waiting", {{"waitingFor", waiting_for}, {"error", err}});
      return {};
    }
    log::Error("Gemini watcher failed", {{"waitingFor", waiting_for}, {"error", err}});
    return err;
  }

  // The owner holds this store through store_, so the reference stays valid for the store's whole
  // life.
  GeminiWatcher& owner_;
  std::string project_path_, hash_dir_, chats_;
  std::map<std::string, std::string> artifacts_;  // clean path to label
};

core::Error WaitForDirectory(const core::Context& ctx, const std::string& dir, const std::string& label) {
  kit::WaitForDirectoryOptions wo;
  wo.OnWatching = [&] {
    // Looks again so that the log line appears only while the directory is really missing.
    if (!kit::IsDirectory(dir)) {
      log::Debug("Gemini watcher: watching for directory creation",
                 {{"label", label}, {"parent", kit::DirName(dir)}, {"child", kit::BaseName(dir)}});
    }
  };
  if (auto err = kit::WaitForDirectory(ctx, dir, wo)) {
    // After cancellation the error is passed on unwrapped, as the header promises the context's
    // own error.
    if (ctx.Done()) return err;
    return err.Wrap(fmt::format("failed to wait for {}", label));
  }
  log::Debug("Gemini watcher: directory ready", {{"label", label}, {"path", dir}});
  return {};
}

GeminiWatcher::GeminiWatcher() = default;
GeminiWatcher::~GeminiWatcher() { Stop(); }

core::Error GeminiWatcher::Watch(const std::string& project_path, spi::SessionCallback callback) {
  // One watch at a time: the running one ends before this one starts.
  Stop();
  SetCallback(std::move(callback));
  SetWorkspaceRoot(project_path);
  auto hash_dir = GetGeminiProjectDir(project_path);
  if (!hash_dir) return hash_dir.error().Wrap("failed to get gemini project dir");
  // The store is built first because the watcher is constructed over it. Directories need not
  // exist yet: the waiting happens after Watch returns, and its failures are logged, not returned.
  store_ = std::make_unique<GeminiStore>(*this, project_path, *hash_dir);
  kit::StoreWatcherOptions opts;
  opts.AgentName = "Gemini CLI";
  watcher_ = std::make_unique<kit::StoreWatcher>(*store_, opts);
  watcher_->Start(core::Context::Background());
  return {};
}

// The watcher is stopped and destroyed before the store it calls into. Calling this twice, or
// before any Watch, does nothing, and sink_ is left alone so ProcessSessionChange can still
// deliver.
void GeminiWatcher::Stop() {
  if (watcher_) watcher_->Stop();
  watcher_.reset();
  store_.reset();
}

void GeminiWatcher::SetCallback(spi::SessionCallback callback) { sink_.SetCallback(std::move(callback)); }
void GeminiWatcher::SetDebugRaw(bool debug_raw) { sink_.SetDebugRaw(debug_raw); }
void GeminiWatcher::SetWorkspaceRoot(const std::string& root) { sink_.SetProject(root); }

void GeminiWatcher::Deliver(GeminiSession&& session) {
  // One Get supplies the project, flag and callback for the whole delivery. A session that does
  // not convert is dropped, and a callback that throws is logged under the name given here.
  const kit::SessionSink sink = sink_.Get();
  auto converted = ConvertToAgentChatSession(std::move(session), sink.Project, sink.DebugRaw);
  if (converted) kit::DeliverNamed("gemini: session callback panicked", sink.Callback, *converted);
}

void GeminiWatcher::ProcessSessionChange(const std::string& path) {
  log::Debug("processSessionChange: Detected session file change", {{"file", path}});
  const std::string name = kit::BaseName(path);
  const std::string short_id = ExtractSessionIDFromFilename(name);
  // A .json name without a session ID, such as notes.json, is refused before anything is read.
  if (short_id.empty()) {
    log::Error("processSessionChange: Could not extract session ID from filename", {{"file", name}});
    return;
  }
  auto single = ParseSessionFile(path);
  // A file that does not parse delivers nothing; a later write event for it runs the whole method
  // again.
  if (!single) {
    log::Error("processSessionChange: Failed to parse session file", {{"file", path}, {"error", single.error()}});
    return;
  }
  // The live path reads the session exactly as a listing does (sorted,
  // warm-up trimmed), so run, watch and sync write the same history file.
  auto deliver_single = [&] {
    // Moves the session out of single, so it may run only once for each successful parse.
    NormalizeGeminiSession(*single);
    Deliver(std::move(*single));
  };
  const std::string dir = kit::DirName(path);
  auto names = kit::ListDirNames(dir, kit::DirNames::kNonFolders);
  if (!names) {
    log::Error("processSessionChange: Failed to read chats directory", {{"dir", dir}, {"error", names.error()}});
    deliver_single();
    return;
  }
  std::vector<std::string> files;
  for (const auto& n : *names) {
    // The changed file matches its own short id, so a count of one means it has no siblings, and
    // zero that it has gone since it was read. Two or more lead to a merge.
    if (ExtractSessionIDFromFilename(n) == short_id) files.push_back(kit::JoinPath(dir, n));
  }
  log::Debug("processSessionChange: Found session files to merge", {{"shortID", short_id}, {"fileCount", files.size()}});
  if (files.size() <= 1) {
    // The changed file alone is its session: no second read.
    deliver_single();
    return;
  }
  // The single read is not kept while the group is merged (a chat file may
  // be tens of MB).
  const std::string single_id = single->ID;
  // Destroys the parsed session, which is why its ID was copied first. From here single holds an
  // error and must be parsed again before deliver_single can be used.
  single = core::Error::New("released");
  auto merged = ParseAndMergeSessionFiles(short_id, files);
  if (!merged) {
    log::Error("processSessionChange: Failed to merge session files",
               {{"sessionId", single_id}, {"fileCount", files.size()}, {"error", merged.error()}});
    // When the group cannot be merged, the changed file alone is still delivered, provided it can
    // be read again.
    single = ParseSessionFile(path);
    if (single) deliver_single();
    return;
  }
  NormalizeGeminiSession(*merged);
  // Logged before Deliver, which moves the session away.
  log::Info("processSessionChange: Successfully processed session change",
            {{"sessionId", merged->ID},
             {"fileCount", files.size()},
             {"messageCount", merged->Messages ? merged->Messages->size() : size_t(0)},
             {"startTime", merged->StartTime},
             {"lastUpdated", merged->LastUpdated}});
  Deliver(std::move(*merged));
}

}  // namespace vellumark::providers::geminicli
