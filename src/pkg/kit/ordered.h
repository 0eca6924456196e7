// Work done on several threads whose results are used in order: jobs run
// on worker threads, and their results reach the consumer on the calling
// thread in job order, so whatever the consumer does (output, writes,
// counters) happens exactly as in a one-thread run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vellumark::kit {

struct OrderedOptions {
  // Worker threads; 0 or 1 runs every job on the calling thread.
  int workers = 1;
  // Jobs started ahead of the one being consumed, at most.
  size_t window = 64;
  // Sum of the weights of jobs started but not yet consumed, at most; a job
  // always starts when nothing else is in flight. 0: no limit.
  int64_t budget = 0;
};

// Calls produce(i) for i in [0, n) on the workers and consume(i, result) on
// the calling thread for i in order. An exception thrown by produce is
// rethrown by the consumer's side at that job's turn; one thrown by consume
// stops the workers and propagates.
template <class R>
void RunOrdered(size_t n, const OrderedOptions& opts, const std::function<int64_t(size_t)>& weight,
                const std::function<R(size_t)>& produce, const std::function<void(size_t, R&&)>& consume) {
  if (opts.workers <= 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) consume(i, produce(i));
    return;
  }
  struct Slot {
    std::optional<R> result;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  size_t next_start = 0, next_consume = 0;
  int64_t in_flight = 0;
  bool stop = false;
  auto w = [&](size_t i) -> int64_t { return weight ? weight(i) : 0; };
  auto can_start = [&] {
    if (next_start >= n) return false;
    if (next_start - next_consume >= opts.window) return false;
    return opts.budget <= 0 || in_flight == 0 || in_flight + w(next_start) <= opts.budget;
  };
  auto worker = [&] {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      work_cv.wait(lk, [&] { return stop || next_start >= n || can_start(); });
      if (stop || next_start >= n) return;
      size_t i = next_start++;
      in_flight += w(i);
      // Idle workers are woken one at a time, each passing the turn on
      // while jobs can still start: waking them all for every job had
      // most of them go back to sleep at once.
      if (can_start()) work_cv.notify_one();
      lk.unlock();
      Slot s;
      try {
        s.result.emplace(produce(i));
      } catch (...) {
        s.error = std::current_exception();
      }
      lk.lock();
      slots[i].result = std::move(s.result);
      slots[i].error = s.error;
      slots[i].done = true;
      if (i == next_consume) done_cv.notify_one();
    }
  };
  const size_t nthreads = std::min<size_t>(static_cast<size_t>(opts.workers), n);
  std::vector<std::thread> threads;
  threads.reserve(nthreads);
  for (size_t t = 0; t < nthreads; ++t) threads.emplace_back(worker);
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    work_cv.notify_all();
    for (auto& t : threads) t.join();
  };
  try {
    for (size_t i = 0; i < n; ++i) {
      Slot s;
      {
        std::unique_lock<std::mutex> lk(mu);
        done_cv.wait(lk, [&] { return slots[i].done; });
        s.result = std::move(slots[i].result);
        s.error = slots[i].error;
        slots[i] = Slot{};
      }
      if (s.error) std::rethrow_exception(s.error);
      consume(i, std::move(*s.result));
      s.result.reset();
      bool start = false;
      {
        std::lock_guard<std::mutex> lk(mu);
        in_flight -= w(i);
        next_consume = i + 1;
        start = can_start();
      }
      if (start) work_cv.notify_one();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace vellumark::kit
