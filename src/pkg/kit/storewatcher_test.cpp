#include "pkg/kit/storewatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"
#include "testing/racing_notifier.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;

// Long enough for a loaded machine; a hang becomes a failure that says what
// was awaited.
constexpr std::chrono::seconds kStoreWatchWait{30};
using vellumark::testing::TempDir;

// A backend that follows `target` down from its nearest existing folder and
// records what the kit hands it; tests wait on what it saw.
class Recorder : public StoreBackend {
 public:
  explicit Recorder(std::string target, std::function<bool(const std::string&)> exists = nullptr)
      : target_(std::move(target)), exists_(std::move(exists)) {}

  core::Error Setup(StoreWatcher& w) override {
    core::Error err = Place(w);
    w.StoreAbsent(!IsDirectory(target_));
    Note("setup");
    return err;
  }
  void OnEvent(StoreWatcher& w, const FSEvent& ev) override {
    if (ev.Has(kOpCreate) && IsDirectory(ev.Name)) (void)Place(w);
    if (DirName(ev.Name) == target_ && ev.Has(kOpWrite)) {
      // A write to a file named "fail" ends the watch with an error.
      if (BaseName(ev.Name) == "fail") w.Fail(core::Error::New("bad write"));
      w.Settle(ev.Name);
      Note("write " + BaseName(ev.Name));
    }
  }
  void OnStart(StoreWatcher& w) override {
    Note("start");
    if (finish_on_start_) w.Finish();
  }
  void OnSettled(StoreWatcher& w, const std::string& key) override {
    Note("settled " + BaseName(key));
    if (BaseName(key) == "last") w.Finish();
  }
  void OnReconcile(StoreWatcher& w) override {
    w.StoreAbsent(!IsDirectory(target_));
    Note("reconcile");
  }
  void OnPoll(StoreWatcher&) override { Note("poll"); }
  void OnClosed(StoreWatcher&, bool events) override { Note(events ? "events closed" : "errors closed"); }
  void OnStop(StoreWatcher& w) override {
    if (fail_at_stop_) w.Fail(core::Error::New("last pass failed"));
    Note("stop");
  }

  core::Error Place(StoreWatcher& w) {
    auto watched = w.WatchDeepest(target_, nullptr, exists_);
    if (!watched) return watched.error();
    std::lock_guard lk(mu_);
    watched_ = *watched;
    cv_.notify_all();
    return {};
  }
  void Note(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Waits until `what` was seen `times` times; a failure at the limit.
  void WaitFor(const std::string& what, int times = 1) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kStoreWatchWait, [&] { return Count(what) >= times; })) {
      ADD_FAILURE() << "\"" << what << "\" seen " << Count(what) << " of " << times << " times";
    }
  }
  void WaitWatching(const std::string& dir) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kStoreWatchWait, [&] { return watched_ == dir; })) {
      ADD_FAILURE() << "never watched " << dir << " (watching \"" << watched_ << "\")";
    }
  }
  int Seen(const std::string& what) {
    std::lock_guard lk(mu_);
    return Count(what);
  }
  std::string Watched() {
    std::lock_guard lk(mu_);
    return watched_;
  }
  bool finish_on_start_ = false;
  bool fail_at_stop_ = false;

 private:
  int Count(const std::string& what) const { return static_cast<int>(std::count(seen_.begin(), seen_.end(), what)); }
  std::string target_;
  std::function<bool(const std::string&)> exists_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::string watched_;
};

// The store's levels may be created just before a watch on their parent is
// placed (the agent makes its store in one go): no event comes for them,
// so the walk must go on down by itself.
// The level a store that is not there yet is watched from: a file or a
// link to nothing on the way is climbed past like a missing folder.
TEST(StoreWatcher, NearestDirectoryOfAPath) {
  TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "a/b");
  testing::WriteFile(dir.path() / "a/file", "x");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "a/dangling");
  std::filesystem::create_directory_symlink(dir.path() / "a/b", dir.path() / "a/linked");
  const struct {
    std::string path, want;
  } cases[] = {
      {root + "/a/b", root + "/a/b"},
      {root + "/a/b/c/d", root + "/a/b"},
      {root + "/a/file/c", root + "/a"},
      {root + "/a/dangling/c", root + "/a"},
      {root + "/a/linked/c", root + "/a/linked"},  // links are followed
      {"/", "/"},
      {"no-such-level-here/x", "."},  // relative: the working directory
  };
  for (const auto& c : cases) EXPECT_EQ(NearestDirectory(c.path), c.want) << c.path;
}

TEST(StoreWatcher, FollowsALevelCreatedWhileItsParentIsWatched) {
  struct Case {
    const char* name;
    const char* existing;  // below the temp dir, before the set-up
    const char* raced;     // created just before the watch on `existing`
  } cases[] = {
      {"the last level", "home/.agent", "home/.agent/sessions"},
      {"two levels", "home", "home/.agent/sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = (dir.path() / "home/.agent/sessions").string();
    fs::create_directories(dir.path() / c.existing);
    auto real = InotifyNotifier::New();
    ASSERT_TRUE(real.ok());
    StoreWatcherOptions opts;
    opts.NewNotifier = [&] {
      return std::make_shared<testing::RacingNotifier>(*real, (dir.path() / c.existing).string(),
                                                       (dir.path() / c.raced).string());
    };
    Recorder rec(target);
    core::Context ctx = core::Context::Background().WithCancel();
    ctx.Cancel();
    StoreWatcher(rec, opts).Run(ctx);
    EXPECT_EQ(rec.Watched(), target);
  }
}

// Started before the store exists: the nearest existing folder is watched
// and the watch moves down level by level as the agent creates them; a
// write in the store then settles after the quiet period of the fake clock.
TEST(StoreWatcher, WaitsForTheStoreThenSettlesItsWrites) {
  TempDir dir;
  const fs::path store = dir.path() / "home/.agent/sessions";
  core::FakeClock clock;
  StoreWatcherOptions opts;
  opts.Clock = &clock;
  opts.Settle = std::chrono::seconds(10);
  Recorder rec(store.string());
  StoreWatcher w(rec, opts);
  w.Start(core::Context::Background());
  rec.WaitFor("setup");
  EXPECT_EQ(rec.Watched(), dir.path().string());
  fs::create_directories(store);
  rec.WaitWatching(store.string());

  testing::WriteFile(store / "a.jsonl", "{}\n");
  rec.WaitFor("write a.jsonl");
  clock.Advance(std::chrono::seconds(9));
  // An append: a truncating write makes two events, and the second could
  // come after the clock moved on below.
  std::ofstream(store / "a.jsonl", std::ios::app) << "{}\n";
  rec.WaitFor("write a.jsonl", 2);
  // The second write restarted the quiet period: 9 s more are not enough.
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(rec.Seen("settled a.jsonl"), 0);
  clock.Advance(std::chrono::seconds(1));
  rec.WaitFor("settled a.jsonl");
  EXPECT_FALSE(w.Stop());
  EXPECT_EQ(rec.Seen("stop"), 1);
  EXPECT_EQ(rec.Seen("settled a.jsonl"), 1);
}

// Waits until the loop has armed `timers` timers of the fake clock (the
// next pass is armed after the previous one ran).
void WaitArmed(core::FakeClock& clock, size_t timers = 1) {
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Waiters() >= timers; })) << clock.Waiters() << " of " << timers << " timers armed";
}

// The periodic pass follows the fake clock; stopping runs the last pass
// once, and a second Stop neither waits nor runs it again.
TEST(StoreWatcher, ReconcilesOnItsPeriodAndStopsOnce) {
  TempDir dir;
  core::FakeClock clock;
  StoreWatcherOptions opts;
  opts.Clock = &clock;
  opts.Reconcile = std::chrono::seconds(30);
  Recorder rec(dir.path().string());
  StoreWatcher w(rec, opts);
  w.Start(core::Context::Background());
  rec.WaitFor("setup");
  // The period starts once the loop runs, just after the set-up.
  WaitArmed(clock);
  EXPECT_EQ(rec.Seen("reconcile"), 0);
  clock.Advance(std::chrono::seconds(30));
  rec.WaitFor("reconcile");
  WaitArmed(clock);
  clock.Advance(std::chrono::seconds(30));
  rec.WaitFor("reconcile", 2);
  EXPECT_FALSE(w.Stop());
  EXPECT_FALSE(w.Stop());
  EXPECT_EQ(rec.Seen("stop"), 1);
}

// While the backend says its store is absent, the pass comes at the
// shorter period; once the store is there, at the long one again.
TEST(StoreWatcher, LooksForAnAbsentStoreMoreOften) {
  TempDir dir;
  const fs::path store = dir.path() / "sessions";
  core::FakeClock clock;
  StoreWatcherOptions opts;
  opts.Clock = &clock;
  opts.Reconcile = std::chrono::minutes(10);
  opts.ReconcileWhileAbsent = std::chrono::seconds(5);
  Recorder rec(store.string());
  StoreWatcher w(rec, opts);
  w.Start(core::Context::Background());
  rec.WaitFor("setup");
  WaitArmed(clock);
  clock.Advance(std::chrono::seconds(5));
  rec.WaitFor("reconcile");
  fs::create_directories(store);
  WaitArmed(clock);
  clock.Advance(std::chrono::seconds(5));
  rec.WaitFor("reconcile", 2);
  // The store is there now: 5 s more are not enough, 10 min are.
  WaitArmed(clock);
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(rec.Seen("reconcile"), 2);
  clock.Advance(std::chrono::minutes(10) - std::chrono::seconds(5));
  rec.WaitFor("reconcile", 3);
  EXPECT_FALSE(w.Stop());
}

// The cheap check comes on its own period between passes, also after the
// notifier's streams ended when the watch outlives its notifier; otherwise
// their end ends the watch.
TEST(StoreWatcher, PollsBetweenPassesAndMayOutliveItsNotifier) {
  for (bool outlives : {false, true}) {
    SCOPED_TRACE(outlives);
    TempDir dir;
    core::FakeClock clock;
    auto real = InotifyNotifier::New();
    ASSERT_TRUE(real.ok());
    StoreWatcherOptions opts;
    opts.Clock = &clock;
    opts.Poll = std::chrono::milliseconds(250);
    opts.Reconcile = std::chrono::seconds(60);
    opts.OutlivesNotifier = outlives;
    opts.NewNotifier = [&] { return *real; };
    Recorder rec(dir.path().string());
    StoreWatcher w(rec, opts);
    w.Start(core::Context::Background());
    rec.WaitFor("start");
    WaitArmed(clock, 2);
    clock.Advance(std::chrono::milliseconds(250));
    rec.WaitFor("poll");
    EXPECT_EQ(rec.Seen("reconcile"), 0);
    (*real)->Close();
    if (outlives) {
      rec.WaitFor("events closed");
      rec.WaitFor("errors closed");
      WaitArmed(clock, 2);
      clock.Advance(std::chrono::milliseconds(250));
      rec.WaitFor("poll", 2);
      EXPECT_EQ(rec.Seen("stop"), 0);
    } else {
      rec.WaitFor("stop");
    }
    EXPECT_FALSE(w.Stop());
    EXPECT_EQ(rec.Seen("stop"), 1);
  }
}

// A key touched again and again settles no later than the longest wait
// after its first touch.
TEST(StoreWatcher, CapsTheQuietPeriodOfABurst) {
  TempDir dir;
  core::FakeClock clock;
  StoreWatcherOptions opts;
  opts.Clock = &clock;
  opts.Settle = std::chrono::milliseconds(300);
  opts.SettleMaxWait = std::chrono::seconds(2);
  Recorder rec(dir.path().string());
  StoreWatcher w(rec, opts);
  w.Start(core::Context::Background());
  rec.WaitFor("start");

  // One append is one write event (a truncating write makes two).
  const fs::path file = dir.path() / "a.jsonl";
  for (int i = 1; i <= 8; ++i) {
    std::ofstream(file, std::ios::app) << "x";
    rec.WaitFor("write a.jsonl", i);
    if (i < 8) clock.Advance(std::chrono::milliseconds(250));
  }
  // Last touch 1.75 s after the first: 0.25 s are left, not 0.3 s.
  clock.Advance(std::chrono::milliseconds(249));
  EXPECT_EQ(rec.Seen("settled a.jsonl"), 0);
  clock.Advance(std::chrono::milliseconds(1));
  rec.WaitFor("settled a.jsonl");
  EXPECT_FALSE(w.Stop());
}

// A backend's failure ends the watch: OnStop still runs (and may add its
// own failure on a line of its own), and Stop keeps returning the error.
TEST(StoreWatcher, EndsOnTheBackendsFailure) {
  for (bool fail_at_stop : {false, true}) {
    SCOPED_TRACE(fail_at_stop);
    TempDir dir;
    Recorder rec(dir.path().string());
    rec.fail_at_stop_ = fail_at_stop;
    StoreWatcher w(rec);
    ASSERT_FALSE(w.StartAfterSetup(core::Context::Background()));
    testing::WriteFile(dir.path() / "fail", "x");
    const std::string want = fail_at_stop ? "bad write\nlast pass failed" : "bad write";
    EXPECT_TRUE(w.Wait(core::Context::Background()));
    EXPECT_EQ(rec.Seen("stop"), 1);
    EXPECT_EQ(w.Stop().Text(), want);
    EXPECT_EQ(w.Stop().Text(), want);
  }
}


// A store that cannot be watched is said to the user, since the watch goes
// on and would save nothing; the loop still runs until it is stopped.
TEST(StoreWatcher, SaysWhenTheStoreCannotBeWatched) {
  TempDir dir;
  // A path too long to name counts as there (it is not known to be
  // missing), and the watch on it fails.
  const std::string target = (dir.path() / std::string(300, 'h')).string();
  auto there = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 || errno != ENOENT;
  };
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    StoreWatcherOptions opts;
    if (named) opts.AgentName = "Some Agent";
    Recorder rec(target, there);
    core::Context ctx = core::Context::Background().WithCancel();
    ctx.Cancel();
    ::testing::internal::CaptureStderr();
    core::Error err = StoreWatcher(rec, opts).Run(ctx);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.Is(core::ErrCanceled())) << err.Text();
    EXPECT_EQ(rec.Seen("stop"), 1);
    if (named) {
      EXPECT_NE(said.find("Some Agent sessions are not saved live: inotify_add_watch "), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

// Started after its set-up: the watches are in place when the call returns
// (a write right after it is seen), or the set-up's error comes back with
// nothing running and nothing said to the user.
TEST(StoreWatcher, StartsAfterItsSetUpOrReturnsItsError) {
  TempDir dir;
  const fs::path store = dir.path() / "sessions";
  fs::create_directories(store);
  StoreWatcherOptions opts;
  opts.AgentName = "Some Agent";
  opts.Settle = std::chrono::milliseconds(1);
  {
    Recorder rec(store.string());
    StoreWatcher w(rec, opts);
    ASSERT_FALSE(w.StartAfterSetup(core::Context::Background()));
    EXPECT_EQ(rec.Seen("setup"), 1);
    EXPECT_EQ(rec.Watched(), store.string());
    testing::WriteFile(store / "a.jsonl", "{}\n");
    rec.WaitFor("settled a.jsonl");
    EXPECT_EQ(rec.Seen("start"), 1);
    EXPECT_FALSE(w.Stop());
    EXPECT_EQ(rec.Seen("stop"), 1);
  }
  const std::string unwatchable = (dir.path() / std::string(300, 'h')).string();
  Recorder rec(unwatchable, [](const std::string&) { return true; });
  StoreWatcher w(rec, opts);
  ::testing::internal::CaptureStderr();
  core::Error err = w.StartAfterSetup(core::Context::Background());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(err.Text().find("inotify_add_watch"), std::string::npos) << err.Text();
  EXPECT_EQ(rec.Seen("start"), 0);
  EXPECT_FALSE(w.Stop());
  EXPECT_EQ(rec.Seen("stop"), 0);
}

// A backend may end the watch itself, from its first pass or from any
// later hook: the last pass still runs, the result is no error, and a
// caller waiting for the end sees it (while one waiting under an ended
// context is let go).
TEST(StoreWatcher, ABackendEndsTheWatchAndWaitersSeeIt) {
  TempDir dir;
  const fs::path store = dir.path() / "sessions";
  fs::create_directories(store);
  StoreWatcherOptions opts;
  opts.Settle = std::chrono::milliseconds(1);
  {
    Recorder rec(store.string());
    rec.finish_on_start_ = true;
    EXPECT_FALSE(StoreWatcher(rec, opts).Run(core::Context::Background()));
    EXPECT_EQ(rec.Seen("stop"), 1);
  }
  Recorder rec(store.string());
  StoreWatcher w(rec, opts);
  core::Context gone = core::Context::Background().WithCancel();
  gone.Cancel();
  EXPECT_FALSE(w.Wait(gone));
  w.Start(core::Context::Background());
  rec.WaitFor("start");
  testing::WriteFile(store / "last", "x");
  EXPECT_TRUE(w.Wait(core::Context::Background()));
  EXPECT_EQ(rec.Seen("stop"), 1);
  EXPECT_FALSE(w.Stop());
}

// A pass keeps the watches and stamps of what is still in the store: the
// rest go, each said to the caller (a watch the notifier had lost already
// fails to go), in path order.
TEST(StoreWatcher, APassKeepsOnlyWhatIsStillThere) {
  TempDir dir;
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(),
                    c = (dir.path() / "c").string();
  for (const auto& d : {a, b, c}) fs::create_directories(d);
  struct Pass : StoreBackend {
    std::function<void(StoreWatcher&)> setup;
    core::Error Setup(StoreWatcher& w) override {
      setup(w);
      return {};
    }
    void OnEvent(StoreWatcher&, const FSEvent&) override {}
  } pass;
  std::vector<std::string> failed, dropped;
  pass.setup = [&](StoreWatcher& w) {
    for (const auto& d : {a, b, c}) ASSERT_FALSE(w.Watch(d));
    ASSERT_FALSE(w.notifier()->Remove(b));
    w.UnwatchExcept({a}, [&](const std::string& path, const core::Error& err) {
      EXPECT_TRUE(err.Is(ErrNonExistentWatch())) << err.Text();
      failed.push_back(path);
    });
    EXPECT_EQ(w.Watched(), std::set<std::string>{a});
    EXPECT_EQ(w.notifier()->WatchList(), std::vector<std::string>{a});
    w.UnwatchExcept({});
    EXPECT_TRUE(w.Watched().empty());

    for (const auto& p : {c, b, a}) w.Record(p, FileStamp{1, 1});
    w.ForgetStampsExcept({b}, [&](const std::string& path) { dropped.push_back(path); });
    EXPECT_FALSE(w.Changed(b, FileStamp{1, 1}));
    EXPECT_TRUE(w.Changed(a, FileStamp{1, 1}));
    w.ForgetStampsExcept({});
    EXPECT_TRUE(w.Stamps().empty());
  };
  StoreWatcher w(pass);
  ASSERT_FALSE(w.StartAfterSetup(core::Context::Background()));
  EXPECT_FALSE(w.Stop());
  EXPECT_EQ(failed, std::vector<std::string>{b});
  EXPECT_EQ(dropped, (std::vector<std::string>{a, c}));
}

// Follows `target` with one LevelWatch as the agents' watchers do: each
// create or remove looks the nearest existing level up again and moves the
// watch there. Records the events, each level moved to with the watches
// held then, and every failed removal of an old level's watch.
class LevelFollower : public StoreBackend {
 public:
  explicit LevelFollower(std::string target) : target_(std::move(target)) {}

  core::Error Setup(StoreWatcher& w) override { return Follow(w); }
  void OnEvent(StoreWatcher& w, const FSEvent& ev) override {
    {
      std::lock_guard lk(mu_);
      events_.push_back(ev.Name);
      cv_.notify_all();
    }
    if (ev.Has(kOpCreate) || ev.Has(kOpRemove)) (void)Follow(w);
  }

  core::Error Follow(StoreWatcher& w) {
    const ExistingLevel level = NearestExistingLevel(target_, true);
    auto moved = level_.MoveTo(w, level.Path, [&](const std::string& path, const core::Error& err) {
      std::lock_guard lk(mu_);
      failed_.push_back({path, err});
    });
    if (!moved) return moved.error();
    std::lock_guard lk(mu_);
    if (*moved) levels_.push_back({level_.Path(), w.Watched()});
    cv_.notify_all();
    return {};
  }
  // Waits for the watch to be on dir and returns the watches held once it
  // moved there (none, and a failure, at the limit).
  std::set<std::string> WaitLevel(const std::string& dir) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kStoreWatchWait, [&] { return !levels_.empty() && levels_.back().first == dir; })) {
      ADD_FAILURE() << "the watch never moved to " << dir;
      return {};
    }
    return levels_.back().second;
  }
  std::vector<std::string> WaitEvent(const std::string& path) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kStoreWatchWait, [&] { return std::find(events_.begin(), events_.end(), path) != events_.end(); })) {
      ADD_FAILURE() << "no event for " << path;
    }
    return events_;
  }
  std::vector<std::pair<std::string, core::Error>> Failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }

 private:
  std::string target_;
  LevelWatch level_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, std::set<std::string>>> levels_;
  std::vector<std::pair<std::string, core::Error>> failed_;
};

// Runs its moves in the set-up, on the watcher's task as a backend does.
struct LevelMover : StoreBackend {
  std::function<void(StoreWatcher&)> setup;
  core::Error Setup(StoreWatcher& w) override {
    setup(w);
    return {};
  }
  void OnEvent(StoreWatcher&, const FSEvent&) override {}
};

// The store appears level by level: the one watch moves down with it and
// the level left is no longer watched (a write there sends nothing), and
// back up when a level goes. A watch the notifier dropped with its removed
// directory is the only removal that may fail.
TEST(LevelWatch, MovesDownAsTheStoreAppearsAndBackUpWhenALevelGoes) {
  TempDir dir;
  const fs::path home = dir.path() / "home", agent = home / ".agent", store = agent / "sessions";
  fs::create_directories(home);
  LevelFollower follow(store.string());
  StoreWatcher w(follow);
  ASSERT_FALSE(w.StartAfterSetup(core::Context::Background()));
  EXPECT_EQ(follow.WaitLevel(home.string()), std::set<std::string>{home.string()});

  fs::create_directories(agent);
  EXPECT_EQ(follow.WaitLevel(agent.string()), std::set<std::string>{agent.string()});
  testing::WriteFile(home / "left-behind", "x");
  fs::create_directories(store);
  EXPECT_EQ(follow.WaitLevel(store.string()), std::set<std::string>{store.string()});
  testing::WriteFile(store / "a.jsonl", "{}\n");
  const auto events = follow.WaitEvent((store / "a.jsonl").string());
  EXPECT_EQ(std::count(events.begin(), events.end(), (home / "left-behind").string()), 0);

  fs::remove_all(store);
  EXPECT_EQ(follow.WaitLevel(agent.string()), std::set<std::string>{agent.string()});
  EXPECT_FALSE(w.Stop());
  for (const auto& [path, err] : follow.Failed()) {
    EXPECT_EQ(path, store.string());
    EXPECT_TRUE(err.Is(ErrNonExistentWatch())) << err.Text();
  }
}

// The moves a backend makes on its own task, each case from a watch on
// `from`: where the watch is after it and what MoveTo said.
TEST(LevelWatch, MovesOnlyWhenTheLevelChangedAndKeepsTheOldWatchOnAFailure) {
  TempDir dir;
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(),
                    missing = (dir.path() / "missing").string();
  struct Case {
    const char* name;
    std::function<void(const std::string& from)> before;  // what happens to the store first
    std::string to;
    bool by_identity;  // MoveTo given what `to` is now
    std::string want_error;  // "" for none
    bool want_moved;
    std::set<std::string> want_watched;
  } cases[] = {
      {"another level", nullptr, b, false, "", true, {b}},
      {"the same level", nullptr, a, false, "", false, {a}},
      {"a level that cannot be watched", nullptr, missing, false, "no such file", false, {a}},
      {"the same directory", nullptr, a, true, "", false, {a}},
      {"the level made anew",
       [](const std::string& from) {
         // Moved aside, not removed, so that the new one cannot take its
         // inode number.
         fs::rename(from, from + ".old");
         fs::create_directories(from);
       },
       a, true, "", true, {a}},
      {"another level, by identity", nullptr, b, true, "", true, {b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(a + ".old");
    for (const auto& d : {a, b}) fs::create_directories(d);
    LevelMover mover;
    mover.setup = [&](StoreWatcher& w) {
      LevelWatch level;
      struct stat st {};
      ASSERT_EQ(::stat(a.c_str(), &st), 0);
      auto first = c.by_identity ? level.MoveTo(w, a, st) : level.MoveTo(w, a);
      ASSERT_TRUE(first.ok() && *first);
      const ino_t old_ino = st.st_ino;
      if (c.before) c.before(a);
      core::Result<bool> moved = false;
      if (c.by_identity) {
        ASSERT_EQ(::stat(c.to.c_str(), &st), 0);
        if (c.to == a && c.before) { ASSERT_NE(st.st_ino, old_ino) << "the directory was not made anew"; }
        moved = level.MoveTo(w, c.to, st);
      } else {
        moved = level.MoveTo(w, c.to);
      }
      if (c.want_error.empty()) {
        ASSERT_TRUE(moved.ok()) << moved.error().Text();
        EXPECT_EQ(*moved, c.want_moved);
        EXPECT_EQ(level.Path(), c.to);
      } else {
        ASSERT_FALSE(moved.ok());
        EXPECT_NE(moved.error().Text().find(c.want_error), std::string::npos) << moved.error().Text();
        EXPECT_EQ(level.Path(), a);
      }
      EXPECT_EQ(w.Watched(), c.want_watched);
      const auto live = w.notifier()->WatchList();
      EXPECT_EQ(std::set<std::string>(live.begin(), live.end()), c.want_watched);
    };
    StoreWatcher w(mover);
    ASSERT_FALSE(w.StartAfterSetup(core::Context::Background()));
    EXPECT_FALSE(w.Stop());
  }
}

// A level whose watch the notifier dropped (its directory went and came
// back between two looks) is watched again when the caller says what it
// is; a walk that placed its own watches hands each over with Placed, and
// Drop leaves nothing watched.
TEST(LevelWatch, RewatchesADroppedLevelAndHandsOverPlacedOnes) {
  TempDir dir;
  const std::string top = dir.path().string(), store = (dir.path() / "x/y").string();
  fs::create_directories(store);
  LevelMover mover;
  mover.setup = [&](StoreWatcher& w) {
    LevelWatch level;
    struct stat st {};
    ASSERT_EQ(::stat(top.c_str(), &st), 0);
    ASSERT_TRUE(*level.MoveTo(w, top, st));
    ASSERT_FALSE(w.notifier()->Remove(top));
    std::vector<std::string> failed;
    auto moved = level.MoveTo(w, top, st, [&](const std::string& path, const core::Error& err) {
      EXPECT_TRUE(err.Is(ErrNonExistentWatch())) << err.Text();
      failed.push_back(path);
    });
    ASSERT_TRUE(moved.ok() && *moved);
    EXPECT_EQ(failed, std::vector<std::string>{top});
    EXPECT_EQ(w.notifier()->WatchList(), std::vector<std::string>{top});

    std::vector<std::string> placed;
    auto deepest = w.WatchDeepest(store, [&](const std::string& d) {
      if (level.Placed(w, d)) placed.push_back(d);
    });
    ASSERT_TRUE(deepest.ok());
    EXPECT_EQ(*deepest, store);
    // The walk starts at the store itself, which is there.
    EXPECT_EQ(placed, std::vector<std::string>{store});
    EXPECT_EQ(w.Watched(), std::set<std::string>{store});
    EXPECT_FALSE(level.Placed(w, store));
    level.Drop(w);
    EXPECT_EQ(level.Path(), "");
    EXPECT_TRUE(w.Watched().empty());
    EXPECT_TRUE(w.notifier()->WatchList().empty());
  };
  StoreWatcher w(mover);
  ASSERT_FALSE(w.StartAfterSetup(core::Context::Background()));
  EXPECT_FALSE(w.Stop());
}

// One watch of a store at a time: a second start is refused while the
// first holds the place, and only the holder gives it up.
TEST(SoleWatch, RefusesASecondWatchUntilTheFirstEnds) {
  SoleWatch sole("x: a watcher is already running");
  int first, second;
  EXPECT_FALSE(sole.Claim(&first));
  for (const void* again : {static_cast<const void*>(&second), static_cast<const void*>(&first)}) {
    EXPECT_EQ(sole.Claim(again).Text(), "x: a watcher is already running");
  }
  sole.Release(&second);
  EXPECT_TRUE(sole.Claim(&second));
  sole.Release(&first);
  EXPECT_FALSE(sole.Claim(&second));
}

}  // namespace
}  // namespace vellumark::kit
