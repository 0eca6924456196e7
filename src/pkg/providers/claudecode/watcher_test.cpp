// The live watcher on real inotify over a temporary Claude Code store.
#include "pkg/providers/claudecode/watcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/testutil_test.h"
#include "pkg/providers/claudecode/watchtest_test.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestEnv;
using watchtest::Append;
using watchtest::FixtureLines;
using watchtest::Lines;
using watchtest::LogCapture;
using watchtest::Recorder;

// Serves both as the transcript's file name and as the ID expected on deliveries, so it has to
// match the session ID inside the fixture's records.
const std::string kHeavyID = "d6e0bada-1959-4eec-a9d2-0bfade768d8f";  // marot_spotter__tool_heavy

// Short intervals keep the tests quick. ShellGateMaxWait keeps its default, so under the real
// clock a held session does not expire while a test runs.
WatcherOptions Fast(core::Clock* clock = nullptr) {
  WatcherOptions o;
  o.ListInterval = 50ms;
  o.SetupSettle = 20ms;
  o.Clock = clock;
  return o;
}

// Creates the projects directory and returns the project's transcript folder.
std::string MakeFolder(const TestEnv& env, bool create_folder = true) {
  // The parent is made even when the folder is not, because the waiting test watches it for the
  // folder's creation.
  fs::create_directories(env.home() / ".claude" / "projects");
  auto folder = GetClaudeCodeProjectDir(env.project().string());
  // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_TRUE(folder.ok());
  if (create_folder) fs::create_directories(*folder);
  return *folder;
}

// A short session of its own: a prompt, then (optionally) a Bash call that
// has no result yet.
std::string Synthetic(const std::string& sid, bool open_bash) {
  using namespace testutil;
  // Each record names the one before it, so the lines form a single thread: sid-1, then sid-2,
  // then sid-3.
  std::string s = Line("user", sid + "-1", "", "2025-06-01T10:00:00.000Z", sid, UserMsg("list the files"),
                       ",\"cwd\":\"/w\"");
  s += Line("assistant", sid + "-2", sid + "-1", "2025-06-01T10:00:01.000Z", sid, AgentMsg(TextItem("Sure.")));
  if (open_bash) {
    // The call ID contains the session ID, so two synthetic sessions never share an open call.
    s += Line("assistant", sid + "-3", sid + "-2", "2025-06-01T10:00:02.000Z", sid,
              AgentMsg(R"({"type":"tool_use","id":"T-)" + sid + R"(","name":"Bash","input":{"command":"ls"}})"));
  }
  return s;
}

// Sets access and modification time alike. It must follow the last write to the file, which would
// move the time forward again. A failed assertion ends only this helper, not the calling test.
void SetMtime(const fs::path& p, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Places transcripts one second before, exactly at and one second after the cutoff. The edge entry
// shows that the cutoff itself still counts as recent; the gone entry, watched but no longer
// listed, shows that a vanished file loses its watch. The old and kept entries need no change and
// must appear in neither list.
TEST(ClaudeCodeWatcher, ReconcileFileWatches) {
  const core::SysTime cutoff = core::SysTime{} + 1000h;
  const core::SysTime before = cutoff - 1s, at = cutoff, after = cutoff + 1s;
  std::map<std::string, core::SysTime> current = {
      {"/f/new", after}, {"/f/edge", at}, {"/f/old", before}, {"/f/kept", after}, {"/f/aged", before}};
  std::set<std::string> watched = {"/f/kept", "/f/aged", "/f/gone"};
  WatchChanges c = ReconcileFileWatches(current, watched, cutoff);
  // Sorted so that the comparison does not depend on the order in which the paths are returned.
  std::sort(c.add.begin(), c.add.end());
  std::sort(c.remove.begin(), c.remove.end());
  EXPECT_EQ(c.add, (std::vector<std::string>{"/f/edge", "/f/new"}));
  EXPECT_EQ(c.remove, (std::vector<std::string>{"/f/aged", "/f/gone"}));
}

TEST(ClaudeCodeWatcher, WatchCutoffKeepsClockTimeAcrossSummerTime) {
  // Declared first so that it runs last, after TZ is restored.
  struct ReloadZone {
    // The C library caches the zone for the whole process; without this call later tests could
    // still run in the zone set here.
    ~ReloadZone() { tzset(); }
  } reload;
  TestEnv env;
  env.SetEnv("TZ", "America/New_York");
  tzset();
  // 2024-03-10 15:00 EDT (19:00 UTC); a week earlier was still EST.
  core::SysTime now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 10} + 19h + 250ms;
  // 15:00 in New York is 20:00 UTC on 3 March but 19:00 UTC on 10 March, so the right answer lies
  // 167 hours back, not 168. The 250 ms check that fractions of a second survive the conversion.
  core::SysTime want = std::chrono::sys_days{std::chrono::year{2024} / 3 / 3} + 20h + 250ms;
  EXPECT_EQ(WatchCutoff(now, 7), want);
  env.SetEnv("TZ", "UTC");
  tzset();
  // Without a clock change in between, seven calendar days are exactly 168 hours.
  EXPECT_EQ(WatchCutoff(now, 7), now - std::chrono::hours(24 * 7));
}

TEST(ClaudeCodeWatcher, PresentTranscriptsAreWatchedButReadOnlyAfterAChange) {
  TestEnv env;
  LogCapture logs;
  std::string folder = MakeFolder(env);
  auto heavy = FixtureLines("marot_spotter__tool_heavy.jsonl");
  fs::path first = fs::path(folder) / (kHeavyID + ".jsonl");
  // Written before the watcher starts, and recent enough to get a watch from the first listing.
  testing::WriteFile(first, Lines(heavy, 1, 4));

  Watcher w(Fast());
  Recorder rec;
  bool thrown = false;
  auto inner = rec.Callback();
  // Records first and throws afterwards, so the failing delivery is still counted. Only the first
  // delivery throws; later ones show that the watcher's task survived it.
  w.SetCallback([&](const spi::AgentChatSession& s) {
    inner(s);
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("boom");
    }
  });
  w.NewContext();
  // An error converts to true, so ASSERT_FALSE means that the start succeeded.
  ASSERT_FALSE(w.StartProjectWatcher(folder));
  // The append further down relies on this watch being in place, as the first listing reads
  // nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Count("startProjectWatcher: Added file watch") == 1; }));

  // A transcript that appears later is found by a listing and read at once,
  // which also shows that listings ran without reading the first one.
  const std::string other = "aaaaaaaa-0000-4000-8000-000000000001";
  testing::WriteFile(fs::path(folder) / (other + ".jsonl"), Synthetic(other, false));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(other) >= 1; }));
  EXPECT_EQ(rec.CountFor(kHeavyID), 0u);
  // Polled rather than checked at once: the recorder counts the session before the exception is
  // thrown, so the log entry can come slightly later.
  EXPECT_TRUE(testing::WaitUntil([&] { return logs.Count("ScanJSONLFiles: session callback panicked") == 1; }));

  // The first change of the present transcript delivers its session, the
  // failed callback before notwithstanding.
  Append(first, Lines(heavy, 5, 12));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(kHeavyID) >= 1; }));
  w.Stop();
  EXPECT_EQ(w.RunningTasks(), 0u);
  auto all = rec.All();
  const auto& last = all.back();
  EXPECT_EQ(last.sessionID, kHeavyID);
  // The delivered session is the one a fresh read of the folder builds.
  auto fresh = GetFolderSession(folder, kHeavyID, "", false);
  // Success alone is not enough, because the result can also hold no session.
  ASSERT_TRUE(fresh.ok() && *fresh);
  EXPECT_EQ(last.rawData, (*fresh)->RawData);
}

TEST(ClaudeCodeWatcher, WaitsForTheProjectFolderAndTakesItsSpelling) {
  TestEnv env;
  LogCapture logs;
  std::string folder = MakeFolder(env, /*create_folder=*/false);
  // Created with another case than computed: accepted, and used from then on.
  std::string name = fs::path(folder).filename().string();
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::path created = fs::path(folder).parent_path() / name;

  Watcher w(Fast());
  Recorder rec;
  w.SetCallback(rec.Callback());
  w.NewContext();
  ASSERT_FALSE(w.StartProjectWatcher(folder));
  // The directories below are created only once the parent is watched, so their creation arrives
  // as events.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("startProjectWatcher: Now watching for events in parent directory"); }));
  // Other entries of the parent are ignored.
  fs::create_directories(fs::path(folder).parent_path() / "-somewhere-else");
  fs::create_directories(created);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("startProjectWatcher: Detected project directory creation"); }));
  // The folder's first listing only places watches (nothing is read at the
  // start): a transcript written before it would wait for its next write.
  // Written after it, the next listing finds and reads it.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("startProjectWatcher: Successfully monitoring project directory for future changes"); }));

  const std::string sid = "aaaaaaaa-0000-4000-8000-000000000002";
  testing::WriteFile(created / (sid + ".jsonl"), Synthetic(sid, false));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(sid) >= 1; }));
  w.Stop();
  auto added = logs.Find("startProjectWatcher: Added file watch");
  ASSERT_FALSE(added.empty());
  // The watch must use the name found on disk; on a case-sensitive file system the computed path
  // does not exist.
  EXPECT_EQ(LogCapture::Attr(added[0], "file"), (created / (sid + ".jsonl")).string());
}

TEST(ClaudeCodeWatcher, OldTranscriptIsWatchedOnceWrittenAgain) {
  TestEnv env;
  LogCapture logs;
  std::string folder = MakeFolder(env);
  const std::string old_id = "aaaaaaaa-0000-4000-8000-000000000003";
  const std::string new_id = "aaaaaaaa-0000-4000-8000-000000000004";
  fs::path old_file = fs::path(folder) / (old_id + ".jsonl");
  fs::path new_file = fs::path(folder) / (new_id + ".jsonl");
  testing::WriteFile(old_file, Synthetic(old_id, false));
  testing::WriteFile(new_file, Synthetic(new_id, false));
  // Eight days is one more than the default window of seven, so the first listing must leave this
  // file without a watch.
  SetMtime(old_file, std::time(nullptr) - 8 * 24 * 3600);
  // Transcripts below the folder never hold a watch.
  testing::WriteFile(fs::path(folder) / new_id / "subagents" / "agent-1.jsonl", Synthetic(new_id, false));

  Watcher w(Fast());
  Recorder rec;
  w.SetCallback(rec.Callback());
  w.NewContext();
  ASSERT_FALSE(w.StartProjectWatcher(folder));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("startProjectWatcher: Successfully monitoring project directory for future changes"); }));
  auto added = logs.Find("startProjectWatcher: Added file watch");
  // Three transcripts exist, but only the recent one directly in the folder gets a watch.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(LogCapture::Attr(added[0], "file"), new_file.string());

  // The append also moves the modification time to now, which brings the file back inside the
  // window for a following listing.
  Append(old_file, testutil::Line("user", "late-1", old_id + "-2", "2025-06-01T11:00:00.000Z", old_id,
                                  testutil::UserMsg("one more thing")));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(old_id) >= 1; }));
  EXPECT_EQ(rec.CountFor(new_id), 0u);
  w.Stop();
}

TEST(ClaudeCodeWatcher, ShellGateHoldsUntilTheResultArrives) {
  TestEnv env;
  LogCapture logs;
  std::string folder = MakeFolder(env);
  auto heavy = FixtureLines("marot_spotter__tool_heavy.jsonl");
  fs::path file = fs::path(folder) / (kHeavyID + ".jsonl");
  // Both files start empty, so they hold watches from the first listing and each later append
  // arrives as a change to a watched file.
  testing::WriteFile(file, "");
  // Another session of the project is delivered meanwhile.
  const std::string other = "aaaaaaaa-0000-4000-8000-000000000005";
  fs::path other_file = fs::path(folder) / (other + ".jsonl");
  testing::WriteFile(other_file, "");

  Watcher w(Fast());
  Recorder rec;
  w.SetCallback(rec.Callback());
  w.NewContext();
  ASSERT_FALSE(w.StartProjectWatcher(folder));
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Count("startProjectWatcher: Added file watch") == 2; }));

  Append(file, Lines(heavy, 1, 1));  // a snapshot line: no session ID yet
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("ScanJSONLFiles: Skipping scan; session ID not present yet") >= 1; }));
  Append(file, Lines(heavy, 2, 5));  // Bash call without result
  // Waiting for the hold makes sure the other session is delivered while this one is being held
  // back.
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Gate().Size() == 1; }));
  Append(other_file, Synthetic(other, false));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(other) >= 1; }));
  Append(file, Lines(heavy, 6, 10));  // still running
  // Four appends have been made by now, three to this file and one to the other. Waiting for four
  // log entries gives the last append time to be noticed before the count of zero is checked.
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Count("JSONL file modified") >= 4; }));
  EXPECT_EQ(rec.CountFor(kHeavyID), 0u);
  // The deferral is logged when the hold begins and not again when a later change finds the call
  // still open.
  EXPECT_EQ(logs.Count("shellGate: deferring session save while shell tool calls are open"), 1u);

  Append(file, Lines(heavy, 11, 11));  // the result
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(kHeavyID) >= 1; }));
  EXPECT_EQ(w.Gate().Size(), 0u);
  w.Stop();
}

TEST(ClaudeCodeWatcher, HeldSessionIsSavedAtTheDeadline) {
  TestEnv env;
  LogCapture logs;
  core::FakeClock clock;
  std::string folder = MakeFolder(env);
  auto heavy = FixtureLines("marot_spotter__tool_heavy.jsonl");
  fs::path file = fs::path(folder) / (kHeavyID + ".jsonl");
  testing::WriteFile(file, Lines(heavy, 1, 4));

  WatcherOptions o = Fast(&clock);
  o.ListInterval = 2s;
  Watcher w(o);
  Recorder rec;
  w.SetCallback(rec.Callback());
  w.NewContext();
  ASSERT_FALSE(w.StartProjectWatcher(folder));
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Count("startProjectWatcher: Added file watch") == 1; }));

  Append(file, Lines(heavy, 5, 5));
  // The hold must exist before the clock is advanced, because its deadline counts from the moment
  // it begins.
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Gate().Size() == 1; }));
  // The fake clock has not moved since the hold began, so the deadline is exactly the default wait
  // of 300 s away.
  EXPECT_EQ(w.Gate().Find(folder, kHeavyID)->deadline, clock.Now() + 300s);
  EXPECT_EQ(rec.Size(), 0u);
  clock.Advance(300s);
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(kHeavyID) == 1; }));
  EXPECT_EQ(logs.Count("shellGate: deferral deadline expired; saving even if shell calls remain open"), 1u);
  EXPECT_EQ(w.Gate().Size(), 0u);

  // The call is still open: the next change holds the session afresh.
  Append(file, Lines(heavy, 6, 6));
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Gate().Size() == 1; }));
  // The clock now stands 300 s later, so this deadline is 600 s after the start of the test; the
  // expired one was not reused.
  EXPECT_EQ(w.Gate().Find(folder, kHeavyID)->deadline, clock.Now() + 300s);
  w.Stop();
}

TEST(ClaudeCodeWatcher, StopDeliversEveryHeldSessionOnce) {
  TestEnv env;
  LogCapture logs;
  {
    // A watcher without context, callback or tasks must still stop normally and log it.
    Watcher idle(Fast());
    idle.Stop();  // nothing was ever started
    EXPECT_EQ(logs.Count("StopWatcher: Watcher stopped"), 1u);
  }
  std::string folder = MakeFolder(env);
  const std::string a = "aaaaaaaa-0000-4000-8000-00000000000a";
  const std::string b = "aaaaaaaa-0000-4000-8000-00000000000b";
  testing::WriteFile(fs::path(folder) / (a + ".jsonl"), "");
  testing::WriteFile(fs::path(folder) / (b + ".jsonl"), "");

  Watcher w(Fast());
  Recorder rec;
  w.SetCallback(rec.Callback());
  w.NewContext();
  ASSERT_FALSE(w.StartProjectWatcher(folder));
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Count("startProjectWatcher: Added file watch") == 2; }));
  Append(fs::path(folder) / (a + ".jsonl"), Synthetic(a, true));
  Append(fs::path(folder) / (b + ".jsonl"), Synthetic(b, true));
  // Both sessions end in an open Bash call, so stopping now finds two holds and no earlier
  // delivery.
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Gate().Size() == 2; }));
  EXPECT_EQ(rec.Size(), 0u);

  w.Stop();
  EXPECT_EQ(w.RunningTasks(), 0u);
  // Exactly one delivery each: Stop flushes the holds although the calls are still open, and after
  // the tasks have ended nothing else can deliver them again.
  EXPECT_EQ(rec.CountFor(a), 1u);
  EXPECT_EQ(rec.CountFor(b), 1u);
  EXPECT_EQ(logs.Count("shellGate: flushing deferred session save on shutdown"), 2u);
  EXPECT_EQ(w.Gate().Size(), 0u);
}

}  // namespace
}  // namespace vellumark::providers::claudecode
