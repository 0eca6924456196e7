/*
 * Turns writes to the editor's databases into chat sessions handed to a callback. A file event,
 * the start delay or the poll reaches Trigger, which spaces the checks out; CheckForChanges then
 * reloads the project's composers, compares them with the watermarks in known_ and queues what is
 * new or changed for Deliver. Start has to seed known_ before the watch begins, or the first check
 * would take existing conversations for new ones. Stop has to end the watch and run the last check
 * before it closes the queue, because that check still sends into it.
 */
#include "pkg/providers/cursoride/watcher.h"

#include <fmt/core.h>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursoride/builder.h"
#include "pkg/providers/cursoride/provider.h"
#include "pkg/providers/cursoride/store.h"
#include "pkg/providers/cursoride/transcript.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::cursoride {

namespace {
// Keys of the watcher's one-shot waits.
constexpr const char* kInitial = "initial";
constexpr const char* kThrottled = "throttled";

// A composer without an update time is dated by its creation. If both are zero the result is 0,
// and while it stays 0 only the fingerprint can show a change.
int64_t UpdateTime(const ComposerData& c) { return c.LastUpdatedAt ? c.LastUpdatedAt : c.CreatedAt; }
}  // namespace

// All bubbles run through one hash in conversation order, so moving a bubble affects the result
// just as editing one does. This catches edits that leave the timestamp alone. An empty
// conversation gives the starting value, not 0.
uint64_t ConversationFingerprint(const ComposerData& c) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the bubbles as encoded
  for (const auto& b : c.Conversation) {
    // Reading the bytes as unsigned keeps values above 127 from being sign-extended into the upper
    // bits of the hash.
    for (unsigned char ch : EncodeConversation(b)) {
      h ^= ch;
      // The product wraps modulo 2^64, which is well defined for an unsigned type.
      h *= 1099511628211ull;
    }
  }
  return h;
}

// The lookups and the notifier come first, so their failures reach the caller before a watcher
// exists. The databases are not watched, nor known_ filled, until Start.
core::Result<std::unique_ptr<CursorIDEWatcher>> NewCursorIDEWatcher(const std::string& project_path, bool debug_raw,
                                                                   spi::SessionCallback callback,
                                                                   const WatcherOptions& opts) {
  auto ws = FindAllWorkspacesForProject(project_path);
  if (!ws) return ws.error().Wrap("failed to find workspaces for project");
  auto global = GetGlobalDatabasePath();
  if (!global) return global.error().Wrap("failed to get global database path");
  auto notifier = kit::InotifyNotifier::New();
  if (!notifier) return notifier.error().Wrap("failed to create file watcher");
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  std::unique_ptr<CursorIDEWatcher> w(new CursorIDEWatcher());
  w->projectPath_ = project_path;
  w->debugRaw_ = debug_raw;
  w->callback_ = std::move(callback);
  w->opts_ = opts;
  // Only the poll interval is defaulted here; a zero or negative value becomes 120 s. A zero
  // Throttle is kept and makes every trigger run its check at once.
  if (w->opts_.CheckInterval <= core::Duration::zero()) w->opts_.CheckInterval = std::chrono::seconds(120);
  // The clock is held as a plain pointer, so one passed in by the caller must outlive the watcher.
  w->clock_ = opts.Clock ? opts.Clock : core::RealClock();
  w->workspaces_ = std::move(*ws);
  w->globalDB_ = *global;
  w->notifier_ = std::move(*notifier);
  return w;
}

CursorIDEWatcher::~CursorIDEWatcher() { Stop(); }

bool CursorIDEWatcher::IsWatchedDBFile(const std::string& path) const {
  for (const auto& db : watchedDBPaths_) {
    // Accepts the database itself or its path followed by a dash: for state.vscdb, state.vscdb-wal
    // matches but state.vscdb.backup does not. The length test comes first so that path[db.size()]
    // is within the string.
    if (path == db || (path.size() > db.size() && path.compare(0, db.size(), db) == 0 && path[db.size()] == '-')) {
      return true;
    }
  }
  return false;
}

// The databases' directories; a write of a database or its companions
// starts a check, at once or at the end of the throttle period.
class CursorIDEWatcher::Store : public kit::StoreBackend {
 public:
  explicit Store(CursorIDEWatcher& owner) : owner_(owner) {}

  core::Error Setup(kit::StoreWatcher& w) override {
    // The directory is watched rather than the file, so companions created later are noticed too.
    // The path joins watchedDBPaths_ only once its watch is in place; OnEvent filters against that
    // list, since a directory also reports unrelated files.
    auto watchDB = [&](const std::string& db) -> core::Error {
      std::string dir = kit::DirName(db);
      if (auto err = w.Watch(dir)) {
        log::Warn("Failed to watch database directory", {{"dir", dir}, {"error", err}});
        return err;
      }
      owner_.watchedDBPaths_.push_back(db);
      log::Debug("Watching database directory", {{"dir", dir}, {"dbPath", db}});
      return {};
    };
    for (const auto& ws : owner_.workspaces_) {
      if (auto err = watchDB(ws.StateDBPath())) {
        log::Warn("Failed to watch workspace database files", {{"workspaceID", ws.ID}, {"error", err}});
      }
    }
    if (auto err = watchDB(owner_.globalDB_)) log::Warn("Failed to watch global database files", {{"error", err}});
    // A failed watch is not passed on: the remaining databases are still watched, and the poll
    // reads the project's composers regardless of which watches were placed.
    return {};
  }

  void OnStart(kit::StoreWatcher& w) override { w.Settle(kInitial, owner_.opts_.InitialDelay); }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    if ((ev.Has(kit::kOpWrite) || ev.Has(kit::kOpCreate)) && owner_.IsWatchedDBFile(ev.Name)) {
      log::Debug("Database file changed", {{"path", ev.Name}, {"op", ev.OpString()}});
      owner_.Trigger(w, "file-change");
    }
  }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    log::Warn("File watcher error", {{"error", err}});
  }

  void OnReconcile(kit::StoreWatcher& w) override {
    log::Debug("Safety net poll triggered");
    owner_.Trigger(w, "poll");
  }

  void OnSettled(kit::StoreWatcher& w, const std::string& key) override {
    // The first check goes through Trigger and so opens a throttle period. The throttled wait has
    // served that period already and calls CheckForChanges directly, restarting the period from
    // now. If a check has cleared pendingCheck_ in the meantime, the late wait does nothing.
    if (key == kInitial) {
      owner_.Trigger(w, "initial");
    } else if (key == kThrottled && owner_.pendingCheck_) {
      owner_.lastThrottledCall_ = w.clock()->Steady();
      owner_.pendingCheck_ = false;
      owner_.CheckForChanges("throttled");
    }
  }

  // Stopped: the last check runs before the notifier is closed.
  void OnStop(kit::StoreWatcher& w) override {
    // A watch that ended without being cancelled leaves its last check to Stop.
    if (!w.context().Done()) return;
    owner_.FinalCheck();
  }

 private:
  CursorIDEWatcher& owner_;
};

void CursorIDEWatcher::Start() {
  log::Info("Starting Cursor IDE watcher", {{"projectPath", projectPath_},
                                            {"workspaceCount", workspaces_.size()},
                                            {"globalDbPath", globalDB_},
                                            {"checkInterval", encoding::FormatDuration(opts_.CheckInterval)},
                                            {"throttleDuration", encoding::FormatDuration(opts_.Throttle)}});
  for (const auto& ws : workspaces_) {
    if (auto err = kit::EnsureWALMode(ws.StateDBPath())) {
      log::Warn("Failed to ensure WAL mode on workspace database", {{"workspaceID", ws.ID}, {"error", err}});
    }
  }
  if (auto err = kit::EnsureWALMode(globalDB_)) log::Warn("Failed to ensure WAL mode on global database", {{"error", err}});
  started_ = true;
  // The queue must be running before a check can send to it.
  sessionQueue_.Start();
  // Seed: what exists now is known and not delivered until it changes.
  if (auto ids = FindProjectComposerIDs(globalDB_, projectPath_, workspaces_); ids && !ids->empty()) {
    auto loaded = LoadComposerDataBatch(globalDB_, *ids);
    if (!loaded) {
      log::Warn("Failed to seed existing sessions; first check may re-emit them", {{"error", loaded.error()}});
    } else {
      // Seeding applies none of the hold-back rules, so a composer still waiting for its reply is
      // recorded too and is delivered once it changes.
      for (const auto& [id, c] : *loaded) known_[id] = {UpdateTime(c), ConversationFingerprint(c)};
      log::Debug("Seeded existing sessions as known", {{"count", loaded->size()}});
    }
  }
  store_ = std::make_unique<Store>(*this);
  kit::StoreWatcherOptions wo;
  wo.CloseFailedLog = "Failed to close file watcher";
  wo.CloseFailedLevel = log::Level::Warn;
  wo.Reconcile = opts_.CheckInterval;
  wo.Clock = clock_;
  // Hands over the notifier made at construction instead of opening another.
  wo.NewNotifier = [n = notifier_] { return n; };
  watcher_ = std::make_unique<kit::StoreWatcher>(*store_, wo);
  // The set-up only warns: the watch starts whatever it could place.
  (void)watcher_->StartAfterSetup(core::Context::Background());
  log::Info("Cursor IDE watcher started successfully");
}

// Runs a check at once if the last one began at least Throttle ago, otherwise books a single check
// for the end of the period. With 10 s and a check at 0 s, an event at 3 s books a wait of 7 s,
// and another at 5 s is absorbed by it. The booked check reloads everything, so no event has to be
// remembered.
void CursorIDEWatcher::Trigger(kit::StoreWatcher& w, const std::string& why) {
  auto now = w.clock()->Steady();
  if (haveThrottled_ && now - lastThrottledCall_ < opts_.Throttle) {
    if (!pendingCheck_) {
      pendingCheck_ = true;
      auto delay = opts_.Throttle - (now - lastThrottledCall_);
      log::Debug("Check throttled, will retry after delay",
                 {{"trigger", why}, {"delay", encoding::FormatDuration(delay)}});
      w.Settle(kThrottled, std::chrono::duration_cast<core::Duration>(delay));
    }
    return;
  }
  lastThrottledCall_ = now;
  haveThrottled_ = true;
  pendingCheck_ = false;
  CheckForChanges(why);
}

// Both OnStop and Stop come here; the flag lets only the first call run the check.
void CursorIDEWatcher::FinalCheck() {
  if (finalChecked_) return;
  finalChecked_ = true;
  log::Info("Performing final check for changes before stopping");
  CheckForChanges("shutdown");
}

void CursorIDEWatcher::CheckForChanges(const std::string& trigger) {
  // An ordinary trigger gives way to a check in progress, but the shutdown check waits its turn,
  // as no later one would make up for it. A skipped check returns before the counter exists and is
  // not counted.
  std::unique_lock<std::mutex> lock(checking_, std::defer_lock);
  if (trigger == "shutdown") {
    lock.lock();
  } else if (!lock.try_lock()) {
    log::Debug("Skipping check, previous check still running", {{"trigger", trigger}});
    return;
  }
  // Counted when the check ends, whichever way it ends.
  struct CountOnExit {
    kit::CheckCounts& checks;
    const std::string& trigger;
    ~CountOnExit() { checks.Count(trigger); }
  } counter{checks_, trigger};
  log::Debug("Checking for changes", {{"trigger", trigger}});
  auto ids = FindProjectComposerIDs(globalDB_, projectPath_, workspaces_);
  if (!ids) {
    log::Error("Failed to load project composer IDs", {{"error", ids.error()}});
    return;
  }
  if (ids->empty()) {
    log::Debug("No composers found for project");
    return;
  }
  auto loaded = LoadComposerDataBatch(globalDB_, *ids);
  if (!loaded) {
    log::Error("Failed to load composer data", {{"error", loaded.error()}});
    return;
  }
  int fresh = 0, updated = 0;
  // One instant serves the whole pass, so every composer's waiting time is measured against the
  // same moment.
  const auto now = clock_->Steady();
  std::vector<std::pair<std::string, const ComposerData*>> order;
  for (const auto& [id, c] : *loaded) order.emplace_back(id, &c);
  // The loaded map has no fixed order; sorting by id makes the delivery order repeatable. The
  // pointers refer into loaded, which must stay unchanged during the loop.
  std::sort(order.begin(), order.end());
  for (const auto& [id, cp] : order) {
    const ComposerData& c = *cp;
    if (c.Conversation.empty()) continue;
    const int64_t t = UpdateTime(c);
    const uint64_t fp = ConversationFingerprint(c);
    auto known = known_.find(id);
    if (known == known_.end()) {
      log::Info("Found new session", {{"composerID", id}, {"name", c.Name}});
      // Counted before the hold-back tests, so a composer that is held is counted again on each
      // check until it is delivered.
      ++fresh;
    } else if (known->second.lastUpdatedAt < t || (fp != 0 && fp != known->second.fingerprint)) {
      log::Info("Found updated session", {{"composerID", id},
                                          {"name", c.Name},
                                          {"oldTimestamp", static_cast<long long>(known->second.lastUpdatedAt)},
                                          {"newTimestamp", static_cast<long long>(t)},
                                          {"contentChanged", fp != known->second.fingerprint}});
      ++updated;
    } else {
      continue;
    }
    if (c.HasHeaders() && c.FullConversationHeadersOnly->size() > c.Conversation.size()) {
      // A bubble the headers name may never be stored (a lost write); wait
      // for it only so long, so one bad row cannot stop later saves.
      auto [it, inserted] = pendingMissing_.emplace(id, now);
      // Timeouts are looked at only when a check runs. With 60 s and a first sighting at 0 s, a
      // check at 50 s still holds the composer and one at 60 s lets it through; without file
      // events that may have to wait for the next poll.
      if (inserted || now - it->second < opts_.MissingBubblesTimeout) {
        log::Debug("Incomplete composer data (bubble records not yet committed), will retry on next check",
                   {{"composerID", id},
                    {"expectedBubbles", c.FullConversationHeadersOnly->size()},
                    {"loadedBubbles", c.Conversation.size()}});
        continue;
      }
      log::Warn("Timed out waiting for bubble records, processing incomplete session",
                {{"composerID", id},
                 {"expectedBubbles", c.FullConversationHeadersOnly->size()},
                 {"loadedBubbles", c.Conversation.size()}});
    }
    // Forgetting the first sighting gives a later gap its own full wait.
    pendingMissing_.erase(id);
    // A last bubble of type 1 is the user's message, so a reply is still expected. The first
    // sighting is held whatever the timeout is.
    if (c.Conversation.back().Type == 1) {
      auto [it, inserted] = pendingIncomplete_.emplace(id, now);
      if (inserted) {
        log::Debug("Last bubble is a user message (agent not yet responded), will retry on next check",
                   {{"composerID", id}, {"lastBubbleID", c.Conversation.back().BubbleID}});
        continue;
      }
      if (now - it->second < opts_.IncompleteTimeout) {
        log::Debug("Still waiting for agent response, will retry on next check",
                   {{"composerID", id}, {"waited", encoding::FormatDuration(now - it->second)}});
        continue;
      }
      log::Warn("Timed out waiting for agent response, processing incomplete session",
                {{"composerID", id}, {"waited", encoding::FormatDuration(now - it->second)}});
    }
    pendingIncomplete_.erase(id);
    auto session = ConvertToAgentChatSession(c, projectPath_);
    if (!session) {
      log::Warn("Failed to convert composer to session", {{"composerID", id}, {"error", session.error()}});
      continue;
    }
    // The watermark moves only after a successful conversion, so held or failed composers still
    // differ from known_ and are tried again at the next check.
    known_[id] = {t, fp};
    if (debugRaw_) {
      if (auto err = WriteDebugOutput(*session)) {
        log::Warn("Failed to write debug output", {{"sessionID", session->SessionID}, {"error", err}});
      }
    }
    log::Info("Queueing callback for session", {{"sessionID", session->SessionID}, {"slug", session->Slug}});
    sessionQueue_.Send(std::move(*session));
  }
  log::Info("Completed check for changes", {{"trigger", trigger},
                                            {"totalComposers", loaded->size()},
                                            {"newSessions", fresh},
                                            {"updatedSessions", updated}});
}

// An exception from the callback is logged and goes no further, so the sessions behind it still
// get delivered. The watermark has moved by then, so the failed session is not sent again until it
// changes.
void CursorIDEWatcher::Deliver(const spi::AgentChatSession& session) {
  try {
    if (callback_) callback_(session);
  } catch (const std::exception& e) {
    log::Error("Session callback panicked", {{"panic", e.what()}, {"sessionID", session.SessionID}});
  } catch (...) {
    log::Error("Session callback panicked", {{"panic", "unknown"}, {"sessionID", session.SessionID}});
  }
}

void CursorIDEWatcher::Stop() {
  // The destructor calls Stop too, so the body must run only once. Without a Start there is no
  // watcher_ to stop.
  std::call_once(stopOnce_, [this] {
    if (!started_) return;
    log::Info("Stopping Cursor IDE watcher");
    watcher_->Stop();
    // A watch that had ended by itself is checked once more here.
    FinalCheck();
    log::Info("Waiting for pending callbacks to complete");
    sessionQueue_.Close();
    log::Info("Cursor IDE watcher stopped");
  });
}

}  // namespace vellumark::providers::cursoride
