// The watcher on real inotify: a sessions root that appears only after the
// start, new day directories, project matching, delivery only once a user
// message exists, coalescing of queued writes, and the directory kinds and
// watch window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/codexcli/testutil_test.h"
#include "pkg/providers/codexcli/watcher.h"
#include "pkg/log/log.h"

namespace vellumark::providers::codexcli {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using testing::TestEnv;

const char* kWatchedID = "019a0000-0000-7000-8000-00000000000a";

// The local date as the tree spells it, zero-padded, such as 2026/05/07; DirType counts
// characters, so the padding matters. tm_year counts from 1900 and tm_mon from 0.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Noon of a local day (the test's own oracle of the local calendar).
core::SysTime LocalNoon(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  // Noon is far enough from midnight that a daylight-saving shift cannot change the date; -1 below
  // lets mktime work out whether one applies.
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Collects deliveries; Wait blocks until n have arrived or the deadline passes.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<spi::AgentChatSession> got;
  // Runs at the start of a delivery, on the delivering thread. It is read without the lock, so it
  // has to be set before the watch starts.
  std::function<void()> hook;
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      // Called before the lock is taken, so a hook that blocks does not also block Count and Wait.
      if (hook) hook();
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(s);
      cv.notify_all();
    };
  }
  // n is the total since the sink was made, not the number still to come; deliveries that arrived
  // before the call count.
  bool Wait(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
};

// Opens and closes the file for each line. Stdio holds a short line back until the close, so text
// and newline reach the file together.
void AppendLine(const fs::path& p, const std::string& line) {
  std::FILE* f = std::fopen(p.c_str(), "a");
  std::fputs((line + "\n").c_str(), f);
  std::fclose(f);
}

TEST(CodexWatcher, RootCreatedAfterStartIsFollowed) {
  TestEnv env;
  // Two levels of this path are missing as well as the sessions directory, so the watch has to
  // start at an existing ancestor and move down.
  env.SetEnv("CODEX_HOME", (env.root() / "later/codex").string());
  Sink sink;
  CodexWatcher w;
  w.SetCallback(sink.Callback());
  const core::Error started = w.Watch(env.project().string(), "");
  ASSERT_FALSE(started) << started.Text();
  EXPECT_TRUE(w.Watch(env.project().string(), "")) << "one Codex watch per process";
  // The slot is shared by the whole process, not kept per object. The refused start must also
  // leave the first watch's claim alone, and the deliveries below show that watch still working.
  CodexWatcher second;
  EXPECT_TRUE(second.Watch(env.project().string(), "")) << "one Codex watch per process";
  // Codex creates its home, the root and today's directory with the rollout at once.
  fs::path dir = env.root() / "later/codex/sessions" / Today();
  // The levels appear faster than the watch can follow, so the rollout may be there before its day
  // is watched; the scan of the new tree then has to find it.
  fs::create_directories(dir);
  testing::WriteFile(dir / "rollout-a.jsonl", Join({Meta(kWatchedID, env.project().string()), User("hello there")}));
  ASSERT_TRUE(sink.Wait(1)) << "no delivery after the root appeared";
  EXPECT_EQ(sink.got[0].SessionID, kWatchedID);
  // Later writes to the same rollout are delivered too.
  AppendLine(dir / "rollout-a.jsonl", Agent("reply"));
  ASSERT_TRUE(sink.Wait(2));
}

TEST(CodexWatcher, DeliversTheProjectsSessionsOnceTheyHaveAUserMessage) {
  TestEnv env;
  fs::path root = env.home() / ".codex/sessions";
  fs::create_directories(root);
  Sink sink;
  CodexWatcher w;
  w.SetCallback(sink.Callback());
  const core::Error started = w.Watch(env.project().string(), "");
  ASSERT_FALSE(started) << started.Text();
  fs::path dir = root / Today();
  fs::create_directories(dir);
  std::string upper = env.project().string();
  // The rollout records the project path in capitals, so a delivery shows that the match ignores
  // case. The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Has a user message but another working directory, so the project check alone must hold it
  // back.
  testing::WriteFile(dir / "rollout-other.jsonl", Join({Meta("other", "/elsewhere"), User("x")}));
  // Meta alone yields no slug and therefore no delivery; the prompt appended next makes the
  // session deliverable.
  testing::WriteFile(dir / "rollout-a.jsonl", Meta(kWatchedID, upper) + "\n");
  AppendLine(dir / "rollout-a.jsonl", User("now with a prompt"));
  ASSERT_TRUE(sink.Wait(1));
  // Once Stop returns the task has ended, so the list can be walked without the lock.
  w.Stop();
  for (const auto& s : sink.got) {
    EXPECT_EQ(s.SessionID, kWatchedID);
    EXPECT_EQ(s.Slug, "now-with-a-prompt");
  }
  // The final sweep after a stop reads the directory again.
  size_t before = sink.Count();
  // The stop discarded the kept reads, so this reads the rollout whole. Exactly one more delivery
  // is expected, as the other file in the directory belongs elsewhere.
  w.Scan(env.project().string(), dir.string(), std::nullopt);
  EXPECT_EQ(sink.Count(), before + 1);
  w.ClearCallback();
  w.Scan(env.project().string(), dir.string(), (dir / "rollout-a.jsonl").string());
  EXPECT_EQ(sink.Count(), before + 1) << "no callback, no delivery";
}

TEST(CodexWatcher, WatchWindowFollowsTheGivenClock) {
  TestEnv env;
  fs::path dir = env.home() / ".codex/sessions/2020/03/10";
  fs::create_directories(dir);
  // Written before the start and without a prompt, so the delivery below can come just from the
  // append, and thus from a watch on this directory.
  testing::WriteFile(dir / "rollout-a.jsonl", Meta(kWatchedID, env.project().string()) + "\n");
  core::FakeClock clock(LocalNoon(2020, 3, 10));
  Sink sink;
  CodexWatcher w;
  w.SetCallback(sink.Callback());
  const core::Error started = w.Watch(env.project().string(), "", {.Clock = &clock});
  ASSERT_FALSE(started) << started.Text();
  // That day is long out of the real clock's window, inside the watch's.
  AppendLine(dir / "rollout-a.jsonl", User("back then"));
  ASSERT_TRUE(sink.Wait(1)) << "the day of the watch's clock is not watched";
  EXPECT_EQ(sink.got[0].SessionID, kWatchedID);
}

TEST(CodexWatcher, QueuedWritesOfOneRolloutAreReadOnce) {
  TestEnv env;
  fs::path dir = env.home() / ".codex/sessions" / Today();
  fs::create_directories(dir);
  fs::path file = dir / "rollout-a.jsonl", other = dir / "rollout-b.jsonl";
  testing::WriteFile(file, Join({Meta(kWatchedID, env.project().string()), User("start")}));
  testing::WriteFile(other, Join({Meta("019a0000-0000-7000-8000-00000000000b", env.project().string()), User("b")}));
  Sink sink;
  std::mutex gate;
  // Locked by the test thread, so the hook's own lock call blocks the watcher inside its first
  // delivery until the test opens the gate.
  gate.lock();
  bool first = true;
  sink.hook = [&] {
    if (first) {
      first = false;
      gate.lock();  // hold the watcher while the agent keeps writing
      gate.unlock();
    }
  };
  CodexWatcher w;
  w.SetCallback(sink.Callback());
  const core::Error started = w.Watch(env.project().string(), "");
  ASSERT_FALSE(started) << started.Text();
  AppendLine(file, Agent("a0"));
  // Wait until the watcher is inside the first delivery.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (first && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(first);
  // Writes to two rollouts in turn, so that the kernel cannot merge them.
  for (int i = 1; i <= 40; ++i) {
    AppendLine(file, Agent("a" + std::to_string(i)));
    AppendLine(other, Agent("b" + std::to_string(i)));
  }
  ASSERT_TRUE(testing::WaitForInotifyRead(std::chrono::seconds(20)));  // the notifier has queued them
  gate.unlock();
  // Two deliveries are enough to wait for: the backlog begins with a write to rollout-a, and the
  // read it causes already covers the lines up to a40.
  ASSERT_TRUE(sink.Wait(2));
  w.Stop();
  // Three deliveries would do: the one held at the gate and one for each rollout. The bound leaves
  // some slack, yet is far below the 81 that a read for each append would give.
  EXPECT_LE(sink.Count(), 8u) << "each queued write was read again";
  size_t last_a = 0;
  for (const auto& s : sink.got) {
    if (s.SessionID == kWatchedID) last_a = (*s.SessionData->Exchanges)[0].Messages->size();
  }
  // One user message, a0 and a1 to a40 make 42.
  EXPECT_EQ(last_a, 42u) << "the last read saw every write";
}

// Checks both functions on paths alone; none of these directories has to exist.
TEST(CodexWatcher, DirectoryKindsAndWatchWindow) {
  const std::string root = "/r/sessions";
  struct Kind {
    std::string path, kind;
  } kinds[] = {
      {"/r/sessions/2026", "year"},       {"/r/sessions/2026/05", "month"}, {"/r/sessions/2026/05/11", "day"},
      {"/r/sessions/abcd", "year"},       {"/r/sessions/2026/5", ""},        {"/r/sessions", ""},
      {"/r/sessions/2026/05/11/x", ""},   {"/r/other/2026", ""},
  };
  for (const auto& k : kinds) EXPECT_EQ(DirType(k.path, root), k.kind) << k.path;

  // Fixed at 20 May, which puts the edge of the window between 12 and 13 May.
  const core::SysTime now = LocalNoon(2026, 5, 20);
  struct Scope {
    std::string dir;
    bool in;
  } scopes[] = {
      {"/r/sessions/2026", true},         {"/r/sessions/2025", false},       {"/r/sessions/2026/05", true},
      {"/r/sessions/2026/04", false},     {"/r/sessions/2026/05/13", true},  {"/r/sessions/2026/05/12", false},
      {"/r/sessions/2026/02/30", false},  {"/r/sessions/abcd", false},       {"/r/sessions/2026/01/02", true},
  };
  // 2026/01/02 is in scope although months old, because it is passed as the pinned day. 2026/02/30
  // and abcd have the right lengths for a day and a year but are not dates, so they are out.
  for (const auto& s : scopes) {
    EXPECT_EQ(DirInWatchScope(s.dir, root, "/r/sessions/2026/01/02", now), s.in) << s.dir;
  }
}

}  // namespace
}  // namespace vellumark::providers::codexcli

namespace vellumark::providers::codexcli {
namespace {

// A rollout scanned after each change, with the watcher's kept read of it,
// against the same rollout read whole: the same session and raw data.
TEST(CodexWatcher, ScanAfterEachChangeEqualsAWholeRead) {
  struct Step {
    // kAppend grows the file, kRewrite truncates and refills the same file, and kReplace renames a
    // different file over its path. Just the first may be served from the kept read.
    enum Kind { kAppend, kRewrite, kReplace } kind;
    std::string text;
  };
  // Ends with a newline, since a read is kept only when the file ends with a whole line; the first
  // append can then start from a kept read.
  const std::string start = Join({Meta(kWatchedID, "/p"), User("fix the build")}) + "\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"lines appended, a blank one between",
       {{Step::kAppend, Agent("on it") + "\n"}, {Step::kAppend, "\n" + User("and the tests", "2026-01-02T03:04:08.000Z") + "\n"}}},
      {"a partial line completed by the next append",
       {{Step::kAppend, Agent("half").substr(0, 20)}, {Step::kAppend, Agent("half").substr(20) + "\n"},
        {Step::kAppend, User("more", "2026-01-02T03:04:09.000Z") + "\n"}}},
      {"a corrupted line, then a record", {{Step::kAppend, "{\"type\":\n"}, {Step::kAppend, Agent("done") + "\n"}}},
      {"a line with blanks around it, then one that is no object",
       {{Step::kAppend, "  " + Agent("padded") + "  \n"}, {Step::kAppend, "[1,2]\n" + Agent("after") + "\n"}}},
      {"rewritten in place, then appended",
       {{Step::kRewrite, Join({Meta(kWatchedID, "/p"), User("another start")}) + "\n"},
        {Step::kAppend, Agent("ok") + "\n"}}},
      {"truncated, then appended", {{Step::kRewrite, Meta(kWatchedID, "/p") + "\n"}, {Step::kAppend, User("again") + "\n"}}},
      {"replaced by a rename, then appended",
       {{Step::kReplace, start + Agent("new file") + "\n"}, {Step::kAppend, User("next", "2026-01-02T03:04:10.000Z") + "\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    const fs::path file = WriteRollout(env, "2026/01/02", "rollout-a.jsonl", start);
    const fs::path dir = file.parent_path();
    Sink sink;
    CodexWatcher w;
    w.SetCallback(sink.Callback());
    // Scan is called directly and no watch is started, so the test depends on neither events nor
    // timing. This first call fills the kept read that the steps then put to use.
    w.Scan("/p", dir.string(), file.string());
    ASSERT_EQ(sink.Count(), 1u);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& st = c.steps[i];
      if (st.kind == Step::kAppend) {
        std::ofstream(file, std::ios::binary | std::ios::app) << st.text;
      } else if (st.kind == Step::kRewrite) {
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << st.text;
      } else {
        // Written under a name of its own first, so that the rename swaps in finished contents as
        // a new file on the same path.
        testing::WriteFile(dir / "next.tmp", st.text);
        fs::rename(dir / "next.tmp", file);
      }
      const size_t before = sink.Count();
      w.Scan("/p", dir.string(), file.string());
      auto meta = LoadCodexSessionMeta(file.string());
      ASSERT_TRUE(meta.ok());
      CodexSessionInfo info{kWatchedID, file.string(), std::make_shared<const CodexSessionMeta>(std::move(meta).value())};
      // Builds the expected session straight from the file, without the watcher's kept reads; the
      // file does not change between the scan and this read.
      auto whole = ProcessSessionToAgentChat(info, "/p", false);
      ASSERT_TRUE(whole.ok());
      // Reached, for example, after the truncation to the meta line, which leaves no user message.
      // The following step still runs and has to deliver again.
      if (!whole->has_value() || (*whole)->Slug.empty()) {
        EXPECT_EQ(sink.Count(), before) << "a session a whole read does not deliver was delivered";
        continue;
      }
      ASSERT_EQ(sink.Count(), before + 1);
      const spi::AgentChatSession& got = sink.got.back();
      EXPECT_EQ(got.RawData, (*whole)->RawData);
      EXPECT_EQ(got.SessionDataJSON(), (*whole)->SessionDataJSON());
      EXPECT_EQ(got.Slug, (*whole)->Slug);
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::codexcli
