/*
 * These tests write small session files below the home of a TestEnv and check what
 * ParseFactorySession makes of them. WriteSession places each file under the sessions root, and
 * the parser is then given the path directly, so listing and watching play no part. The first test
 * feeds one transcript that mixes valid, odd and broken records and checks the session field by
 * field. The second covers files that lack a start record or a user prompt, where the creation
 * time and slug must come from somewhere else.
 */
#include "pkg/providers/droidcli/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testenv.h"

namespace vellumark::providers::droidcli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// A file at rel below the sessions root.
fs::path WriteSession(TestEnv& env, const std::string& rel, const std::string& text) {
  const fs::path p = env.home() / ".factory/sessions" / rel;
  // The relative path carries a project directory such as "-p", which has to exist before the file
  // can be created in it.
  fs::create_directories(p.parent_path());
  testing::WriteFile(p, text);
  return p;
}

TEST(DroidTranscriptTest, ParsesRecordsIntoOrderedBlocks) {
  TestEnv env;
  fs::path file = WriteSession(
      env, "-p/abc.jsonl",
      "{\"type\":\"session_start\",\"title\":\"\",\"session\":{\"id\":\"nested-id\",\"title\":\"Nested\"},"
      "\"cwd\":\"\",\"workspace_root\":\"/w\"}\n"
      "{\"type\":\"session_start\",\"id\":\"late\",\"created_at\":\"2025-01-01T00:00:00Z\",\"cwd\":\"/other\"}\n"
      "not json at all\n"
      "\n"
      "{\"type\":\"mystery\",\"x\":1}\r\n"
      "{\"TYPE\":\"message\",\"id\":\" m1 \",\"timestamp\":\"2025-01-02T03:04:05Z\",\"message\":{\"role\":\"User\","
      "\"content\":[{\"type\":\"text\",\"text\":\"<system-reminder>x</system-reminder>\"},"
      "{\"type\":\"text\",\"text\":\"  Fix the bug  \"}]}}\n"
      "{\"type\":\"message\",\"id\":\"m2\",\"timestamp\":\"t2\",\"message\":{\"role\":\"assistant\",\"model\":\" m \","
      "\"content\":[{\"type\":\"thinking\",\"thinking\":\"\",\"text\":\"pondering\"},"
      "{\"type\":\"tool_use\",\"id\":\"call1\",\"name\":\"Read\",\"input\":{\"file_path\":\"/w/a.go\"}},"
      "{\"type\":\"unknown\"}]}}\n"
      "{\"type\":\"message\",\"id\":\"m3\",\"timestamp\":\"t3\",\"message\":{\"role\":\"user\",\"content\":["
      "{\"type\":\"tool_result\",\"tool_use_id\":\"call1\",\"content\":[{\"type\":\"text\",\"text\":\"a\"},"
      "{\"text\":\" \"},{\"text\":\"b\"}]},"
      "{\"type\":\"tool_result\",\"tool_use_id\":\"nope\",\"content\":42,\"is_error\":true}]}}\n"
      "{\"type\":\"message\",\"message\":{\"content\":\"not a list\"}}\n"
      "{\"type\":\"todo_state\",\"timestamp\":\"t4\",\"todos\":[{\"description\":\"d\",\"status\":\"done\"}]}\n"
      "{\"type\":\"todo_state\",\"todos\":\"a string\"}\n"
      "{\"type\":\"compaction_state\",\"timestamp\":\"t5\",\"summary\":{\"title\":\"T\",\"body\":\" B \"}}\n");
  // Token usage is not in the transcript. It comes from this settings file beside it, which shares
  // the stem "abc".
  WriteSession(env, "-p/abc.settings.json",
        "{\"model\":\"x\",\"tokenUsage\":{\"inputTokens\":10,\"outputTokens\":5,\"cacheCreationTokens\":1,"
        "\"cacheReadTokens\":2,\"thinkingTokens\":3}}");

  auto s = ParseFactorySession(file.string());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // The first session_start wins; later ones fill only what it left blank.
  EXPECT_EQ(s->ID, "nested-id");
  // The first record's own title is empty, so the title nested in its session object is used.
  EXPECT_EQ(s->Title, "Nested");
  // The first start record has no creation time, so the second supplies it, while its "late" ID
  // and "/other" directory are ignored because those fields are already filled.
  EXPECT_EQ(s->CreatedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(s->WorkspaceRoot, "/w");
  // The text that is only a system reminder is passed over, and the slug comes from "Fix the bug".
  EXPECT_EQ(s->Slug, "fix-the-bug");
  ASSERT_EQ(s->Blocks.size(), 7u);
  // The record says "User" and " m1 ": the role is lower-cased and the ID trimmed.
  EXPECT_EQ(s->Blocks[0].Role, "user");
  EXPECT_EQ(s->Blocks[0].MessageID, "m1");
  EXPECT_EQ(s->Blocks[1].Text, "Fix the bug");
  EXPECT_TRUE(s->Blocks[2].IsReasoning);
  // The "thinking" field is empty here, so the text falls back to the part's "text" field.
  EXPECT_EQ(s->Blocks[2].Text, "pondering");
  EXPECT_EQ(s->Blocks[2].Model, "m");
  ASSERT_TRUE(s->Blocks[3].Tool);
  ASSERT_TRUE(s->Blocks[3].Tool->Result);  // the later result reached the call
  // Of the three parts "a", " " and "b" the blank one is dropped and the others are joined by a
  // newline.
  EXPECT_EQ(s->Blocks[3].Tool->Result->Content, "a\nb");
  ASSERT_TRUE(s->Blocks[4].Tool);
  // No call has the ID "nope", so the result is kept as a tool block of its own, and its numeric
  // content 42 becomes text.
  EXPECT_EQ(s->Blocks[4].Tool->Name, "tool_result");
  EXPECT_EQ(s->Blocks[4].Tool->Result->Content, "42");
  EXPECT_TRUE(s->Blocks[4].Tool->Result->IsError);
  EXPECT_EQ(s->Blocks[5].Kind, BlockKind::Todo);
  EXPECT_EQ(s->Blocks[6].Kind, BlockKind::Summary);
  // Raw data keeps records of unknown types and drops lines that are not JSON.
  EXPECT_NE(s->RawData.find("\"mystery\""), std::string::npos);
  EXPECT_EQ(s->RawData.find("not json"), std::string::npos);
  ASSERT_TRUE(s->Usage);
  EXPECT_EQ(s->Usage->ThinkingTokens, 3);
}

// Each case names the creation time and slug expected when better sources are absent. With no user
// text the slug is the creation time in lower case with colons turned into hyphens, so 04:05:06Z
// ends as 04-05-06z. In the second case the first 48 bits of the ID, hex 01890a5dac96, are
// 1688096058518 milliseconds since 1970, which is the expected time.
TEST(DroidTranscriptTest, CreationTimeAndSlugFallbacks) {
  TestEnv env;
  struct Case {
    std::string name, body, created, slug;
  } cases[] = {
      // No session_start: the first record with a timestamp.
      {"plain.jsonl",
       "{\"type\":\"todo_state\",\"timestamp\":\"2025-02-03T04:05:06Z\",\"todos\":[{\"description\":\"x\"}]}\n",
       "2025-02-03T04:05:06Z", "2025-02-03t04-05-06z"},
      // Nothing to go by: a time-ordered ID's own time, stable across reads.
      {"01890a5d-ac96-774b-bcce-b302099a8057.jsonl",
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}}\n",
       "2023-06-30T03:34:18.518Z", "2023-06-30t03-34-18.518z"},
  };
  for (const auto& c : cases) {
    fs::path f = WriteSession(env, "-p/" + c.name, c.body);
    auto s = ParseFactorySession(f.string());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->CreatedAt, c.created) << c.name;
    EXPECT_EQ(s->Slug, c.slug) << c.name;
  }
  // A random-ID file without times still keeps one name: never the clock.
  fs::path f = WriteSession(env, "-p/no-times.jsonl",
                     "{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":[]}}\n");
  auto a = ParseFactorySession(f.string());
  auto b = ParseFactorySession(f.string());
  ASSERT_TRUE(a.ok() && b.ok());
  // The two reads are compared with each other, so the test does not pin which stable source
  // supplies the time.
  EXPECT_EQ(a->CreatedAt, b->CreatedAt);
}

}  // namespace
}  // namespace vellumark::providers::droidcli
