#include "pkg/providers/claudecode/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <exception>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/parser.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::claudecode {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names compared ignoring case (ASCII letters; other bytes exactly).
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string Base(const std::string& path) {
  std::string clean = kit::CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string Dir(const std::string& path) {
  std::string clean = kit::CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

core::SysTime MtimeOf(const struct stat& st) {
  return core::SysTime(std::chrono::duration_cast<core::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string Timestamp(core::Clock* clock) { return encoding::FormatRFC3339(clock->Now(), false); }

}  // namespace

// ---- Helpers ----

WatchChanges ReconcileFileWatches(const std::map<std::string, core::SysTime>& current,
                                  const std::set<std::string>& watched, core::SysTime cutoff) {
  WatchChanges out;
  for (const auto& [path, mtime] : current) {
    if (!watched.count(path) && mtime >= cutoff) out.add.push_back(path);
  }
  for (const auto& path : watched) {
    auto it = current.find(path);
    if (it == current.end() || it->second < cutoff) out.remove.push_back(path);
  }
  return out;
}

core::SysTime WatchCutoff(core::SysTime now, int days) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto frac = now - secs;
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return now - std::chrono::hours(24 * days);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;  // the calendar decides, so a summer-time change keeps the clock time
  std::time_t back = std::mktime(&tm);
  if (back == static_cast<std::time_t>(-1)) return now - std::chrono::hours(24 * days);
  return std::chrono::system_clock::from_time_t(back) + frac;
}

std::optional<spi::AgentChatSession> ConvertToAgentChatSession(const std::string& session_uuid,
                                                               std::span<JSONLRecord> records,
                                                               const std::string& workspace_root, bool debug_raw) {
  if (records.empty()) return std::nullopt;
  auto out = ProcessSession(session_uuid, records, workspace_root, debug_raw);
  if (!out) {
    std::span<JSONLRecord> kept = FilterWarmupMessages(records);
    if (!kept.empty() && !StrField(kept.front().Data, "timestamp")) {
      log::Warn("convertToAgentChatSession: No timestamp found in root record");
    }
  }
  return out;
}

// ---- Task group ----

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("Claude Code watcher task failed", {{"error", e.what()}});
    } catch (...) {
      log::Error("Claude Code watcher task failed", {{"error", "unknown failure"}});
    }
    std::lock_guard<std::mutex> lk(mu_);
    --running_;
    cv_.notify_all();
  });
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    // A task may start another before it ends; the next round joins it.
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

// ---- Watcher state ----

Watcher::Watcher(WatcherOptions opts)
    : opts_(opts),
      clock_(opts.Clock ? opts.Clock : core::RealClock()),
      gate_(clock_, opts.ShellGateMaxWait) {}

Watcher::~Watcher() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ctx_) ctx_->Cancel();
  }
  tasks_.Wait();
}

void Watcher::SetCallback(spi::SessionCallback callback) {
  std::lock_guard<std::mutex> lk(mu_);
  bool is_nil = !callback;
  callback_ = std::move(callback);
  log::Info("SetWatcherCallback: Callback set", {{"isNil", is_nil}});
}

void Watcher::ClearCallback() {
  std::lock_guard<std::mutex> lk(mu_);
  callback_ = nullptr;
  log::Info("ClearWatcherCallback: Callback cleared");
}

void Watcher::SetDebugRaw(bool debug_raw) {
  std::lock_guard<std::mutex> lk(mu_);
  debug_raw_ = debug_raw;
  log::Debug("SetWatcherDebugRaw: Debug raw set", {{"debugRaw", debug_raw}});
}

void Watcher::SetWorkspaceRoot(std::string root) {
  std::lock_guard<std::mutex> lk(mu_);
  workspace_root_ = std::move(root);
}

std::string Watcher::WorkspaceRoot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return workspace_root_;
}

spi::SessionCallback Watcher::Callback() const {
  std::lock_guard<std::mutex> lk(mu_);
  return callback_;
}

bool Watcher::DebugRaw() const {
  std::lock_guard<std::mutex> lk(mu_);
  return debug_raw_;
}

core::Context Watcher::Context() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ctx_ ? *ctx_ : core::Context::Background();
}

void Watcher::NewContext() {
  std::lock_guard<std::mutex> lk(mu_);
  ctx_ = core::Context::Background().WithCancel();
}

// ---- Starting and stopping ----

core::Error Watcher::WatchForProjectDir(const std::string& project_path) {
  NewContext();
  log::Info("WatchForProjectDir: Determining project directory to monitor");
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) {
    log::Error("WatchForProjectDir: Failed to get project directory", {{"error", folder.error()}});
    if (folder.error().Text().find("claude projects directory not found") != std::string::npos) {
      log::Error("WatchForProjectDir: Claude projects directory not found while starting setup watcher");
      return WatchForClaudeSetup(project_path);
    }
    return core::Error::New("failed to get project directory: " + folder.error().Text());
  }
  log::Info("WatchForProjectDir: Project directory found", {{"directory", *folder}});
  return StartProjectWatcher(*folder);
}

void Watcher::Stop() {
  log::Info("StopWatcher: Signaling watcher to stop");
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ctx_) ctx_->Cancel();
  }
  log::Info("StopWatcher: Waiting for watcher task to finish");
  tasks_.Wait();
  gate_.FlushAll([this](const DeferredSession& key, const DeferredScan& scan) {
    ScanJSONLFiles(key.claudeProjectDir, scan.file, true);
  });
  log::Info("StopWatcher: Watcher stopped");
}

// ---- The project watcher task ----

struct Watcher::ProjectTask {
  Watcher& w;
  std::string project_dir;  // what rescans are given
  std::string listing_dir;  // the folder as its parent spells it
  std::set<std::string> watched;
  std::shared_ptr<kit::FSWatcher> fsw;
  core::Context ctx;

  void Run();
  bool WaitForFolder(kit::EventLoop& loop, int stat_errno);
  void Monitor(kit::EventLoop& loop);
  void HandleEvent(const kit::FSEvent& ev);
  void List(bool rescan_added);
};

core::Error Watcher::StartProjectWatcher(const std::string& claude_project_dir) {
  log::Info("startProjectWatcher: Creating file watcher", {{"directory", claude_project_dir}});
  kit::FSWatcherOptions fo;
  fo.CloseTimeout = opts_.CloseTimeout;
  fo.Clock = clock_;
  auto fsw = kit::NewFSWatcher(fo);
  if (!fsw) return core::Error::New("failed to create file watcher: " + fsw.error().Text());
  std::shared_ptr<kit::FSWatcher> shared(std::move(*fsw));
  core::Context ctx = Context();
  tasks_.Spawn([this, dir = claude_project_dir, shared, ctx] {
    ProjectTask task{*this, dir, dir, {}, shared, ctx};
    task.Run();
  });
  return {};
}

void Watcher::ProjectTask::Run() {
  log::Info("startProjectWatcher: Watcher task started", {{"directory", project_dir}});
  {
    kit::EventLoop loop(ctx, w.clock_);
    loop.Watch(*fsw);
    struct stat st;
    bool monitor = true;
    if (::stat(project_dir.c_str(), &st) != 0) {
      monitor = WaitForFolder(loop, errno);
    } else {
      log::Info("startProjectWatcher: Project directory exists");
      log::Info("startProjectWatcher: Waiting for JSONL file system events");
    }
    if (monitor) Monitor(loop);
  }
  log::Info("startProjectWatcher: Watcher task exiting, closing watcher");
  if (auto err = fsw->Close()) log::Warn("startProjectWatcher: Failed to close watcher", {{"error", err}});
}

bool Watcher::ProjectTask::WaitForFolder(kit::EventLoop& loop, int stat_errno) {
  std::string parent = Dir(project_dir);
  std::string name = Base(project_dir);
  log::Warn("startProjectWatcher: Cannot access project directory, watching parent",
            {{"error", kit::NewOSError("stat", project_dir, stat_errno)}, {"parentDir", parent}, {"projectName", name}});
  if (auto err = fsw->Add(parent)) {
    log::UserError("Error watching parent directory: {}", err.Text());
    log::Error("startProjectWatcher: Failed to watch parent directory", {{"error", err}});
    return false;
  }
  log::Info("startProjectWatcher: Now watching for events in parent directory");
  // A folder created between the look-up and the watch sends no event.
  if (struct stat st; ::stat(project_dir.c_str(), &st) == 0) {
    fsw->Remove(parent);
    return true;
  }
  for (;;) {
    kit::LoopItem item = loop.Next();
    switch (item.kind) {
      case kit::LoopItem::Kind::Cancelled:
        log::Info("startProjectWatcher: Context cancelled while waiting for directory creation");
        return false;
      case kit::LoopItem::Kind::EventsClosed:
        log::Info("startProjectWatcher: Watcher events channel closed");
        return false;
      case kit::LoopItem::Kind::ErrorsClosed:
        log::Info("startProjectWatcher: Watcher errors channel closed");
        return false;
      case kit::LoopItem::Kind::Error:
        log::UserWarn("Watcher error while waiting for project directory: {}", item.error.Text());
        log::Error("startProjectWatcher: Watcher error", {{"error", item.error}});
        break;
      case kit::LoopItem::Kind::Event: {
        const kit::FSEvent& ev = item.event;
        std::string base = Base(ev.Name);
        bool same = EqualFold(base, name);
        log::Info("startProjectWatcher: Parent directory event",
                  {{"operation", ev.OpString()}, {"path", ev.Name}, {"lookingFor", name}});
        log::Info("startProjectWatcher: Event basename comparison",
                  {{"basename", base}, {"comparingWith", name}, {"equalFold", same}});
        if (ev.Has(kit::kOpCreate) && same) {
          log::Info("startProjectWatcher: Detected project directory creation", {{"path", ev.Name}});
          log::Info("startProjectWatcher: Initial scan disabled; waiting for JSONL events");
          project_dir = kit::JoinPath(parent, base);
          listing_dir = project_dir;
          fsw->Remove(parent);
          return true;
        }
        break;
      }
      default:
        break;
    }
  }
}

void Watcher::ProjectTask::Monitor(kit::EventLoop& loop) {
  // The folder may be spelled differently from the computed name on a
  // case-insensitive file system; watches use the spelling on disk.
  std::string parent = Dir(project_dir);
  std::string name = Base(project_dir);
  listing_dir = project_dir;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (EqualFold(e->d_name, name)) {
        listing_dir = kit::JoinPath(parent, e->d_name);
        break;
      }
    }
    ::closedir(d);
  }
  log::Info("startProjectWatcher: Now monitoring project directory for changes", {{"directory", listing_dir}});
  List(false);
  log::Info("startProjectWatcher: Successfully monitoring project directory for future changes");
  uint64_t ticker = loop.AddTicker(w.opts_.ListInterval);
  for (bool running = true; running;) {
    kit::LoopItem item = loop.Next();
    switch (item.kind) {
      case kit::LoopItem::Kind::Cancelled:
        log::Info("startProjectWatcher: Context cancelled, stopping watcher");
        running = false;
        break;
      case kit::LoopItem::Kind::EventsClosed:
      case kit::LoopItem::Kind::ErrorsClosed:
        running = false;
        break;
      case kit::LoopItem::Kind::Event:
        HandleEvent(item.event);
        break;
      case kit::LoopItem::Kind::Tick:
        List(true);
        w.gate_.FlushExpired(w.clock_->Now(), [this](const DeferredSession& key, const DeferredScan& scan) {
          w.ScanJSONLFiles(key.claudeProjectDir, scan.file, true);
        });
        break;
      case kit::LoopItem::Kind::Error:
        log::UserError("Watcher error: {}", item.error.Text());
        break;
      default:
        break;
    }
  }
  loop.StopTicker(ticker);
}

void Watcher::ProjectTask::HandleEvent(const kit::FSEvent& ev) {
  if (!EndsWith(ev.Name, ".jsonl")) return;
  if (ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename)) {
    // The notifier drops its own watch of a file that went away.
    watched.erase(ev.Name);
    return;
  }
  if (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite)) {
    log::Info("JSONL file modified", {{"file", ev.Name}, {"operation", ev.OpString()}});
    w.ScanJSONLFiles(project_dir, ev.Name, false);
  }
}

void Watcher::ProjectTask::List(bool rescan_added) {
  DIR* d = ::opendir(listing_dir.c_str());
  if (!d) {
    log::Debug("startProjectWatcher: Cannot read project directory",
               {{"directory", listing_dir}, {"error", kit::NewOSError("open", listing_dir, errno)}});
    return;
  }
  std::map<std::string, core::SysTime> current;
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !EndsWith(name, ".jsonl")) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    current.emplace(kit::JoinPath(listing_dir, name), MtimeOf(st));
  }
  ::closedir(d);

  WatchChanges changes = ReconcileFileWatches(current, watched, WatchCutoff(w.clock_->Now(), w.opts_.WatchWindowDays));
  for (const auto& file : changes.remove) {
    if (auto err = fsw->Remove(file)) {
      log::Debug("startProjectWatcher: Failed to remove file watch", {{"file", file}, {"error", err}});
    }
    watched.erase(file);
    log::Info("startProjectWatcher: Removed file watch", {{"file", file}});
  }
  for (const auto& file : changes.add) {
    if (auto err = fsw->Add(file)) {
      // Tried again at the next listing.
      log::Debug("startProjectWatcher: Failed to watch file", {{"file", file}, {"error", err}});
      continue;
    }
    watched.insert(file);
    log::Info("startProjectWatcher: Added file watch", {{"file", file}});
    if (rescan_added) w.ScanJSONLFiles(project_dir, file, false);
  }
}

// ---- Rescanning one changed transcript ----

void Watcher::ScanJSONLFiles(const std::string& claude_project_dir, const std::string& changed_file,
                             bool bypass_shell_gate) {
  try {
    log::Info("ScanJSONLFiles: === START SCAN ===", {{"timestamp", Timestamp(clock_)}});
    log::Info("ScanJSONLFiles: Scanning JSONL files with changed file",
              {{"directory", claude_project_dir}, {"changedFile", changed_file}});
    auto id = ExtractSessionIDFromFile(changed_file);
    if (!id) {
      log::Warn("ScanJSONLFiles: Failed to extract session ID from file",
                {{"file", changed_file}, {"error", id.error()}});
      log::Info("ScanJSONLFiles: Skipping scan due to file read error", {{"file", changed_file}});
      return;
    }
    const std::string session_id = *id;
    if (session_id.empty()) {
      log::Info("ScanJSONLFiles: Skipping scan; session ID not present yet", {{"file", changed_file}});
      return;
    }
    log::Info("ScanJSONLFiles: Extracted session ID from changed file",
              {{"sessionUuid", session_id}, {"file", changed_file}});

    JSONLParser parser;
    if (auto err = parser.ParseProjectSessionsForSession(claude_project_dir, session_id)) {
      log::UserWarn("Error parsing project sessions: {}", err.Text());
      log::Error("ScanJSONLFiles: Error parsing project sessions", {{"error", err}});
      return;
    }
    log::Info("ScanJSONLFiles: Processing sessions",
              {{"sessionCount", parser.Sessions().size()}, {"targetSessionUuid", session_id}});
    spi::SessionCallback callback = Callback();
    if (!callback) {
      log::Error("ScanJSONLFiles: No callback provided - this should not happen");
      return;
    }
    log::Info("ScanJSONLFiles: Processing sessions with callback");
    const std::string root = WorkspaceRoot();
    for (Session& s : parser.Sessions()) {
      if (s.Records.empty() || s.SessionUuid != session_id) continue;
      if (!bypass_shell_gate) {
        std::vector<std::string> open = OpenShellToolUses(s.Records);
        if (!open.empty()) {
          gate_.Defer(claude_project_dir, s.SessionUuid, changed_file, open);
          continue;
        }
      }
      gate_.Clear(claude_project_dir, s.SessionUuid);
      auto session = ConvertToAgentChatSession(s.SessionUuid, s.Records, root, DebugRaw());
      std::vector<JSONLRecord>().swap(s.Records);
      if (!session) continue;
      log::Info("ScanJSONLFiles: Calling callback for session", {{"sessionId", session->SessionID}});
      spi::DeliverSession("ScanJSONLFiles", callback, &*session);
    }
    log::Info("ScanJSONLFiles: Processing complete");
    log::Info("ScanJSONLFiles: === END SCAN ===", {{"timestamp", Timestamp(clock_)}});
  } catch (const std::exception& e) {
    log::UserWarn("PANIC in ScanJSONLFiles: {}", e.what());
    log::Error("ScanJSONLFiles: PANIC recovered", {{"panic", e.what()}});
  } catch (...) {
    log::UserWarn("PANIC in ScanJSONLFiles: {}", "unknown failure");
    log::Error("ScanJSONLFiles: PANIC recovered", {{"panic", "unknown failure"}});
  }
}

Watcher& ProcessWatcher() {
  // Never destroyed: a watcher task may still be closing its notifier while
  // the process exits.
  static Watcher* w = new Watcher();
  return *w;
}

}  // namespace vellumark::providers::claudecode
