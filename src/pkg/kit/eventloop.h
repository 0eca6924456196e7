// The one event loop every provider's watcher runs on: it merges notifier
// events, notifier errors, periodic tickers, one-shot timers, wake-ups posted
// from other threads and cancellation into a single sequence handled on the
// watcher's own thread. Time comes from a core::Clock, so tests drive
// tickers and debounces with a FakeClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/kit/chan.h"
#include "pkg/kit/fswatch.h"

namespace vellumark::kit {

struct LoopItem {
  enum class Kind {
    Cancelled,     // the context ended; Err() of the context says why
    Event,         // event holds a notifier event
    EventsClosed,  // the event stream ended (reported once)
    Error,         // error holds a notifier error
    ErrorsClosed,  // the error stream ended (reported once)
    Tick,          // id names the ticker
    Timer,         // id names the one-shot timer
    Posted,        // id is the value given to Post
  };
  Kind kind = Kind::Cancelled;
  FSEvent event;
  core::Error error;
  uint64_t id = 0;
};

class EventLoop {
 public:
  // clock: the real clock when null.
  explicit EventLoop(core::Context ctx, core::Clock* clock = nullptr);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Sources. Watch takes both streams of a watcher.
  void Watch(const FSWatcher& watcher);
  void WatchEvents(std::shared_ptr<Chan<FSEvent>> events);
  void WatchErrors(std::shared_ptr<Chan<core::Error>> errors);

  // A ticker fires every period until stopped; ticks that the loop has not
  // yet handled are merged into one.
  uint64_t AddTicker(core::Duration period);
  void StopTicker(uint64_t id);
  // A one-shot timer; Reset re-arms it (also after it fired), Stop disarms
  // it and reports whether it was still pending.
  uint64_t AddTimer(core::Duration after);
  void ResetTimer(uint64_t id, core::Duration after);
  bool StopTimer(uint64_t id);

  // Wakes the loop with a Posted item carrying id. Any thread.
  void Post(uint64_t id);

  // Blocks for the next item. Cancellation is reported first and from then
  // on by every call; sources take turns so that none starves the others.
  LoopItem Next();

  // Handlers for Run; absent handlers ignore their items.
  struct Handlers {
    std::function<void(const FSEvent&)> OnEvent;
    std::function<void(const core::Error&)> OnError;
    std::function<void(uint64_t)> OnTick;
    std::function<void(uint64_t)> OnTimer;
    std::function<void(uint64_t)> OnPosted;
    // Called when a stream ends; return true to keep running. Absent: the
    // loop stops.
    std::function<bool()> OnEventsClosed;
    std::function<bool()> OnErrorsClosed;
  };
  // Dispatches items until the context ends (returns its error), a stream
  // ends without a handler keeping the loop alive, or Stop is called from a
  // handler (both return no error).
  core::Error Run(const Handlers& h);
  void Stop();

  core::Clock* clock() const { return clock_; }
  const core::Context& context() const { return ctx_; }

  struct Shared;

 private:
  core::Context ctx_;
  core::Clock* clock_;
  std::shared_ptr<Shared> shared_;
  uint64_t cancel_cb_ = 0;
  std::shared_ptr<Chan<FSEvent>> events_;
  std::shared_ptr<Chan<core::Error>> errors_;
  int turn_ = 0;
  bool stop_ = false;
};

// Per-key quiet periods on an EventLoop: Touch (re)starts a key's period;
// when the loop reports a Timer item, TakeFired tells which key's period
// ended.
class Debouncer {
 public:
  Debouncer(EventLoop& loop, core::Duration quiet) : loop_(loop), quiet_(quiet) {}
  ~Debouncer();
  void Touch(const std::string& key) { Touch(key, quiet_); }
  // ... with a quiet period of its own this time.
  void Touch(const std::string& key, core::Duration quiet);
  // The key whose period ended with this timer, or nullopt when the timer
  // is not this debouncer's.
  std::optional<std::string> TakeFired(uint64_t timer_id);
  // Drops the key's period; true when one was running.
  bool Cancel(const std::string& key);
  std::vector<std::string> PendingKeys() const;

 private:
  EventLoop& loop_;
  core::Duration quiet_;
  std::map<std::string, uint64_t> timers_;
  std::map<uint64_t, std::string> keys_;
};

}  // namespace vellumark::kit
