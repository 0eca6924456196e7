// Conversion and tool rendering: grouping, timestamps, tool sources by
// record version, failed and cancelled calls, and the table-cell rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pkg/providers/cursoride/builder.h"
#include "pkg/providers/cursoride/renderers.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursoride {
namespace {

// Timestamps are formatted in local time; pinning the zone makes the expected strings end in Z on
// any machine.
struct UTC : ::testing::Test {
  vellumark::testing::ScopedTZ utc{"UTC"};
};

ComposerConversation B(std::string id, int type, std::string text, int64_t cap = 0) {
  ComposerConversation b;
  b.BubbleID = std::move(id);
  b.Type = type;
  b.Text = std::move(text);
  b.CapabilityType = cap;
  return b;
}

// Six bubbles become three exchanges: the preface alone, then u1 with a1, then u2 with a2. The
// empty bubble of capability 30 between u1 and a1 must vanish without splitting or padding its
// exchange.
TEST_F(UTC, GroupsMessagesAndStampsThem) {
  ComposerData c;
  c.ComposerID = "cid";
  c.CreatedAt = 1700000000999;
  c.ModelConfig = "m-default";
  auto a0 = B("a0", 2, "preface");
  // Mode 3 has no name of its own and comes out as "Custom"; the bubble also has no model, so the
  // composer's default applies.
  a0.UnifiedMode = 3;
  auto u1 = B("u1", 1, "first question");
  auto skipped = B("s", 2, "", 30);
  auto a1 = B("a1", 2, "answer");
  // Only the start is set and it is small, so 5000 ms is used as it stands. u1 has no timing and
  // must show the same second.
  a1.Timing = TimingInfo{5000, 0, 0, 0};
  a1.ModelInfo = "m-bubble";
  a1.UnifiedMode = 2;
  auto u2 = B("u2", 1, "second");
  auto a2 = B("a2", 2, "");
  a2.Thinking = "pondering";
  a2.Timing = TimingInfo{1000, 3500.5, 0, 0};
  c.Conversation = {a0, u1, skipped, a1, u2, a2};
  auto s = ConvertToAgentChatSession(c, "/root");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->CreatedAt, "2023-11-14T22:13:20Z");
  const auto& ex = *s->SessionData->Exchanges;
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].ExchangeID, "cid:0");
  EXPECT_EQ((*ex[0].Messages)[0].Metadata.GetString("mode"), "Custom");
  EXPECT_EQ((*ex[0].Messages)[0].Model, "m-default");
  const auto& m1 = *ex[1].Messages;
  ASSERT_EQ(m1.size(), 2u);
  EXPECT_EQ(m1[0].Timestamp, "1970-01-01T00:00:05Z");  // borrowed from the reply
  EXPECT_EQ(m1[1].Model, "m-bubble");
  EXPECT_EQ(m1[1].Metadata.GetString("mode"), "Agent");
  const auto& m2 = *ex[2].Messages;
  EXPECT_EQ(m2[1].Content.at(0).Type, "thinking");
  EXPECT_EQ(m2[1].Timestamp, "1970-01-01T00:00:02Z");  // 3500.5 - 1000 ms, floored
  // The composer has no name, so the slug comes from the first user text; the preface is an agent
  // bubble and is passed over.
  EXPECT_EQ(s->Slug, "first-question");
  EXPECT_EQ(FormatMillis(-0.5), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatMillis(999.9), "1970-01-01T00:00:00Z");
  // Past what the clock holds: no time rather than a wrapped one.
  for (double far : {1e16, 1e308, -9.3e18}) EXPECT_EQ(FormatMillis(far), "") << far;
  ComposerData year10000;
  year10000.CreatedAt = 253402300800000;
  EXPECT_EQ(CreationTime(year10000), "");  // missing, as 0 is
}

// Each case supplies both sources, the bubble's own record and the capability table, under
// different tool names. The summary therefore shows which source was picked.
TEST_F(UTC, ToolRecordsBySourceAndOutcome) {
  auto tool = [](int64_t code, std::string status) {
    BubbleConversation t;
    t.Tool = code;
    t.Name = "read_file";
    t.Status = std::move(status);
    t.Params = "{\"targetFile\":\"x.go\"}";
    return t;
  };
  struct Case {
    int64_t version;
    BubbleConversation former;
    std::string want_summary, want_md, want_type;
  } cases[] = {
      {3, tool(1, "completed"), "Tool use: **read_file** • Read file: x.go", "", "read"},
      {2, tool(1, "completed"), "Tool use: **list_directory** • Listed current directory, 0 results",
       "No results found", "search"},  // _v 2: the capability table wins
      {3, tool(0, "completed"), "Tool use: **read_file**", "An unknown error occurred", "read"},
      {3, tool(1, "cancelled"), "Tool use: **read_file**", "Cancelled", "read"},
  };
  for (const auto& c : cases) {
    ComposerData d;
    d.ComposerID = "c";
    d.Version = c.version;
    // The text "dropped" must not reach the message, as the empty content check below confirms.
    auto b = B("t", 2, "dropped", 15);
    b.ToolFormerData = c.former;
    Capability cap;
    cap.Type = 15;
    cap.Data.HasBubbleDataMap = true;
    // The map is given as a string, so this also runs the parsing in ParseCapabilities. Its key
    // "t" has to equal the bubble ID.
    cap.Data.BubbleDataMap = encoding::Value("{\"t\":{\"tool\":2,\"name\":\"list_directory\",\"rawArgs\":\"{\\\"relative_workspace_path\\\":\\\".\\\"}\"}}");
    d.Capabilities = {cap};
    d.Conversation = {b};
    auto s = ConvertToAgentChatSession(d, "");
    ASSERT_TRUE(s.ok());
    const auto& m = (*s->SessionData->Exchanges)[0].Messages->at(0);
    ASSERT_TRUE(m.Tool);
    EXPECT_TRUE(m.Content.empty());
    EXPECT_EQ(*m.Tool->Summary, c.want_summary);
    EXPECT_EQ(*m.Tool->FormattedMarkdown, c.want_md);
    EXPECT_EQ(m.Tool->Type, c.want_type);
  }
}

TEST(Renderers, CellsFencesAndFallbacks) {
  EXPECT_EQ(EscapeTableCellValue("a|b"), "a\\|b");
  EXPECT_EQ(EscapeTableCellValue("{x}"), "\\{x\\}");
  EXPECT_EQ(EscapeTableCellValue("\\{x"), "\\{x");
  // Two backslashes are an escaped backslash, so the brace after them is still bare and gains one.
  // After a single backslash, as in the line above, it is already escaped and stays.
  EXPECT_EQ(EscapeTableCellValue("\\\\{x"), "\\\\\\{x");
  EXPECT_EQ(EscapeTableCellValue("  a\nb`\t\r "), "a<br/>b&#96;");
  const ToolRegistry reg = NewToolRegistry();
  BubbleConversation t;
  t.Tool = 1;
  t.Name = "run_terminal_cmd";
  // 2001 characters are one over the output limit; the run with 2000 below must come through
  // uncut.
  t.Result = "{\"output\":\"" + std::string(2001, 'o') + "\"}";
  auto r = FormatToolContent(t, reg);
  EXPECT_EQ(r.Summary, "Tool use: **run_terminal_cmd**");
  EXPECT_EQ(r.Body.rfind("\n\n```\n", 0), 0u);
  EXPECT_NE(r.Body.find("\n… (output truncated)"), std::string::npos);
  t.Result = "{\"output\":\"" + std::string(2000, 'o') + "\"}";
  EXPECT_EQ(FormatToolContent(t, reg).Body.find("truncated"), std::string::npos);
  // Names are exact; a bad document falls back to the catch-all.
  t.Name = "Read_File";
  // The result is valid JSON but not an object. With an unregistered name, only the parameters
  // appear in the body.
  t.Result = "\"just text\"";
  t.Params = "{\"a\":\"<b>\"}";
  r = FormatToolContent(t, reg);
  EXPECT_EQ(r.Type, "unknown");
  EXPECT_EQ(r.Body, "\nParameters:\n\n```json\n{\n  \"a\": \"\\u003cb\\u003e\"\n}\n```\n");
  t.Name = "read_file";
  // The name is registered this time, yet unparsable parameters still send the call to the
  // catch-all, which reports "unknown".
  t.Params = "not json";
  EXPECT_EQ(FormatToolContent(t, reg).Type, "unknown");
  // The name goes into both an attribute and the summary, and must be escaped in each.
  t.Name = "a<b&c";
  t.Params = "";
  t.Result = "";
  EXPECT_EQ(FormatToolInvocation(t, reg),
            "<tool-use data-tool-type=\"unknown\" data-tool-name=\"a&lt;b&amp;c\">\n<details>\n<summary>Tool use: "
            "**a&lt;b&amp;c**</summary>\n\n\n</details>\n</tool-use>");
  t.Error = "{\"clientVisibleErrorMessage\":\"denied\"}";
  EXPECT_EQ(FormatToolError(t), "denied");
}

}  // namespace
}  // namespace vellumark::providers::cursoride
