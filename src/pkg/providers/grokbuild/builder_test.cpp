// Session building and tool Markdown: exchanges by prompt, times and usage
// from the side-file index by position, tool outcomes, and the exact
// Markdown of the tools.
#include "pkg/providers/grokbuild/builder.h"

#include <gtest/gtest.h>

#include "pkg/providers/grokbuild/renderers.h"

namespace vellumark::providers::grokbuild {
namespace {

using encoding::Value;
using spi::schema::ToolInfo;

// A record that does not decode fails the test with its JSON text, but returns an empty record so
// that the test runs on and shows its other failures too.
GrokRecord Rec(const std::string& json) {
  std::string err;
  auto r = DecodeRecord(json, &err);
  EXPECT_TRUE(r) << err << " in " << json;
  return r ? *r : GrokRecord();
}

// The result is dereferenced unchecked, so the argument must be valid JSON.
Value J(const std::string& json) { return *encoding::Parse(json); }

// Sets just the name, input and output; the type and use ID stay empty. The default output is an
// empty object, a call without a result.
ToolInfo Tool(const std::string& name, const std::string& input, const std::string& output = "{}") {
  ToolInfo t;
  t.Name = name;
  t.Input = J(input);
  t.Output = J(output);
  return t;
}

// One session covers the positional lookups together. Its records give four kept exchanges: the
// early thought, "one", "two" and "three". The texts a1, a2 and a3 take agent positions 0, 1 and
// 2, while the assistant records with empty content take none.
TEST(GrokBuilderTest, ExchangesTimesAndUsage) {
  GrokSession s;
  s.ID = "sid";
  s.CreatedAt = "2026-01-01T00:00:00.000Z";
  s.Cwd = "/w";
  s.Records = {
      Rec(R"({"type":"reasoning","id":"r0","summary":[{"text":"early"}]})"),
      Rec(R"({"type":"user","content":"<user_query>one</user_query>","prompt_index":2})"),
      Rec(R"({"type":"assistant","content":"a1","model_id":"m"})"),
      Rec(R"({"type":"assistant","content":"","tool_calls":[{"id":"c1","name":"run_terminal_command","arguments":"{\"command\":\"touch a.txt\",\"target_file\":\"/w/b.go\"}"}]})"),
      Rec(R"({"type":"tool_result","tool_call_id":"c1","content":"file"})"),
      Rec(R"({"type":"assistant","content":"a2"})"),
      Rec(R"({"type":"user","content":"<user_query>ignored</user_query>","synthetic_reason":"auto"})"),
      Rec(R"({"type":"assistant","content":"a3"})"),
      Rec(R"({"type":"user","content":"<user_query>two</user_query>"})"),
      Rec(R"({"type":"assistant","content":""})"),
      Rec(R"({"type":"user","content":"<user_query>three</user_query>"})"),
      Rec(R"({"type":"backend_tool_call","kind":{"tool_type":"web_search","id":"b1","status":"done","action":{"type":"find_in_page","url":"u","pattern":"p","sources":[{"url":""},{"url":"s1"}]}}})"),
  };
  // Two times for three texts: a1 and a2 get one each, and a3 runs past the end.
  s.Index.agentTime = {"2026-01-01T00:00:01.000Z", "2026-01-01T00:00:02.000Z"};
  // The prompt ID appears at the second text, so the exchange of "one" must skip the empty entry
  // of a1 to find "p1".
  s.Index.agentPrompt = {"", "p1"};
  // The key is the prompt_index carried by the record, not the position of the prompt in the
  // transcript.
  s.Index.userTime[2] = "2026-01-01T00:00:00.500Z";
  s.Index.toolTime["c1"] = "2026-01-01T00:00:01.500Z";
  // The call has both a success status and an error mark, to show that the error wins.
  s.Index.toolStatus["c1"] = "success";
  s.Index.toolError.insert("c1");
  s.Index.usage["p1"] = GrokUsage{10, 20, 30, 40};

  // The session has its own directory, so the root passed here must lose.
  auto d = GenerateAgentSession(s, "/ignored");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->Provider.ID, "grok");
  EXPECT_EQ(d->WorkspaceRoot, "/w");
  const auto& ex = *d->Exchanges;
  ASSERT_EQ(ex.size(), 4u);  // the empty exchange of "two" is dropped; IDs have no gap
  EXPECT_EQ(ex[3].ExchangeID, "sid:3");
  // Reasoning before any prompt: its own exchange from the creation time.
  EXPECT_EQ(ex[0].StartTime, s.CreatedAt);
  // A thought gives a message of its own type, not plain text.
  EXPECT_EQ((*ex[0].Messages)[0].Content[0].Type, "thinking");
  const auto& m1 = *ex[1].Messages;
  EXPECT_EQ(ex[1].StartTime, "2026-01-01T00:00:00.500Z");
  ASSERT_EQ(m1.size(), 5u);  // prompt, a1, tool, a2, a3 (the synthetic prompt opens nothing)
  EXPECT_EQ(m1[2].Tool->Output, J(R"({"output":"file","status":"error"})"));
  EXPECT_EQ(m1[2].Tool->Type, "shell");
  // The target_file argument comes before the file found in the command, though the JSON lists the
  // command first. Both end up relative to the root "/w".
  EXPECT_EQ(m1[2].PathHints, (std::vector<std::string>{"b.go", "a.txt"}));
  EXPECT_EQ(m1[3].Timestamp, "2026-01-01T00:00:02.000Z");
  EXPECT_EQ(m1[4].Timestamp, "");  // past the end of agentTime
  // A later text without a time keeps the known end time.
  EXPECT_EQ(ex[1].EndTime, "2026-01-01T00:00:02.000Z");
  ASSERT_TRUE(m1[4].Usage);  // the last message of the exchange whose prompt ID has usage
  EXPECT_EQ(m1[4].Usage->CachedTokens, 30);
  EXPECT_EQ(m1[4].Usage->ThoughtTokens, 40);
  // Cached reads are reported as CachedTokens, and this separate field must stay untouched.
  EXPECT_EQ(m1[4].Usage->CacheReadInputTokens, 0);
  // Usage belongs to the end of the exchange, so the message before the last carries none.
  EXPECT_FALSE(m1[3].Usage);
  // A prompt without a time takes the creation time.
  EXPECT_EQ(ex[2].StartTime, s.CreatedAt);
  // Index 0 is the prompt "three"; the backend call follows it.
  const auto& b = (*ex[3].Messages)[1];
  EXPECT_EQ(b.Tool->Name, "open_page_with_find");
  // The name derived from the action is not in the tool table.
  EXPECT_EQ(b.Tool->Type, "unknown");
  // The source with the empty URL is gone, and the record's status does not leak into the input.
  EXPECT_EQ(b.Tool->Input, J(R"({"url":"u","pattern":"p","sources":["s1"]})"));
}

TEST(GrokBuilderTest, TodosAndSubagents) {
  GrokSession s;
  s.ID = "sid";
  s.Cwd = "/w";
  // The description "scan repo" is what the call below must match; the map key plays no part in
  // the match.
  s.Subagents["x"] = GrokSubagentMeta{"x", "", "explorer", "scan repo", "", "completed", 1200};
  s.Records = {
      Rec(R"({"type":"user","content":"<user_query>go</user_query>"})"),
      Rec(R"({"type":"assistant","tool_calls":[{"id":"t1","name":"todo_write","arguments":"{\"todos\":[{\"id\":\"1\",\"content\":\"Write tests\",\"status\":\"pending\"}]}"}]})"),
      Rec(R"({"type":"assistant","tool_calls":[{"id":"t2","name":"todo_write","arguments":"{\"merge\":true,\"todos\":[{\"id\":\"1\",\"status\":\"completed\"}]}"},{"id":"s1","name":"spawn_subagent","arguments":"{\"description\":\"scan repo\"}"}]})"),
  };
  auto d = GenerateAgentSession(s, "");
  ASSERT_TRUE(d.ok());
  const auto& m = *(*d->Exchanges)[0].Messages;
  // The text comes from the first call and the checked box from the second.
  EXPECT_EQ(*m[2].Tool->FormattedMarkdown, "\nTodo update:\n- [x] Write tests\n");
  EXPECT_EQ(m[3].Tool->Output, J(R"({"subagentStatus":"completed","subagentType":"explorer","durationMs":1200})"));
  EXPECT_EQ(*m[3].Tool->FormattedMarkdown,
            "\nDescription: `scan repo`\n\ndurationMs: `1200`\nsubagentStatus: `completed`\nsubagentType: `explorer`\n");
}

// Each row pins the exact summary and Markdown. Two pairs are easy to break: a trailing reminder
// is removed from shell output but kept in a file that was read, and a prompt of 81 letters is cut
// to 80 plus an ellipsis in the summary while the body keeps it whole.
TEST(GrokRenderTest, Markdown) {
  struct Case {
    ToolInfo tool;
    std::string summary, markdown;
  } cases[] = {
      {Tool("read_file", "{}"), "", ""},
      // Result only: two line feeds before it.
      {Tool("web_fetch", "{}", R"({"output":"ok","status":"success"})"), "", "\n\nResult: ok\n"},
      {Tool("grep", R"({"pattern":"x","path":"src"})", R"({"output":"<workspace_result n=1>\na.go\n</workspace_result>"})"),
       "Tool use: **grep** `x` in `src`", "\nPath: `src`\nPattern: `x`\n\n```text\na.go\n```\n"},
      {Tool("run_terminal_command", R"({"command":"  make\nmake test","timeout_ms":5})",
            R"({"output":"<task-id>7</task-id>\nline1\nline2\n<system-reminder>hidden</system-reminder>","status":"in_progress"})"),
       "Tool use: **run_terminal_command** `make`",
       "\n```bash\n  make\nmake test\n```\n\nTimeout (ms): `5`\n\nResult:\nTask ID: `7`\n\n```text\nline1\nline2\n```\n\nStatus: "
       "`in_progress`\n"},
      {Tool("read_file", R"({"target_file":"a.py"})", R"({"output":"x\n<system-reminder>kept</system-reminder>","status":"error"})"),
       "Tool use: **read_file** `a.py`",
       "\nPath: `a.py`\n\nError:\n```text\nx\n<system-reminder>kept</system-reminder>\n```\n"},
      {Tool("search_replace", R"({"file_path":"a.go","old_string":"","new_string":"b"})"), "Tool use: **search_replace** `a.go`",
       "\nPath: `a.go`\n\n```diff\n-\n+b\n```\n"},
      {Tool("image_gen", R"({"prompt":")" + std::string(81, 'a') + R"("})"),
       "Tool use: **image_gen** — " + std::string(80, 'a') + "…", "\nPrompt:\n```text\n" + std::string(81, 'a') + "\n```\n"},
      {Tool("get_command_or_subagent_output", R"({"task_ids":["a","b","c"]})"), "Tool use: **get_command_or_subagent_output** 3 tasks",
       "\nTask IDs: `a`, `b`, `c`\n"},
      {Tool("scheduler_delete", R"({"id":"j1","note":null})"), "Tool use: **scheduler_delete** `j1`", "\nID: `j1`\nNote: `null`\n"},
      {Tool("x_search", R"({"q":"<b>"})", R"({"output":"\u001b[31mred\r\n"})"), "",
       "\n```json\n{\n  \"q\": \"\\u003cb\\u003e\"\n}\n```\n\nResult:\n```text\nred\n\n```\n"},
      {Tool("web_search", R"({"sources":[]})"), "", "\n```json\n{\n  \"sources\": []\n}\n```\n"},
      {Tool("ask_user_question", R"({"questions":[{"question":"Q","options":[{"label":"A","description":"d"}]},{"question":"R"}]})"), "",
       "\n```json\n{\n  \"questions\": [\n    {\n      \"options\": [\n        {\n          \"description\": \"d\",\n          "
       "\"label\": \"A\"\n        }\n      ],\n      \"question\": \"Q\"\n    },\n    {\n      \"question\": \"R\"\n    }\n  ]\n}\n```\n"},
  };
  // The rows are not const because rendering also writes the summary into the tool.
  // FormatToolAsMarkdown must therefore run before the summary is compared.
  for (auto& c : cases) {
    std::string md = FormatToolAsMarkdown(&c.tool);
    EXPECT_EQ(md, c.markdown) << c.tool.Name;
    // An unset summary and an empty one count as equal here.
    EXPECT_EQ(c.tool.Summary.value_or(""), c.summary) << c.tool.Name;
  }
}

TEST(GrokRenderTest, TextOperations) {
  // Several reminders at the end go together with the blank lines between them.
  EXPECT_EQ(StripTrailingReminders("out\n<system-reminder>a</system-reminder>\n\n<system-reminder>b</system-reminder>\n"), "out");
  // A reminder followed by other text is not trailing, so the whole text stays as it is.
  EXPECT_EQ(StripTrailingReminders("<system-reminder>a</system-reminder> tail"), "<system-reminder>a</system-reminder> tail");
  // A wrapper without line breaks around its content is left in place, unlike the one in the grep
  // row above.
  EXPECT_EQ(StripWorkspaceWrapper("<workspace_result>x</workspace_result>"), "<workspace_result>x</workspace_result>");
  EXPECT_EQ(TagLabel("exit-code"), "Exit code");
  // "id" becomes "ID", whereas other words are just joined by spaces with the first letter raised.
  EXPECT_EQ(TagLabel("task-id"), "Task ID");
  // The closing tag of the second line does not match its opening tag, so that line stays plain
  // text while the valid one before it is still formatted.
  EXPECT_EQ(FormatTaskEnvelope("<task-id>1</task-id>\n<exit-code>0</status>"), "Task ID: `1`\n\n<exit-code>0</status>");
}

}  // namespace
}  // namespace vellumark::providers::grokbuild
