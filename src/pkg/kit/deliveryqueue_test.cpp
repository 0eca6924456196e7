#include "pkg/kit/deliveryqueue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

// A callback that records what it is handed and, until released, holds the
// delivery task inside its first call.
class HeldCallback {
 public:
  void operator()(const spi::AgentChatSession& s) {
    std::unique_lock<std::mutex> lk(mu_);
    got_.push_back(s.SessionID);
    cv_.notify_all();
    // Bounded, so that a test that failed before releasing it still ends.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return released_; });
  }
  // Waits until the task is inside the callback with n sessions handed.
  void AwaitHanded(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return got_.size() >= n; })) {
      ADD_FAILURE() << got_.size() << " of " << n << " sessions handed";
    }
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  bool released_ = false;
};

spi::AgentChatSession Named(const std::string& id) {
  spi::AgentChatSession s;
  s.SessionID = id;
  return s;
}

// A full queue holds the sender back until the task makes room or the
// sender's context ends; closing delivers what was queued, in order.
TEST(DeliveryQueueTest, FullQueueWaitsForRoomOrTheContextAndCloseDrains) {
  testing::TestEnv env;
  struct Case {
    const char* name;
    bool cancel;  // the third sender's context ends while it waits
    std::vector<std::string> delivered;
  };
  for (const Case& c : std::vector<Case>{
           {"room made", false, {"a", "b", "c"}},
           {"context ended", true, {"a", "b"}},
       }) {
    SCOPED_TRACE(c.name);
    HeldCallback held;
    DeliveryQueue q(1, [&](const spi::AgentChatSession& s) { held(s); });
    q.Start();
    ASSERT_TRUE(q.Send(Named("a")));
    held.AwaitHanded(1);  // the task holds "a": the queue is empty
    ASSERT_TRUE(q.Send(Named("b")));  // and now full
    core::Context ctx = core::Context::Background().WithCancel();
    auto third = std::async(std::launch::async, [&] { return q.Send(Named("c"), ctx); });
    if (c.cancel) {
      ctx.Cancel();
      EXPECT_FALSE(third.get());
      held.Release();
    } else {
      held.Release();
      EXPECT_TRUE(third.get());
    }
    q.Close();
    EXPECT_EQ(held.Got(), c.delivered);
    EXPECT_FALSE(q.Send(Named("late")));  // closed: dropped
  }
}

// A sender whose context has already ended still queues while there is
// room: only waiting is given up.
TEST(DeliveryQueueTest, EndedContextQueuesWhileThereIsRoom) {
  testing::TestEnv env;
  HeldCallback held;
  held.Release();
  DeliveryQueue q(4, [&](const spi::AgentChatSession& s) { held(s); });
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_TRUE(q.Send(Named("x"), ctx));
  q.Start();  // sessions queued before the start are delivered too
  q.Close();
  EXPECT_EQ(held.Got(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace vellumark::kit
