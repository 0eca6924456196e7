/*
 * Tests the watcher against real inotify in temporary directories and against a fake notifier
 * whose close can hang. The inotify tests cover naming, order and queue overflow; the fake ones
 * cover what the relays and the time-out do, with a fake clock so that no real seconds pass.
 * Operations return an error that converts to true, so ASSERT_FALSE around a call means it
 * succeeded.
 */
#include "pkg/kit/fswatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/log/capture.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::TempDir;
using vellumark::testing::WriteFile;

// Reads events until one for name with all of ops arrives; gives up when
// the stream ends.
std::optional<FSEvent> WaitFor(FSWatcher& w, const std::string& name, uint32_t ops) {
  // Events that do not match are consumed and lost, so callers must wait for changes in the order
  // they happen. An event with more bits than asked for still matches.
  while (auto ev = w.Events()->Recv()) {
    if (ev->Name == name && (ev->Op & ops) == ops) return ev;
  }
  return std::nullopt;
}

TEST(FSWatcherTest, ReportsChangesOnRealInotify) {
  TempDir dir;
  auto w = NewFSWatcher();
  ASSERT_TRUE(w.ok()) << w.error().Text();
  FSWatcher& watcher = **w;
  std::string d = dir.path().string();
  ASSERT_FALSE(watcher.Add(d));
  EXPECT_EQ(watcher.WatchList(), std::vector<std::string>({d}));

  std::string f = d + "/s.jsonl";
  WriteFile(f, "{}\n");
  // Each change is awaited before the next is made, which ties every event to the step that caused
  // it.
  ASSERT_TRUE(WaitFor(watcher, f, kOpCreate));
  { std::ofstream(f, std::ios::app) << "{}\n"; }
  ASSERT_TRUE(WaitFor(watcher, f, kOpWrite));
  chmod(f.c_str(), 0600);
  ASSERT_TRUE(WaitFor(watcher, f, kOpChmod));
  fs::rename(f, d + "/moved.jsonl");
  // One rename gives two events in this order: RENAME under the old name, then CREATE under the
  // new one.
  ASSERT_TRUE(WaitFor(watcher, f, kOpRename));
  ASSERT_TRUE(WaitFor(watcher, d + "/moved.jsonl", kOpCreate));
  fs::remove(d + "/moved.jsonl");
  auto removed = WaitFor(watcher, d + "/moved.jsonl", kOpRemove);
  ASSERT_TRUE(removed);
  // Compares the whole set, where WaitFor would also have accepted further bits.
  EXPECT_EQ(removed->OpString(), "REMOVE");

  // A watched file reports about itself under its own path.
  WriteFile(d + "/single", "x");
  ASSERT_FALSE(watcher.Add(d + "/single"));
  { std::ofstream(d + "/single", std::ios::app) << "y"; }
  ASSERT_TRUE(WaitFor(watcher, d + "/single", kOpWrite));

  EXPECT_TRUE(watcher.Remove(d + "/never").Is(ErrNonExistentWatch()));
  EXPECT_FALSE(watcher.Remove(d));
  // The system's own error text has to come through to the caller.
  EXPECT_TRUE(watcher.Add(d + "/missing").Text().find("no such file or directory") != std::string::npos);
  EXPECT_FALSE(watcher.Close());
  // Recv returns empty instead of blocking, which shows that the stream has ended.
  EXPECT_FALSE(watcher.Events()->Recv());
  EXPECT_FALSE(watcher.Errors()->Recv());
  EXPECT_TRUE(watcher.Add(d).Is(ErrWatcherClosed()));
}

TEST(FSWatcherTest, BurstWhileConsumerIsBusyArrivesInOrder) {
  TempDir dir;
  auto w = NewFSWatcher();
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Add(dir.path().string()));
  const int kFiles = 3000;
  // All files are created before the first event is read, so the events have to queue up in the
  // meantime.
  for (int i = 0; i < kFiles; i++) WriteFile(dir.path() / ("f" + std::to_string(i)), "");
  int next = 0;
  while (next < kFiles) {
    auto ev = (*w)->Events()->Recv();
    ASSERT_TRUE(ev);
    // Other kinds of change to the same files may come in between; only the creations are counted.
    if (!ev->Has(kOpCreate)) continue;
    // Compared with the next expected index, so a lost, repeated or swapped creation fails at
    // once.
    ASSERT_EQ(ev->Name, (dir.path() / ("f" + std::to_string(next))).string());
    next++;
  }
}

TEST(FSWatcherTest, KernelQueueOverflowIsARecognisableError) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  // If the limit cannot be read it stays 0 and the test is skipped; a very large limit would need
  // too many files.
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "inotify queue limit " << limit;
  TempDir dir;
  // Starts paused, so the reader leaves the kernel queue to fill up.
  auto n = InotifyNotifier::New(InotifyOptions{true});
  ASSERT_TRUE(n.ok());
  auto notifier = *n;
  FSWatcher watcher(notifier);
  ASSERT_FALSE(watcher.Add(dir.path().string()));
  // Each new file queues at least one event, so ten more files than the limit overflow the queue:
  // with a limit of 16384, 16394 files are written.
  for (long i = 0; i < limit + 10; i++) WriteFile(dir.path() / std::to_string(i), "");
  // Only now does the reader drain the queue and meet the overflow record.
  notifier->Resume();
  auto err = watcher.Errors()->Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrEventOverflow()));
}

// A notifier under the test's control: bounded streams (a relay that stops
// reading would block its sender) and a Close that can be made to hang.
class FakeNotifier : public Notifier {
 public:
  // With room for one item, a second Send has to wait until a relay has taken the first.
  std::shared_ptr<Chan<FSEvent>> events = std::make_shared<Chan<FSEvent>>(1);
  std::shared_ptr<Chan<core::Error>> errors = std::make_shared<Chan<core::Error>>(1);
  bool hang_close = false;
  // Raised by the test to let a hanging Close go on.
  Signal release;
  std::atomic<int> close_calls{0};

  core::Error Add(const std::string&) override { return {}; }
  core::Error AddWith(const std::string&, const WatchOptions&) override { return {}; }
  core::Error Remove(const std::string&) override { return {}; }
  std::vector<std::string> WatchList() override { return {}; }
  core::Error Close() override {
    close_calls++;
    // The streams stay open while this waits, as they would with a notifier that is stuck.
    if (hang_close) release.Wait();
    events->Close();
    errors->Close();
    return {};
  }
  std::shared_ptr<Chan<FSEvent>> Events() override { return events; }
  std::shared_ptr<Chan<core::Error>> Errors() override { return errors; }
};

TEST(FSWatcherTest, HangingCloseIsAbandonedAfterTimeout) {
  vellumark::testing::RecordedLog rec;
  core::FakeClock clock;
  auto fake = std::make_shared<FakeNotifier>();
  fake->hang_close = true;
  FSWatcher watcher(fake, FSWatcherOptions{std::chrono::seconds(5), &clock});

  std::atomic<bool> returned{false};
  core::Error result;
  // Close blocks until the fake clock moves, so it runs on its own thread while the test advances
  // the time.
  std::thread closer([&] {
    result = watcher.Close();
    returned = true;
  });
  // Advancing before the timer exists would not count towards it, and Close would then wait
  // forever.
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Waiters() > 0; })) << "no timer armed";
  // One millisecond short of the five seconds; the next step reaches exactly 5000.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(returned);
  clock.Advance(std::chrono::milliseconds(1));
  // The join also makes it sound to read result here without a lock.
  closer.join();
  EXPECT_TRUE(result.Is(ErrCloseTimedOut()));
  EXPECT_EQ(result.Text(), "timed out closing filesystem watcher");
  auto warnings = rec.Find("Timed out closing filesystem watcher; abandoning it");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].attrs[0].key, "timeout");
  EXPECT_EQ(warnings[0].attrs[0].value, "5s");
  // Both public streams end.
  EXPECT_FALSE(watcher.Events()->Recv());
  EXPECT_FALSE(watcher.Errors()->Recv());
  // The abandoned notifier can still deliver without blocking: its output
  // is drained (a bounded stream would otherwise stop this sender).
  for (int i = 0; i < 100; i++) ASSERT_TRUE(fake->events->Send(FSEvent{"x", kOpWrite}));
  for (int i = 0; i < 100; i++) ASSERT_TRUE(fake->errors->Send(core::Error::New("late")));
  // Lets the helper thread finish its Close, which closes the fake's streams and so ends the
  // draining relays.
  fake->release.Raise();
}

TEST(FSWatcherTest, UnreadEventsWaitInOrderWithoutBlockingTheNotifier) {
  auto fake = std::make_shared<FakeNotifier>();
  FSWatcher watcher(fake);
  // The notifier's own stream holds one item; every send beyond that needs
  // the relay to keep taking them although nobody reads the watcher.
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(fake->events->Send(FSEvent{std::to_string(i), kOpCreate}));
  ASSERT_TRUE(fake->errors->Send(core::Error::New("e1")));
  ASSERT_TRUE(fake->errors->Send(core::Error::New("e2")));
  for (int i = 0; i < 1000; i++) {
    auto ev = watcher.Events()->Recv();
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->Name, std::to_string(i));
  }
  // Errors pass through a relay of their own, so a thousand unread events do not hold them up.
  EXPECT_EQ(watcher.Errors()->Recv()->Text(), "e1");
  EXPECT_EQ(watcher.Errors()->Recv()->Text(), "e2");
  EXPECT_FALSE(watcher.Close());
}

TEST(FSWatcherTest, CleanCloseDropsEventsNotYetTaken) {
  auto fake = std::make_shared<FakeNotifier>();
  FSWatcher watcher(fake);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(fake->events->Send(FSEvent{std::to_string(i), kOpWrite}));
  // Waits until all ten have reached the public stream, so that the close has to discard items
  // already queued for the consumer.
  ASSERT_TRUE(testing::WaitUntil([&] { return watcher.Events()->Size() >= 10; })) << watcher.Events()->Size() << " events";
  EXPECT_FALSE(watcher.Close());
  // One close of the watcher must reach the notifier exactly once.
  EXPECT_EQ(fake->close_calls, 1);
  // The relay ends the public stream once it sees the notifier's end.
  ASSERT_TRUE(testing::WaitUntil([&] { return watcher.Events()->Closed(); })) << "events never closed";
  EXPECT_FALSE(watcher.Events()->Recv());
  EXPECT_FALSE(watcher.Errors()->Recv());
}

TEST(FSOpStringTest, Names) {
  EXPECT_EQ(FSOpString(0), "");
  EXPECT_EQ(FSOpString(kOpCreate | kOpWrite), "CREATE|WRITE");
  // The bits are given in reverse to show that the order of the names does not depend on the
  // caller.
  EXPECT_EQ(FSOpString(kOpChmod | kOpRename | kOpRemove), "REMOVE|RENAME|CHMOD");
}

}  // namespace
}  // namespace vellumark::kit
