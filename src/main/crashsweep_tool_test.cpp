// The crash-point sweep's own tracer on a shell whose every step is known:
// it counts the file-changing calls of the traced program (not of the
// programs it starts, not its writes to a pipe or its output), and a kill
// at call N leaves exactly what calls 1 to N-1 made.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/crashsweep.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
namespace sweep = testing::crashsweep;
using testing::TestEnv;

// The shell's redirections open (create or truncate) and its echo writes;
// `mkdir` is a program of its own, `echo | cat` writes into a pipe, and the
// first echo goes to the command's output: none of those three counts.
const char* kScript =
    "echo hello; echo one > a; mkdir d; echo two > d/b; echo skipped | cat > /dev/null; echo three >> a";

std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testing::ReadFile(e.path());
  }
  return out;
}

TEST(CrashSweepTool, CountsTheProgramsOwnFileChangesAndKillsAtTheChosenOne) {
  TestEnv env;
  const fs::path dir = fs::canonical(env.project());
  const sweep::Command cmd{{"/bin/sh", "-c", kScript}, dir, 60};
  sweep::Run ref = sweep::Trace(cmd);
  ASSERT_EQ(ref.trace_error, "");
  ASSERT_EQ(ref.status, 0) << ref.err;
  EXPECT_FALSE(ref.killed);
  EXPECT_EQ(ref.out, "hello\n");
  std::vector<std::string> seen;
  for (const auto& c : ref.calls) seen.push_back(c.op + " " + fs::path(c.path).lexically_relative(dir).string());
  EXPECT_EQ(seen, (std::vector<std::string>{"truncate a", "write a", "truncate d/b", "write d/b", "create a", "write a"}));

  struct Case {
    size_t kill_at;
    std::map<std::string, std::string> left;
  } cases[] = {
      {1, {}},
      {2, {{"a", ""}}},
      {3, {{"a", "one\n"}}},
      {4, {{"a", "one\n"}, {"d/b", ""}}},
      {6, {{"a", "one\n"}, {"d/b", "two\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kill_at);
    fs::remove_all(dir);
    fs::create_directories(dir);
    sweep::Run r = sweep::Trace(cmd, c.kill_at);
    EXPECT_TRUE(r.killed);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.calls.size(), c.kill_at);
    EXPECT_EQ(Files(dir), c.left);
  }
  // A kill point past the last call is never reached.
  sweep::Run past = sweep::Trace(cmd, 7);
  EXPECT_FALSE(past.killed);
  EXPECT_EQ(past.status, 0);
}

// The kill takes the programs the command started with it.
TEST(CrashSweepTool, KillTakesTheWholeProcessTree) {
  TestEnv env;
  const fs::path dir = env.project();
  sweep::Run r = sweep::Trace({{"/bin/sh", "-c", "sleep 120 & echo $! > pid; echo x > a; wait"}, dir, 60}, 4);
  ASSERT_TRUE(r.killed) << r.trace_error;
  EXPECT_EQ(testing::ReadFile(dir / "a"), "");
  const pid_t sleeper = std::stoi(testing::ReadFile(dir / "pid"));
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(sleeper, 0) != 0 && errno == ESRCH; }))
      << "the shell's child " << sleeper << " outlived the kill";
}

TEST(CrashSweepTool, KillPointsKeepFirstLastEveryCommitAndEveryStepAfterAFlush) {
  const std::vector<sweep::Call> calls = {
      {"write", "a"}, {"write", "a"},      {"fsync", "a"}, {"write", "d-shm"}, {"write", "b"},
      {"write", "b"}, {"write", "b"},      {"rename", "b -> c"}, {"write", "c"}, {"fsync", "c"},
  };
  EXPECT_EQ(sweep::KillPoints(calls, 1).size(), calls.size());
  // Flushes and shared-memory writes are neither killed nor counted for
  // the stride: their kill is that of the change after them.
  EXPECT_EQ(sweep::KillPoints(calls, 2), (std::vector<size_t>{1, 2, 5, 6, 8, 10}));
  EXPECT_EQ(sweep::KillPoints(calls, 100), (std::vector<size_t>{1, 5, 8, 10}));
  EXPECT_TRUE(sweep::KillPoints({}, 3).empty());
}

TEST(CrashSweepTool, DebrisIsFoundByNameAndEmptyFolders) {
  TestEnv env;
  const fs::path d = env.root() / "d";
  for (const char* f : {"keep.json", "keep.json.bak", ".x.json.tmp-1", "x.bak1", "l.pending", "a/b/SKILL.md",
                        ".vellumark-staging-Q/SKILL.md", "db-journal"}) {
    testing::WriteFile(d / f, "x");
  }
  fs::create_directories(d / "empty");
  fs::create_directories(d / "kept-empty");
  std::vector<std::string> want;
  for (const char* f : {".vellumark-staging-Q", ".x.json.tmp-1", "db-journal", "empty/ (empty folder)", "l.pending",
                        "x.bak1"}) {
    want.push_back((d / f).string());
  }
  EXPECT_EQ(sweep::FindDebris({d}, {d / "kept-empty"}), want);
}

}  // namespace
}  // namespace vellumark
