#include "pkg/providers/droidcli/provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/core/strings.h"
#include "pkg/log/capture.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/droidcli/watcher.h"
#include "pkg/kit/turns.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::droidcli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Every real Claude Code session, reconstructed as a Droid session and
// written where resume puts it, reads back with the same turns.
TEST(DroidProviderTest, ReconstructedSessionsReadBack) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  fs::path folder = env.root() / "claude-folder";
  fs::create_directories(folder);
  for (const auto& e : fs::directory_iterator(testing::FixturesDir() / "claude-code")) {
    const std::string name = e.path().filename().string();
    if (name.find("__subagents__") == std::string::npos && e.path().extension() == ".jsonl") {
      fs::copy_file(e.path(), folder / name.substr(name.rfind("__") + 2), fs::copy_options::overwrite_existing);
    }
  }
  auto sessions = claudecode::GetFolderSessions(folder.string(), project, false, nullptr);
  ASSERT_TRUE(sessions.ok());
  Provider provider;
  size_t round_trips = 0;
  for (const auto& s : *sessions) {
    auto turns = kit::PrepareTurns(s.SessionData.get(), {});
    if (!turns) continue;
    auto rec = provider.ReconstructSession(*s.SessionData, {project, ""});
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    auto path = provider.NativeSessionPath(project, rec->Filename);
    ASSERT_TRUE(path.ok()) << path.error().Text();
    fs::create_directories(fs::path(*path).parent_path());
    testing::WriteFile(*path, rec->Content);
    auto back = provider.GetAgentChatSession(project, rec->SessionID, false);
    ASSERT_TRUE(back.ok() && *back) << s.SessionID;
    auto got = kit::FlattenSessionData((*back)->SessionData.get(), "");
    EXPECT_EQ(got.size(), turns->size()) << s.SessionID;
    for (size_t i = 0; i < std::min(got.size(), turns->size()); ++i) {
      // Droid keeps message text trimmed.
      if (got[i].Role != (*turns)[i].Role || got[i].Text != core::TrimSpace((*turns)[i].Text)) {
        ADD_FAILURE() << s.SessionID << " turn " << i << ": " << got[i].Role << " [" << encoding::Encode(encoding::Value(got[i].Text.substr(0, 150)))
                      << "] vs " << (*turns)[i].Role << " [" << encoding::Encode(encoding::Value((*turns)[i].Text.substr(0, 150))) << "]";
        break;
      }
    }
    EXPECT_EQ((*back)->SessionData->WorkspaceRoot, project);
    ++round_trips;
  }
  EXPECT_GE(round_trips, 10u);
  auto listed = provider.ListAgentChatSessions(project);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), round_trips);
  // Only names this provider makes, never a path out of the store.
  for (const char* bad : {"../x.jsonl", "a/b.jsonl", "x.jsonl", ""}) {
    EXPECT_FALSE(provider.NativeSessionPath(project, bad).ok()) << bad;
  }
  auto none = provider.GetAgentChatSession(project, "../../etc/passwd", false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// Collects delivered sessions for a test thread to wait on.
struct Deliveries {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> l(mu);
      texts.push_back(s.RawData);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return texts.size() >= n; });
  }
};

std::string Message(const std::string& role, const std::string& text) {
  return "{\"type\":\"message\",\"id\":\"m\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"message\":{\"role\":\"" + role +
         "\",\"content\":[{\"type\":\"text\",\"text\":\"" + text + "\"}]}}\n";
}

TEST(DroidWatcherTest, FollowsTheStoreIntoExistenceAndSeesEveryAppend) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  Deliveries got;
  core::Context ctx = core::Context::Background().WithCancel();
  core::Error result;
  testing::RecordedLog logged;
  std::thread watcher([&] { result = WatchSessions(ctx, project, false, got.Callback()); });

  // Nothing exists yet: once the watcher says it watches the home,
  // ~/.factory, the root and the project directory appear one after
  // another, then the session file.
  fs::path dir = env.home() / ".factory/sessions" / ProjectPathToSessionDirName(project);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logged.Find("droidcli: watching home for .factory creation").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fs::create_directories(dir);
  fs::path file = dir / "s1.jsonl";
  testing::WriteFile(file, "{\"type\":\"session_start\",\"cwd\":\"" + project + "\"}\n" + Message("user", "one"));
  ASSERT_TRUE(got.WaitFor(1));

  // An append that leaves the modification time as it was (a coarse file
  // system clock) is still delivered: the size moved.
  auto mtime = fs::last_write_time(file);
  {
    std::ofstream out(file, std::ios::app);
    out << Message("assistant", "two");
  }
  fs::last_write_time(file, mtime);
  {
    std::ofstream touch(file, std::ios::app);  // a write event with no new bytes
  }
  ASSERT_TRUE(got.WaitFor(2));
  EXPECT_NE(got.texts.back().find("two"), std::string::npos);

  ctx.Cancel();
  watcher.join();
  EXPECT_TRUE(result.Is(core::ErrCanceled())) << result.Text();
}

}  // namespace
}  // namespace vellumark::providers::droidcli
