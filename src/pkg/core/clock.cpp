/*
 * Supplies time, one-shot timers and sleeping behind one Clock interface, on the system clocks or
 * on a fake clock that moves only through Advance. Real timers wait in a process-wide queue
 * ordered by deadline, whose thread hands each due callback to a thread of its own. The fake clock
 * runs due callbacks inside Advance, on the caller's thread. In both, a timer handle and its queue
 * entry share an atomic flag, and whichever of Stop and firing sets it first wins.
 */
#include "pkg/core/clock.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vellumark::core {
namespace {

// One thread serves all real timers, so many short debounce timers cost no
// thread each.
class TimerQueue {
 public:
  // The flag turns true when the timer is stopped or when it fires. A stopped entry stays in the
  // queue until its deadline comes up.
  struct Entry {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> stopped;
  };

  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue();  // never destroyed: timers may fire during exit
    return *q;
  }

  std::shared_ptr<std::atomic<bool>> Add(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lk(mu_);
      entries_.emplace(when, Entry{std::move(fn), stopped});
      if (!started_) {
        started_ = true;
        // The timer thread (and the callback threads it starts) never takes
        // a process signal: one started before the signal handling is set up
        // would otherwise receive Ctrl-C and end the process unhandled.
        sigset_t all, old;
        // A new thread inherits the signal mask of its creator, so the mask is set before the
        // start and the caller's own is restored right after.
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        std::thread([this] { Loop(); }).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
      }
    }
    // The new entry may be due before the one the loop is waiting for, so the loop must wake and
    // look at the front again.
    cv_.notify_all();
    return stopped;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      Entry e = std::move(it->second);
      entries_.erase(it);
      // Stop came first, so the callback is discarded.
      if (e.stopped->exchange(true)) continue;
      lk.unlock();
      // Run each callback on its own thread so a slow one delays no other timer.
      std::thread(std::move(e.fn)).detach();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> entries_;
  bool started_ = false;
};

class RealTimer : public Timer {
 public:
  explicit RealTimer(std::shared_ptr<std::atomic<bool>> s) : stopped_(std::move(s)) {}
  // True only if this call kept the callback from running; false if it was already stopped or had
  // fired. It does not wait for a callback in progress.
  bool Stop() override { return !stopped_->exchange(true); }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};

class RealClockImpl : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto s = TimerQueue::Get().Add(std::chrono::steady_clock::now() + d, std::move(fn));
    return std::make_unique<RealTimer>(std::move(s));
  }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock* RealClock() {
  static RealClockImpl c;
  return &c;
}

struct FakeClock::Impl {
  std::mutex mu;
  std::condition_variable cv;
  SysTime now;
  std::chrono::steady_clock::time_point steady_base = std::chrono::steady_clock::now();
  Duration elapsed{0};
  // Breaks ties in the timer key, so timers with equal deadlines fire in the order they were
  // added.
  uint64_t seq = 0;
  struct Pending {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  std::multimap<std::pair<Duration, uint64_t>, Pending> timers;
  size_t sleepers = 0;
};

namespace {
class FakeTimer : public Timer {
 public:
  explicit FakeTimer(std::shared_ptr<std::atomic<bool>> s) : stopped_(std::move(s)) {}
  bool Stop() override { return !stopped_->exchange(true); }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};
}  // namespace

FakeClock::FakeClock(SysTime start) : impl_(std::make_shared<Impl>()) { impl_->now = start; }
FakeClock::~FakeClock() = default;

SysTime FakeClock::Now() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->now;
}

std::chrono::steady_clock::time_point FakeClock::Steady() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->steady_base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(impl_->elapsed);
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->timers.emplace(std::make_pair(impl_->elapsed + d, impl_->seq++), Impl::Pending{std::move(fn), stopped});
  }
  impl_->cv.notify_all();
  return std::make_unique<FakeTimer>(stopped);
}

// Blocks until another thread has advanced the clock by d; a zero d returns at once.
void FakeClock::Sleep(Duration d) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  Duration until = impl_->elapsed + d;
  impl_->sleepers++;
  impl_->cv.notify_all();
  impl_->cv.wait(lk, [&] { return impl_->elapsed >= until; });
  impl_->sleepers--;
}

// Moves time from deadline to deadline, so a callback sees the time it was due. With timers at 2 s
// and 5 s, Advance(6 s) from zero runs them at 2 and 5, then ends at 6. A timer added by a
// callback and due by the target also runs in this call.
void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  Duration target = impl_->elapsed + d;
  for (;;) {
    auto it = impl_->timers.begin();
    if (it == impl_->timers.end() || it->first.first > target) break;
    Duration at = it->first.first;
    Impl::Pending p = std::move(it->second);
    impl_->timers.erase(it);
    if (at > impl_->elapsed) {
      impl_->now += at - impl_->elapsed;
      impl_->elapsed = at;
    }
    if (p.stopped->exchange(true)) continue;
    // The mutex is not recursive: a callback that calls Now or AfterFunc on this clock would
    // deadlock if it were still held.
    lk.unlock();
    impl_->cv.notify_all();
    p.fn();
    lk.lock();
  }
  impl_->now += target - impl_->elapsed;
  impl_->elapsed = target;
  lk.unlock();
  impl_->cv.notify_all();
}

size_t FakeClock::Waiters() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  size_t n = impl_->sleepers;
  for (auto& [k, p] : impl_->timers) {
    // Stopped timers stay in the map until Advance reaches them, so they are left out of the count
    // here.
    if (!p.stopped->load()) n++;
  }
  return n;
}

}  // namespace vellumark::core
