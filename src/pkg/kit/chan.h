// Small concurrency building blocks for watchers: a wake-up flag that one
// consumer can wait on for several sources, a one-time signal, and a
// closable FIFO channel (unbounded, or bounded so that senders wait).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vellumark::kit {

// A sticky wake-up: Notify sets it, Wait blocks until it is set and clears
// it. A notification that arrives before Wait is not lost.
class Waker {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return set_; });
    set_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Keeps the wakers of the consumers waiting on one source.
class WakerList {
 public:
  void Add(std::shared_ptr<Waker> w) {
    std::lock_guard<std::mutex> lk(mu_);
    list_.push_back(std::move(w));
  }
  void Remove(const std::shared_ptr<Waker>& w) {
    std::lock_guard<std::mutex> lk(mu_);
    list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end());
  }
  void NotifyAll() {
    std::vector<std::shared_ptr<Waker>> copy;
    {
      std::lock_guard<std::mutex> lk(mu_);
      copy = list_;
    }
    for (auto& w : copy) w->Notify();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Waker>> list_;
};

// A one-time signal: raised at most once, observed by any number of waiters.
class Signal {
 public:
  // True for the call that raised it.
  bool Raise() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (raised_) return false;
      raised_ = true;
    }
    cv_.notify_all();
    wakers_.NotifyAll();
    return true;
  }
  bool Raised() const {
    std::lock_guard<std::mutex> lk(mu_);
    return raised_;
  }
  void Wait() const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return raised_; });
  }
  void Subscribe(std::shared_ptr<Waker> w) {
    wakers_.Add(w);
    if (Raised()) w->Notify();
  }
  void Unsubscribe(const std::shared_ptr<Waker>& w) { wakers_.Remove(w); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  WakerList wakers_;
};

enum class RecvStatus { Item, Empty, Closed };

// A closable first-in-first-out channel. Capacity 0 means unbounded: Send
// never waits. With a capacity, Send waits while the channel is full.
template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}

  // False when the channel is closed (the item is dropped).
  bool Send(T v) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (cap_ > 0) not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    wakers_.NotifyAll();
    return true;
  }

  // Blocks for the oldest item; nullopt once closed and empty.
  std::optional<T> Recv() {
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lk(mu_);
      not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
      if (q_.empty()) return std::nullopt;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  RecvStatus TryRecv(T& out) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (q_.empty()) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
      out = std::move(q_.front());
      q_.pop_front();
    }
    not_full_.notify_one();
    return RecvStatus::Item;
  }

  // Ends the channel; items already queued can still be received.
  void Close() { CloseImpl(false); }
  // Ends the channel and drops the items not yet received.
  void CloseDiscard() { CloseImpl(true); }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }

  // The waker is notified on every send and on close.
  void Subscribe(std::shared_ptr<Waker> w) {
    wakers_.Add(w);
    w->Notify();  // the consumer looks once at what is already there
  }
  void Unsubscribe(const std::shared_ptr<Waker>& w) { wakers_.Remove(w); }

 private:
  void CloseImpl(bool discard) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      if (discard) q_.clear();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    wakers_.NotifyAll();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
  WakerList wakers_;
};

}  // namespace vellumark::kit
