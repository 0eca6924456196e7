// Watching and resuming: real inotify on the test's home. The launch and
// check are rows of the terminal-agent kit's table
// (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/providers/deepseektui/watcher.h"
#include "testing/testenv.h"

namespace vellumark::providers::deepseektui {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

std::string Session(const std::string& id, const std::string& workspace, const std::string& prompt) {
  return "{\n  \"metadata\": {\n    \"id\": \"" + id + "\",\n    \"created_at\": \"2026-01-01T00:00:00.000000Z\",\n"
         "    \"workspace\": \"" + workspace + "\"\n  },\n  \"messages\": [\n"
         "    {\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"" + prompt + "\"}]}\n  ]\n}\n";
}

struct Received {
  std::mutex mu;
  std::vector<std::string> ids;
  void Add(const spi::AgentChatSession& s) {
    std::lock_guard l(mu);
    ids.push_back(s.SessionID);
  }
  bool Has(const std::string& id) {
    std::lock_guard l(mu);
    return std::count(ids.begin(), ids.end(), id) > 0;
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

TEST(DeepSeekWatch, StoreCreatedFromNothing) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  Received got;
  core::Context ctx = core::Context::Background().WithCancel();
  Provider p;
  core::Error result;
  // Each step of the store is created once the watcher says it watches the
  // step above.
  auto rec = std::make_shared<log::RecordingHandler>();
  auto previous = log::SetDefault(rec);
  auto logged = [&](std::string_view msg) { return WaitUntil([&] { return !rec->Find(msg).empty(); }); };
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
  EXPECT_TRUE(logged("deepseek: watching home for .deepseek creation"));
  fs::create_directories(env.home() / ".deepseek");
  EXPECT_TRUE(logged("deepseek: watching .deepseek for sessions creation"));
  // A .json beside the sessions directory is not a session.
  testing::WriteFile(env.home() / ".deepseek/config.json", Session("stray", project, "hello"));
  fs::create_directories(env.home() / ".deepseek/sessions");
  EXPECT_TRUE(logged("deepseek: watching sessions directory"));
  testing::WriteFile(env.home() / ".deepseek/sessions/tmp", Session("s1", project, "hello"));
  fs::rename(env.home() / ".deepseek/sessions/tmp", env.home() / ".deepseek/sessions/s1.json");
  testing::WriteFile(env.home() / ".deepseek/sessions/other.json", Session("other", "/elsewhere", "hello"));
  EXPECT_TRUE(WaitUntil([&] { return got.Has("s1"); }));
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(result.Is(core::ErrCanceled()));
  EXPECT_FALSE(got.Has("stray"));
  EXPECT_FALSE(got.Has("other"));
}

TEST(DeepSeekResume, ReconstructedFileReadsBack) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  spi::schema::SessionData src;
  src.SessionID = "src-1";
  src.Slug = "slug";
  src.WorkspaceRoot = "/elsewhere";
  spi::schema::Message u;
  u.Role = "user";
  u.Content = {{"text", "Fix <b> & go"}};
  spi::schema::Message ag;
  ag.Role = "agent";
  ag.Content = {{"text", "done"}};
  src.Exchanges = std::vector<spi::schema::Exchange>{{"e", "", "", std::vector<spi::schema::Message>{u, ag}, {}}};
  spi::ReconstructOptions opts{project, ""};
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5) +
           std::chrono::microseconds(6000007);
  auto r = Reconstruct(src, opts, t);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string want =
      "{\n  \"schema_version\": 1,\n  \"system_prompt\": \"\",\n  \"metadata\": {\n"
      "    \"created_at\": \"2026-03-04T05:00:06.000007Z\",\n    \"id\": \"" + r->SessionID + "\",\n"
      "    \"message_count\": 2,\n    \"mode\": \"agent\",\n    \"model\": \"\",\n    \"title\": \"Fix <b> & go\",\n"
      "    \"total_tokens\": 0,\n    \"updated_at\": \"2026-03-04T05:00:06.000007Z\",\n"
      "    \"vellumarkSourceSessionId\": \"src-1\",\n    \"workspace\": \"" + project + "\"\n  },\n"
      "  \"messages\": [\n    {\n      \"content\": [\n        {\n          \"text\": \"Fix <b> & go\",\n"
      "          \"type\": \"text\"\n        }\n      ],\n      \"role\": \"user\"\n    },\n"
      "    {\n      \"content\": [\n        {\n          \"text\": \"done\",\n          \"type\": \"text\"\n"
      "        }\n      ],\n      \"role\": \"assistant\"\n    }\n  ]\n}\n";
  EXPECT_EQ(r->Content, want);
  EXPECT_EQ(r->Filename, r->SessionID + ".json");

  Provider p;
  auto path = p.NativeSessionPath("", r->Filename);
  ASSERT_TRUE(path.ok());
  testing::WriteFile(*path, r->Content);
  auto back = p.GetAgentChatSession(project, r->SessionID, false);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->SessionData->Exchanges->size(), 1u);
  EXPECT_EQ((*(*back)->SessionData->Exchanges)[0].Messages->size(), 2u);
  for (const char* bad : {"../x.json", "-x.json", "a/b.json", "x.txt"}) EXPECT_FALSE(p.NativeSessionPath("", bad).ok());

  spi::schema::SessionData empty;
  EXPECT_EQ(Reconstruct(empty, {}, t).error().Text(), "session has no content to reconstruct");
  auto note = Reconstruct(empty, {"", "moved here"}, t);
  ASSERT_TRUE(note.ok());
  EXPECT_NE(note->Content.find("\"role\": \"assistant\""), std::string::npos);
}

}  // namespace
}  // namespace vellumark::providers::deepseektui
