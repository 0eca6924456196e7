// `sync` through the real binary when some sessions cannot be saved (a full
// disk, a transcript it may not read): the others are written, each one not
// saved is named on standard error with its cause, and the exit status says
// the run failed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/providers/claudecode/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::TestEnv;

std::string SessionID(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", n);
  return id;
}

fs::path TranscriptOf(TestEnv& env, int n) {
  return env.home() / ".claude/projects" /
         providers::claudecode::EncodeProjectDirName(fs::canonical(env.project()).string()) / (SessionID(n) + ".jsonl");
}

// Sessions 1..count of the project, each a prompt and a reply of about
// reply_bytes (their history files about as large).
void WriteSessions(TestEnv& env, int count, size_t reply_bytes) {
  const std::string project = fs::canonical(env.project()).string();
  std::string reply;
  while (reply.size() < reply_bytes) reply += "the quick brown fox jumps over the lazy dog ";
  for (int n = 1; n <= count; ++n) {
    char user[40], agent[40], ts[40];
    std::snprintf(user, sizeof user, "11111111-0000-4000-8000-%012d", n);
    std::snprintf(agent, sizeof agent, "22222222-0000-4000-8000-%012d", n);
    std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:00.000Z", n);
    const std::string tail = ",\"sessionId\":\"" + SessionID(n) + "\",\"cwd\":\"" + project +
                             "\",\"version\":\"2.1.0\",\"isSidechain\":false,\"userType\":\"external\",\"timestamp\":\"" +
                             ts + "\"}\n";
    testing::WriteFile(TranscriptOf(env, n),
                       "{\"parentUuid\":null,\"type\":\"user\",\"uuid\":\"" + std::string(user) +
                           "\",\"message\":{\"role\":\"user\",\"content\":\"session number " + std::to_string(n) +
                           "\"}" + tail + "{\"parentUuid\":\"" + user + "\",\"type\":\"assistant\",\"uuid\":\"" + agent +
                           "\",\"message\":{\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":\"text\","
                           "\"text\":\"" + reply + "\"}]}" + tail);
  }
}

// The history files of a folder: name -> content.
std::map<std::string, std::string> MarkdownFiles(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".md") out[e.path().filename().string()] = testing::ReadFile(e.path());
  }
  return out;
}

// The history file of session n among files, or "".
std::string FileOfSession(const std::map<std::string, std::string>& files, int n) {
  for (const auto& [name, text] : files) {
    if (Contains(text, " Session " + SessionID(n) + " (")) return name;
  }
  return "";
}

TEST(SyncFailures, FullDiskNamesEverySessionNotWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "the full disk is a 1 MiB tmpfs, and mounting one needs root";
  TestEnv env;
  constexpr int kSessions = 17;
  WriteSessions(env, kSessions, 80000);
  const fs::path full = env.root() / "full";
  fs::create_directories(full);
  if (::mount("none", full.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "could not mount a 1 MiB tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};

  auto r = testing::RunCLI(env, {"sync", "claude", "--no-cloud-sync", "--output-dir", full.string()});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  // What each file must hold: the same sessions synced where there is room.
  const fs::path roomy = env.root() / "roomy";
  auto ok = testing::RunCLI(env, {"sync", "claude", "--no-cloud-sync", "--output-dir", roomy.string()});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  const auto want = MarkdownFiles(roomy);
  ASSERT_EQ(want.size(), static_cast<size_t>(kSessions));

  // Nothing half written, and no debris.
  const auto got = MarkdownFiles(full);
  for (const auto& [name, text] : got) {
    ASSERT_TRUE(want.count(name)) << name;
    EXPECT_EQ(testing::FirstDifference(text, want.at(name)), "") << name;
  }
  for (const auto& e : fs::directory_iterator(full)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(got.count(name) || name == ".project.json" || name == "statistics.json") << name;
  }
  const int written = static_cast<int>(got.size());
  ASSERT_GT(written, 0);
  ASSERT_LT(written, kSessions) << "the disk did not fill up";

  // Each session not written is named with its cause; no other is.
  for (int n = 1; n <= kSessions; ++n) {
    const std::string line = "❌ Claude Code session " + SessionID(n) + " not written: ";
    if (got.count(FileOfSession(want, n))) {
      EXPECT_FALSE(Contains(r.err, SessionID(n))) << r.err;
      continue;
    }
    const size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(Contains(r.err.substr(at, r.err.find('\n', at) - at), "no space left on device")) << r.err;
  }
  EXPECT_TRUE(Contains(r.err, "Claude Code: " + std::to_string(kSessions - written) + " of 17 sessions not written"))
      << r.err;
  // The summary still counts what was written.
  EXPECT_TRUE(Contains(r.out, std::to_string(written) + " new sessions created")) << r.out;
}

TEST(SyncFailures, UnreadableTranscriptFailsOnlyItsSessions) {
  TestEnv env;
  WriteSessions(env, 5, 100);
  const fs::path locked = TranscriptOf(env, 3);
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    // Root reads a file of mode 000: the binary runs as nobody, and meets
    // the file as a user does.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root reads any file, and setpriv is missing to run as nobody";
    for (const auto& e : fs::recursive_directory_iterator(env.root())) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    ASSERT_EQ(::lchown(env.root().c_str(), 65534, 65534), 0);
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const std::vector<std::string> cli = testing::CLIArgv({"sync", "claude", "--no-cloud-sync"});
  argv.insert(argv.end(), cli.begin(), cli.end());
  const fs::path history = env.project() / ".vellumark/history";

  fs::permissions(locked, fs::perms::none);
  auto r = testing::RunProcess(argv, "", env.project(), 90);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "❌ Claude Code file " + locked.string() + " not read, its sessions not synced: "))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "permission denied")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Claude Code: 1 file not read")) << r.err;
  EXPECT_TRUE(Contains(r.out, "4 new sessions created")) << r.out;
  auto files = MarkdownFiles(history);
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(FileOfSession(files, 3), "");

  // Readable again, its times unchanged: the next sync reads it, not what
  // the failed run left cached.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  auto again = testing::RunProcess(argv, "", env.project(), 90);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(Contains(again.out, "1 new session created")) << again.out;
  EXPECT_NE(FileOfSession(MarkdownFiles(history), 3), "");
}

}  // namespace
}  // namespace vellumark
