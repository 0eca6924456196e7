// Watching with real inotify on the test's home, and resume. The launch
// and check are rows of the terminal-agent kit's table
// (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pkg/providers/antigravitycli/provider.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::antigravitycli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

std::string Transcript(const std::string& workspace_file, const std::string& prompt) {
  return R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-01-01T00:00:00Z","content":")" +
         prompt + "\"}\n" +
         R"({"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2026-01-01T00:00:01Z","content":"ok","tool_calls":[{"name":"view_file","args":{"AbsolutePath":")" +
         workspace_file + "\"}}]}\n";
}

// Conversations are read, never written back: resume cannot target it.
TEST(AntigravityResume, NotSupported) {
  Provider p;
  EXPECT_FALSE(p.SupportsReconstruction());
  EXPECT_TRUE(p.ReconstructSession({}, {}).error().Is(spi::ErrReconstructionNotSupported()));
}

TEST(AntigravityWatch, StoreCreatedFromNothingAndTaskLogs) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  // Each level of the store is created once the watcher says it watches
  // the nearest existing one.
  testing::RecordedLog log;
  auto watching = [&](const fs::path& dir) {
    return log.WaitFor("antigravity: brain dir missing, watching ancestor", "path", dir.string());
  };
  Provider p;
  testing::DeliveredSessions got;
  testing::BackgroundWatch watch(p, project, got);
  const fs::path brain = env.home() / ".gemini/antigravity-cli/brain";
  auto write = [&](const std::string& id, const std::string& file) {
    fs::path logs = brain / id / ".system_generated/logs";
    fs::create_directories(logs);
    testing::WriteFile(logs / "transcript_full.jsonl", Transcript(file, "hello"));
  };
  EXPECT_TRUE(watching(env.home()));
  fs::create_directories(env.home() / ".gemini/antigravity-cli");
  EXPECT_TRUE(watching(env.home() / ".gemini/antigravity-cli"));
  write("mine", project + "/a.go");
  write("theirs", "/elsewhere/a.go");
  EXPECT_TRUE(testing::WaitUntil([&] { return got.Count("mine") > 0; }));
  // A task log of a known conversation, written later, delivers it again.
  // The tasks directory's watch has no signal of its own: the log is
  // written again until it is seen.
  fs::create_directories(brain / "mine/.system_generated/tasks");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; got.Count("mine") < 2 && std::chrono::steady_clock::now() < deadline; ++i) {
    testing::WriteFile(brain / "mine/.system_generated/tasks/task-1.log", "output " + std::to_string(i));
    testing::WaitUntil([&] { return got.Count("mine") >= 2; }, std::chrono::milliseconds(200));
  }
  EXPECT_GE(got.Count("mine"), 2u);
  EXPECT_TRUE(watch.Stop().Is(core::ErrCanceled()));
  EXPECT_EQ(got.Count("theirs"), 0u);
}

}  // namespace
}  // namespace vellumark::providers::antigravitycli
