/*
 * Moves changes of cloud agents from the API through the on-disk mirror to the session callback,
 * using three kinds of thread. The poller lists agents, refreshes changed ones and starts a
 * follower for each unfinished run it has room for; a follower appends stream events to the run's
 * mirrored file; both queue agent ids, and the emitter loads each queued agent from the mirror and
 * delivers it. mu_ guards the bookkeeping of agents and runs, qmu_ the queue and the fatal error,
 * wmu_ the follower threads. Data must reach the mirror before its id is queued, because the
 * emitter reads only the mirror.
 */
#include "pkg/providers/cursorcloud/watcher.h"

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcloud/provider.h"

namespace vellumark::providers::cursorcloud {

namespace {

// Two events count as the same when their stored lines match, so events that share an ID but
// differ in content stay distinct.
std::string EventKey(const SseEvent& e) {
  std::string out;
  AppendEventLine(out, e);
  return out;
}

}  // namespace

CloudWatcher::CloudWatcher(std::string project_path, std::string origin, ApiClient client, bool debug_raw,
                           spi::SessionCallback callback, WatcherOptions opts)
    : origin_(std::move(origin)),
      projectPath_(std::move(project_path)),
      mirror_(""),
      client_(std::move(client)),
      debugRaw_(debug_raw),
      callback_(std::move(callback)),
      opts_(opts),
      clock_(opts.clock ? opts.clock : core::RealClock()) {
  // Uses the member because the parameter has been moved from; mirror_ holds an empty root until
  // the location is known.
  MirrorLocation loc = MirrorFor(projectPath_);
  mirror_ = Mirror(loc.root);
  projectLocal_ = loc.inside;
  atProject_ = loc.atProject;
}

CloudWatcher::~CloudWatcher() { Stop(); }

// The child context lets Stop cancel this watcher without touching the caller's context. It must
// be set before the threads start, since they read it.
void CloudWatcher::Start(const core::Context& ctx) {
  ctx_ = ctx.WithCancel();
  started_ = true;
  emitter_ = std::thread([this] { EmitLoop(); });
  poller_ = std::thread([this] { PollLoop(); });
}

// The order matters: the poller goes first because it creates followers, then the followers, whose
// last flush may still queue an agent, and only then is the queue closed. The emitter runs
// throughout, so a follower blocked on a full queue can get through.
void CloudWatcher::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  ctx_.Cancel();
  if (poller_.joinable()) poller_.join();
  for (;;) {
    std::vector<std::thread> ws;
    {
      std::lock_guard<std::mutex> lk(wmu_);
      ws.swap(workers_);
    }
    if (ws.empty()) break;
    for (auto& t : ws) t.join();
  }
  {
    std::lock_guard<std::mutex> lk(qmu_);
    queueClosed_ = true;
    qcv_.notify_all();
  }
  if (emitter_.joinable()) emitter_.join();
}

std::optional<core::Error> CloudWatcher::Fatal() {
  std::lock_guard<std::mutex> lk(qmu_);
  return fatal_;
}

// The wait also tests ctx, which does not signal qcv_ by itself, so a callback does. A fatal error
// wins when both have happened; if only ctx ended, the returned error is empty.
core::Error CloudWatcher::WaitFatal(const core::Context& ctx) {
  uint64_t id = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lk(qmu_);
    qcv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(qmu_);
  qcv_.wait(lk, [&] { return fatal_.has_value() || ctx.Done(); });
  std::optional<core::Error> f = fatal_;
  lk.unlock();
  ctx.RemoveCallback(id);
  return f ? *f : core::Error();
}

void CloudWatcher::PollLoop() {
  bool startup = true;
  for (;;) {
    auto done = Poll(startup);
    if (!done) {
      std::lock_guard<std::mutex> lk(qmu_);
      fatal_ = done.error();
      qcv_.notify_all();
      return;
    }
    // Startup lasts until one poll gets through the listing. If the first listing fails, the next
    // one still sets the baseline and existing agents are not delivered as changes.
    if (*done) startup = false;
    if (SleepContext(ctx_, opts_.pollInterval, clock_)) return;
  }
}

core::Result<bool> CloudWatcher::Poll(bool startup) {
  auto agents = client_.ListAgents(ctx_, opts_.pagesPerPoll);
  if (!agents) {
    if (ctx_.Done()) return false;
    if (PermanentAPIError(agents.error())) return agents.error().Wrap("listing cloud agents");
    log::Warn("WatchAgent: listing cloud agents failed; retrying next poll", {{"error", agents.error()}});
    return false;
  }
  for (const auto& rec : *agents) {
    if (ctx_.Done()) return false;
    const ApiAgent& a = rec.agent;
    if (!AgentMatchesOrigin(origin_, a)) continue;
    bool baseline;
    std::set<std::string> live;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (startup) {
        startup_[a.ID] = a.UpdatedAt;
        baseline = true;
      } else {
        // Outside startup an agent is still baseline if its time equals the recorded one, as when
        // its first refresh failed and is retried. An agent absent at startup compares against an
        // empty string and is therefore delivered.
        auto it = startup_.find(a.ID);
        baseline = (it == startup_.end() ? std::string() : it->second) == a.UpdatedAt;
      }
      // Copied because followers erase from live_ while the refresh below runs without the lock.
      live = live_;
      auto it = seen_.find(a.ID);
      if (it != seen_.end() && it->second == a.UpdatedAt) continue;
    }
    if (auto e = mirror_.EnsureRoot(projectLocal_, atProject_)) {
      log::Error("WatchAgent: cannot create mirror", {{"path", mirror_.root()}, {"error", e}});
      return false;
    }
    if (auto e = mirror_.RefreshAgent(ctx_, client_, &live, clock_->Now(), rec)) {
      if (!ctx_.Done()) {
        log::Error("WatchAgent: refreshing cloud agent failed; retrying next poll", {{"agentId", a.ID}, {"error", e}});
      }
      // One agent's failure does not hold up the others. seen_ is left unchanged, so the next poll
      // tries this agent again.
      continue;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      seen_[a.ID] = a.UpdatedAt;
    }
    if (baseline) {
      log::Debug("WatchAgent: baseline", {{"agentId", a.ID}, {"updatedAt", a.UpdatedAt}});
    } else {
      log::Info("WatchAgent: cloud agent updated", {{"agentId", a.ID}, {"updatedAt", a.UpdatedAt}});
      Enqueue(a.ID);
    }
  }
  // Runs after the refreshes so that newly mirrored runs are found, and also when no agent
  // changed, so that a run turned away earlier can take a freed place.
  AttachRunning();
  return true;
}

void CloudWatcher::AttachRunning() {
  for (const auto& r : mirror_.UnfinishedRuns(origin_)) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The limit check and the insert share one lock hold, so a run is never followed twice at
      // once. A run passed over here is looked at again after the next complete poll.
      if (live_.count(r.runID) || live_.size() >= opts_.maxFollowers || ctx_.Done()) continue;
      live_.insert(r.runID);
    }
    log::Info("WatchAgent: following live run", {{"agentId", r.agentID}, {"runId", r.runID}});
    std::lock_guard<std::mutex> lk(wmu_);
    workers_.emplace_back([this, r] {
      FollowRun(r.agentID, r.runID);
      std::lock_guard<std::mutex> g(mu_);
      live_.erase(r.runID);
    });
  }
}

// Continues a run from its mirrored events, reconnecting when the stream drops. The whole list
// stays in memory and each flush writes it out in full.
void CloudWatcher::FollowRun(const std::string& agent_id, const std::string& run_id) {
  auto stored = ReadEventsFile(mirror_.EventsFile(agent_id, run_id));
  if (!stored) {
    log::Error("WatchAgent: reading mirrored events failed", {{"runId", run_id}, {"error", stored.error()}});
    return;
  }
  std::vector<SseEvent> events = std::move(*stored);
  if (EventsAreWhole(events)) return;
  // Events later than the agent's update time at startup count as news. With no recorded or
  // readable time the baseline is the zero time, so an event dated after that counts.
  core::SysTime baseline{};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = startup_.find(agent_id); it != startup_.end()) {
      if (!encoding::ParseRFC3339(it->second, baseline)) baseline = core::SysTime{};
    }
  }
  bool dirty = false, done = false;
  // Replayed old events are written but leave dirty unset, so they reach the mirror without a
  // delivery.
  auto flush = [&] {
    if (auto e = mirror_.WriteEvents(agent_id, run_id, events)) {
      log::Error("WatchAgent: writing events failed", {{"runId", run_id}, {"error", e}});
    }
    if (dirty) {
      Enqueue(agent_id);
      dirty = false;
    }
  };
  int attempts = 0;
  core::Duration delay = opts_.firstReconnect;
  // Successful connects count too. With the default 6, attempts 0 to 5 pass the test, which gives
  // six connects in all. Failed connects wait 5, 10, 20, 40 and then 60 seconds; a stream that
  // opened and then dropped is reopened without a wait.
  while (!ctx_.Done() && !done && attempts <= opts_.connectsPerFollower - 1) {
    std::string resume;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (!it->ID.empty()) {
        resume = it->ID;
        break;
      }
    }
    auto stream = client_.OpenStream(ctx_, agent_id, run_id, resume);
    ++attempts;
    if (!stream) {
      if (stream.error().Is(ErrRunStreamExpired())) {
        log::Info("WatchAgent: run stream expired", {{"runId", run_id}});
        break;
      }
      if (ctx_.Done()) break;
      log::Warn("WatchAgent: stream connect failed", {{"runId", run_id}, {"attempt", attempts}, {"error", stream.error()}});
      if (SleepContext(ctx_, delay, clock_)) break;
      delay = std::min(delay * 2, opts_.maxReconnect);
      continue;
    }
    // The server may send the resume event again. Its stored copies are remembered by content, so
    // a repeat is dropped while a new event under the same ID is kept.
    std::set<std::string> skip;
    if (!resume.empty()) {
      for (const auto& e : events) {
        if (e.ID == resume) skip.insert(EventKey(e));
      }
    }
    // The reader hands events over one at a time; the receiver owns the list.
    struct Handover {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<SseEvent> slot;
      bool closed = false, stop = false, flushDue = false;
      core::Error err;
      uint64_t timerGen = 0;
    };
    // Shared ownership, because a timer or cancel callback may hold it after this connection's
    // round has ended.
    auto h = std::make_shared<Handover>();
    Body* body = stream->get();
    std::thread reader([h, body, agent_id, run_id] {
      core::Error err = ReadSSE([body](char* buf, size_t n) { return body->Read(buf, n); }, agent_id + "/" + run_id,
                                [h](const std::string& id, const std::string& ev, const std::string& data) {
                                  std::unique_lock<std::mutex> lk(h->mu);
                                  h->cv.wait(lk, [&] { return !h->slot || h->stop; });
                                  if (h->stop) return false;
                                  h->slot = SseEvent{id, ev, data};
                                  h->cv.notify_all();
                                  return ev != "done";
                                });
      std::lock_guard<std::mutex> lk(h->mu);
      h->err = err;
      h->closed = true;
      h->cv.notify_all();
    });
    uint64_t cancel_id = ctx_.OnCancel([h] {
      std::lock_guard<std::mutex> lk(h->mu);
      h->cv.notify_all();
    });
    std::unique_ptr<core::Timer> timer;
    for (;;) {
      std::optional<SseEvent> ev;
      bool flush_now = false;
      {
        std::unique_lock<std::mutex> lk(h->mu);
        // A due flush is served before the slot, whose event waits for the next turn. The slot
        // comes before closed, so the last event is not lost when the reader ends right after
        // handing it over.
        h->cv.wait(lk, [&] { return ctx_.Done() || h->flushDue || h->slot || h->closed; });
        if (ctx_.Done()) break;
        if (h->flushDue) {
          h->flushDue = false;
          flush_now = true;
        } else if (h->slot) {
          ev = std::move(h->slot);
          h->slot.reset();
          h->cv.notify_all();
        } else {
          break;  // closed
        }
      }
      if (flush_now) {
        flush();
        continue;
      }
      if (!resume.empty() && ev->ID == resume && skip.count(EventKey(*ev))) continue;
      if (auto t = EventInstant(ev->ID); t && *t > baseline) dirty = true;
      if (ev->Event == "done") done = true;
      events.push_back(std::move(*ev));
      if (timer) timer->Stop();
      // Every event restarts the quiet period. Stopping a timer may miss a callback already under
      // way, so each carries a number: one armed as 1 does nothing once the second event has
      // raised timerGen to 2.
      uint64_t gen;
      {
        std::lock_guard<std::mutex> lk(h->mu);
        gen = ++h->timerGen;
      }
      timer = clock_->AfterFunc(opts_.flushDelay, [h, gen] {
        std::lock_guard<std::mutex> lk(h->mu);
        if (h->timerGen != gen) return;
        h->flushDue = true;
        h->cv.notify_all();
      });
    }
    if (timer) timer->Stop();
    {
      // stop frees a reader waiting for the slot, and closing the stream frees one blocked in
      // Read; the join needs both. Events not yet written stay in the list for a later flush.
      std::lock_guard<std::mutex> lk(h->mu);
      h->stop = true;
      h->timerGen++;
      h->cv.notify_all();
    }
    (*stream)->Close();
    reader.join();
    ctx_.RemoveCallback(cancel_id);
    core::Error rerr;
    {
      std::lock_guard<std::mutex> lk(h->mu);
      rerr = h->err;
    }
    if (rerr && !ctx_.Done() && !done) log::Warn("WatchAgent: stream dropped; reconnecting", {{"runId", run_id}, {"error", rerr}});
  }
  // The run records are refreshed before the last flush, so the snapshot behind the final delivery
  // can already show the finished status.
  if (done) {
    auto runs = client_.ListRuns(ctx_, agent_id);
    if (!runs) {
      if (!ctx_.Done()) log::Warn("WatchAgent: refreshing finished run failed", {{"runId", run_id}, {"error", runs.error()}});
    } else {
      for (const auto& r : *runs) {
        if (auto e = WriteFileIfChanged(mirror_.RunFile(agent_id, r.run.ID), r.raw)) {
          log::Error("WatchAgent: writing run failed", {{"runId", run_id}, {"error", e}});
        }
      }
    }
    log::Info("WatchAgent: live run finished", {{"agentId", agent_id}, {"runId", run_id}});
  }
  flush();
}

void CloudWatcher::Enqueue(const std::string& agent_id) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // An agent already waiting in the queue is not added twice. mu_ is released before the wait
    // for room, since the emitter needs it to make progress.
    if (!pending_.insert(agent_id).second) return;
  }
  std::unique_lock<std::mutex> lk(qmu_);
  qcv_.wait(lk, [&] { return queue_.size() < opts_.emitQueue || queueClosed_; });
  if (queueClosed_) return;
  queue_.push_back(agent_id);
  qcv_.notify_all();
}

void CloudWatcher::EmitLoop() {
  for (;;) {
    std::string id;
    {
      std::unique_lock<std::mutex> lk(qmu_);
      qcv_.wait(lk, [&] { return !queue_.empty() || queueClosed_; });
      // Reached only when the queue is both closed and empty, so ids queued before the close are
      // still delivered.
      if (queue_.empty()) return;
      id = std::move(queue_.front());
      queue_.pop_front();
      qcv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Cleared before the mirror is read: a change that lands during the load queues the agent
      // again instead of being swallowed.
      pending_.erase(id);
    }
    auto snap = LoadAgentSnapshot(mirror_.AgentDir(id));
    if (!snap || !snap->has_value()) {
      log::Warn("WatchAgent: cannot read mirrored agent",
                {{"agentId", id}, {"error", snap ? std::string("no snapshot") : snap.error().Text()}});
      continue;
    }
    auto session = ConvertSnapshot(**snap, projectPath_, debugRaw_);
    if (session) spi::DeliverSession("WatchAgent", callback_, session.get());
  }
}

}  // namespace vellumark::providers::cursorcloud
