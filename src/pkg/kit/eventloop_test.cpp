/*
 * Drives the event loop and the debouncer with a fake clock, so time moves only when a test
 * advances it and no test sleeps. Most checks queue work, advance the clock and then use Drain to
 * collect what the loop hands out without blocking. One test watches a real directory, and others
 * feed channels directly to control when a stream ends. Cancellation comes from a second thread,
 * as it may in real use.
 */
#include "pkg/kit/eventloop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using namespace std::chrono_literals;
using Kind = LoopItem::Kind;
using vellumark::testing::TempDir;
using vellumark::testing::WriteFile;

// Posts a marker and returns every item handed out before it. Fired timers
// and posts share one queue, so this proves that no timer was pending.
std::vector<LoopItem> Drain(EventLoop& loop) {
  constexpr uint64_t kMarker = 0xfeed;
  // The marker makes Next return even when nothing else is queued, so draining an idle loop does
  // not block.
  loop.Post(kMarker);
  std::vector<LoopItem> out;
  for (;;) {
    LoopItem item = loop.Next();
    // The id is compared as well, so other posts are returned like any item.
    if (item.kind == Kind::Posted && item.id == kMarker) return out;
    out.push_back(std::move(item));
  }
}

std::vector<Kind> Kinds(const std::vector<LoopItem>& items) {
  std::vector<Kind> out;
  for (const auto& i : items) out.push_back(i.kind);
  return out;
}

TEST(EventLoopTest, MergesRealEventsTickersTimersAndCancellation) {
  TempDir dir;
  core::FakeClock clock;
  core::Context ctx = core::Context::Background().WithCancel();
  auto w = NewFSWatcher();
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Add(dir.path().string()));
  EventLoop loop(ctx, &clock);
  loop.Watch(**w);
  uint64_t ticker = loop.AddTicker(2s);
  uint64_t timer = loop.AddTimer(10s);

  WriteFile(dir.path() / "a.jsonl", "");
  // Blocks until the real notifier reports the file. The clock has not moved yet, so no tick or
  // timer can come first.
  LoopItem ev = loop.Next();
  ASSERT_EQ(ev.kind, Kind::Event);
  EXPECT_EQ(ev.event.Name, (dir.path() / "a.jsonl").string());
  EXPECT_TRUE(ev.event.Has(kOpCreate));

  clock.Advance(2s);
  LoopItem tick = loop.Next();
  EXPECT_EQ(tick.kind, Kind::Tick);
  EXPECT_EQ(tick.id, ticker);

  // Four more ticks come due while nobody handles them: they merge into one.
  clock.Advance(8s);
  auto items = Drain(loop);
  // The clock is now at 10s, so the one-shot timer is due too. The merged tick comes first because
  // it was queued at 4s.
  ASSERT_EQ(Kinds(items), std::vector<Kind>({Kind::Tick, Kind::Timer}));
  EXPECT_EQ(items[1].id, timer);

  loop.StopTicker(ticker);
  // Long enough for five more ticks, had the ticker not been stopped; the one-shot timer does not
  // repeat.
  clock.Advance(10s);
  EXPECT_TRUE(Drain(loop).empty());

  std::thread canceller([&] { ctx.Cancel(); });
  // Holds whether the cancel comes before the call or while it blocks.
  EXPECT_EQ(loop.Next().kind, Kind::Cancelled);
  canceller.join();
  EXPECT_EQ(loop.Next().kind, Kind::Cancelled);
  EXPECT_TRUE(ctx.Err().Is(core::ErrCanceled()));
}

TEST(EventLoopTest, TimersResetStopAndStaleFires) {
  core::FakeClock clock;
  EventLoop loop(core::Context::Background(), &clock);

  uint64_t t = loop.AddTimer(5s);
  clock.Advance(4s);
  // Due at 5s at first; this reset at 4s moves it to 9s. Nothing may fire at 8s, and the last
  // second brings it due.
  loop.ResetTimer(t, 5s);
  clock.Advance(4s);
  EXPECT_TRUE(Drain(loop).empty());
  clock.Advance(1s);
  auto fired = Drain(loop);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].kind, Kind::Timer);
  EXPECT_EQ(fired[0].id, t);

  // A fire that was queued but not yet handled is dropped by a reset.
  loop.ResetTimer(t, 1s);
  clock.Advance(1s);
  loop.ResetTimer(t, 1s);
  EXPECT_TRUE(Drain(loop).empty());
  clock.Advance(1s);
  // One fire, not two: the one queued before the second reset is gone for good.
  EXPECT_EQ(Drain(loop).size(), 1u);

  uint64_t u = loop.AddTimer(3s);
  EXPECT_TRUE(loop.StopTimer(u));
  // The first stop removed the timer, so there is nothing left to report as pending.
  EXPECT_FALSE(loop.StopTimer(u));
  clock.Advance(5s);
  EXPECT_TRUE(Drain(loop).empty());
}

TEST(EventLoopTest, StreamsEndOnceAndSourcesTakeTurns) {
  core::FakeClock clock;
  EventLoop loop(core::Context::Background(), &clock);
  auto events = std::make_shared<Chan<FSEvent>>();
  auto errors = std::make_shared<Chan<core::Error>>();
  loop.WatchEvents(events);
  loop.WatchErrors(errors);

  for (int i = 0; i < 100; i++) events->Send(FSEvent{std::to_string(i), kOpWrite});
  errors->Send(core::Error::New("boom"));
  loop.AddTicker(1s);
  clock.Advance(1s);
  // A flood of events does not hold back the tick or the error.
  std::vector<Kind> first;
  // All three sources have something waiting, so three calls serve each of them once despite the
  // hundred events.
  for (int i = 0; i < 3; i++) first.push_back(loop.Next().kind);
  EXPECT_NE(std::find(first.begin(), first.end(), Kind::Tick), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), Kind::Error), first.end());

  events->Close();
  errors->Close();
  int event_count = 0, events_closed = 0, errors_closed = 0;
  std::string last;
  // After the first round 99 events remain, and two stream ends follow: 101 items. One more call
  // would block, since the ticker is not advanced again.
  for (int i = 0; i < 101; i++) {
    LoopItem item = loop.Next();
    if (item.kind == Kind::Event) {
      event_count++;
      last = item.event.Name;
    }
    events_closed += item.kind == Kind::EventsClosed;
    errors_closed += item.kind == Kind::ErrorsClosed;
  }
  // Closing a channel does not discard what was sent before; the last event still arrives.
  EXPECT_EQ(event_count, 99);
  EXPECT_EQ(last, "99");
  EXPECT_EQ(events_closed, 1);
  EXPECT_EQ(errors_closed, 1);
  EXPECT_TRUE(Drain(loop).empty());  // ended streams are not reported again
}

TEST(EventLoopTest, RunDispatchesAndStops) {
  core::FakeClock clock;
  core::Context ctx = core::Context::Background().WithCancel();
  auto events = std::make_shared<Chan<FSEvent>>();
  {
    EventLoop loop(ctx, &clock);
    loop.WatchEvents(events);
    events->Send(FSEvent{"a", kOpCreate});
    events->Send(FSEvent{"b", kOpCreate});
    // Closed before Run starts, so both events and the end are already waiting and no second
    // thread is needed.
    events->Close();
    std::vector<std::string> seen;
    EventLoop::Handlers h;
    h.OnEvent = [&](const FSEvent& e) { seen.push_back(e.Name); };
    EXPECT_FALSE(loop.Run(h));  // the stream's end stops the loop
    EXPECT_EQ(seen, std::vector<std::string>({"a", "b"}));
  }
  {
    EventLoop loop(ctx, &clock);
    int ticks = 0;
    loop.AddTicker(1s);
    EventLoop::Handlers h;
    // Each post moves time on by one period; each tick asks for the next.
    h.OnTick = [&](uint64_t) {
      // The first post advances the clock to tick 1, which posts again, and so on. The third tick
      // stops the loop instead of posting, so Run returns rather than waiting forever.
      if (++ticks == 3) {
        loop.Stop();
      } else {
        loop.Post(0);
      }
    };
    h.OnPosted = [&](uint64_t) { clock.Advance(1s); };
    loop.Post(0);
    EXPECT_FALSE(loop.Run(h));
    EXPECT_EQ(ticks, 3);
  }
  {
    EventLoop loop(ctx, &clock);
    // This block comes last because a cancelled context stays cancelled, and the loops above share
    // it.
    std::thread canceller([&] { ctx.Cancel(); });
    // Without handlers, Run still returns on cancellation and passes on the context's error.
    core::Error err = loop.Run({});
    canceller.join();
    EXPECT_TRUE(err.Is(core::ErrCanceled()));
  }
}

TEST(DebouncerTest, QuietPeriodsPerKey) {
  core::FakeClock clock;
  EventLoop loop(core::Context::Background(), &clock);
  Debouncer debounce(loop, 10s);

  debounce.Touch("a");
  clock.Advance(5s);
  // Moves a from 10s to 15s. b, touched at 5s, is due at 15s as well, so nothing fires at 10s.
  debounce.Touch("a");  // restarts a's quiet period
  debounce.Touch("b");
  clock.Advance(5s);
  EXPECT_TRUE(Drain(loop).empty());
  debounce.Touch("c");
  // c would have been due at 20s; cancelling removes both its timer and its key.
  EXPECT_TRUE(debounce.Cancel("c"));
  EXPECT_FALSE(debounce.Cancel("c"));
  clock.Advance(5s);

  auto items = Drain(loop);
  std::vector<std::string> fired;
  for (const auto& item : items) {
    ASSERT_EQ(item.kind, Kind::Timer);
    if (auto key = debounce.TakeFired(item.id)) fired.push_back(*key);
  }
  // Both fall due at the same moment and come out in the order they were armed.
  EXPECT_EQ(fired, std::vector<std::string>({"a", "b"}));
  EXPECT_TRUE(debounce.PendingKeys().empty());
  // An id the debouncer does not know gives nothing, so its timers can share a loop with others.
  EXPECT_FALSE(debounce.TakeFired(12345));

  debounce.Touch("a");  // a key can start over after firing
  clock.Advance(10s);
  auto again = Drain(loop);
  ASSERT_EQ(again.size(), 1u);
  // TakeFired forgot the key earlier, so this touch created a new timer.
  EXPECT_EQ(debounce.TakeFired(again[0].id), std::optional<std::string>("a"));
}

}  // namespace
}  // namespace vellumark::kit
