#include "pkg/providers/opencode/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/providers/opencode/builder.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/opencode/store.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::opencode {

namespace {

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t Millis(core::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string NearestExistingDir(const std::string& path) {
  std::string p = kit::CleanPath(path);
  for (;;) {
    if (IsDir(p)) return p;
    std::string parent = kit::DirName(p);
    if (parent == p) return p;
    p = parent;
  }
}

core::Result<std::unique_ptr<SessionWatcher>> SessionWatcher::Start(const std::string& project_path, bool debug_raw,
                                                                    spi::SessionCallback callback,
                                                                    WatcherOptions opts) {
  if (!callback) return core::Error::New("session callback must not be nil");
  auto db_path = GetDatabasePath();
  if (!db_path) return db_path.error();
  auto fs = kit::NewFSWatcher();
  if (!fs) return fs.error().Wrap("failed to create file watcher");

  std::unique_ptr<SessionWatcher> w(new SessionWatcher());
  w->project_path_ = project_path;
  w->debug_raw_ = debug_raw;
  w->callback_ = std::move(callback);
  w->opts_ = std::move(opts);
  w->clock_ = w->opts_.Clock ? w->opts_.Clock : core::RealClock();
  w->db_path_ = *db_path;
  w->db_dir_ = kit::DirName(*db_path);
  w->fs_ = std::move(*fs);
  w->ctx_ = core::Context::Background().WithCancel();

  struct stat st;
  if (::stat(w->db_path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      w->adopt_existing_ = true;
    } else {
      log::Warn("WatchAgent: Cannot inspect OpenCode database", {{"path", w->db_path_}, {"error", std::string(std::strerror(errno))}});
    }
  }
  w->start_millis_ = Millis(w->clock_->Now());
  if (auto err = w->UpdateWatch()) {
    w->ctx_.Cancel();
    w->fs_->Close();
    w->stopped_ = true;
    return err;
  }
  if (w->opts_.Hook) w->opts_.Hook();
  // Only a database that existed at the start is switched: one created
  // later is OpenCode's to set up.
  if (!w->adopt_existing_ && ::stat(w->db_path_.c_str(), &st) == 0) {
    if (auto err = kit::EnsureWALMode(w->db_path_)) {
      log::Warn("WatchAgent: Failed to ensure WAL mode on OpenCode database", {{"path", w->db_path_}, {"error", err}});
    }
  }
  log::Info("OpenCode watcher started", {{"projectPath", w->project_path_},
                                         {"dbPath", w->db_path_},
                                         {"watchedDir", w->watched_dir_},
                                         {"storeExists", !w->adopt_existing_}});
  SessionWatcher* self = w.get();
  w->task_ = std::thread([self] { self->Run(); });
  return w;
}

SessionWatcher::~SessionWatcher() { Stop(); }

void SessionWatcher::Stop() {
  if (stopped_.exchange(true)) return;
  log::Info("Stopping OpenCode watcher");
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
  if (auto err = fs_->Close()) log::Debug("Failed to close OpenCode file watcher", {{"error", err}});
  log::Info("OpenCode watcher stopped");
}

core::Error SessionWatcher::UpdateWatch() {
  const std::string target = NearestExistingDir(db_dir_);
  if (target == watched_dir_) return {};
  if (auto err = fs_->Add(target)) return err.Wrap("failed to watch " + target);
  if (!watched_dir_.empty()) fs_->Remove(watched_dir_);
  log::Debug("OpenCode watcher: Watching directory", {{"dir", target}, {"waitingForStore", target != db_dir_}});
  watched_dir_ = target;
  return {};
}

bool SessionWatcher::HandleEvent(const kit::FSEvent& ev) {
  log::Debug("OpenCode watcher: File event", {{"path", ev.Name}, {"op", ev.OpString()}});
  if (watched_dir_ == db_dir_) {
    if (ev.Name == db_dir_ && (ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename))) {
      if (auto err = UpdateWatch()) log::Warn("OpenCode watcher: Failed to re-establish watch", {{"error", err}});
      return false;
    }
    const bool ours = ev.Name == db_path_ ||
                      (ev.Name.size() > db_path_.size() && ev.Name.compare(0, db_path_.size(), db_path_) == 0 &&
                       ev.Name[db_path_.size()] == '-');
    return ours && (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpWrite));
  }
  if (ev.Has(kit::kOpCreate)) {
    if (auto err = UpdateWatch()) {
      log::Warn("OpenCode watcher: Failed to follow new directory", {{"path", ev.Name}, {"error", err}});
    }
  }
  return watched_dir_ == db_dir_;
}

bool SessionWatcher::PredatesStart(int64_t time_updated, int64_t last_message_update) const {
  return time_updated < start_millis_ && last_message_update < start_millis_;
}

void SessionWatcher::Check(const std::string& trigger) {
  std::vector<spi::AgentChatSession> queued;
  std::vector<std::pair<std::string, Signature>> seen;
  core::Error err = WithDatabase([&](Database& db, const std::string&) -> core::Error {
    auto list = ListSessionSummaries(db, project_path_);
    if (!list) return list.error();
    for (const SessionSummary& s : list->Summaries) {
      const Signature sig{s.TimeUpdated, s.MessageCount, s.LastMessageUpdate};
      auto it = known_.find(s.ID);
      if (it != known_.end() && it->second == sig) continue;
      if (it == known_.end() && !adopt_existing_ && PredatesStart(s.TimeUpdated, s.LastMessageUpdate)) {
        known_[s.ID] = sig;
        continue;
      }
      auto snap = ReadSessionSnapshot(db, s.ID);
      if (!snap) {
        log::Warn("OpenCode watcher: Failed to read session", {{"sessionId", s.ID}, {"error", snap.error()}});
        continue;
      }
      auto session = ConvertSnapshot(snap->has_value() ? &**snap : nullptr, project_path_, debug_raw_);
      if (!session) continue;
      known_[s.ID] = sig;
      queued.push_back(std::move(*session));
    }
    return {};
  });
  if (err && !err.Is(ErrDatabaseNotFound())) {
    log::Warn("OpenCode watcher: Check failed", {{"trigger", trigger}, {"error", err}});
  }
  // Delivered after the database is closed.
  for (const spi::AgentChatSession& s : queued) {
    log::Info("OpenCode watcher: Delivering session update", {{"sessionId", s.SessionID}, {"trigger", trigger}});
    spi::DeliverSession("OpenCode watcher", callback_, &s);
  }
  log::Debug("OpenCode watcher: Check complete", {{"trigger", trigger}, {"delivered", queued.size()}});
  if (opts_.OnCheck) opts_.OnCheck(trigger);
}

void SessionWatcher::Run() {
  kit::EventLoop loop(ctx_, clock_);
  loop.Watch(*fs_);
  const uint64_t ticker = loop.AddTicker(opts_.Reconcile);
  // Created at the first relevant event; a fired timer is re-armed by reset.
  uint64_t debounce = 0;
  bool pending = false;
  std::chrono::steady_clock::time_point burst_start;
  Check("startup");
  for (bool running = true; running;) {
    kit::LoopItem item = loop.Next();
    switch (item.kind) {
      case kit::LoopItem::Kind::Cancelled:
        running = false;
        break;
      case kit::LoopItem::Kind::Error:
        log::Warn("OpenCode watcher: File watch error", {{"error", item.error}});
        break;
      case kit::LoopItem::Kind::Tick:
        if (item.id != ticker) break;
        if (watched_dir_ != db_dir_) {
          if (auto err = UpdateWatch()) log::Debug("OpenCode watcher: Failed to update watch", {{"error", err}});
        }
        Check("reconcile");
        break;
      case kit::LoopItem::Kind::Timer:
        if (debounce == 0 || item.id != debounce) break;
        pending = false;
        Check("file-change");
        break;
      case kit::LoopItem::Kind::Event: {
        if (!HandleEvent(item.event)) break;
        const auto now = clock_->Steady();
        if (!pending) burst_start = now;
        auto left = opts_.DebounceCap - std::chrono::duration_cast<core::Duration>(now - burst_start);
        auto delay = std::max(core::Duration(0), std::min(opts_.Debounce, left));
        if (debounce == 0) {
          debounce = loop.AddTimer(delay);
        } else {
          loop.ResetTimer(debounce, delay);
        }
        pending = true;
        break;
      }
      default:
        break;
    }
  }
  if (debounce != 0) loop.StopTimer(debounce);
  Check("shutdown");
  loop.StopTicker(ticker);
}

}  // namespace vellumark::providers::opencode

namespace vellumark::providers::opencode {

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: Starting OpenCode",
            {{"projectPath", project_path}, {"resumeSessionId", resume_session_id}, {"debugRaw", debug_raw}});
  // The ID becomes an argument of the agent: one that reads as an option or
  // a path is refused before anything starts, rather than dropped so that a
  // fresh session passes for the resumed one.
  if (!resume_session_id.empty()) {
    if (auto bad = kit::ValidateSessionID(resume_session_id)) return bad.Wrap("opencode: invalid resume session id");
  }
  auto dir = CanonicalProjectPath(kit::RunningAgentDir(project_path));
  if (!dir) return dir.error();
  if (auto err = ImportStagedSession(custom_command, *dir, resume_session_id)) return err;

  std::unique_ptr<SessionWatcher> watcher;
  if (callback) {
    auto w = SessionWatcher::Start(*dir, debug_raw, callback);
    if (!w) {
      log::Error("ExecAgentAndWatch: Failed to start OpenCode session watcher", {{"error", w.error()}});
      // The agent still runs; the user learns that this run is not saved
      // live and how to save it afterwards.
      log::UserWarn("Could not watch OpenCode's sessions ({}); this run is not saved live. "
                    "Run `vellumark sync opencode` afterwards to save it.\n",
                    w.error().Text());
    } else {
      watcher = std::move(*w);
    }
  }
  core::Error err = ExecuteOpenCode(custom_command, project_path, resume_session_id);
  if (watcher) watcher->Stop();
  log::Info("ExecAgentAndWatch: OpenCode session finished", {{"error", err}});
  return err;
}

core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  log::Info("WatchAgent: Starting OpenCode activity monitoring", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  auto dir = CanonicalProjectPath(project_path);
  if (!dir) return dir.error();
  auto w = SessionWatcher::Start(*dir, debug_raw, std::move(callback));
  if (!w) {
    log::Error("WatchAgent: Failed to start OpenCode session watcher", {{"error", w.error()}});
    return w.error().Wrap("failed to start watcher");
  }
  log::Info("WatchAgent: Watcher started, blocking until context cancelled");
  ctx.Wait();
  log::Info("WatchAgent: Context cancelled, stopping watcher");
  (*w)->Stop();
  return ctx.Err();
}

}  // namespace vellumark::providers::opencode
