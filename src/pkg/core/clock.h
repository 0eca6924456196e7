// Injectable time: production code takes a Clock*, tests pass a FakeClock so
// that debounces and time-outs of many seconds run in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vellumark::core {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Timer {
 public:
  virtual ~Timer() = default;
  // Returns true when the timer was stopped before it fired.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  // Monotonic reading for measuring elapsed time.
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  // Runs fn on another thread after d, unless stopped first.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Sleeps for d of this clock's time.
  virtual void Sleep(Duration d) = 0;
};

// The process-wide real clock.
Clock* RealClock();

// Manual clock for tests: time moves only with Advance, which runs due timers
// (in due order, on the calling thread) and wakes sleepers.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 55));
  ~FakeClock() override;
  SysTime Now() override;
  std::chrono::steady_clock::time_point Steady() override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  void Sleep(Duration d) override;
  void Advance(Duration d);
  // Number of timers pending and threads sleeping (to sync tests).
  size_t Waiters();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellumark::core
