/*
 * Watches the chatSessions directory of one workspace and passes new or changed chats to a
 * callback as converted sessions. The kit's StoreWatcher drives ChatStore through its hooks:
 * ChatStore decides when a file is due, and ChatWatcher loads, converts and queues it. File
 * events, the poll and the safety-net scan all end in the same processing step, where the store
 * watcher's stamps keep an unchanged file from being sent again. OnStart has to run first, because
 * it creates the queue and the ChatWatcher that the later hooks use.
 */
#include "pkg/providers/copilotide/watcher.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include "pkg/log/log.h"
#include "pkg/providers/copilotide/builder.h"
#include "pkg/providers/copilotide/transcript.h"
#include "pkg/kit/deliveryqueue.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::copilotide {

namespace {

bool IsSessionFile(const std::string& p) {
  return p.ends_with(".json") || p.ends_with(".jsonl");
}

// Holds references to the store watcher, its context, the variant and the queue, so all of them
// must outlive it. ChatStore declares its queue before this object and therefore destroys it
// afterwards.
class ChatWatcher {
 public:
  // The stamps of the files read are the store watcher's.
  ChatWatcher(kit::StoreWatcher& w, const Variant& v, std::string ws, std::string project, bool debug_raw,
              const WatcherOptions& opts, kit::DeliveryQueue& q)
      : w_(w),
        ctx_(w.context()),
        v_(v),
        ws_(std::move(ws)),
        project_(std::move(project)),
        debug_raw_(debug_raw),
        opts_(opts),
        q_(q) {}

  // Success or failure of one file's processing.
  bool Process(const std::string& path) {
    // The stamp is taken before the file is read. If the file is written in between, the recorded
    // stamp is the older one and the next check sees a change, so the write is not lost.
    auto cur = kit::StatFile(path);
    if (!cur) {
      // Forgetting the stamp makes a file that comes back later count as a new session.
      w_.Stamps().erase(path);
      log::Debug("Session file not statable", {{"path", path}, {"error", cur.error()}});
      return false;
    }
    const bool known = w_.Stamps().count(path) > 0;
    if (!w_.Changed(path, *cur)) return true;
    auto c = LoadSessionFile(path);
    if (!c) {
      log::Warn("Failed to load session file", {{"path", path}, {"error", c.error()}});
      // No stamp is recorded, so a half-written file is tried again at the next event or scan even
      // if it does not change any more.
      return false;
    }
    log::Info(known ? "Session updated" : "New session detected", {{"sessionId", c->SessionID}, {"name", c->Name}});
    auto state = LoadStateFile(ws_, c->SessionID);
    if (IsEmptySession(*c, state)) {
      // An empty chat is stamped too, which saves reading it again until its file changes.
      w_.Record(path, *cur);
      log::Debug("Skipping empty session (no chat or editing activity)", {{"sessionId", c->SessionID}});
      return true;
    }
    spi::AgentChatSession s = ConvertToSessionData(v_, project_, state, *c);
    if (debug_raw_) {
      if (auto derr = WriteDebugFiles(*c, c->SessionID)) log::Warn("Failed to write debug files", {{"error", derr}});
    }
    log::Info("Queueing callback for session", {{"sessionId", s.SessionID}, {"slug", s.Slug}});
    // The stamp below is recorded only once the session is in the queue.
    if (!q_.Send(std::move(s), ctx_)) return true;  // stopped while the queue was full
    w_.Record(path, *cur);
    return true;
  }

  // The debounce period starts only after a success; a failed file stays due at once.
  void ProcessStamped(const std::string& path) {
    if (Process(path)) last_[path] = w_.clock()->Steady();
  }

  // A file with no recorded read is due. With a Debounce of 2 s and a last read at 10 s, an event
  // at 11 s has to wait and one at 12 s is due.
  bool DueForReread(const std::string& path, std::chrono::steady_clock::time_point now) const {
    auto it = last_.find(path);
    return it == last_.end() || now - it->second >= opts_.Debounce;
  }

  kit::StoreWatcher& w_;
  const core::Context& ctx_;
  const Variant& v_;
  std::string ws_, project_;
  bool debug_raw_;
  WatcherOptions opts_;
  kit::DeliveryQueue& q_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
  // Being a set, it folds a burst of writes to one file into a single trailing re-read.
  std::set<std::string> pending_;
};

bool DirExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The workspace's chatSessions directory: the workspace is watched until
// the directory appears. A file is read at its first event and then at most
// once per debounce period, with a trailing re-read of what was written
// meanwhile: the first write of a chat is saved at once, so the kit's quiet
// period (which waits out every burst) does not fit.
class ChatStore : public kit::StoreBackend {
 public:
  ChatStore(const Variant& v, std::string ws, std::string chat_dir, std::string project, bool debug_raw,
            spi::SessionCallback callback, const WatcherOptions& opts)
      : v_(v),
        ws_(std::move(ws)),
        chat_dir_(std::move(chat_dir)),
        project_(std::move(project)),
        debug_raw_(debug_raw),
        callback_(std::move(callback)),
        opts_(opts) {}

  // Nothing is watched before the loop runs: a failure to watch ends the
  // watch, which only a hook on the loop can do.
  core::Error Setup(kit::StoreWatcher&) override { return {}; }

  void OnStart(kit::StoreWatcher& w) override {
    // A capacity of 0 selects 64. The queue is started before ChatsAppeared can run, because that
    // may send sessions straight away.
    queue_ = std::make_unique<kit::DeliveryQueue>(opts_.QueueCapacity == 0 ? 64 : opts_.QueueCapacity,
                                                  [this](const spi::AgentChatSession& s) {
                                                    spi::DeliverSession("Copilot watcher", callback_, &s);
                                                  });
    queue_->Start();
    chat_ = std::make_unique<ChatWatcher>(w, v_, ws_, project_, debug_raw_, opts_, *queue_);
    // Remembered from the start, since it later decides whether the files found are old chats or
    // new ones.
    existed_ = DirExists(chat_dir_);
    if (existed_) return ChatsAppeared(w);
    if (auto err = w.Watch(ws_)) return w.Fail(err.Wrap("failed to watch workspace directory"));
    waiting_ = true;
    log::Info("chatSessions directory does not exist yet; waiting for the first Copilot chat", {{"path", chat_dir_}});
    // Checked again because the directory may have been created after the first check and before
    // the watch was in place, in which case no event would report it.
    if (DirExists(chat_dir_)) ChatsAppeared(w);
  }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    if (waiting_) {
      // The event's own path does not matter here; any sign of activity in the workspace prompts a
      // new look for the directory.
      if (DirExists(chat_dir_)) ChatsAppeared(w);
      return;
    }
    if (!watching_ || !IsSessionFile(ev.Name)) return;
    if (!ev.Has(kit::kOpCreate) && !ev.Has(kit::kOpWrite)) return;
    auto now = w.clock()->Steady();
    if (!chat_->DueForReread(ev.Name, now)) {
      chat_->pending_.insert(ev.Name);
      log::Debug("Debouncing rapid event, scheduled trailing re-read", {{"path", ev.Name}});
      return;
    }
    log::Debug("File event detected", {{"path", ev.Name}, {"op", ev.OpString()}});
    // The period counts from the time of the event, not from the end of processing. A path still
    // in pending_ stays there, and its later re-read ends at the stamp check if nothing has
    // changed.
    if (chat_->Process(ev.Name)) chat_->last_[ev.Name] = now;
  }

  void OnError(kit::StoreWatcher& w, const core::Error& err) override {
    if (waiting_) {
      log::Warn("Watcher error while waiting for chatSessions directory", {{"error", err}});
      // The error may stand for a lost event, possibly the one that announced the directory.
      if (DirExists(chat_dir_)) ChatsAppeared(w);
      return;
    }
    log::Warn("Watcher error", {{"error", err}});
  }

  void OnClosed(kit::StoreWatcher& w, bool events) override {
    w.Fail(core::Error::New(events ? "watcher events channel closed" : "watcher errors channel closed"));
  }

  // The safety net: every session file, as far as its debounce allows.
  void OnReconcile(kit::StoreWatcher& w) override {
    if (!watching_) return;
    auto now = w.clock()->Steady();
    auto all = LoadAllSessionFiles(ws_);
    if (!all) {
      log::Warn("Safety-net scan failed", {{"error", all.error()}});
      return;
    }
    log::Debug("Safety-net scan", {{"files", all->size()}});
    for (const auto& f : *all) {
      // Files inside their debounce period are left to the poll or to the next scan.
      if (!chat_->DueForReread(f, now)) continue;
      chat_->pending_.erase(f);
      chat_->ProcessStamped(f);
    }
  }

  // The trailing re-read of files written within their debounce period.
  void OnPoll(kit::StoreWatcher& w) override {
    if (!watching_) return;
    auto now = w.clock()->Steady();
    // Due paths are copied out first, because erasing from pending_ while iterating over it would
    // invalidate the loop's iterator.
    std::vector<std::string> due;
    for (const auto& p : chat_->pending_) {
      if (chat_->DueForReread(p, now)) due.push_back(p);
    }
    for (const auto& p : due) {
      // Erased whatever the outcome: after a failed re-read, a new event or the safety-net scan
      // takes the file up again.
      chat_->pending_.erase(p);
      log::Debug("Trailing re-read of debounced file", {{"path", p}});
      chat_->ProcessStamped(p);
    }
  }

  void OnStop(kit::StoreWatcher& w) override {
    if (watching_ && w.context().Done() && !w.Failure()) log::Info("Watcher context canceled, stopping");
    if (waiting_) StopWaiting(w);
    // Every queued session is delivered before the watch returns.
    if (queue_) queue_->Close();
  }

 private:
  void StopWaiting(kit::StoreWatcher& w) {
    // Cleared before the unwatch, so a failure there costs a warning and does not keep the store
    // in its waiting state.
    waiting_ = false;
    if (auto err = w.Unwatch(ws_)) log::Warn("Failed to stop watching workspace directory", {{"error", err}});
  }

  void ChatsAppeared(kit::StoreWatcher& w) {
    if (waiting_) StopWaiting(w);
    // The watch is set before the files are listed, so a chat written in between is listed,
    // reported by an event, or both; the stamps absorb the double.
    if (auto err = w.Watch(chat_dir_)) return w.Fail(err.Wrap("failed to watch directory"));
    log::Info("Watching chatSessions directory", {{"path", chat_dir_}});
    watching_ = true;
    auto files = LoadAllSessionFiles(ws_);
    if (!files) {
      log::Warn("Failed to load existing sessions", {{"error", files.error()}});
    } else if (existed_) {
      for (const auto& f : *files) {
        auto sig = kit::StatFile(f);
        if (!sig) {
          log::Warn("Failed to stat session file", {{"path", f}, {"error", sig.error()}});
          continue;
        }
        // Chats that were there before the watch began are only stamped, and are delivered once
        // they change.
        w.Record(f, *sig);
        log::Debug("Tracked existing session file", {{"path", f}});
      }
    } else {
      // The directory appeared during the watch, so its files are new chats and are delivered now.
      // No read time is stored, which leaves the next event on them due at once.
      for (const auto& f : *files) chat_->Process(f);
    }
  }

  const Variant& v_;
  std::string ws_, chat_dir_, project_;
  bool debug_raw_;
  spi::SessionCallback callback_;
  WatcherOptions opts_;
  std::unique_ptr<kit::DeliveryQueue> queue_;
  std::unique_ptr<ChatWatcher> chat_;
  bool existed_ = false, waiting_ = false, watching_ = false;
};

}  // namespace

// Blocks for as long as the watch runs, so the references to variant and to the local store remain
// valid throughout. SafetyScan sets the interval of OnReconcile and TrailingTick that of OnPoll.
core::Error WatchChatSessions(const core::Context& ctx, const Variant& variant, const std::string& workspace_dir,
                              const std::string& project_path, bool debug_raw, spi::SessionCallback callback,
                              const WatcherOptions& opts) {
  const std::string chat_dir = GetChatSessionsPath(workspace_dir);
  log::Info("Starting Copilot watcher",
            {{"app", variant.AppName}, {"workspaceDir", workspace_dir}, {"chatSessionsPath", chat_dir}});
  ChatStore store(variant, workspace_dir, chat_dir, project_path, debug_raw, std::move(callback), opts);
  kit::StoreWatcherOptions wo;
  wo.CreateFailedContext = "failed to create watcher";
  wo.CloseFailedLog = "Failed to close watcher";
  wo.CloseFailedLevel = log::Level::Warn;
  wo.Reconcile = opts.SafetyScan;
  wo.Poll = opts.TrailingTick;
  wo.Clock = opts.Clock;
  core::Error err = kit::StoreWatcher(store, wo).Run(ctx);
  // Being cancelled is the watch's normal end.
  return err && ctx.Done() && err.Is(ctx.Err()) ? core::Error() : err;
}

}  // namespace vellumark::providers::copilotide
