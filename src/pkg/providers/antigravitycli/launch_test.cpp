// Watching with real inotify on the test's home, and resume. The launch
// and check are rows of the terminal-agent kit's table
// (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/providers/antigravitycli/provider.h"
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

struct Received {
  std::mutex mu;
  std::vector<std::string> ids;
  void Add(const spi::AgentChatSession& s) {
    std::lock_guard l(mu);
    ids.push_back(s.SessionID);
  }
  size_t Count(const std::string& id) {
    std::lock_guard l(mu);
    return std::count(ids.begin(), ids.end(), id);
  }
};

bool WaitUntil(const std::function<bool()>& f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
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
  Received got;
  core::Context ctx = core::Context::Background().WithCancel();
  Provider p;
  core::Error result;
  // Each level of the store is created once the watcher says it watches
  // the nearest existing one.
  auto rec = std::make_shared<log::RecordingHandler>();
  auto previous = log::SetDefault(rec);
  auto watching = [&](std::string_view msg, const fs::path& dir) {
    return WaitUntil([&] {
      for (const auto& r : rec->Find(msg)) {
        for (const auto& a : r.attrs) {
          if (a.key == "path" && a.value == dir.string()) return true;
        }
      }
      return false;
    });
  };
  std::thread t([&] { result = p.WatchAgent(ctx, project, false, [&](const spi::AgentChatSession& s) { got.Add(s); }); });
  struct Stop {
    core::Context& ctx;
    std::thread& t;
    std::shared_ptr<log::Handler> previous;
    ~Stop() {
      ctx.Cancel();
      if (t.joinable()) t.join();
      log::SetDefault(previous);
    }
  } stop{ctx, t, previous};
  const fs::path brain = env.home() / ".gemini/antigravity-cli/brain";
  auto write = [&](const std::string& id, const std::string& file) {
    fs::path logs = brain / id / ".system_generated/logs";
    fs::create_directories(logs);
    testing::WriteFile(logs / "transcript_full.jsonl", Transcript(file, "hello"));
  };
  EXPECT_TRUE(watching("antigravity: brain dir missing, watching ancestor", env.home()));
  fs::create_directories(env.home() / ".gemini/antigravity-cli");
  EXPECT_TRUE(watching("antigravity: brain dir missing, watching ancestor", env.home() / ".gemini/antigravity-cli"));
  write("mine", project + "/a.go");
  write("theirs", "/elsewhere/a.go");
  EXPECT_TRUE(WaitUntil([&] { return got.Count("mine") > 0; }));
  // A task log of a known conversation, written later, delivers it again.
  // The tasks directory's watch has no signal of its own: the log is
  // written again until it is seen.
  fs::create_directories(brain / "mine/.system_generated/tasks");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; got.Count("mine") < 2 && std::chrono::steady_clock::now() < deadline; ++i) {
    testing::WriteFile(brain / "mine/.system_generated/tasks/task-1.log", "output " + std::to_string(i));
    for (int j = 0; j < 20 && got.Count("mine") < 2; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(got.Count("mine"), 2u);
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(result.Is(core::ErrCanceled()));
  EXPECT_EQ(got.Count("theirs"), 0u);
}

}  // namespace
}  // namespace vellumark::providers::antigravitycli
