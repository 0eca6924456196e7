// `vellumark sync` as real processes against damaged and hostile stores, a
// kill -9 in the middle, concurrent runs, name collisions and leftovers of
// earlier crashes: nothing lost, nothing half-written, nothing hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "pkg/encoding/json.h"
#include "pkg/providers/claudecode/store.h"
#include "testing/cli.h"
#include "testing/quietfork.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TestEnv;

const char* kDupFixture = "kvsankar_agent-history__real_sessions__claude__session-01.jsonl";

using testing::CanonicalProject;
fs::path Folder(TestEnv& env) {
  return env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env));
}
fs::path History(TestEnv& env) { return env.project() / ".vellumark/history"; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The transcript with every UUID in it (session, records, parents) changed
// the same way: a copy of the conversation under a new session ID.
std::string WithNewIDs(std::string text) {
  for (size_t i = 0; i + 36 <= text.size(); ++i) {
    bool uuid = true;
    for (size_t k = 0; k < 36 && uuid; ++k) {
      bool want_dash = k == 8 || k == 13 || k == 18 || k == 23;
      uuid = want_dash ? text[i + k] == '-' : IsHex(text[i + k]);
    }
    if (!uuid) continue;
    char& c = text[i];
    c = c == 'f' ? '0' : (c == '9' ? 'a' : static_cast<char>(c + 1));
    i += 35;
  }
  return text;
}

// The fixtures' main transcripts, plus one of them copied under new IDs (a
// duplicated session: same first prompt, same start second).
void LayOutStore(TestEnv& env) {
  fs::create_directories(Folder(env));
  int n = 0;
  for (const auto& e : fs::directory_iterator(testing::FixturesDir() / "claude-code")) {
    std::string name = e.path().filename().string();
    if (e.path().extension() != ".jsonl" || name.find("__subagents__") != std::string::npos) continue;
    fs::copy_file(e.path(), Folder(env) / (std::to_string(n++) + "-" + name.substr(name.rfind("__") + 2)));
  }
  std::string dup = WithNewIDs(ReadFile(testing::FixturesDir() / "claude-code" / kDupFixture));
  testing::WriteFile(Folder(env) / "dup.jsonl", dup);
}

std::vector<std::string> SyncArgv() {
  return testing::CLIArgv({"sync", "--no-cloud-sync"});
}

// Name -> content of every entry of the history directory.
std::map<std::string, std::string> Snapshot(TestEnv& env) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(History(env), ec)) {
    out[e.path().filename().string()] = e.is_regular_file() ? ReadFile(e.path()) : "<not a file>";
  }
  return out;
}

pid_t Start(TestEnv& env, const std::vector<std::string>& argv) {
  pid_t pid = testing::ForkQuiet();
  if (pid == 0) {
    testing::ExecInChild(argv, env.project());
  }
  return pid;
}

int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The index file passes SQLite's own check, and holds each session once.
void CheckIndex(TestEnv& env) {
  fs::path db = env.home() / ".vellumark/sessions.db";
  if (!fs::exists(db)) return;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  auto one = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) return std::string("prepare: ") + sqlite3_errmsg(h);
    while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + std::string("\n");
    sqlite3_finalize(st);
    return out;
  };
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok\n");
  // A run killed while it laid out the schema leaves some tables still to
  // be made (the next run makes them): only those made can be checked.
  const std::string tables = one("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  auto has = [&](const std::string& t) { return ("\n" + tables).find("\n" + t + "\n") != std::string::npos; };
  if (has("sessions")) {
    EXPECT_EQ(one("SELECT agent || ' ' || session_id FROM sessions GROUP BY agent, session_id HAVING COUNT(*) > 1"),
              "");
  }
  if (has("sessions_fts")) {
    EXPECT_EQ(
        one("SELECT agent || ' ' || session_id FROM sessions_fts GROUP BY agent, session_id HAVING COUNT(*) > 1"), "");
  }
  sqlite3_close(h);
}

std::vector<std::string> Debris(TestEnv& env) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const fs::path& dir : {History(env), env.project() / ".vellumark"}) {
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.find(".tmp") != std::string::npos) out.push_back(n);
    }
  }
  return out;
}

// A reference run, then kill -9 at several points of fresh runs: every
// history file is absent or complete, statistics.json parses, the index is
// sound; the next run completes the history and leaves no debris (also none
// planted as if by an earlier crash).
TEST(SyncRobustnessTest, KillAtAnyPointLeavesCompleteFilesAndTheNextRunFinishes) {
  TestEnv env;
  LayOutStore(env);
  // The kill points are spread over a run as long as this one, so that they
  // land inside a run on a fast machine as on a slow one.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(Wait(Start(env, SyncArgv())), 0);
  const auto run_time = std::chrono::steady_clock::now() - began;
  const auto complete = Snapshot(env);
  ASSERT_GE(complete.size(), 10u);

  for (int percent : {5, 25, 45, 65, 85}) {
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(run_time * percent / 100);
    SCOPED_TRACE(std::to_string(percent) + "% of a run: " + std::to_string(delay.count()) + " µs");
    fs::remove_all(env.project() / ".vellumark");
    fs::remove_all(env.home() / ".vellumark");
    pid_t pid = Start(env, SyncArgv());
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    Wait(pid);
    for (const auto& [name, text] : Snapshot(env)) {
      if (name[0] == '.') continue;  // a temp file of the killed write
      auto it = complete.find(name);
      ASSERT_NE(it, complete.end()) << name;
      EXPECT_EQ(text, it->second) << "partial history file " << name;
    }
    fs::path stats = env.project() / ".vellumark/statistics.json";
    if (fs::exists(stats)) { EXPECT_TRUE(encoding::Parse(ReadFile(stats)).ok()); }
    CheckIndex(env);

    // A kill inside the statistics flush leaves its lock, which other runs
    // honour for 30 s (the next run could then not update the statistics,
    // and their temp file would stay): aged as if the crash were older, so
    // that the next run takes it over.
    const fs::path stats_lock = env.project() / ".vellumark/statistics.json.lock";
    if (fs::exists(stats_lock)) {
      fs::last_write_time(stats_lock, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    }
    // What a crash in the middle of a write leaves behind.
    fs::create_directories(History(env));
    testing::WriteFile(History(env) / ".2025-06-01_14-03-22Z-x.md.tmp123456", "half a fi");
    ASSERT_EQ(Wait(Start(env, SyncArgv())), 0);
    EXPECT_EQ(Snapshot(env), complete);
    EXPECT_EQ(Debris(env), std::vector<std::string>{});
    EXPECT_TRUE(encoding::Parse(ReadFile(stats)).ok());
    EXPECT_FALSE(fs::exists(stats_lock));
    CheckIndex(env);
  }
}

// Two and four syncs at once write what one writes, with one index row per
// session.
TEST(SyncRobustnessTest, ConcurrentSyncsWriteWhatOneWrites) {
  TestEnv single;
  LayOutStore(single);
  ASSERT_EQ(Wait(Start(single, SyncArgv())), 0);
  const auto want = Snapshot(single);
  // The duplicated session got a name of its own beside the original: the
  // same name with a suffix from its ID.
  std::vector<std::string> orig, copy;
  for (const auto& [name, text] : want) {
    if (text.find(" Session 06090cb1-3e64-433a-bc7e-a621c0f596d2 (") != std::string::npos) orig.push_back(name);
    if (text.find(" Session 16090cb1-3e64-433a-bc7e-a621c0f596d2 (") != std::string::npos) copy.push_back(name);
  }
  ASSERT_EQ(orig.size(), 1u);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0], orig[0].substr(0, orig[0].size() - 3) + "-16090cb1.md");

  for (int n : {2, 4}) {
    SCOPED_TRACE(n);
    TestEnv env;
    LayOutStore(env);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) pids.push_back(Start(env, SyncArgv()));
    for (pid_t p : pids) EXPECT_EQ(Wait(p), 0);
    EXPECT_EQ(Snapshot(env), want);
    EXPECT_EQ(Debris(env), std::vector<std::string>{});
    CheckIndex(env);
  }
}

// Things in the store that would hang or crash a reader: they are skipped,
// and every good session is still written. A bounded wait catches a hang.
TEST(SyncRobustnessTest, HostileStoreEntriesAreSkippedAndTheRestIsWritten) {
  TestEnv ref;
  LayOutStore(ref);
  ASSERT_EQ(Wait(Start(ref, SyncArgv())), 0);
  const auto want = Snapshot(ref);

  TestEnv env;
  LayOutStore(env);
  const fs::path f = Folder(env);
  ASSERT_EQ(mkfifo((f / "fifo.jsonl").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", f / "zero.jsonl");
  fs::create_directories(f / "dir.jsonl");
  const std::string sid = "9e0b7c1a-5d2f-4e3a-8b6c-0d1e2f3a4b5c";
  std::string deep = "{\"type\":\"user\",\"uuid\":\"x1\",\"sessionId\":\"" + sid + "\",\"s\":\"\xff\",\"x\":";
  for (int i = 0; i < 20000; ++i) deep += "[";
  deep += std::string(20000, ']') + "}\n";
  std::string huge = "{\"type\":\"assistant\",\"uuid\":\"x2\",\"sessionId\":\"" + sid +
                     "\",\"timestamp\":\"2025-06-01T14:03:22Z\",\"message\":{\"role\":\"assistant\",\"model\":\"m\","
                     "\"content\":[{\"type\":\"text\",\"text\":\"hi\"}],\"usage\":{\"input_tokens\":1e400,"
                     "\"output_tokens\":-1e308,\"cache_read_input_tokens\":18446744073709551616}}}\n";
  testing::WriteFile(f / (sid + ".jsonl"), deep + huge);

  auto r = testing::RunProcess(SyncArgv(), "", env.project(), 60);
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = Snapshot(env);
  for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << name;
  fs::path stats = env.project() / ".vellumark/statistics.json";
  EXPECT_TRUE(encoding::Parse(ReadFile(stats)).ok());
  for (std::vector<std::string> cmd : {std::vector<std::string>{"list"}, {"reindex"}}) {
    auto lr = testing::RunCLI(env, cmd, 60);
    EXPECT_EQ(lr.status, 0) << cmd[0] << lr.err;
  }
}

// A statistics lock that cannot be taken is said on stderr; the history is
// written and the exit status stays 0.
TEST(SyncRobustnessTest, HeldStatisticsLockIsReported) {
  TestEnv env;
  LayOutStore(env);
  fs::create_directories(env.project() / ".vellumark");
  const fs::path lock = env.project() / ".vellumark/statistics.json.lock";
  testing::WriteFile(lock, "someone-else");
  // Fresh for the whole run however slow it is (an older lock counts as a
  // crashed holder's and is taken over).
  fs::last_write_time(lock, fs::file_time_type::clock::now() + std::chrono::hours(1));
  auto r = testing::RunProcess(SyncArgv(), "", env.project(), 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("statistics.json was not updated: failed to lock statistics file: statistics lock still held"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(env.project() / ".vellumark/statistics.json"));
  EXPECT_GE(Snapshot(env).size(), 10u);
}

// IDs typed on the command line reach the terminal without their control
// sequences.
TEST(SyncRobustnessTest, NotFoundLineCarriesNoControlSequences) {
  TestEnv env;
  LayOutStore(env);
  auto r = testing::RunCLI(env, {"sync", "--no-cloud-sync", "-s", "ab\x1b]0;pwned\x07" "cd", "-s", "x\x1b[2Jy"}, 60);
  EXPECT_NE(r.out.find("Session 'abcd' not found in any provider"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Session 'xy' not found in any provider"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace vellumark
