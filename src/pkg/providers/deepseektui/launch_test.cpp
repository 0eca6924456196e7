// Running, checking, watching and resuming: fake `deepseek` scripts on a
// temporary PATH and real inotify on the test's home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/check.h"
#include "pkg/providers/deepseektui/launch.h"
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

fs::path InstallFake(TestEnv& env, const std::string& body) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  testing::WriteScript(bin / "deepseek", "#!/bin/sh\n" + body);
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  return bin / "deepseek";
}

TEST(DeepSeekCheck, ProbeOutcomes) {
  TestEnv env;
  struct Case {
    std::string body;
    bool ok;
    std::string version_or_message;
  } cases[] = {
      {"echo 'deepseek 0.4.1'\n", true, "deepseek 0.4.1"},
      {"exit 0\n", true, "unknown"},
      {"echo boom >&2; exit 2\n", false,
       "`deepseek --version` failed.\n\nError output:\nboom\n\nRun `deepseek --version` manually to diagnose, then retry."},
      // A hung agent is cut off by the probe's time limit.
      {"sleep 30\n", false, "`deepseek --version` failed."},
  };
  for (const auto& c : cases) {
    InstallFake(env, c.body);
    auto r = CheckDeepSeek("", kit::ProbeOptions{std::chrono::milliseconds(1000)});
    EXPECT_EQ(r.Success, c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r.Version, c.version_or_message);
    } else {
      EXPECT_EQ(r.ErrorMessage.rfind(c.version_or_message, 0), 0u) << r.ErrorMessage;
    }
  }
  fs::remove(env.root() / "bin/deepseek");
  auto missing = CheckDeepSeek("");
  EXPECT_EQ(missing.ErrorType, "not_found");
  EXPECT_NE(missing.ErrorMessage.find("Install DeepSeek TUI"), std::string::npos);
}

TEST(DeepSeekLaunch, ResumeFlagAndExit) {
  EXPECT_EQ(ParseRunCommand("", "id1").args, (std::vector<std::string>{"--resume", "id1"}));
  EXPECT_EQ(ParseRunCommand("deepseek --resume old -x", "id1").args,
            (std::vector<std::string>{"--resume", "id1", "-x"}));
  EXPECT_EQ(ParseRunCommand("deepseek -r=old", "id1").args, (std::vector<std::string>{"-r=id1"}));
  TestEnv env;
  InstallFake(env, "echo \"$@\" > \"$HOME/args\"; pwd > \"$HOME/dir\"; kill -9 $$\n");
  Provider p;
  core::Error err = p.ExecAgentAndWatch(env.project().string(), "", "abc", false, nullptr);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<spi::AgentExitError>(), nullptr);
  EXPECT_EQ(err.As<spi::AgentExitError>()->Code, -1);
  EXPECT_EQ(testing::ReadFile(env.home() / "args"), "--resume abc\n");
  EXPECT_EQ(testing::ReadFile(env.home() / "dir"), fs::canonical(env.project()).string() + "\n");
  EXPECT_TRUE(ExecuteDeepSeek(env.project().string(), "", "-rf"));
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

TEST(DeepSeekWatch, RunRedeliversChangedSessionsAfterExit) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  fs::path dir = env.home() / ".deepseek/sessions";
  fs::create_directories(dir);
  testing::WriteFile(dir / "old.json", Session("old", project, "before"));
  testing::WriteFile(env.root() / "new.json", Session("new", project, "during"));
  InstallFake(env, "cp '" + (env.root() / "new.json").string() + "' '" + (dir / "new.json").string() + "'; exit 4\n");
  Received got;
  Provider p;
  core::Error err = p.ExecAgentAndWatch(project, "", "", false, [&](const spi::AgentChatSession& s) { got.Add(s); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "deepseek execution failed: DeepSeek TUI exited with status 4");
  ASSERT_NE(err.As<spi::AgentExitError>(), nullptr);
  // From the final scan, and once more from the watcher when it caught the
  // write.
  EXPECT_GE(got.Count("new"), 1u);
  EXPECT_FALSE(got.Has("old"));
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
