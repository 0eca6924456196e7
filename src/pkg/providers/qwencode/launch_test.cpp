// Watching and reconstructing Qwen Code: chats written while the watcher
// runs. Its launch and check are rows of the terminal-agent kit's table
// (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/providers/qwencode/watcher.h"
#include "pkg/kit/turns.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::qwencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestEnv;

std::string Chat(const std::string& id, const std::string& cwd, const std::string& text, int n = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += R"({"uuid":"u)" + std::to_string(i) + R"(","type":"user","sessionId":")" + id + R"(","timestamp":"t","cwd":")" +
           cwd + R"(","message":{"parts":[{"text":")" + text + "\"}]}}\n";
  }
  return out;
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
  Watcher w;
  ASSERT_FALSE(w.Watch(project, [&](const spi::AgentChatSession& s) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(s.SessionID + "/" + std::to_string(s.SessionData->Exchanges->size()));
    if (s.SessionID == "boom") throw std::runtime_error("callback failure");
  }, false, opts));
  EXPECT_EQ(w.Watch(project, nullptr, false).Text(), "qwen watcher is already running");
  Watcher second;  // one watcher at a time in the process
  EXPECT_EQ(second.Watch(project, nullptr, false).Text(), "qwen watcher is already running");

  // A new chat is found by the pass; a failing callback does not stop later
  // deliveries; an old chat of another project is not delivered.
  testing::WriteFile(chats / "boom.jsonl", Chat("boom", project, "x"));
  testing::WriteFile(chats / "new.jsonl", Chat("new", project, "x"));
  testing::WriteFile(chats / "other.jsonl", Chat("other", "/elsewhere", "x"));
  testing::WaitUntil([&] { return ids().size() >= 2; });
  ASSERT_EQ(ids().size(), 2u);
  // The passes that found them left the present files alone: those are the
  // baseline.
  for (const auto& id : ids()) EXPECT_TRUE(id.rfind("boom/", 0) == 0 || id.rfind("new/", 0) == 0) << id;
  // Writes to a watched chat are delivered; the last one before the stop
  // by the last pass.
  testing::WriteFile(chats / "present.jsonl", Chat("present", project, "x", 3));
  fs::last_write_time(chats / "ancient.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(24 * 9));
  w.Stop();
  auto all = ids();
  EXPECT_EQ(all.back(), "present/3");
  for (const auto& id : all) {
    EXPECT_NE(id.rfind("other", 0), 0u);
    EXPECT_NE(id.rfind("ancient", 0), 0u);
  }
}

TEST(QwenReconstructTest, RecordsAndPath) {
  TestEnv env;
  const spi::schema::SessionData d =
      testing::Conversation("src", "rel/root", {{"user", "a <b> & c"}, {"agent", "reply"}, {"user", "a <b> & c"}});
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
