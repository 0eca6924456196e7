/*
 * Cancellation runs through a shared State: the first Cancel records a reason, sets done, wakes
 * waiters and runs the registered callbacks. A child hooks a callback onto its parent and owns a
 * reference to it, while the hook refers back weakly, so a dropped child can be freed. A timeout
 * is such a child with a timer that also calls Cancel, and whichever comes first decides the
 * error.
 */
#include "pkg/core/context.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/clock.h"

namespace vellumark::core {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::atomic<bool> done{false};
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<State> parent;
  uint64_t parent_cb = 0;
  std::unique_ptr<Timer> timer;

  // A child that goes away must not leave its hook on a long-lived parent.
  ~State() {
    if (timer) timer->Stop();
    // parent_cb is 0 when the parent was already cancelled and OnCancel ran the hook at once, so
    // nothing is left to erase.
    if (parent && parent_cb) {
      std::lock_guard<std::mutex> lk(parent->mu);
      parent->callbacks.erase(parent_cb);
    }
  }

  void Cancel(const Error& reason) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The first reason wins: a timeout after an explicit Cancel leaves ErrCanceled in place.
      if (done) return;
      err = reason;
      done = true;
      // Taken out under the lock but run after it is released, so a callback may call Err or
      // OnCancel on this same context without deadlock.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->parent = s_;
  child->parent_cb = OnCancel([weak, this_state = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    auto p = this_state.lock();
    // The parent's err is set before its hooks run and stays fixed, so it is read without the
    // lock; a child of a timed-out parent reports ErrDeadlineExceeded too.
    if (c) c->Cancel(p ? p->err : ErrCanceled());
  });
  return Context(child);
}

Context Context::WithTimeout(std::chrono::nanoseconds d, Clock* clock) const {
  Context child = WithCancel();
  if (!clock) clock = RealClock();
  std::weak_ptr<State> weak = child.s_;
  auto timer = clock->AfterFunc(d, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
  });
  std::lock_guard<std::mutex> lk(child.s_->mu);
  child.s_->timer = std::move(timer);
  return child;
}

void Context::Cancel() const { s_->Cancel(ErrCanceled()); }
void Context::CancelWith(const Error& reason) const { s_->Cancel(reason ? reason : ErrCanceled()); }

bool Context::Done() const { return s_->done.load(); }

Error Context::Err() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done.load(); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done.load(); });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already cancelled: fn runs on the caller's thread with the lock released. Ids start at 1, so 0
  // means nothing was registered.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->callbacks.erase(id);
}

void CancelOnSignals(const Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([ctx, set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    ctx.Cancel();
    // A second signal gets the default action.
    if (sigwait(&set, &sig) != 0) return;
    // The signal is unblocked in this thread alone, and raise targets the calling thread, so the
    // default action takes effect here.
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }).detach();
}

}  // namespace vellumark::core
