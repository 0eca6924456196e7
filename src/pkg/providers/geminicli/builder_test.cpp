// One chat record to the session model: exchanges, referenced files, the
// order and usage of a model turn's messages, tool outputs, path hints, and
// the creation time and slug of a delivery.
#include <gtest/gtest.h>

#include "pkg/providers/geminicli/builder.h"
#include "pkg/providers/geminicli/parser.h"

namespace vellumark::providers::geminicli {
namespace {

namespace schema = spi::schema;

// A failed parse is reported here and an empty session returned, so the calling test goes on
// without reading the value of a failed result.
GeminiSession Parse(const std::string& json) {
  auto s = ParseSessionJSON(json);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
  return s.ok() ? std::move(*s) : GeminiSession();
}

TEST(ReferencedFilesTest, SectionsSplitOffTheInput) {
  // Each marker opens a new section. The text before the first one loses its trailing spaces, and
  // a section loses its outer line breaks while the one between B and C stays.
  auto [text, sections] = ExtractReferencedSections(
      "Look at these  \n--- Content from referenced files ---\nA <1> & 'q' \"d\"\n"
      "--- Content from referenced files ---\n\nB\nC\n");
  EXPECT_EQ(text, "Look at these");
  EXPECT_EQ(sections, (std::vector<std::string>{"A <1> & 'q' \"d\"", "B\nC"}));
  // Quotes are expected as the numeric entities &#39; and &#34;, so a change to named entities
  // fails here.
  EXPECT_EQ(FormatReferencedFilesMarkdown(sections[0]),
            "\n\n<pre><code>A &lt;1&gt; &amp; &#39;q&#39; &#34;d&#34;</code></pre>\n");

  // An input that is nothing but a referenced file: the user message must still be there with
  // empty Content, because it opens the exchange that the read-tool message belongs to.
  auto s = Parse(R"({"sessionId":"s1","messages":[{"id":"u","timestamp":"T1","type":"user",)"
                 R"("content":"--- Content from referenced files ---\nonly files"}]})");
  auto sd = GenerateAgentSession(std::move(s), "/w");
  ASSERT_TRUE(sd.ok());
  const auto& msgs = *(*sd->Exchanges)[0].Messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].Content.empty());
  EXPECT_EQ(msgs[0].Role, "user");
  ASSERT_TRUE(msgs[1].Tool.has_value());
  EXPECT_EQ(msgs[1].Tool->Name, "referenced_files");
  EXPECT_EQ(msgs[1].Tool->Type, "read");
  // The use id is "ref_" plus the message's timestamp T1, not its id "u".
  EXPECT_EQ(msgs[1].Tool->UseID, "ref_T1");
  EXPECT_EQ(msgs[1].Tool->FormattedMarkdown.value_or(""), "\n\n<pre><code>only files</code></pre>\n");
  EXPECT_EQ(msgs[1].Timestamp, "T1");
}

TEST(ConversionTest, ModelTurnMessagesInOrderWithUsageOnTheLast) {
  // The record mixes the edge cases: g0 replies before any input, u1 gets no reply, the info
  // message must leave no trace, g1 has thoughts, a tool call and a reply, g2 only a tool call,
  // and g3 nothing but tokens.
  auto s = Parse(R"({"sessionId":"s1","startTime":"T0","messages":[
    {"id":"g0","timestamp":"T1","type":"gemini","content":"orphan reply","model":"m"},
    {"id":"u1","timestamp":"T2","type":"user","content":"first"},
    {"id":"u2","timestamp":"T3","type":"user","content":[{"text":"second"}]},
    {"id":"info","timestamp":"T4","type":"info","content":"skipped"},
    {"id":"g1","timestamp":"T5","type":"gemini","content":" done ","model":"gm",
     "thoughts":[{"subject":" Plan ","description":" think "},{"subject":"","description":""}],
     "toolCalls":[{"id":"c1","name":"run_shell_command","timestamp":"T5c",
        "args":{"command":"touch out.txt","dir_path":"/w/sub"},
        "result":[{"functionResponse":{"id":"c1","name":"run_shell_command"}}],"resultDisplay":"shown"}],
     "tokens":{"input":1,"output":2,"cached":3,"thoughts":4,"tool":5,"total":15}},
    {"id":"g2","timestamp":"T6","type":"gemini","content":"","model":"gm",
     "toolCalls":[{"id":"c2","name":"unknown_tool","args":{}}],"tokens":{}},
    {"id":"g3","timestamp":"T7","type":"gemini","content":"","tokens":{"input":9}}
  ]})");
  auto sd = GenerateAgentSession(std::move(s), "/w");
  ASSERT_TRUE(sd.ok()) << sd.error().Text();
  EXPECT_EQ(sd->Provider.ID, "gemini-cli");
  EXPECT_EQ(sd->Provider.Name, "Gemini CLI");
  EXPECT_EQ(sd->Provider.Version, "unknown");
  EXPECT_EQ(sd->CreatedAt, "T0");
  const auto& ex = *sd->Exchanges;
  ASSERT_EQ(ex.size(), 3u);
  // Exchange ids are the session id and a zero-based index, so three exchanges run from s1:0 to
  // s1:2.
  EXPECT_EQ(ex[0].ExchangeID, "s1:0");
  EXPECT_EQ(ex[2].ExchangeID, "s1:2");
  EXPECT_EQ(ex[0].Messages->size(), 1u);  // opened by a reply
  EXPECT_EQ(ex[1].Messages->size(), 1u);  // closed by the next input
  EXPECT_EQ(ex[1].EndTime, "");
  EXPECT_EQ(ex[2].StartTime, "T3");
  // g3 has neither text nor tools and adds no message, yet its timestamp T7 still moves the end of
  // the exchange past g2's T6.
  EXPECT_EQ(ex[2].EndTime, "T7");
  const auto& m = *ex[2].Messages;
  ASSERT_EQ(m.size(), 5u);  // user, thinking, tool, reply, tool of g2
  EXPECT_EQ(m[1].Content[0].Type, "thinking");
  // Subject and description are trimmed, and an empty one is replaced by "Thought" or "(no
  // description)".
  EXPECT_EQ(m[1].Content[0].Text, "- **Plan** — think\n- **Thought** — (no description)");
  EXPECT_EQ(m[1].ID, "g1");
  // The tokens of a turn sit on its last message alone, here the reply m[3], so adding up the
  // messages counts each turn once.
  EXPECT_FALSE(m[1].Usage.has_value());
  EXPECT_EQ(m[2].ID, "c1");
  // The call's own timestamp T5c wins over the T5 of the message around it.
  EXPECT_EQ(m[2].Timestamp, "T5c");
  EXPECT_EQ(m[2].Model, "gm");
  ASSERT_TRUE(m[2].Tool.has_value());
  EXPECT_EQ(m[2].Tool->Type, "shell");
  EXPECT_EQ(m[2].Tool->Output.GetString("output"), "shown");  // functionResponse without response
  // dir_path /w/sub becomes "sub" relative to the root /w, and out.txt from the touch command is
  // placed below that directory, giving "sub/out.txt".
  EXPECT_EQ(m[2].PathHints, (std::vector<std::string>{"sub", "sub/out.txt"}));
  EXPECT_EQ(m[3].Content[0].Text, "done");
  ASSERT_TRUE(m[3].Usage.has_value());
  EXPECT_EQ(m[3].Usage->InputTokens, 1);
  EXPECT_EQ(m[3].Usage->OutputTokens, 2);
  EXPECT_EQ(m[3].Usage->CachedTokens, 3);
  EXPECT_EQ(m[3].Usage->ThoughtTokens, 4);
  EXPECT_EQ(m[3].Usage->ToolTokens, 5);
  EXPECT_EQ(m[4].Tool->Type, "unknown");
  // The "<unset>" fallback tells a markdown that was set to an empty string from one that was not
  // set.
  EXPECT_EQ(m[4].Tool->FormattedMarkdown.value_or("<unset>"), "");
  ASSERT_TRUE(m[4].Usage.has_value());  // all-zero tokens still give a usage
  EXPECT_EQ(m[4].Usage->InputTokens, 0);

  EXPECT_EQ(GenerateAgentSession(Parse(R"({"sessionId":"e","messages":[]})"), "").error().Text(),
            "session has no messages");
}

TEST(DeliveryTest, CreationTimeSlugAndUnsafeIDs) {
  struct Case {
    std::string json;
    std::string created;
    std::string slug;
  } cases[] = {
      {R"({"sessionId":"a","startTime":"S","lastUpdated":"L","messages":[{"timestamp":"T","type":"user","content":"Fix the login bug"}]})",
       "S", "fix-the-login-bug"},
      // Without startTime: the earliest message, not lastUpdated (which
      // moves with every write).
      {R"({"sessionId":"a","lastUpdated":"2025-09","messages":[{"timestamp":"2025-03","type":"gemini","content":"x"},{"timestamp":"2025-02","type":"user","content":""},{"type":"user","content":"later text"}]})",
       "2025-02", "gemini-session"},
      {R"({"sessionId":"a","lastUpdated":"L","messages":[{"type":"gemini","content":"x"}]})", "L", "gemini-session"},
  };
  // In the second case 2025-02 is the earlier of two stamps, and the message without one does not
  // count. Its slug stays the default because the first user message is empty, and the later one
  // with text is not tried. The third case has no message timestamps, so lastUpdated gives the
  // time.
  for (auto& c : cases) {
    auto d = ConvertToAgentChatSession(Parse(c.json), "/w", false);
    ASSERT_TRUE(d.has_value()) << c.json;
    EXPECT_EQ(d->CreatedAt, c.created) << c.json;
    // The delivery and the session model inside it carry the time and the slug separately, so both
    // are compared.
    EXPECT_EQ(d->SessionData->CreatedAt, c.created) << c.json;
    EXPECT_EQ(d->Slug, c.slug) << c.json;
    EXPECT_EQ(d->SessionData->Slug, c.slug) << c.json;
    EXPECT_FALSE(d->RawData.empty());
  }
  // An id with a path in it, "../x", gives no delivery although the record has a message.
  EXPECT_FALSE(ConvertToAgentChatSession(Parse(R"({"sessionId":"../x","messages":[{"type":"user","content":"a"}]})"),
                                         "/w", false)
                   .has_value());
  // A record without a messages key counts as one without messages.
  EXPECT_FALSE(ConvertToAgentChatSession(Parse(R"({"sessionId":"a"})"), "/w", false).has_value());
}

}  // namespace
}  // namespace vellumark::providers::geminicli
