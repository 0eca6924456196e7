/*
 * Passes sessions from sending threads to one delivery thread through a queue guarded by mu_.
 * Send, Run and Close share one condition variable, so each change wakes all waiters and each
 * rechecks its own condition. task_mu_ is separate because Close holds it during the join, while
 * Run still needs mu_.
 */
#include "pkg/kit/deliveryqueue.h"

namespace vellumark::kit {

DeliveryQueue::~DeliveryQueue() { Close(); }

void DeliveryQueue::Start() {
  std::lock_guard<std::mutex> lk(task_mu_);
  if (!task_.joinable()) task_ = std::thread([this] { Run(); });
}

bool DeliveryQueue::Send(spi::AgentChatSession session, const core::Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  auto full = [&] { return cap_ > 0 && queue_.size() >= cap_; };
  if (full() && !closed_) {
    // Registered without the lock held: an ended context calls back at once.
    lk.unlock();
    const uint64_t id = ctx.OnCancel([this] {
      // Taking the lock keeps this wake-up from falling between the sender's check of ctx and its
      // sleep.
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    lk.lock();
    cv_.wait(lk, [&] { return !full() || closed_ || ctx.Done(); });
    lk.unlock();
    ctx.RemoveCallback(id);
    lk.lock();
  }
  if (closed_ || full()) return false;
  queue_.push_back(std::move(session));
  cv_.notify_all();
  return true;
}

void DeliveryQueue::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lk(task_mu_);
  if (task_.joinable()) task_.join();
}

void DeliveryQueue::Run() {
  for (;;) {
    std::optional<spi::AgentChatSession> next;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      next.emplace(std::move(queue_.front()));
      queue_.pop_front();
      cv_.notify_all();
    }
    // No lock is held here, so senders can go on queueing during a slow callback.
    deliver_(*next);
  }
}

}  // namespace vellumark::kit
