/*
 * Merges timers, posts, notifier streams and cancellation into single items, which Next returns
 * and Run passes to handlers. Timer callbacks and Post append to a queue in the shared state under
 * its mutex, then notify the waker; the notifier streams are subscribed to that same waker. Next
 * polls the sources in turn and sleeps when none has an item. Clock and cancel callbacks hold weak
 * references, so a late one does no harm to a destroyed loop. Debouncer builds on this by pairing
 * keys with one-shot timers.
 */
#include "pkg/kit/eventloop.h"

#include <deque>
#include <mutex>

namespace vellumark::kit {

struct EventLoop::Shared : std::enable_shared_from_this<EventLoop::Shared> {
  struct Fire {
    LoopItem::Kind kind;
    uint64_t id;
    uint64_t gen;
  };
  struct TimerState {
    bool ticker = false;
    core::Duration period{0};
    uint64_t gen = 0;         // bumped by every (re)arm; stale fires are dropped
    bool tick_queued = false; // a tick is waiting to be handled
    std::unique_ptr<core::Timer> timer;
  };

  explicit Shared(core::Clock* c) : clock(c) {}

  core::Clock* clock;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::mutex mu;
  std::deque<Fire> fired;
  std::map<uint64_t, TimerState> timers;
  uint64_t next_id = 1;

  // Requires mu.
  void Arm(uint64_t id, TimerState& ts, core::Duration after, bool new_generation) {
    // A ticker re-arms itself without a new generation: the tick it has just queued carries the
    // current one, and a bump would make PopFired drop it.
    if (new_generation) ts.gen++;
    if (ts.timer) ts.timer->Stop();
    // A strong reference would let the timer's callback keep alive the state that owns the timer.
    std::weak_ptr<Shared> weak = weak_from_this();
    uint64_t gen = ts.gen;
    ts.timer = clock->AfterFunc(after, [weak, id, gen] {
      if (auto s = weak.lock()) s->OnFire(id, gen);
    });
  }

  void OnFire(uint64_t id, uint64_t gen) {
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = timers.find(id);
      // Stopping a timer cannot recall a callback that is already running. One that was waiting
      // for mu while its timer was re-armed or erased ends here.
      if (it == timers.end() || it->second.gen != gen) return;
      TimerState& ts = it->second;
      if (ts.ticker) {
        if (!ts.tick_queued) {
          ts.tick_queued = true;
          fired.push_back({LoopItem::Kind::Tick, id, gen});
        }
        // Re-armed even when the tick was merged into a waiting one, so the ticker keeps running
        // while the loop is busy.
        Arm(id, ts, ts.period, false);
      } else {
        fired.push_back({LoopItem::Kind::Timer, id, gen});
      }
    }
    waker->Notify();
  }

  // The next valid fired item, if any.
  std::optional<LoopItem> PopFired() {
    std::lock_guard<std::mutex> lk(mu);
    while (!fired.empty()) {
      Fire f = fired.front();
      fired.pop_front();
      // A posted id is the caller's own and may equal a timer's id, so posts skip the timer lookup
      // and its generation check.
      if (f.kind == LoopItem::Kind::Posted) {
        LoopItem item;
        item.kind = f.kind;
        item.id = f.id;
        return item;
      }
      auto it = timers.find(f.id);
      // The timer was stopped or re-armed after this fire was queued. For example, a fire of
      // generation 1 is dropped once ResetTimer has moved the timer to generation 2.
      if (it == timers.end() || it->second.gen != f.gen) continue;
      // Cleared on handing out, not after handling, so a tick that comes due during the handler is
      // queued again.
      if (f.kind == LoopItem::Kind::Tick) it->second.tick_queued = false;
      LoopItem item;
      item.kind = f.kind;
      item.id = f.id;
      return item;
    }
    return std::nullopt;
  }
};

EventLoop::EventLoop(core::Context ctx, core::Clock* clock)
    : ctx_(std::move(ctx)), clock_(clock ? clock : core::RealClock()), shared_(std::make_shared<Shared>(clock_)) {
  std::weak_ptr<Shared> weak = shared_;
  // Only wakes the loop; Next looks at the context itself.
  cancel_cb_ = ctx_.OnCancel([weak] {
    if (auto s = weak.lock()) s->waker->Notify();
  });
}

EventLoop::~EventLoop() {
  if (cancel_cb_) ctx_.RemoveCallback(cancel_cb_);
  if (events_) events_->Unsubscribe(shared_->waker);
  if (errors_) errors_->Unsubscribe(shared_->waker);
  std::lock_guard<std::mutex> lk(shared_->mu);
  for (auto& [id, ts] : shared_->timers) {
    if (ts.timer) ts.timer->Stop();
  }
  // A timer callback that still holds the state finds no entry after this and returns.
  shared_->timers.clear();
}

void EventLoop::Watch(const FSWatcher& watcher) {
  WatchEvents(watcher.Events());
  WatchErrors(watcher.Errors());
}

void EventLoop::WatchEvents(std::shared_ptr<Chan<FSEvent>> events) {
  if (events_) events_->Unsubscribe(shared_->waker);
  events_ = std::move(events);
  if (events_) events_->Subscribe(shared_->waker);
}

void EventLoop::WatchErrors(std::shared_ptr<Chan<core::Error>> errors) {
  if (errors_) errors_->Unsubscribe(shared_->waker);
  errors_ = std::move(errors);
  if (errors_) errors_->Subscribe(shared_->waker);
}

uint64_t EventLoop::AddTicker(core::Duration period) {
  std::lock_guard<std::mutex> lk(shared_->mu);
  // Tickers and timers draw from one counter, which is why StopTicker can simply call StopTimer.
  uint64_t id = shared_->next_id++;
  auto& ts = shared_->timers[id];
  ts.ticker = true;
  ts.period = period;
  shared_->Arm(id, ts, period, true);
  return id;
}

void EventLoop::StopTicker(uint64_t id) { StopTimer(id); }

uint64_t EventLoop::AddTimer(core::Duration after) {
  std::lock_guard<std::mutex> lk(shared_->mu);
  uint64_t id = shared_->next_id++;
  shared_->Arm(id, shared_->timers[id], after, true);
  return id;
}

void EventLoop::ResetTimer(uint64_t id, core::Duration after) {
  std::lock_guard<std::mutex> lk(shared_->mu);
  auto it = shared_->timers.find(id);
  // A fired timer keeps its entry and can be re-armed; a stopped or unknown id is ignored.
  if (it == shared_->timers.end()) return;
  shared_->Arm(id, it->second, after, true);
}

bool EventLoop::StopTimer(uint64_t id) {
  std::lock_guard<std::mutex> lk(shared_->mu);
  auto it = shared_->timers.find(id);
  if (it == shared_->timers.end()) return false;
  bool pending = it->second.timer && it->second.timer->Stop();
  // Erasing the entry also discards a fire still in the queue, because PopFired no longer finds
  // its id.
  shared_->timers.erase(it);
  return pending;
}

void EventLoop::Post(uint64_t id) {
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->fired.push_back({LoopItem::Kind::Posted, id, 0});
  }
  shared_->waker->Notify();
}

LoopItem EventLoop::Next() {
  for (;;) {
    // Checked again after each wake-up and ahead of all sources, so cancellation overtakes queued
    // items. A default LoopItem has the kind Cancelled.
    if (ctx_.Done()) return LoopItem{};
    for (int k = 0; k < 3; k++) {
      // Starts with the source after the one served last. If an event (1) was handed out, the next
      // call tries errors (2), then fired items (0), then events.
      int src = (turn_ + k) % 3;
      LoopItem item;
      if (src == 0) {
        auto f = shared_->PopFired();
        if (!f) continue;
        item = std::move(*f);
      } else if (src == 1) {
        if (!events_) continue;
        RecvStatus st = events_->TryRecv(item.event);
        if (st == RecvStatus::Empty) continue;
        item.kind = st == RecvStatus::Item ? LoopItem::Kind::Event : LoopItem::Kind::EventsClosed;
        if (st == RecvStatus::Closed) {
          // Dropping the ended stream is what makes its end show up once; later rounds skip the
          // source.
          events_->Unsubscribe(shared_->waker);
          events_.reset();
        }
      } else {
        if (!errors_) continue;
        RecvStatus st = errors_->TryRecv(item.error);
        if (st == RecvStatus::Empty) continue;
        item.kind = st == RecvStatus::Item ? LoopItem::Kind::Error : LoopItem::Kind::ErrorsClosed;
        if (st == RecvStatus::Closed) {
          errors_->Unsubscribe(shared_->waker);
          errors_.reset();
        }
      }
      turn_ = (src + 1) % 3;
      return item;
    }
    // An item may arrive after its source was polled, so this relies on the waker remembering a
    // Notify that came before the wait.
    shared_->waker->Wait();
  }
}

// Read between items and does not wake the loop, so it takes effect after the current handler. Run
// clears it on entry, so a call before Run is lost.
void EventLoop::Stop() { stop_ = true; }

core::Error EventLoop::Run(const Handlers& h) {
  stop_ = false;
  while (!stop_) {
    LoopItem item = Next();
    switch (item.kind) {
      case LoopItem::Kind::Cancelled:
        return ctx_.Err();
      case LoopItem::Kind::Event:
        if (h.OnEvent) h.OnEvent(item.event);
        break;
      case LoopItem::Kind::EventsClosed:
        if (!h.OnEventsClosed || !h.OnEventsClosed()) return {};
        break;
      case LoopItem::Kind::Error:
        if (h.OnError) h.OnError(item.error);
        break;
      case LoopItem::Kind::ErrorsClosed:
        if (!h.OnErrorsClosed || !h.OnErrorsClosed()) return {};
        break;
      case LoopItem::Kind::Tick:
        if (h.OnTick) h.OnTick(item.id);
        break;
      case LoopItem::Kind::Timer:
        if (h.OnTimer) h.OnTimer(item.id);
        break;
      case LoopItem::Kind::Posted:
        if (h.OnPosted) h.OnPosted(item.id);
        break;
    }
  }
  return {};
}

// ---- Debouncer ----

Debouncer::~Debouncer() {
  // The loop is held by reference and must outlive the debouncer.
  for (auto& [id, key] : keys_) loop_.StopTimer(id);
}

void Debouncer::Touch(const std::string& key, core::Duration quiet) {
  auto it = timers_.find(key);
  if (it != timers_.end()) {
    loop_.ResetTimer(it->second, quiet);
    return;
  }
  uint64_t id = loop_.AddTimer(quiet);
  // The two maps mirror each other, key to timer and timer to key; each change has to update both.
  timers_[key] = id;
  keys_[id] = key;
}

std::optional<std::string> Debouncer::TakeFired(uint64_t timer_id) {
  auto it = keys_.find(timer_id);
  if (it == keys_.end()) return std::nullopt;
  std::string key = it->second;
  keys_.erase(it);
  timers_.erase(key);
  // The timer has fired already, but its entry in the loop would stay until stopped.
  loop_.StopTimer(timer_id);
  return key;
}

bool Debouncer::Cancel(const std::string& key) {
  auto it = timers_.find(key);
  if (it == timers_.end()) return false;
  loop_.StopTimer(it->second);
  keys_.erase(it->second);
  timers_.erase(it);
  return true;
}

std::vector<std::string> Debouncer::PendingKeys() const {
  std::vector<std::string> out;
  // Keys come out in sorted order, not in the order they fall due.
  for (auto& [key, id] : timers_) out.push_back(key);
  return out;
}

}  // namespace vellumark::kit
