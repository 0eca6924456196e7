// Sessions handed from a watcher's checks to one delivery task of its own,
// in the order the checks found them, so that a slow callback never holds
// the checks (or the notifier behind them) up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/core/context.h"
#include "pkg/spi/provider.h"

namespace vellumark::kit {

class DeliveryQueue {
 public:
  using Deliver = std::function<void(const spi::AgentChatSession&)>;
  // At most `capacity` sessions wait (0: no bound); each is handed to
  // `deliver` on the task.
  DeliveryQueue(size_t capacity, Deliver deliver) : cap_(capacity), deliver_(std::move(deliver)) {}
  // Closes the queue.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Starts the delivery task.
  void Start();
  // Queues a session, waiting while the queue is full. False, and the
  // session is dropped, once the queue is closed or when ctx ends while
  // it waits.
  bool Send(spi::AgentChatSession session, const core::Context& ctx = core::Context::Background());
  // Takes no more sessions, delivers those queued, and waits for the task.
  void Close();

 private:
  void Run();

  const size_t cap_;
  const Deliver deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<spi::AgentChatSession> queue_;
  bool closed_ = false;
  std::mutex task_mu_;  // the task, joined once
  std::thread task_;
};

}  // namespace vellumark::kit
