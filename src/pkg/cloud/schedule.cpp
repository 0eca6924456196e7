// When uploads run: the entry point with its per-session debounce, and the
// exit-time shutdown that starts held uploads and waits for all of them
// with a countdown.
#include <cstdio>

#include <fmt/core.h>

#include "pkg/cloud/syncmgr.h"
#include "pkg/log/log.h"

namespace vellumark::cloud {
namespace {

// Starts uploads at once or holds them back per session, and waits for them at exit.
// SyncSessionToCloud passes a request to StartUploadTask directly or through DebouncedSync, which
// keeps the newest held request and one timer in the session's DebounceState. The timer ends in
// FlushPendingSync; Shutdown instead starts everything held through FlushAllPending and then waits
// for the upload count to reach zero. Where two locks nest, a state's mu is taken before deb_mu,
// so code holding deb_mu must not lock a state.
void Write(SyncManager::Impl& I, std::string_view text) {
  if (I.opts.write_output) {
    I.opts.write_output(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The countdown text ends without a newline, so it could otherwise sit in the buffer unseen.
  std::fflush(stdout);
}

// Cuts off the fraction: 2.9 s gives 2.
long long WholeSeconds(core::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

void FlushPendingSync(const std::shared_ptr<SyncManager>& mgr, const std::string& session_id,
                      const std::shared_ptr<DebounceState>& state) {
  auto& I = mgr->impl();
  std::optional<UploadRequest> held;
  {
    std::lock_guard<std::mutex> lk(state->mu);
    held = std::move(state->pending);
    // Moving out of an optional leaves it engaged with a moved-from value, so it must be emptied
    // explicitly.
    state->pending.reset();
    state->timer.reset();
    // The state goes, so the session's next upload starts at once.
    std::lock_guard<std::mutex> dlk(I.deb_mu);
    auto it = I.deb.find(session_id);
    // Compares the pointer as well as the id, so that a different state stored under the same id
    // is left alone.
    if (it != I.deb.end() && it->second == state) I.deb.erase(it);
  }
  // Happens when the timer had already fired but a newer change or the shutdown got the state's
  // lock first and took the request.
  if (!held) {
    log::Warn("Timer fired but no pending request found", {{"sessionId", session_id}});
    return;
  }
  StartUploadTask(mgr, std::move(*held), true);
  log::Debug("Flushed pending sync after debounce, cleaned up session state", {{"sessionId", session_id}});
}

// With an interval of 10 s and a start at 0 s, a change at 3 s is held with a 7 s timer, one at 5
// s replaces it without touching the timer, and the newest goes out at 10 s. A change that finds
// the interval over starts at once.
void DebouncedSync(const std::shared_ptr<SyncManager>& mgr, UploadRequest req) {
  auto& I = mgr->impl();
  std::shared_ptr<DebounceState> state;
  {
    // Covers only the lookup. It is released before the state's own lock is taken, because
    // FlushPendingSync nests the two the other way round and holding both here could deadlock. The
    // shared pointer keeps the state alive meanwhile.
    std::lock_guard<std::mutex> lk(I.deb_mu);
    auto& slot = I.deb[req.session_id];
    if (!slot) slot = std::make_shared<DebounceState>();
    state = slot;
  }
  std::lock_guard<std::mutex> lk(state->mu);
  auto now = I.clock->Steady();
  const auto interval = I.opts.debounce_interval;
  // Copied because req is moved away before the log lines need the id.
  std::string sid = req.session_id;
  if (state->last_sync && now - *state->last_sync < interval) {
    auto since = now - *state->last_sync;
    state->pending = std::move(req);
    // The first timer's deadline stands, so a session that changes constantly still uploads once
    // the interval is over.
    if (state->timer) {
      log::Debug("Cloud sync queued (replaced pending)", {{"sessionId", sid}});
    } else {
      auto wait = std::chrono::duration_cast<core::Duration>(interval - since);
      // The state holds the timer, so a callback holding the state strongly could keep both alive.
      // If the manager or the state is gone when the timer fires, nothing happens.
      std::weak_ptr<SyncManager> weak = mgr;
      std::weak_ptr<DebounceState> wstate = state;
      state->timer = I.clock->AfterFunc(wait, [weak, wstate, sid] {
        auto m = weak.lock();
        auto s = wstate.lock();
        if (m && s) FlushPendingSync(m, sid, s);
      });
      log::Debug("Cloud sync queued with new timer", {{"sessionId", sid}, {"timeUntilSync", wait}});
    }
    return;
  }
  std::optional<core::Duration> since;
  if (state->last_sync) since = std::chrono::duration_cast<core::Duration>(now - *state->last_sync);
  // The interval counts from the start of an upload, not from its end.
  state->last_sync = now;
  // A request may still be held here if its timer is due but has not run yet; the request at hand
  // is newer and supersedes it.
  state->pending.reset();
  if (state->timer) {
    state->timer->Stop();
    state->timer.reset();
  }
  StartUploadTask(mgr, std::move(req), true);
  if (since) {
    log::Debug("Cloud sync started immediately", {{"sessionId", sid}, {"timeSinceLastSync", *since}});
  } else {
    log::Debug("Cloud sync started immediately", {{"sessionId", sid}});
  }
}

// Works on a copy of the map's entries, so that deb_mu is free before each state is locked.
void FlushAllPending(const std::shared_ptr<SyncManager>& mgr) {
  auto& I = mgr->impl();
  log::Debug("Flushing all pending debounced syncs");
  std::vector<std::pair<std::string, std::shared_ptr<DebounceState>>> states;
  {
    std::lock_guard<std::mutex> lk(I.deb_mu);
    states.assign(I.deb.begin(), I.deb.end());
  }
  for (auto& [sid, state] : states) {
    std::lock_guard<std::mutex> lk(state->mu);
    if (state->timer) {
      state->timer->Stop();
      state->timer.reset();
    }
    if (state->pending) {
      UploadRequest held = std::move(*state->pending);
      state->pending.reset();
      StartUploadTask(mgr, std::move(held), true);
      log::Info("Flushing pending sync on shutdown", {{"sessionId", sid}});
    }
  }
}

}  // namespace

void SyncSessionToCloud(const std::string& session_id, const std::string& file_path, const std::string& markdown,
                        const std::string& raw_data, const std::string& session_data_json,
                        const std::string& agent_name, const std::string& title, bool redact, bool debounce) {
  auto mgr = GetSyncManager();
  if (!mgr) {
    log::Warn("Cloud sync not initialized, skipping sync", {{"sessionId", session_id}});
    return;
  }
  if (!mgr->enabled()) {
    log::Debug("Cloud sync disabled by flag, skipping sync", {{"sessionId", session_id}});
    return;
  }
  if (!IsAuthenticated()) {
    log::Warn("Cloud sync skipped: user not authenticated", {{"sessionId", session_id}});
    return;
  }
  UploadRequest req{session_id, file_path, markdown, raw_data, session_data_json, agent_name, title, redact};
  // A direct start leaves the session's debounce state alone: it neither begins an interval nor
  // replaces a held request.
  if (debounce) {
    DebouncedSync(mgr, std::move(req));
  } else {
    StartUploadTask(mgr, std::move(req), false);
  }
}

// Gives nothing when sync is off or when the first wait ends idle with no session attempted,
// otherwise the statistics. The limit runs from the start of the countdown, after the first wait.
std::optional<CloudSyncStats> Shutdown(std::chrono::nanoseconds limit) {
  auto mgr = GetSyncManager();
  if (!mgr || !mgr->enabled()) return std::nullopt;
  auto& I = mgr->impl();
  // Comes before the wait so that held requests are among the uploads waited for.
  FlushAllPending(mgr);
  I.clock->Sleep(I.opts.exit_min_wait);
  if (I.WgIdle()) {
    CloudSyncStats s = mgr->GetStats();
    if (s.SessionsAttempted > 0) return s;
    return std::nullopt;
  }

  const bool silent = I.silent;
  // Erases the whole line, however wide the text before the countdown was
  // (a fixed run of blanks left the end of wider progress lines behind).
  const std::string clear = "\r\x1b[2K";
  auto start = I.clock->Steady();
  if (!silent) Write(I, fmt::format("Waiting for cloud sync to complete... {}s until timeout", WholeSeconds(limit)));
  auto ticked = std::make_shared<bool>(false);  // guarded by wg_mu
  for (int64_t n = 1;; ++n) {
    // The n-th tick of a ticker started at `start`.
    auto due = start + n * I.opts.countdown_tick;
    // Reckoned from the start instead of the previous tick, so delays do not add up: with a tick
    // of 1 s, a third round entered at 2.2 s waits 0.8 s. A tick already overdue fires at once.
    auto wait = std::chrono::duration_cast<core::Duration>(due - I.clock->Steady());
    if (wait < core::Duration::zero()) wait = core::Duration::zero();
    auto timer = I.clock->AfterFunc(wait, [mgr, ticked] {
      {
        // Setting the flag under the lock keeps it from slipping in between the waiter's check and
        // its sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> lk(mgr->impl().wg_mu);
        *ticked = true;
      }
      mgr->impl().wg_cv.notify_all();
    });
    bool done;
    {
      std::unique_lock<std::mutex> lk(I.wg_mu);
      I.wg_cv.wait(lk, [&] { return I.wg_count == 0 || *ticked; });
      // If the uploads end just as a tick comes, finishing wins over the time limit.
      done = I.wg_count == 0;
      *ticked = false;
    }
    if (done) {
      timer->Stop();
      break;
    }
    auto remaining = limit - std::chrono::duration_cast<core::Duration>(I.clock->Steady() - start);
    if (remaining <= core::Duration::zero()) {
      if (!silent) {
        Write(I, clear);
        Write(I, "Cloud sync timeout. Some syncs may not have completed.\n");
      }
      log::Warn("Cloud sync shutdown timeout", {{"timeout", std::chrono::duration_cast<core::Duration>(limit)}});
      return mgr->GetStats();
    }
    if (!silent) {
      Write(I, fmt::format("\rWaiting for cloud sync to complete... {}s until timeout", WholeSeconds(remaining)));
    }
  }
  auto shown = std::chrono::duration_cast<core::Duration>(I.clock->Steady() - start);
  log::Debug("Cloud sync uploads finished during shutdown", {{"waited", shown}});
  // Keeps the line readable when uploads end quickly: done after 0.3 s with a minimum of 1 s, it
  // sleeps another 0.7 s. Silent mode waits as well.
  if (shown < I.opts.countdown_min_display) I.clock->Sleep(I.opts.countdown_min_display - shown);
  if (!silent) Write(I, clear);
  return mgr->GetStats();
}

}  // namespace vellumark::cloud
