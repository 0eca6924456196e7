// Launching, checking, watching and reconstructing Qwen Code: a fake
// `qwen` script on a temporary PATH answers the probe and writes its chat
// while the watcher runs on real inotify.
#include "pkg/providers/qwencode/launch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/providers/qwencode/check.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/providers/qwencode/watcher.h"
#include "pkg/kit/turns.h"
#include "testing/testenv.h"

namespace vellumark::providers::qwencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestEnv;

TEST(QwenLaunchTest, RunCommand) {
  struct Case {
    std::string custom, resume;
    std::vector<std::string> args;
  } cases[] = {
      {"", "", {}},
      {"qwen --example", "abc", {"--example", "--resume", "abc"}},
      {"qwen -r old", "abc", {"-r", "abc"}},
      {"qwen --example", "", {"--example"}},
  };
  for (auto& c : cases) EXPECT_EQ(ParseQwenRunCommand(c.custom, c.resume).args, c.args) << c.custom;
}

struct Fake {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  explicit Fake(const std::string& body) {
    testing::WriteScript(bin / "qwen", "#!/bin/sh\n" + body + "\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }
};

TEST(QwenCheckTest, Outcomes) {
  {
    Fake f("exit 0");
    f.env.SetEnv("PATH", (f.env.root() / "none").string());
    auto r = CheckQwen("");
    EXPECT_EQ(r.ErrorType, "not_found");
    EXPECT_NE(r.ErrorMessage.find("• Install Qwen Code with `npm install -g @qwen-code/qwen-code` or see "), std::string::npos);
  }
  {
    Fake f("echo bad >&2; exit 1");
    auto r = CheckQwen("");
    EXPECT_EQ(r.ErrorType, "unknown");
    EXPECT_EQ(r.ErrorMessage.rfind("`" + (f.bin / "qwen").string() + " --version` failed.\n\nError output:\nbad\n\n", 0), 0u)
        << r.ErrorMessage;
  }
  {
    Fake f("exit 0");
    auto r = CheckQwen("");
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Version, "unknown");
  }
  {
    Fake f("exec sleep 30");
    kit::ProbeOptions quick;
    quick.Timeout = 200ms;
    EXPECT_FALSE(CheckQwen("", quick).Success);
  }
}

std::string Chat(const std::string& id, const std::string& cwd, const std::string& text, int n = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += R"({"uuid":"u)" + std::to_string(i) + R"(","type":"user","sessionId":")" + id + R"(","timestamp":"t","cwd":")" +
           cwd + R"(","message":{"parts":[{"text":")" + text + "\"}]}}\n";
  }
  return out;
}

TEST(QwenLaunchTest, ExecAgentAndWatchDeliversAndPassesTheExitStatus) {
  Fake f("");
  std::string project = fs::canonical(f.env.project()).string();
  f.env.SetEnv("QWEN_HOME", "relhome");
  fs::path chats = f.env.project() / "relhome/projects" / SanitizeQwenCwd(project) / "chats";
  testing::WriteScript(f.bin / "qwen", "#!/bin/sh\n"
                                       "echo \"$QWEN_HOME\" > '" + (f.env.root() / "env").string() + "'\n"
                                       "echo \"$@\" > '" + (f.env.root() / "args").string() + "'\n"
                                       "mkdir -p '" + chats.string() + "'\n"
                                       "printf '%s' '" + Chat("q-1", project, "hello") + "' > '" + (chats / "q-1.jsonl").string() + "'\n"
                                       "exit 4\n");
  fs::path was = fs::current_path();
  fs::current_path(f.env.project());
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{was};
  std::mutex mu;
  std::vector<std::string> got;
  core::Error err = Provider().ExecAgentAndWatch(project, "", "q-1", false, [&](const spi::AgentChatSession& s) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(s.SessionID);
  });
  auto* exit = err.As<spi::AgentExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  EXPECT_EQ(exit->Code, 4);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "q-1");
  EXPECT_EQ(testing::ReadFile(f.env.root() / "env"), (f.env.project() / "relhome").string() + "\n");
  EXPECT_EQ(testing::ReadFile(f.env.root() / "args"), "--resume q-1\n");
  EXPECT_TRUE(Provider().ExecAgentAndWatch(project, "", "-rf", false, nullptr));  // refused before launching
}

TEST(QwenWatcherTest, BaselineWritesOldFilesAndLastPass) {
  TestEnv env;
  std::string project = fs::canonical(env.project()).string();
  fs::path chats = env.home() / ".qwen/projects" / SanitizeQwenCwd(project) / "chats";
  fs::create_directories(chats);
  testing::WriteFile(chats / "old.jsonl", Chat("old", project, "x"));
  testing::WriteFile(chats / "present.jsonl", Chat("present", project, "x"));
  testing::WriteFile(chats / "ancient.jsonl", Chat("ancient", project, "x"));
  auto eight_days = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  fs::last_write_time(chats / "ancient.jsonl", eight_days);

  std::mutex mu;
  std::vector<std::string> got;
  auto ids = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  };
  WatcherOptions opts;
  opts.Tick = 100ms;
  ASSERT_FALSE(WatchQwenProject(project, [&](const spi::AgentChatSession& s) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(s.SessionID + "/" + std::to_string(s.SessionData->Exchanges->size()));
    if (s.SessionID == "boom") throw std::runtime_error("callback failure");
  }, opts));
  EXPECT_EQ(WatchQwenProject(project, nullptr).Text(), "qwen watcher is already running");

  // A new chat is found by the pass; a failing callback does not stop later
  // deliveries; an old chat of another project is not delivered.
  testing::WriteFile(chats / "boom.jsonl", Chat("boom", project, "x"));
  testing::WriteFile(chats / "new.jsonl", Chat("new", project, "x"));
  testing::WriteFile(chats / "other.jsonl", Chat("other", "/elsewhere", "x"));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (ids().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ids().size(), 2u);
  // The passes that found them left the present files alone: those are the
  // baseline.
  for (const auto& id : ids()) EXPECT_TRUE(id.rfind("boom/", 0) == 0 || id.rfind("new/", 0) == 0) << id;
  // Writes to a watched chat are delivered; the last one before the stop
  // by the last pass.
  testing::WriteFile(chats / "present.jsonl", Chat("present", project, "x", 3));
  fs::last_write_time(chats / "ancient.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(24 * 9));
  StopWatcher();
  auto all = ids();
  EXPECT_EQ(all.back(), "present/3");
  for (const auto& id : all) {
    EXPECT_NE(id.rfind("other", 0), 0u);
    EXPECT_NE(id.rfind("ancient", 0), 0u);
  }
}

TEST(QwenReconstructTest, RecordsAndPath) {
  TestEnv env;
  spi::schema::SessionData d;
  d.SessionID = "src";
  d.WorkspaceRoot = "rel/root";
  spi::schema::Exchange ex;
  ex.Messages.emplace();
  spi::schema::Message u;
  u.Role = "user";
  u.Content.push_back({"text", "a <b> & c"});
  spi::schema::Message a;
  a.Role = "agent";
  a.Content.push_back({"text", "reply"});
  ex.Messages->push_back(u);
  ex.Messages->push_back(a);
  ex.Messages->push_back(u);
  d.Exchanges = std::vector<spi::schema::Exchange>{ex};
  Provider p;
  auto rec = p.ReconstructSession(d, {"", "Note."});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Filename, rec->SessionID + ".jsonl");
  EXPECT_NE(rec->Content.find("a <b> & c"), std::string::npos);
  fs::path f = env.root() / rec->Filename;
  testing::WriteFile(f, rec->Content);
  auto s = ParseSessionFile(f.string());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->Records.size(), 4u);
  EXPECT_EQ(s->Records[0].type, "assistant");
  EXPECT_EQ(s->Records[0].provenance, "assistant_output");
  EXPECT_EQ(s->Records[0].parentUuid, "");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(s->Records[i].parentUuid, s->Records[i - 1].uuid);
  EXPECT_EQ(s->Cwd, "rel/root");
  EXPECT_EQ(s->FirstRealUserText(), "a <b> & c");
  EXPECT_EQ(rec->Content.find(kit::kSourceSessionIDKey), rec->Content.rfind(kit::kSourceSessionIDKey));
  auto built = GenerateAgentSession(*s, "/w");
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->Exchanges->size(), 3u);  // the note, then one per prompt

  auto path = p.NativeSessionPath("/home/ana/app", "abc.jsonl");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (env.home() / ".qwen/projects/-home-ana-app/chats/abc.jsonl").string());
  for (std::string bad : {"../x.jsonl", "a/b.jsonl", "c:d.jsonl", "..", "-rf.jsonl"}) {
    EXPECT_FALSE(p.NativeSessionPath("/home/ana/app", bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vellumark::providers::qwencode
