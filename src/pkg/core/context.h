// Cancellation: a Context is a shared handle on a cancellable state. A child
// is cancelled with its parent. Waiting is done with condition variables, so
// tests never sleep for real timing constants.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pkg/core/error.h"

namespace vellumark::core {

class Clock;

// Sentinels returned by Context::Err(); compare with Error::Is.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // A child that is cancelled by Cancel() or with this context.
  Context WithCancel() const;
  // A child cancelled with ErrDeadlineExceeded after `d` on `clock`
  // (the real clock when null).
  Context WithTimeout(std::chrono::nanoseconds d, Clock* clock = nullptr) const;

  // Cancels this context (and its children) with ErrCanceled. Idempotent.
  void Cancel() const;
  void CancelWith(const Error& reason) const;

  bool Done() const;
  // Empty while not cancelled; ErrCanceled / ErrDeadlineExceeded after.
  Error Err() const;

  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or `d` of real time passed; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs `fn` once on cancellation (at once if already cancelled).
  // Returns an id for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (call before other threads
// start so they inherit the mask) and starts a thread that cancels `ctx` when
// one arrives. A second signal after the first restores default handling so
// a stuck process can still be interrupted.
void CancelOnSignals(const Context& ctx);

}  // namespace vellumark::core
