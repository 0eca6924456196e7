// Real chat files written by Qwen Code, laid out as a real store: every
// file is found for its project, reads without a skipped line, loses no
// prompt or agent text, and survives a reconstruction round trip.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/kit/turns.h"
#include "testing/sessions.h"
#include "testing/fixtures.h"
#include "testing/testenv.h"

namespace vellumark::providers::qwencode {
namespace {

namespace fs = std::filesystem;

// Only `.jsonl` files of the `qwen-code` fixture folder are asked for, so a chat added there joins
// the test below without a change to the code.
std::vector<fs::path> FixtureFiles() { return testing::FixtureFiles("qwen-code", ".jsonl"); }

TEST(QwenFixturesTest, EveryFileReadsAsARealStore) {
  for (const fs::path& fixture : FixtureFiles()) {
    SCOPED_TRACE(fixture.string());
    // This direct read is the yardstick: the ID, working directory and records it gives are what
    // the provider's answers are compared with further down.
    auto read = ParseSessionFile(fixture.string());
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->stats.skipped, 0);
    // The recorded working directory decides the project folder the chat is put into, so a fixture
    // without one stops here.
    ASSERT_FALSE(read->Cwd.empty());

    // The environment is made anew for each fixture, so its store holds one chat and the size
    // checks below can ask for exactly one.
    testing::TestEnv env;
    fs::path chats = env.home() / ".qwen/projects" / SanitizeQwenCwd(read->Cwd) / "chats";
    fs::create_directories(chats);
    // The copy is named after the recorded session ID, not after the fixture, because
    // GetAgentChatSession builds its path from the ID plus `.jsonl` and returns no session if that
    // file is absent.
    fs::copy_file(fixture, chats / (read->ID + ".jsonl"));
    Provider p;
    EXPECT_TRUE(p.DetectAgent(read->Cwd, false));
    auto sessions = p.GetAgentChatSessions(read->Cwd, false, nullptr);
    ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
    ASSERT_EQ(sessions->size(), 1u);
    const spi::AgentChatSession& s = sessions->front();
    EXPECT_EQ(s.SessionID, read->ID);
    // The conversion appends a newline to raw text that lacks a final one, so equality here also
    // holds every fixture to ending in a newline.
    EXPECT_EQ(s.RawData, testing::ReadFile(fixture));

    // Every prompt and every agent text is in the model.
    for (const auto& r : read->Records) {
      // Other records, such as system ones, need not show up in the model, so their absence is no
      // failure.
      if (r.type != "assistant" && !r.IsRealUserTurn()) continue;
      std::string text = r.TextContent();
      if (!text.empty()) { EXPECT_TRUE(testing::ModelHolds(*s.SessionData, text)) << text; }
    }
    auto listed = p.ListAgentChatSessions(read->Cwd);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    auto all = p.ListAllAgentChatSessions();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().OriginCwd, read->Cwd);
    auto by_id = p.GetAgentChatSession(read->Cwd, read->ID, false);
    ASSERT_TRUE(by_id.ok() && *by_id);

    // The round trip changes projects: the session is rebuilt for the environment's project and
    // read back by its new ID, so path, ID and recorded directory must agree.
    auto rec = p.ReconstructSession(*s.SessionData, {env.project().string(), ""});
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    auto path = p.NativeSessionPath(env.project().string(), rec->Filename);
    ASSERT_TRUE(path.ok());
    fs::create_directories(fs::path(*path).parent_path());
    testing::WriteFile(*path, rec->Content);
    auto back = p.GetAgentChatSession(env.project().string(), rec->SessionID, false);
    ASSERT_TRUE(back.ok() && *back);
    // Flattened forms are compared, since the rebuilt chat has its own file, ID and project.
    EXPECT_EQ(kit::FlattenSessionData((*back)->SessionData.get(), ""),
              kit::FlattenSessionData(s.SessionData.get(), ""));
  }
}

// Pins exact values for one chat: its eight records, four of them system records, become a single
// exchange of prompt, failed tool call and closing text.
TEST(QwenFixturesTest, SplitrailChat) {
  fs::path f = testing::FixturesDir() / "qwen-code/Piebald-AI_splitrail__qwen_code.jsonl";
  auto read = ParseSessionFile(f.string());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Version, "0.18.1");
  ASSERT_EQ(read->Records.size(), 8u);
  EXPECT_EQ(std::count_if(read->Records.begin(), read->Records.end(),
                          [](const QwenRecord& r) { return r.type == "system"; }),
            4);
  auto a = ConvertToAgentChatSession(*read, "/tmp/qwentest", false);
  ASSERT_TRUE(a);
  const auto& ex = *a->SessionData->Exchanges;
  ASSERT_EQ(ex.size(), 1u);
  const auto& msgs = *ex[0].Messages;
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Content[0].Text, "List the files here.");
  ASSERT_TRUE(msgs[1].Tool);
  EXPECT_EQ(msgs[1].Tool->Type, "search");
  EXPECT_EQ(*msgs[1].Tool->Summary, "Tool use: **list_directory** `.`");
  EXPECT_EQ(*msgs[1].Tool->FormattedMarkdown, "\npath: .\n\nResult: Path must be absolute: .\n");
  EXPECT_EQ(msgs[1].Tool->Output.GetString("errorType"), "invalid_tool_params");
  ASSERT_TRUE(msgs[1].Usage);
  EXPECT_EQ(msgs[1].Usage->InputTokens, 500);
  EXPECT_EQ(msgs[2].Content[0].Text, "Done.");
  ASSERT_TRUE(msgs[2].Usage);
  EXPECT_EQ(msgs[2].Usage->CachedTokens, 50);
  EXPECT_EQ(a->SessionData->Provider.Version, "0.18.1");
  EXPECT_EQ(ex[0].ExchangeID, read->ID + ":0");
}

}  // namespace
}  // namespace vellumark::providers::qwencode
