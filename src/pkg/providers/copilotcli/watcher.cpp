#include "pkg/providers/copilotcli/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/builder.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::copilotcli {

namespace {

// Whether the root exists, and the names of the directories in it (none when
// it exists but cannot be read).
std::pair<bool, std::optional<std::set<std::string>>> ListStartupDirs(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) {
    if (errno == ENOENT) return {false, std::set<std::string>()};
    log::Warn("Copilot CLI watcher: Cannot list session store at startup",
              {{"path", root}, {"error", kit::NewOSError("open", root, errno)}});
    return {true, std::nullopt};
  }
  std::set<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((root + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace(name);
  }
  ::closedir(dir);
  return {true, std::move(names)};
}

}  // namespace

core::Result<std::unique_ptr<sessionWatcher>> StartWatcherWithHook(const std::string& project_root,
                                                                   const std::string& resumed_session_id,
                                                                   bool debug_raw, spi::SessionCallback callback,
                                                                   const std::function<void()>& hook,
                                                                   const WatcherOptions& options) {
  if (!callback) return core::Error::New("session callback must not be nil");
  auto root = SessionsRoot();
  if (!root) return root.error();
  kit::FSWatcherOptions fopts;
  fopts.Clock = options.Clock;
  auto fsw = kit::NewFSWatcher(fopts);
  if (!fsw) return fsw.error().Wrap("failed to create file watcher");

  std::unique_ptr<sessionWatcher> w(new sessionWatcher());
  w->projectRoot_ = project_root;
  w->resumedSessionID_ = resumed_session_id;
  w->debugRaw_ = debug_raw;
  w->callback_ = std::move(callback);
  w->opts_ = options;
  w->clock_ = options.Clock ? options.Clock : core::RealClock();
  w->fsWatcher_ = std::move(*fsw);
  w->ctx_ = core::Context::Background().WithCancel();
  w->startTime_ = w->clock_->Now();

  auto files = ListSessionFiles();
  if (!files) {
    w->ctx_.Cancel();
    if (auto err = w->fsWatcher_->Close()) log::Debug("Copilot CLI watcher: Failed to close file watcher", {{"error", err}});
    w->fsWatcher_.reset();
    return files.error();
  }
  for (const sessionFile& f : *files) {
    if (f.ModTime < w->startTime_) w->known_[f.Path] = sessionWatcher::StampOf(f);
  }
  auto [exists, dirs] = ListStartupDirs(*root);
  w->storeAtStartup_ = exists;
  w->startupDirs_ = std::move(dirs);
  w->UpdateWatches(*files);
  if (hook) hook();
  log::Info("Copilot CLI watcher started", {{"projectRoot", project_root},
                                            {"resumedSessionId", resumed_session_id},
                                            {"sessionsRoot", *root},
                                            {"storeExists", w->storeAtStartup_},
                                            {"baselined", w->known_.size()},
                                            {"watchedFiles", w->watched_.size()}});
  sessionWatcher* raw = w.get();
  w->task_ = std::thread([raw] { raw->run(); });
  return w;
}

sessionWatcher::~sessionWatcher() { Stop(); }

void sessionWatcher::Stop() {
  std::call_once(stopOnce_, [this] {
    if (!fsWatcher_) return;
    log::Info("Stopping Copilot CLI watcher");
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
    if (auto err = fsWatcher_->Close()) log::Debug("Failed to close Copilot CLI file watcher", {{"error", err}});
    log::Info("Copilot CLI watcher stopped");
  });
}

int sessionWatcher::Checks(const std::string& trigger) const {
  std::lock_guard<std::mutex> lock(countsMu_);
  auto it = counts_.find(trigger);
  return it == counts_.end() ? 0 : it->second;
}

void sessionWatcher::run() {
  kit::EventLoop loop(ctx_, clock_);
  loop.Watch(*fsWatcher_);
  const uint64_t ticker = loop.AddTicker(opts_.Reconcile);
  uint64_t timer = 0;  // armed at the first relevant event, then re-armed
  bool pending = false;
  std::chrono::steady_clock::time_point burst_start;

  kit::EventLoop::Handlers h;
  h.OnError = [](const core::Error& err) { log::Warn("Copilot CLI watcher: File watch error", {{"error", err}}); };
  h.OnTick = [&](uint64_t id) {
    if (id == ticker) check("reconcile");
  };
  h.OnTimer = [&](uint64_t id) {
    if (timer == 0 || id != timer) return;
    pending = false;
    check("file-change");
  };
  h.OnEvent = [&](const kit::FSEvent& event) {
    if (!HandleEvent(event)) return;
    const auto now = clock_->Steady();
    if (!pending) burst_start = now;
    core::Duration left = opts_.MaxWait - std::chrono::duration_cast<core::Duration>(now - burst_start);
    if (left < core::Duration::zero()) left = core::Duration::zero();
    const core::Duration wait = std::min(opts_.Debounce, left);
    if (timer == 0) {
      timer = loop.AddTimer(wait);
    } else {
      loop.ResetTimer(timer, wait);
    }
    pending = true;
    log::Debug("Copilot CLI watcher: Check scheduled", {{"path", event.Name}, {"in", wait}});
  };
  // A closed stream is no longer waited on; the loop runs until cancelled.
  h.OnEventsClosed = [] { return true; };
  h.OnErrorsClosed = [] { return true; };
  loop.Run(h);

  if (timer != 0) loop.StopTimer(timer);
  check("shutdown");
  loop.StopTicker(ticker);
}

bool sessionWatcher::HandleEvent(const kit::FSEvent& event) {
  log::Debug("Copilot CLI watcher: File event", {{"path", event.Name}, {"op", event.OpString()}});
  if (event.Has(kit::kOpRemove) || event.Has(kit::kOpRename)) {
    watched_.erase(event.Name);
    return false;
  }
  return watched_.count(event.Name) && (event.Has(kit::kOpWrite) || event.Has(kit::kOpCreate));
}

void sessionWatcher::UpdateWatches(const std::vector<sessionFile>& files) {
  const auto cutoff = kit::WatchWindowCutoff({clock_->Now(), kit::TimeZone::Local}).Time;
  for (const sessionFile& f : files) {
    if (f.ModTime < cutoff) {
      if (watched_.count(f.Path)) {
        if (auto err = fsWatcher_->Remove(f.Path)) {
          log::Debug("Copilot CLI watcher: Failed to unwatch transcript", {{"path", f.Path}, {"error", err}});
        }
        watched_.erase(f.Path);
      }
      continue;
    }
    if (watched_.count(f.Path)) continue;
    if (auto it = owned_.find(f.Path); it != owned_.end() && !it->second) continue;
    if (!ownership(f.Path).owned) continue;
    if (auto err = fsWatcher_->Add(f.Path)) {
      log::Debug("Copilot CLI watcher: Failed to watch transcript", {{"path", f.Path}, {"error", err}});
    } else {
      watched_.insert(f.Path);
    }
  }
}

sessionWatcher::ownershipAnswer sessionWatcher::ownership(const std::string& path) {
  auto header = ReadSessionHeader(path, true);
  if (!header) {
    // Asked again at the next check: the agent may still be writing it.
    log::Debug("Copilot CLI watcher: Session header not readable yet", {{"path", path}, {"error", header.error()}});
    return {};
  }
  ownershipAnswer answer{std::move(*header), false};
  if (auto it = owned_.find(path); it != owned_.end()) {
    answer.owned = it->second;
    return answer;
  }
  if (!resumedSessionID_.empty() && kit::BaseName(kit::DirName(path)) == resumedSessionID_) {
    answer.owned = true;
  } else {
    answer.owned = BelongsToProject(*answer.header, projectRoot_);
  }
  owned_[path] = answer.owned;
  return answer;
}

bool sessionWatcher::PredatesStartup(const sessionFile& f) const {
  if (!storeAtStartup_ || !(f.ModTime < startTime_)) return false;
  return !startupDirs_ || startupDirs_->count(kit::BaseName(kit::DirName(f.Path)));
}

void sessionWatcher::check(const std::string& trigger) {
  {
    std::lock_guard<std::mutex> lock(countsMu_);
    counts_[trigger]++;
  }
  auto files = ListSessionFiles();
  if (!files) {
    log::Warn("Copilot CLI watcher: Check failed", {{"trigger", trigger}, {"error", files.error()}});
    return;
  }
  UpdateWatches(*files);
  std::vector<spi::AgentChatSession> queued;
  for (const sessionFile& f : *files) {
    const fileStamp stamp = StampOf(f);
    auto known = known_.find(f.Path);
    if (known != known_.end() && known->second == stamp) continue;
    if (known == known_.end() && PredatesStartup(f)) {
      known_[f.Path] = stamp;
      continue;
    }
    ownershipAnswer answer = ownership(f.Path);
    if (!answer.header) continue;
    if (!answer.owned) {
      known_[f.Path] = stamp;
      continue;
    }
    auto converted = ConvertSession(f, *answer.header, projectRoot_, debugRaw_, true);
    if (!converted) {
      log::Warn("Copilot CLI watcher: Failed to read session", {{"sessionId", f.SessionID}, {"error", converted.error()}});
      continue;
    }
    if (!*converted) continue;
    known_[f.Path] = stamp;
    queued.push_back(std::move(**converted));
  }
  for (const spi::AgentChatSession& s : queued) {
    log::Info("Copilot CLI watcher: Delivering session update", {{"sessionId", s.SessionID}, {"trigger", trigger}});
    spi::DeliverSession("Copilot CLI watcher", callback_, &s);
  }
  log::Debug("Copilot CLI watcher: Check complete", {{"trigger", trigger}, {"delivered", queued.size()}});
}

}  // namespace vellumark::providers::copilotcli
