// Muse Code session building and tool Markdown: exchanges by prompt, usage
// placement, results joined by call ID, and the exact Markdown of tools.
#include "pkg/providers/musecode/builder.h"

#include <gtest/gtest.h>

#include "pkg/providers/musecode/renderers.h"

namespace vellumark::providers::musecode {
namespace {

using encoding::Value;
using spi::schema::ToolInfo;

// The text must be valid JSON, since the result is dereferenced unchecked.
Value J(const std::string& json) { return *encoding::Parse(json); }

// The record ID follows from the time, so "t4" gives "rec-t4", the ID a message falls back to when
// its event has none.
MuseConversationEvent Ev(const std::string& ts, MuseEvent e) { return {"rec-" + ts, "run", ts, std::move(e)}; }

MuseEvent Kind(const std::string& k) {
  MuseEvent e;
  e.kind = k;
  return e;
}
// Fills both fields because "started" events are read through prompt and committed ones through
// text.
MuseEvent Text(const std::string& k, const std::string& text) {
  MuseEvent e = Kind(k);
  e.text = text;
  e.prompt = text;
  return e;
}
// The fixed counts all differ, so a field copied from the wrong place would show.
MuseEvent Usage(int64_t in, const std::string& model = "") {
  MuseEvent e = Kind("model_completed");
  e.usage = MuseUsage{in, 1, 2, 9, 3, 4};
  e.model = model;
  return e;
}

TEST(MuseBuilderTest, ExchangesAndUsage) {
  MuseEvent calls = Kind("assistant_tool_calls_committed");
  // Set so that the messages take this ID and not "rec-t7".
  calls.message_id = "m";
  // The second call covers the fallbacks together: no name, arguments that are not an object, and
  // no result.
  calls.tool_calls = {{"", "c1", "bash", R"({"command":"touch a.txt","path":"/w/b.go"})"}, {"", "c2", "", "[1]"}};
  MuseEvent results = Kind("tool_result_batch_committed");
  // The first text checks that leading blanks and letter case do not hide a failure; the second
  // has no call ID and must be ignored.
  results.results = {{0, "c1", "  Tool FAILED: boom"}, {0, "", "dropped"}};
  std::vector<MuseConversationEvent> ev = {
      Ev("t0", Text("reasoning_committed", "early")),
      Ev("t1", Usage(0, "m-new")),
      Ev("t2", Text("started", "  one ")),
      Ev("t3", Usage(5)),  // after the prompt: pending
      Ev("t4", Text("assistant_message_committed", "reply")),
      Ev("t5", Usage(6)),  // the reply took the pending usage: pending again
      Ev("t6", Usage(7)),  // replaces that pending usage
      Ev("t7", calls),
      Ev("t8", Kind("terminal")),
      Ev("t9", Text("started", "   ")),
      Ev("t10", results),
  };
  auto ex = BuildExchanges(ev, "m-old", "/w");
  // "early" comes before any prompt and opens the first exchange, "one" opens the second, and the
  // blank prompt at t9 opens none.
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ((*ex[0].Messages)[0].Model, "m-old");
  const auto& m = *ex[1].Messages;
  // The prompt, the reply and one message for each of the two calls.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Content[0].Text, "one");
  // The name came with the usage at t1 and holds across the new prompt.
  EXPECT_EQ(m[1].Model, "m-new");
  ASSERT_TRUE(m[1].Usage);
  EXPECT_EQ(m[1].Usage->InputTokens, 5);
  EXPECT_EQ(m[1].Usage->CachedTokens, 5);  // cached + cache read; cache write is not carried
  // The first call takes the waiting usage, where 7 had replaced 6, and leaves nothing for the
  // second.
  EXPECT_EQ(m[2].Usage->InputTokens, 7);
  EXPECT_FALSE(m[3].Usage);
  EXPECT_EQ(m[2].Tool->Output, J(R"({"error":"  Tool FAILED: boom"})"));
  EXPECT_EQ(m[2].PathHints, (std::vector<std::string>{"b.go", "a.txt"}));
  EXPECT_EQ(m[3].Tool->Name, "unknown");
  EXPECT_EQ(m[3].Tool->Input, J(R"({"raw":"[1]"})"));
  EXPECT_EQ(m[3].ID, "m");
  // Neither the blank prompt at t9 nor the results at t10 move the end past the terminal event.
  EXPECT_EQ(ex[1].EndTime, "t8");
}

// The default output parses to a JSON null, which stands for a call without a result.
ToolInfo Tool(const std::string& name, const std::string& input, const std::string& output = "null") {
  ToolInfo t;
  t.Name = name;
  t.Input = J(input);
  t.Output = J(output);
  return t;
}

// Each case pins the exact Markdown, line feeds included. "Read_File" shows that names are matched
// by case: it falls back to the arguments as JSON. An empty expected summary means that none, or
// an empty one, was set.
TEST(MuseRenderTest, Markdown) {
  struct Case {
    ToolInfo tool;
    std::string summary, markdown;
  } cases[] = {
      // Result only: one line feed before it.
      {Tool("read_file", R"({"path":"a.go"})", R"({"output":"Read text file a.go\nl1\nl2"})"), "Tool use: **read_file** `a.go`",
       "\nResult:\n```text\nl1\nl2\n```\n"},
      {Tool("Read_File", R"({"path":"a.go"})"), "", "\n```json\n{\n  \"path\": \"a.go\"\n}\n```\n"},
      {Tool("bash", R"({"description":"List"})",
            R"({"output":"{\"output\":\"\\u001b[31mhi\\r\\n\",\"exit_code\":2,\"terminal_status\":\"failed\",\"session_id\":3}"})"),
       "", "\nList\n\nResult:\nExit code: 2\n\nShell session 3 failed\n\n```text\n[31mhi\n```\n"},
      {Tool("bash_input", R"({"terminate":true})"), "", "\nTerminate PTY session 0\n"},
      {Tool("edit_file", R"({"find":"a\n","replace":"b"})"), "", "\n```diff\n-a\n-\n+b\n```\n"},
      {Tool("write_file", R"({"path":"notes.md","content":"x\n\n"})", R"({"error":"tool failed: disk"})"),
       "Tool use: **write_file** `notes.md`", "\nPath: `notes.md`\n\n```markdown\nx\n```\n\nResult: tool failed: disk\n"},
      {Tool("web_search", R"({"query":"q"})",
            R"({"output":"{\"results\":[{\"url\":\"u\",\"title\":\"A  [beta]\"},{\"url\":\"v\",\"title\":\"\"}]}"})"),
       "Tool use: **web_search** `q`", "\nResult:\n2 results:\n- [A \\[beta\\]](u)\n- [v](v)\n"},
      {Tool("cron_create", R"({"prompt":"p"})"), "", "\nPrompt: p\n"},
      {Tool("add_memory", R"({"scope":"user","path":"m.md"})", R"({"output":"{\"message\":\"saved\"}"})"),
       "Tool use: **add_memory** `user/m.md`", "\n```json\n{\n  \"path\": \"m.md\",\n  \"scope\": \"user\"\n}\n```\n\nResult: saved\n"},
      {Tool("mystery", "null"), "", ""},
  };
  for (auto& c : cases) {
    // Must run before the summary check, because formatting is what fills in Summary; this is also
    // why the cases are taken by non-const reference.
    EXPECT_EQ(FormatToolAsMarkdown(&c.tool), c.markdown) << c.tool.Name;
    EXPECT_EQ(c.tool.Summary.value_or(""), c.summary) << c.tool.Name;
  }
  // The first backspace has nothing to delete, the second removes "b", the third does not reach
  // back over the line feed, and the lone escape byte is dropped.
  EXPECT_EQ(SanitizeTerminalOutput("\bab\b\n\bc\x1b"), "a\nc");
}

}  // namespace
}  // namespace vellumark::providers::musecode
