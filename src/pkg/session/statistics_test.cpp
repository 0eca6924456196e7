/*
 * Checks how session statistics are computed, encoded, decoded and merged into statistics.json.
 * The flush tests go through a collector: entries are buffered by AddSessionStats, Flush takes the
 * lock file, merges with what is on disk and releases the lock, and the result is read back
 * through DecodeStatisticsFile. Lock behaviour is driven by planting a lock file with a chosen
 * token, age and flock before flushing. Threads and forked processes then flush into one path to
 * show that concurrent merges drop no entry. Flush returns an error that is true on failure, so
 * EXPECT_FALSE on it means success.
 */
#include "pkg/session/statistics.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pkg/encoding/json.h"
#include "testing/sessions.h"
#include "testing/testenv.h"
#include "testing/regex.h"

namespace vellumark::session {
namespace {

namespace fs = std::filesystem;
using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::SessionData;
using testing::ReadFile;
using testing::TestEnv;
using testing::WriteFile;

}  // namespace

// Readable failure output.
void PrintTo(const SessionStatistics& s, std::ostream* os) {
  *os << EncodeStatisticsFile(StatisticsFile{{{"entry", s}}});
}

namespace {

// Only the user count and the provider vary, so entries built with different counts compare
// unequal and a test can tell which write of a session survived.
SessionStatistics Stats(int64_t users, const std::string& provider = "claude") {
  SessionStatistics s;
  s.user_message_count = users;
  s.agent_message_count = 2;
  s.start_timestamp = "2025-06-01T10:00:00Z";
  s.end_timestamp = "2025-06-01T11:00:00Z";
  s.markdown_size_bytes = 100;
  s.provider = provider;
  s.last_updated = "2025-06-02T00:00:00Z";
  return s;
}


class StatisticsTest : public ::testing::Test {
 protected:
  std::string Path() const { return (env_.project() / "statistics.json").string(); }
  // A decoding failure is recorded without ending the test; the empty file returned then makes the
  // caller's size checks fail instead of dereferencing an error.
  StatisticsFile Read() const {
    auto f = DecodeStatisticsFile(ReadFile(Path()));
    EXPECT_TRUE(f.ok()) << f.error().Text();
    return f.ok() ? *f : StatisticsFile{};
  }
  // Shortens the timeout alone. stale_after stays at 30 s, so a lock planted as young cannot
  // become stale during the 50 ms wait.
  static LockOptions Short() {
    LockOptions o;
    o.timeout = std::chrono::milliseconds(50);
    return o;
  }
  TestEnv env_;
};

Message Msg(std::string role) {
  Message m;
  m.Role = std::move(role);
  return m;
}

TEST(ComputeSessionStatisticsTest, CountsAndTimeFallbacks) {
  // Builds a session whose list of exchanges is present even when it has no elements. The start
  // goes on the first exchange and the end on the last, and the emptiness check is needed because
  // front() and back() are undefined on an empty vector.
  auto make = [](std::vector<std::vector<Message>> exchanges, std::string start, std::string end) {
    SessionData d;
    d.CreatedAt = "C";
    d.UpdatedAt = "U";
    d.Exchanges.emplace();
    for (auto& msgs : exchanges) {
      Exchange e;
      e.Messages = std::move(msgs);
      d.Exchanges->push_back(std::move(e));
    }
    if (!d.Exchanges->empty()) {
      d.Exchanges->front().StartTime = start;
      d.Exchanges->back().EndTime = end;
    }
    return d;
  };
  SessionData no_exchanges = make({}, "", "");
  SessionData no_update = no_exchanges;
  no_update.UpdatedAt = "";
  SessionData null_list = no_exchanges;
  // An absent list is a different state from the empty one above; both must give zero counts and
  // the session's own times.
  null_list.Exchanges.reset();
  struct Case {
    std::string name;
    SessionData data;
    int64_t users, agents;
    std::string start, end;
  } cases[] = {
      {"exchange times, roles other than user count as agent",
       make({{Msg("user"), Msg("agent")}, {Msg("User"), Msg("assistant"), Msg("user")}}, "S", "E"), 2, 3, "S",
       "E"},
      {"empty exchange times fall back", make({{Msg("user")}}, "", ""), 1, 0, "C", "U"},
      {"no exchanges", no_exchanges, 0, 0, "C", "U"},
      {"no exchanges and no update time", no_update, 0, 0, "C", "C"},
      {"absent exchange list", null_list, 0, 0, "C", "U"},
  };
  // 1748786602 s is 2025-06-01T14:03:22Z. The extra 900 ms shows that last_updated drops the
  // fraction: rounding would give 14:03:23.
  core::FakeClock clock(core::SysTime{} + std::chrono::seconds(1748786602) + std::chrono::milliseconds(900));
  for (const auto& c : cases) {
    // The text has five characters but takes six bytes in UTF-8, since é needs two, so the size
    // expected below is a byte count.
    SessionStatistics s = ComputeSessionStatistics(&c.data, "héllo", "claude", &clock);
    EXPECT_EQ(s.user_message_count, c.users) << c.name;
    EXPECT_EQ(s.agent_message_count, c.agents) << c.name;
    EXPECT_EQ(s.start_timestamp, c.start) << c.name;
    EXPECT_EQ(s.end_timestamp, c.end) << c.name;
    EXPECT_EQ(s.markdown_size_bytes, 6) << c.name;
    EXPECT_EQ(s.provider, "claude");
    EXPECT_EQ(s.last_updated, "2025-06-01T14:03:22Z");
  }
}

TEST(StatisticsFileTest, EncodedForm) {
  StatisticsFile f;
  f.sessions["b"] = Stats(1);
  f.sessions["a<&>"] = Stats(0, "codex");
  f.sessions["a<&>"].start_timestamp = "";
  EXPECT_EQ(EncodeStatisticsFile(f),
            "{\n"
            "  \"sessions\": {\n"
            "    \"a\\u003c\\u0026\\u003e\": {\n"
            "      \"user_message_count\": 0,\n"
            "      \"agent_message_count\": 2,\n"
            "      \"start_timestamp\": \"\",\n"
            "      \"end_timestamp\": \"2025-06-01T11:00:00Z\",\n"
            "      \"markdown_size_bytes\": 100,\n"
            "      \"provider\": \"codex\",\n"
            "      \"last_updated\": \"2025-06-02T00:00:00Z\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"user_message_count\": 1,\n"
            "      \"agent_message_count\": 2,\n"
            "      \"start_timestamp\": \"2025-06-01T10:00:00Z\",\n"
            "      \"end_timestamp\": \"2025-06-01T11:00:00Z\",\n"
            "      \"markdown_size_bytes\": 100,\n"
            "      \"provider\": \"claude\",\n"
            "      \"last_updated\": \"2025-06-02T00:00:00Z\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // With no sessions the object closes on its own line as {}, and the text still ends with a line
  // feed.
  EXPECT_EQ(EncodeStatisticsFile({}), "{\n  \"sessions\": {}\n}\n");
}

// Unknown members are skipped, and a null entry still counts as a session, which is why the first
// case has 2. A null document or a missing or null "sessions" reads as an empty file, while a
// wrong type, cut-off text or empty text is an error.
TEST(StatisticsFileTest, Decoding) {
  struct Case {
    std::string text;
    bool ok;
    size_t sessions;
  } cases[] = {
      {R"({"sessions":{"a":{"user_message_count":3,"extra":1},"b":null}})", true, 2},
      {R"({"other":1})", true, 0},
      {R"({"sessions":null})", true, 0},
      {"null", true, 0},
      {R"({"sessions":[]})", false, 0},
      {R"({"sessions":{"a":{"provider":5}}})", false, 0},
      {R"({"sessions":{"a":"x"}})", false, 0},
      {"[1]", false, 0},
      {"{\"sessions\":{", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto f = DecodeStatisticsFile(c.text);
    EXPECT_EQ(f.ok(), c.ok) << c.text;
    if (f.ok()) { EXPECT_EQ(f->sessions.size(), c.sessions) << c.text; }
  }
  // The table compares only the number of sessions; this checks that a member's value arrives too.
  auto f = DecodeStatisticsFile(R"({"sessions":{"a":{"user_message_count":3}}})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->sessions["a"].user_message_count, 3);
}

TEST_F(StatisticsTest, EmptyFlushTouchesNothing) {
  StatisticsCollector c(Path());
  EXPECT_FALSE(c.Flush());
  EXPECT_TRUE(fs::is_empty(env_.project()));
}

// Covers the three outcomes of a merge: "keep" is only in the file and stays, "replace" is in both
// and takes the buffered entry (9 becomes 1), and "new" is only buffered and is added, making 3
// sessions.
TEST_F(StatisticsTest, MergesWithFileUnderLock) {
  StatisticsFile existing;
  existing.sessions["keep"] = Stats(7, "codex");
  existing.sessions["replace"] = Stats(9);
  WriteFile(Path(), EncodeStatisticsFile(existing));

  StatisticsCollector c(Path());
  c.AddSessionStats("replace", Stats(1));
  c.AddSessionStats("new", Stats(2));
  c.AddSessionStats("new", Stats(3));  // the later entry replaces the buffered one
  ASSERT_FALSE(c.Flush());

  StatisticsFile got = Read();
  ASSERT_EQ(got.sessions.size(), 3u);
  EXPECT_EQ(got.sessions["keep"], Stats(7, "codex"));
  EXPECT_EQ(got.sessions["replace"], Stats(1));
  EXPECT_EQ(got.sessions["new"], Stats(3));
  EXPECT_FALSE(fs::exists(Path() + ".lock"));
  EXPECT_FALSE(fs::exists(Path() + ".tmp"));
  // The comparison is exact, 0644. A rename keeps the mode of the file being renamed, so this is
  // also the mode the temporary file must have had.
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Flushed entries are not written again: a second flush has nothing to do.
  fs::remove(Path());
  ASSERT_FALSE(c.Flush());
  EXPECT_FALSE(fs::exists(Path()));
}

// Text that cannot be parsed does not fail the flush: the old file is moved aside with its bytes
// unchanged and a new one is started with the buffered entries. A file that cannot be read at all
// is handled differently, as the next test shows.
TEST_F(StatisticsTest, CorruptFileIsKeptAside) {
  testing::RecordedLog logs;
  WriteFile(Path(), "{\"sessions\": {\"lost\": ");
  StatisticsCollector c(Path());
  c.AddSessionStats("s", Stats(1));
  ASSERT_FALSE(c.Flush());

  StatisticsFile got = Read();
  ASSERT_EQ(got.sessions.size(), 1u);
  EXPECT_EQ(got.sessions["s"], Stats(1));
  EXPECT_EQ(logs.Find("Failed to parse existing statistics.json, starting fresh").size(), 1u);

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(env_.project())) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (e.path().filename().string().rfind("statistics.json.corrupt-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  // The suffix is a timestamp down to nanoseconds, for example 20250601T140322.900000000Z.
  EXPECT_TRUE(testing::RegexMatch(aside[0].filename().string(), R"(statistics\.json\.corrupt-\d{8}T\d{6}\.\d{9}Z)"));
  EXPECT_EQ(ReadFile(aside[0]), "{\"sessions\": {\"lost\": ");
}

TEST_F(StatisticsTest, FailedFlushKeepsEntriesForTheNext) {
  StatisticsCollector c(Path());
  c.SetLockOptions(Short());
  fs::create_directory(Path());  // a directory where the file should be: unreadable
  c.AddSessionStats("first", Stats(1));
  core::Error err = c.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to read statistics file: ", 0), 0u) << err.Text();
  // The lock is released on the failure path as well; otherwise the second flush below would have
  // to wait for it.
  EXPECT_FALSE(fs::exists(Path() + ".lock"));

  fs::remove(Path());
  c.AddSessionStats("second", Stats(2));
  ASSERT_FALSE(c.Flush());
  // Both entries must be there: "first" stayed buffered through the failed flush and goes out
  // together with "second".
  StatisticsFile got = Read();
  EXPECT_EQ(got.sessions.size(), 2u);
  EXPECT_EQ(got.sessions["first"], Stats(1));
}

// A pid that no process has: a child's, once it has ended.
pid_t GonePid() {
  // The child leaves through _exit so that it runs none of the test program's exit work. The
  // waitpid reaps it, which matters because an ended but unreaped child still occupies its pid.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// Follows the form of NewLockToken with the counter fixed at 1, so that a case chooses just the
// pid and the time.
std::string Token(pid_t pid, int64_t nanos) { return std::to_string(pid) + "-1-" + std::to_string(nanos); }

// A lock whose holder may be alive is waited for, and taken over after 30 s
// without a change; one whose holder is known to be gone (a killed run) is
// taken over at once.
TEST_F(StatisticsTest, LockHeldByAnotherHolder) {
  const std::string lock = Path() + ".lock";
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The parent's pid stands for a live process other than this one. Paired with the current time
  // it is a plausible holder; paired with 1000 ns after the epoch it is not, because the process
  // now using that pid started long after the token was made.
  struct Case {
    std::string name;
    std::string token;
    std::chrono::seconds age;
    bool flocked;  // a holder keeps an flock on it
    bool flushes;
  } cases[] = {
      {"a live holder's young lock: wait, then fail", Token(getppid(), now), std::chrono::seconds(5), false, false},
      {"lock older than 30s: stale, taken over", "999-1-1", std::chrono::seconds(31), false, true},
      {"a holder that is gone: taken over at once", Token(GonePid(), now), std::chrono::seconds(0), false, true},
      {"a pid taken by a later process: taken over at once", Token(getppid(), 1000), std::chrono::seconds(0), false,
       true},
      {"a holder whose pid means nothing here but holds the lock: wait, then fail", Token(GonePid(), now),
       std::chrono::seconds(0), true, false},
      {"a lock not yet holding its token: wait, then fail", "", std::chrono::seconds(0), false, false},
      {"another form of token: wait, then fail", "holder", std::chrono::seconds(0), false, false},
  };
  for (const auto& c : cases) {
    fs::remove(Path());
    WriteFile(lock, c.token);
    auto when = std::chrono::system_clock::now() - c.age;
    // Writing the lock sets its modification time to now, so it is backdated afterwards. The
    // nanosecond count is split for timespec: 1748786602900000000 becomes 1748786602 s and
    // 900000000 ns.
    struct timespec times[2];
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    times[0] = times[1] = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    int held = -1;
    if (c.flocked) {
      // An flock belongs to the open file description, so this descriptor conflicts with one
      // opened separately even within the same process. It has to stay open until the flush has
      // returned.
      held = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }

    StatisticsCollector col(Path());
    col.SetLockOptions(Short());
    col.AddSessionStats("s", Stats(1));
    core::Error err = col.Flush();
    if (held >= 0) close(held);
    if (c.flushes) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(Read().sessions.size(), 1u) << c.name;
      EXPECT_FALSE(fs::exists(lock)) << c.name;
    } else {
      EXPECT_EQ(err.Text(), "failed to lock statistics file: statistics lock still held after 50ms: " + lock)
          << c.name;
      EXPECT_FALSE(fs::exists(Path())) << c.name;
      EXPECT_EQ(ReadFile(lock), c.token) << c.name;  // someone else's lock is left alone
      // Once the holder is gone the buffered entry is written.
      fs::remove(lock);
      // The same collector is used again: its entry survived the timeout, so no new
      // AddSessionStats is needed.
      EXPECT_FALSE(col.Flush()) << c.name;
      EXPECT_EQ(Read().sessions.size(), 1u) << c.name;
    }
  }
}

// The release function removes the lock only while it still holds its own token. The first half
// replaces the token and expects the file to stay; the second leaves it alone and expects it to
// go.
TEST_F(StatisticsTest, ReleaseLeavesAForeignLock) {
  const std::string lock = Path() + ".lock";
  auto release = internal::AcquireFileLock(lock);
  ASSERT_TRUE(release.ok());
  std::string token = ReadFile(lock);
  EXPECT_TRUE(testing::RegexMatch(token, std::to_string(getpid()) + R"(-\d+-\d+)")) << token;
  WriteFile(lock, "other-holder");  // taken over meanwhile
  (*release)();
  EXPECT_EQ(ReadFile(lock), "other-holder");

  fs::remove(lock);
  auto mine = internal::AcquireFileLock(lock);
  ASSERT_TRUE(mine.ok());
  (*mine)();
  EXPECT_FALSE(fs::exists(lock));

  // Tokens of one process differ by their counter.
  std::string a = internal::NewLockToken(), b = internal::NewLockToken();
  // Cuts each token before its second dash, so "123-4-999" gives "123-4". With the time removed
  // and the pid equal, only the counter can make the two differ.
  EXPECT_NE(a.substr(0, a.find('-', a.find('-') + 1)), b.substr(0, b.find('-', b.find('-') + 1)));
}

// A missing directory is reported as a failure to create the lock, not as a lock that is still
// held.
TEST_F(StatisticsTest, LockDirectoryMissing) {
  StatisticsCollector c((env_.project() / "missing" / "statistics.json").string());
  c.AddSessionStats("s", Stats(1));
  core::Error err = c.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to lock statistics file: failed to create lock file: ", 0), 0u) << err.Text();
}

// Tasks of one process share the collector of a path; none of their
// entries is lost.
TEST_F(StatisticsTest, SharedCollectorAcrossThreads) {
  // Equal path text yields the same collector object, and different text yields another one.
  EXPECT_EQ(SharedStatisticsCollector(Path()), SharedStatisticsCollector(Path()));
  EXPECT_NE(SharedStatisticsCollector(Path()), SharedStatisticsCollector(Path() + "x"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The buffer is shared, so one thread's flush may also write entries that others have just
    // added. Every session ID is distinct, and 4 threads with 25 entries each must leave 100.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        auto c = SharedStatisticsCollector(Path());
        c->AddSessionStats("t" + std::to_string(t) + "-" + std::to_string(i), Stats(i));
        EXPECT_FALSE(c->Flush());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Read().sessions.size(), 100u);
}

// Two real processes flushing into one file at the same time lose nothing.
TEST_F(StatisticsTest, TwoProcessesFlushConcurrently) {
  constexpr int kPerProcess = 150;
  const std::string path = Path();
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // Each child makes its own collector after the fork, so the two share nothing but the files
    // and entries can be combined only by the merge under the lock.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StatisticsCollector c(path);
      LockOptions o;
      // The processes compete for one lock over 300 flushes, so the wait is raised from the
      // default 2 s to keep a slow turn from counting as a failure.
      o.timeout = std::chrono::seconds(30);
      c.SetLockOptions(o);
      for (int i = 0; i < kPerProcess; ++i) {
        c.AddSessionStats("p" + std::to_string(p) + "-" + std::to_string(i), Stats(i));
        // A failure recorded in the child would not reach the parent's test result, so it is
        // passed on as the exit status. Leaving by _exit also keeps the child from destroying the
        // fixture it inherited.
        if (c.Flush()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, hence WIFEXITED comes first; a child
    // killed by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  StatisticsFile got = Read();
  EXPECT_EQ(got.sessions.size(), 2u * kPerProcess);
  EXPECT_EQ(got.sessions["p0-149"], Stats(149));
  EXPECT_EQ(got.sessions["p1-0"], Stats(0));
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

}  // namespace
}  // namespace vellumark::session
