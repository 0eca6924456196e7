/*
 * Checks error chains, context cancellation and both clocks. The timeout and timer-order tests run
 * on one thread, because FakeClock fires due callbacks inside Advance, so results can be checked
 * right after it. The fake sleep and the real timer involve a second thread, so those tests poll
 * with a bound and share atomics.
 */
#include "pkg/core/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"

namespace vellumark::core {
namespace {

struct ExitDetail : ErrorDetail {
  int code;
  explicit ExitDetail(int c) : code(c) {}
  std::string Text() const override { return "exited with status " + std::to_string(code); }
};

TEST(ErrorTest, WrapKeepsChainAndDetails) {
  Error base = Error::Make<ExitDetail>(3);
  // Two wraps put the detail on the third node, so As and Is must follow the causes to reach it.
  Error wrapped = base.Wrap("claude Code execution failed").Wrap("run");
  EXPECT_EQ(wrapped.Text(), "run: claude Code execution failed: exited with status 3");
  ASSERT_NE(wrapped.As<ExitDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<ExitDetail>()->code, 3);
  EXPECT_EQ(wrapped.As<ValidationError>(), nullptr);
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_FALSE(Error{}.Wrap("x"));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("boom");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  // Result replaces an empty Error with "unknown error", so a failed Result still has text to
  // report.
  Result<int> empty_error = Error{};
  EXPECT_FALSE(empty_error.ok());
}

TEST(ContextTest, CancelPropagatesToChildren) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  int calls = 0;
  child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_EQ(calls, 1);
  // The callbacks were taken out by the first Cancel, so a second one finds done set and runs
  // nothing.
  parent.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, DroppedChildrenLeaveNoHookOnParent) {
  Context parent = Context::Background().WithCancel();
  // Each child is a temporary destroyed at once, and its destructor erases its hook from parent.
  for (int i = 0; i < 1000; i++) (void)parent.WithCancel();
  int calls = 0;
  Context kept = parent.WithCancel();
  kept.OnCancel([&] { calls++; });
  parent.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(kept.Done());
}

TEST(ContextTest, TimeoutOnFakeClock) {
  FakeClock clock;
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10), &clock);
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(ctx.Done());
  // 9 s + 1 s reaches the 10 s deadline exactly, which already counts as due.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
}

TEST(ClockTest, FakeTimersFireInOrderAndStop) {
  FakeClock clock;
  std::vector<int> fired;
  // Registered out of order on purpose: the 1 s timer must fire before this 2 s one.
  auto t1 = clock.AfterFunc(std::chrono::seconds(2), [&] { fired.push_back(2); });
  auto t2 = clock.AfterFunc(std::chrono::seconds(1), [&] { fired.push_back(1); });
  auto t3 = clock.AfterFunc(std::chrono::seconds(3), [&] { fired.push_back(3); });
  EXPECT_TRUE(t3->Stop());
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_FALSE(t1->Stop());
}

TEST(ClockTest, FakeSleepWakesOnAdvance) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.Sleep(std::chrono::seconds(180));
    woke = true;
  });
  // Time may move only once the sleeper is registered; advanced earlier, its 180 s would count
  // from the later time and the join would hang.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clock.Waiters() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_GT(clock.Waiters(), 0u) << "the sleeper never waited";
  clock.Advance(std::chrono::seconds(179));
  EXPECT_FALSE(woke);
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(woke);
}

TEST(ClockTest, RealTimerFires) {
  std::atomic<bool> fired{false};
  auto t = RealClock()->AfterFunc(std::chrono::milliseconds(5), [&] { fired = true; });
  // Polls for about a second at least, so a late timer on a busy machine still passes.
  for (int i = 0; i < 500 && !fired; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace vellumark::core
