#include "pkg/providers/geminicli/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/geminicli/builder.h"
#include "pkg/providers/geminicli/parser.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/spi/eventloop.h"
#include "pkg/spi/fswatch.h"
#include "pkg/spi/oserror.h"
#include "pkg/spi/paths.h"
#include "pkg/spi/waitdir.h"

namespace vellumark::providers::geminicli {

namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* w = new Watcher();
    return *w;
  }

  void SetCallback(spi::SessionCallback cb) {
    std::unique_lock lk(mu_);
    callback_ = std::move(cb);
  }
  void SetDebugRaw(bool v) {
    std::unique_lock lk(mu_);
    debug_raw_ = v;
  }
  void SetRoot(std::string root) {
    std::unique_lock lk(mu_);
    root_ = std::move(root);
  }
  std::string Root() {
    std::shared_lock lk(mu_);
    return root_;
  }
  bool DebugRaw() {
    std::shared_lock lk(mu_);
    return debug_raw_;
  }

  void Trigger(const spi::AgentChatSession* session) {
    spi::SessionCallback cb;
    {
      std::shared_lock lk(mu_);
      cb = callback_;
    }
    if (!cb || !session) return;
    try {
      cb(*session);
    } catch (const std::exception& e) {
      log::Error("gemini: session callback panicked", {{"sessionId", session->SessionID}, {"panic", e.what()}});
    } catch (...) {
      log::Error("gemini: session callback panicked", {{"sessionId", session->SessionID}, {"panic", "unknown"}});
    }
  }

  core::Context NewContext() {
    std::lock_guard lk(ctx_mu_);
    ctx_ = core::Context::Background().WithCancel();
    started_ = true;
    return ctx_;
  }

  void Spawn(std::function<void()> fn) {
    std::lock_guard lk(tasks_mu_);
    tasks_.emplace_back([fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        log::Error("Gemini watcher task failed", {{"error", e.what()}});
      } catch (...) {
        log::Error("Gemini watcher task failed", {{"error", "unknown"}});
      }
    });
  }

  void Stop() {
    {
      std::lock_guard lk(ctx_mu_);
      if (started_) ctx_.Cancel();
    }
    // A task may still start another while ending; join until none is left.
    while (true) {
      std::vector<std::thread> tasks;
      {
        std::lock_guard lk(tasks_mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) break;
      for (auto& t : tasks) {
        if (t.joinable()) t.join();
      }
    }
  }

 private:
  std::shared_mutex mu_;
  spi::SessionCallback callback_;
  bool debug_raw_ = false;
  std::string root_;

  std::mutex ctx_mu_;
  core::Context ctx_ = core::Context::Background();
  bool started_ = false;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

void Deliver(GeminiSession&& session) {
  Watcher& w = Watcher::Get();
  auto converted = ConvertToAgentChatSession(std::move(session), w.Root(), w.DebugRaw());
  if (converted) w.Trigger(&*converted);
}

// The project directory as the watcher accepts it: the claimed basename
// directory, the hash directory when it is a directory, or the scan's hit.
std::string CheckProjectDir(const std::string& tmp_dir, const std::string& project_path, const std::string& canonical,
                            const std::string& hash_dir) {
  if (std::string dir = FindProjectDirByBasename(tmp_dir, project_path, canonical); !dir.empty()) return dir;
  if (IsDir(hash_dir)) {
    log::Debug("Gemini watcher: hash-based project directory ready", {{"path", hash_dir}});
    return hash_dir;
  }
  auto scanned = FindProjectDirByProjectRoot(tmp_dir, project_path);
  if (scanned.ok()) return *scanned;
  return {};
}

core::Result<std::string> WaitForProjectDir(const core::Context& ctx, const std::string& tmp_dir,
                                            const std::string& project_path, const std::string& hash_dir) {
  const std::string canonical = CanonicalizeProjectPath(project_path);
  if (std::string dir = CheckProjectDir(tmp_dir, project_path, canonical, hash_dir); !dir.empty()) return dir;
  auto watcher = spi::NewFSWatcher();
  if (!watcher) return watcher.error().Wrap("failed to create watcher for Gemini project directory");
  if (auto err = (*watcher)->Add(tmp_dir)) {
    return err.Wrap(fmt::format("failed to watch tmp directory {}", encoding::Quote(tmp_dir)));
  }
  log::Debug("Gemini watcher: watching for project directory creation",
             {{"tmpDir", tmp_dir}, {"hashDir", spi::BaseName(hash_dir)}});
  // Gemini may write .project_root just after creating the basename
  // directory; a watch on that directory catches the claim arriving late.
  const std::string basename_dir = spi::JoinPath(tmp_dir, spi::BaseName(project_path));
  if (IsDir(basename_dir)) (*watcher)->Add(basename_dir);
  if (std::string dir = CheckProjectDir(tmp_dir, project_path, canonical, hash_dir); !dir.empty()) return dir;
  spi::EventLoop loop(ctx);
  loop.Watch(**watcher);
  while (true) {
    spi::LoopItem item = loop.Next();
    switch (item.kind) {
      case spi::LoopItem::Kind::Cancelled:
        return ctx.Err();
      case spi::LoopItem::Kind::Event: {
        const bool claim = spi::BaseName(item.event.Name) == ".project_root";
        if (!item.event.Has(spi::kOpCreate) && !claim) break;
        if (item.event.Has(spi::kOpCreate) && spi::CleanPath(item.event.Name) == basename_dir &&
            IsDir(basename_dir)) {
          (*watcher)->Add(basename_dir);
        }
        if (std::string dir = CheckProjectDir(tmp_dir, project_path, canonical, hash_dir); !dir.empty()) return dir;
        break;
      }
      case spi::LoopItem::Kind::Error:
        return item.error.Wrap("watcher error while waiting for Gemini project directory");
      case spi::LoopItem::Kind::EventsClosed:
      case spi::LoopItem::Kind::ErrorsClosed:
        return core::Error::New("watcher closed while waiting for Gemini project directory");
      default:
        break;
    }
  }
}

core::Error StartChatsWatcher(const core::Context& ctx, const std::string& chats_dir) {
  auto created = spi::NewFSWatcher();
  if (!created) return created.error();
  std::shared_ptr<spi::FSWatcher> watcher(std::move(*created));
  Watcher::Get().Spawn([ctx, chats_dir, watcher] {
    if (auto err = watcher->Add(chats_dir)) {
      log::Error("Failed to add chats dir to watcher", {{"error", err}});
      watcher->Close();
      return;
    }
    spi::EventLoop loop(ctx);
    loop.Watch(*watcher);
    while (true) {
      spi::LoopItem item = loop.Next();
      if (item.kind == spi::LoopItem::Kind::Cancelled || item.kind == spi::LoopItem::Kind::EventsClosed ||
          item.kind == spi::LoopItem::Kind::ErrorsClosed) {
        break;
      }
      if (item.kind == spi::LoopItem::Kind::Error) {
        log::Error("Watcher error", {{"error", item.error}});
        continue;
      }
      if (item.kind != spi::LoopItem::Kind::Event) continue;
      const spi::FSEvent& ev = item.event;
      if (HasSuffix(ev.Name, ".json") && (ev.Has(spi::kOpCreate) || ev.Has(spi::kOpWrite))) {
        ProcessSessionChange(ev.Name);
      }
    }
    watcher->Close();
  });
  return {};
}

core::Error StartArtifactWatcher(const core::Context& ctx, const std::string& path, const std::string& label) {
  auto created = spi::NewFSWatcher();
  if (!created) return created.error();
  std::shared_ptr<spi::FSWatcher> watcher(std::move(*created));
  if (auto err = watcher->Add(spi::DirName(path))) {
    watcher->Close();
    return err;
  }
  Watcher::Get().Spawn([ctx, path, label, watcher] {
    log::Info("Gemini watcher: monitoring artifact", {{"artifact", label}, {"path", path}});
    const std::string clean = spi::CleanPath(path);
    spi::EventLoop loop(ctx);
    loop.Watch(*watcher);
    while (true) {
      spi::LoopItem item = loop.Next();
      if (item.kind == spi::LoopItem::Kind::Cancelled || item.kind == spi::LoopItem::Kind::EventsClosed ||
          item.kind == spi::LoopItem::Kind::ErrorsClosed) {
        break;
      }
      if (item.kind == spi::LoopItem::Kind::Error) {
        log::Warn("Gemini artifact watcher error", {{"artifact", label}, {"error", item.error}});
      } else if (item.kind == spi::LoopItem::Kind::Event && spi::CleanPath(item.event.Name) == clean &&
                 (item.event.Has(spi::kOpCreate) || item.event.Has(spi::kOpWrite))) {
        log::Info("Gemini artifact updated",
                  {{"artifact", label}, {"path", item.event.Name}, {"op", item.event.OpString()}});
      }
    }
    watcher->Close();
  });
  return {};
}

// The watcher gives up: said to the user unless it was stopped.
void Stopped(const core::Context& ctx, const char* waiting_for, const core::Error& err) {
  if (ctx.Done()) {
    log::Debug("Stopped Gemini watcher while waiting", {{"waitingFor", waiting_for}, {"error", err}});
    return;
  }
  log::Error("Gemini watcher failed", {{"waitingFor", waiting_for}, {"error", err}});
  log::UserWarn("Gemini CLI sessions are not saved live: {}", err.Text());
}

void WatchTask(const core::Context& ctx, const std::string& project_path, const std::string& hash_dir) {
  const std::string tmp_dir = spi::DirName(hash_dir);
  const std::string home_dir = spi::DirName(tmp_dir);
  if (auto err = WaitForDirectory(ctx, home_dir, "Gemini root directory")) return Stopped(ctx, "root directory", err);
  if (auto err = WaitForDirectory(ctx, tmp_dir, "Gemini tmp directory")) return Stopped(ctx, "tmp directory", err);
  auto project_dir = WaitForProjectDir(ctx, tmp_dir, project_path, hash_dir);
  if (!project_dir) return Stopped(ctx, "project directory", project_dir.error());
  const std::string chats = spi::JoinPath(*project_dir, "chats");
  if (auto err = WaitForDirectory(ctx, chats, "Gemini chats directory")) return Stopped(ctx, "chats directory", err);
  if (auto err = StartChatsWatcher(ctx, chats)) {
    log::Error("Failed to start chats watcher", {{"error", err}});
    log::UserWarn("Gemini CLI sessions are not saved live: {}", err.Text());
  }
  if (auto err = StartArtifactWatcher(ctx, spi::JoinPath(*project_dir, "logs.json"), "logs.json")) {
    log::Warn("Failed to watch logs.json", {{"error", err}});
  }
  if (auto err = StartArtifactWatcher(ctx, spi::JoinPath(*project_dir, "shell_history"), "shell_history")) {
    log::Warn("Failed to watch shell_history", {{"error", err}});
  }
}

}  // namespace

core::Error WaitForDirectory(const core::Context& ctx, const std::string& dir, const std::string& label) {
  spi::WaitForDirectoryOptions wo;
  wo.OnWatching = [&] {
    if (!IsDir(dir)) {
      log::Debug("Gemini watcher: watching for directory creation",
                 {{"label", label}, {"parent", spi::DirName(dir)}, {"child", spi::BaseName(dir)}});
    }
  };
  if (auto err = spi::WaitForDirectory(ctx, dir, wo)) {
    if (ctx.Done()) return err;
    return err.Wrap(fmt::format("failed to wait for {}", label));
  }
  log::Debug("Gemini watcher: directory ready", {{"label", label}, {"path", dir}});
  return {};
}

core::Error WatchGeminiProject(const std::string& project_path, spi::SessionCallback callback) {
  Watcher& w = Watcher::Get();
  // One watcher per process: the running one ends before this one starts.
  w.Stop();
  w.SetCallback(std::move(callback));
  w.SetRoot(project_path);
  auto hash_dir = GetGeminiProjectDir(project_path);
  if (!hash_dir) return hash_dir.error().Wrap("failed to get gemini project dir");
  core::Context ctx = w.NewContext();
  w.Spawn([ctx, project_path, dir = *hash_dir] { WatchTask(ctx, project_path, dir); });
  return {};
}

void StopWatcher() { Watcher::Get().Stop(); }
void SetWatcherCallback(spi::SessionCallback callback) { Watcher::Get().SetCallback(std::move(callback)); }
void SetWatcherDebugRaw(bool debug_raw) { Watcher::Get().SetDebugRaw(debug_raw); }
void SetWatcherWorkspaceRoot(const std::string& root) { Watcher::Get().SetRoot(root); }

void ProcessSessionChange(const std::string& path) {
  log::Debug("processSessionChange: Detected session file change", {{"file", path}});
  const std::string name = spi::BaseName(path);
  const std::string short_id = ExtractSessionIDFromFilename(name);
  if (short_id.empty()) {
    log::Error("processSessionChange: Could not extract session ID from filename", {{"file", name}});
    return;
  }
  auto single = ParseSessionFile(path);
  if (!single) {
    log::Error("processSessionChange: Failed to parse session file", {{"file", path}, {"error", single.error()}});
    return;
  }
  // The live path reads the session exactly as a listing does (sorted,
  // warm-up trimmed), so run, watch and sync write the same history file.
  auto deliver_single = [&] {
    NormalizeGeminiSession(*single);
    Deliver(std::move(*single));
  };
  const std::string dir = spi::DirName(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    log::Error("processSessionChange: Failed to read chats directory",
               {{"dir", dir}, {"error", spi::NewOSError("open", dir, errno)}});
    deliver_single();
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string full = spi::JoinPath(dir, n);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (ExtractSessionIDFromFilename(n) == short_id) names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const auto& n : names) files.push_back(spi::JoinPath(dir, n));
  log::Debug("processSessionChange: Found session files to merge", {{"shortID", short_id}, {"fileCount", files.size()}});
  if (files.size() <= 1) {
    // The changed file alone is its session: no second read.
    deliver_single();
    return;
  }
  // The single read is not kept while the group is merged (a chat file may
  // be tens of MB).
  const std::string single_id = single->ID;
  single = core::Error::New("released");
  auto merged = ParseAndMergeSessionFiles(short_id, files);
  if (!merged) {
    log::Error("processSessionChange: Failed to merge session files",
               {{"sessionId", single_id}, {"fileCount", files.size()}, {"error", merged.error()}});
    single = ParseSessionFile(path);
    if (single) deliver_single();
    return;
  }
  NormalizeGeminiSession(*merged);
  log::Info("processSessionChange: Successfully processed session change",
            {{"sessionId", merged->ID},
             {"fileCount", files.size()},
             {"messageCount", merged->Messages ? merged->Messages->size() : size_t(0)},
             {"startTime", merged->StartTime},
             {"lastUpdated", merged->LastUpdated}});
  Deliver(std::move(*merged));
}

}  // namespace vellumark::providers::geminicli
