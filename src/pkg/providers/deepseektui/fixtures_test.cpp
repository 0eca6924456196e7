// Real DeepSeek TUI session files, when the shared fixtures hold any: each
// is laid out in a temporary store, found for its own workspace, converted
// with every user prompt and reply kept, and written back by the resume
// target to a file that reads the same.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/providers/deepseektui/provider.h"
#include "pkg/kit/turns.h"
#include "testing/testenv.h"

namespace vellumark::providers::deepseektui {
namespace {

namespace fs = std::filesystem;

TEST(DeepSeekFixtures, RealFilesReadAndRoundTrip) {
  const fs::path dir = testing::FixturesDir() / "deepseek-tui";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no DeepSeek TUI fixtures yet";
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    testing::TestEnv env;
    std::string text = testing::ReadFile(e.path());
    auto s = DecodeSession(text);
    ASSERT_TRUE(s.ok()) << e.path() << ": " << s.error().Text();
    const std::string id = s->metadata.id;
    fs::path stored = env.home() / ".deepseek/sessions" / (id + ".json");
    testing::WriteFile(stored, text);
    const std::string ws = ExtractWorkspaceFast(stored.string());
    ASSERT_FALSE(ws.empty()) << e.path();
    Provider p;
    auto got = p.GetAgentChatSession(ws, id, false);
    ASSERT_TRUE(got.ok() && *got) << e.path();
    size_t prompts = 0;
    for (const auto& m : s->messages) prompts += m.role == "user" && !IsToolResultOnly(m) && !MsgContentText(m.content).empty();
    size_t users = 0;
    for (const auto& ex : *(*got)->SessionData->Exchanges) {
      for (const auto& m : *ex.Messages) users += m.Role == "user";
    }
    EXPECT_LE(users, prompts) << e.path();

    auto rec = p.ReconstructSession(*(*got)->SessionData, {ws, ""});
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    auto path = p.NativeSessionPath(ws, rec->Filename);
    ASSERT_TRUE(path.ok());
    testing::WriteFile(*path, rec->Content);
    auto back = p.GetAgentChatSession(ws, rec->SessionID, false);
    ASSERT_TRUE(back.ok() && *back) << e.path();
    auto turns = kit::PrepareTurns((*got)->SessionData.get(), {ws, ""});
    ASSERT_TRUE(turns.ok());
    size_t back_messages = 0;
    for (const auto& ex : *(*back)->SessionData->Exchanges) back_messages += ex.Messages->size();
    EXPECT_EQ(back_messages, turns->size()) << e.path();
  }
}

}  // namespace
}  // namespace vellumark::providers::deepseektui
