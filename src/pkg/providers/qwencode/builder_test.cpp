// Session building and tool Markdown: exchanges, message IDs by part
// position, usage on the last message, outcomes joined by call ID,
// background shells followed through notifications, and the rendered
// sections.
#include <gtest/gtest.h>

#include "pkg/encoding/json.h"
#include "pkg/providers/qwencode/builder.h"
#include "pkg/providers/qwencode/renderers.h"

namespace vellumark::providers::qwencode {
namespace {

using encoding::Value;
namespace schema = spi::schema;

// A line that fails to decode fails the test with its error and text, but is then left out so that
// the rest of the test still runs.
std::vector<QwenRecord> Records(const std::vector<std::string>& lines) {
  std::vector<QwenRecord> out;
  for (const auto& l : lines) {
    std::string err;
    auto r = DecodeRecord(l, &err);
    EXPECT_TRUE(r) << err << "\n" << l;
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// An assistant record with a single background shell call; id is the call ID that results and
// notifications are joined on.
std::string Shell(const std::string& uuid, const std::string& id) {
  return R"({"uuid":")" + uuid + R"(","type":"assistant","timestamp":"t","message":{"parts":[{"functionCall":{"id":")" + id +
         R"(","name":"run_shell_command","args":{"command":"sleep 9 > out.log","is_background":true}}}]}})";
}
// The \r\n and \n inside the raw strings are JSON escapes, so the decoded output has real line
// breaks, and the task ID is read from the line starting with "id:". There is no separate call
// result, so the join rests on the response's own ID.
std::string ShellStarted(const std::string& id, const std::string& task) {
  return R"({"type":"tool_result","timestamp":"t2","message":{"parts":[{"functionResponse":{"id":")" + id +
         R"(","response":{"output":"Background shell started.\r\nid: )" + task + R"(\n"}}}]}})";
}
// Wraps the body in a notification with plain text around it, followed by a second block whose
// inner tag is never closed. Each test using it therefore also checks that a malformed block is
// skipped without losing the good one. The text goes through AppendQuoted because the body may
// hold quotes, as in a="1".
std::string Notice(const std::string& body) {
  std::string text;
  encoding::AppendQuoted(text, "before <task-notification>" + body + "</task-notification> after <task-notification><broken></task-notification>");
  return R"({"uuid":"n","type":"user","provenance":"system","subtype":"notification","timestamp":"t3","message":{"parts":[{"text":)" +
         text + "}]}}";
}

// The input covers an assistant record before any prompt, a system record of type user, and a
// result record with no message.
TEST(QwenBuilderTest, ExchangesIDsAndUsage) {
  auto ex = BuildExchangesFromRecords(
      Records({
          R"({"uuid":"a0","type":"assistant","timestamp":"t0","message":{"parts":[{"text":"early"}]}})",
          R"({"uuid":"u1","type":"user","timestamp":"t1","message":{"parts":[{"text":" first "}]}})",
          R"({"uuid":"s","type":"user","provenance":"system","timestamp":"t1","message":{"parts":[{"text":"sys"}]}})",
          R"({"uuid":"u2","type":"user","timestamp":"t2","message":{"parts":[{"text":"second"}]}})",
          R"({"uuid":"a1","type":"assistant","model":"m","timestamp":"t3","usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"thoughtsTokenCount":5,"cachedContentTokenCount":6},
             "message":{"parts":[{"text":"think","thought":true},{"text":"  "},{"functionCall":{"id":"c1","name":"replace","args":{"file_path":"/w/a.go","command":"touch b.txt"}}}]}})",
          R"({"uuid":"r","type":"tool_result","timestamp":"t4"})",
      }),
      "/w");
  // One exchange for the early assistant text and one for each typed prompt; the system record
  // neither opens one nor adds a message.
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].Messages->at(0).ID, "a0:0");
  EXPECT_EQ(ex[1].Messages->size(), 1u);
  EXPECT_EQ(ex[1].Messages->at(0).Content[0].Text, "first");
  const auto& m = *ex[2].Messages;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].ID, "a1:0");
  EXPECT_EQ(m[1].Content[0].Type, "thinking");
  // The blank part at index 1 gives no message but still uses up its position, hence 2 and not 1.
  EXPECT_EQ(m[2].ID, "a1:2");
  EXPECT_EQ(m[2].Tool->Name, "replace");
  EXPECT_EQ(m[2].Tool->Type, "write");
  EXPECT_EQ(m[2].PathHints, (std::vector<std::string>{"a.go", "b.txt"}));
  // The record's usage sits on its last message only, here the tool call.
  EXPECT_FALSE(m[1].Usage);
  ASSERT_TRUE(m[2].Usage);
  EXPECT_EQ(m[2].Usage->ThoughtTokens, 5);
  EXPECT_EQ(m[2].Usage->CachedTokens, 6);
  // The result record carries no message, yet its timestamp still moves the end of the exchange
  // from t3 to t4.
  EXPECT_EQ(ex[2].EndTime, "t4");
}

TEST(QwenBuilderTest, BackgroundShellsAndNotifications) {
  // Returns the output of each tool message in order, so a test sees just what was joined to each
  // call.
  auto outputs = [](const std::vector<std::string>& lines) {
    auto records = Records(lines);
    std::vector<Value> out;
    for (auto& e : BuildExchangesFromRecords(records, "/w")) {
      for (auto& m : *e.Messages) {
        if (m.Tool) out.push_back(m.Tool->Output);
      }
    }
    return out;
  };
  // Names no call, only the task: bg-7 leads to c1 through the output of ShellStarted.
  const std::string notice = Notice("<kind>shell</kind><task-id>bg-7</task-id><result>  kept  </result><status> done </status>");
  auto one = outputs({Shell("a", "c1"), ShellStarted("c1", "bg-7"), notice});
  ASSERT_EQ(one.size(), 1u);
  const Value* notes = one[0].Find("notifications");
  ASSERT_TRUE(notes && notes->IsArray());
  ASSERT_EQ(notes->Size(), 1u);  // the broken block is skipped
  const Value& fields = *notes->AsArray()[0].Find("fields");
  // The spaces around the result survive, while those around the status are trimmed.
  EXPECT_EQ(fields.GetString("result"), "  kept  ");
  EXPECT_EQ(fields.GetString("status"), "done");
  EXPECT_EQ(notes->AsArray()[0].GetString("timestamp"), "t3");

  // A task ID claimed by two calls goes to neither.
  auto two = outputs({Shell("a", "c1"), ShellStarted("c1", "bg-7"), Shell("b", "c2"), ShellStarted("c2", "bg-7"), notice});
  ASSERT_EQ(two.size(), 2u);
  // Both calls still have their own output; only the notification is withheld, since nothing tells
  // which of them it reports on.
  EXPECT_EQ(two[0].Find("notifications"), nullptr);
  EXPECT_EQ(two[1].Find("notifications"), nullptr);

  // Named directly by tool-use-id, even without a result.
  auto direct = outputs({Shell("a", "c9"), Notice("<tool-use-id>c9</tool-use-id><x a=\"1\">y</x><x>z</x>")});
  ASSERT_EQ(direct.size(), 1u);
  // Call c9 never got a response, so its outcome exists only because the notification created it.
  ASSERT_EQ(direct[0].Size(), 1u);  // only the notifications
  const Value& f = *direct[0].Find("notifications")->AsArray()[0].Find("fields");
  const Value* xs = f.Find("x");
  // The repeated x becomes a list of mixed shapes: the first has an attribute and is wrapped as an
  // object, the second stays a plain string.
  ASSERT_TRUE(xs && xs->IsArray() && xs->Size() == 2u);
  EXPECT_EQ(xs->AsArray()[0].Find("attributes")->GetString("a"), "1");
  EXPECT_EQ(xs->AsArray()[1].AsString(), "z");
}

// An empty output string leaves Output at its default, which stands for a call without a result.
// Type is left unset as well.
schema::ToolInfo Tool(const std::string& name, const std::string& input, const std::string& output = "") {
  schema::ToolInfo t;
  t.Name = name;
  t.Input = *encoding::Parse(input);
  if (!output.empty()) t.Output = *encoding::Parse(output);
  return t;
}

// Each case pins the exact Markdown, blank lines included. Among the rules shown: a one-line
// result goes inline while a longer one is fenced, JSON output is indented with its key order
// kept, resultDisplay serves when there is no output, and shell fields reading "(none)" are
// dropped.
TEST(QwenRenderersTest, Markdown) {
  struct Case {
    schema::ToolInfo tool;
    std::string summary, md;
  } cases[] = {
      {Tool("task", R"({"description":"find bugs","subagent_type":"rev","prompt":"look"})", R"({"output":"found"})"),
       "Tool use: **task** — find bugs", "\nSubagent: `rev`\n\nlook\n\nResult: found\n"},
      {Tool("mystery", "{}", R"({"output":"{\"b\":1,\"a\":[2]}"})"), "",
       "\n\nResult:\n```json\n{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}\n```\n"},
      {Tool("todo_write", R"({"todos":[{"content":"a","status":"completed"},{"description":" b ","status":"in_progress"}]})",
            R"({"error":"boom\nbang"})"),
       "", "\nTodo List:\n- [x] a\n- [⚡] b\n\nResult:\n```text\nboom\nbang\n```\n"},
      {Tool("write_file", "{}", R"({"status":"cancelled"})"), "", "\n\nResult: Tool call cancelled\n"},
      {Tool("exec", "{}"), "", "\n```javascript\n\n```\n"},
      {Tool("todo_write", "{}"), "", ""},
      {Tool("replace", R"({"file_path":"a.go","old_string":"x","new_string":"y"})",
            R"({"resultDisplay":"@@ -1 +1 @@\n-x\n+y\n"})"),
       "", "\nPath: `a.go`\n\n```diff\n@@ -1 +1 @@\n-x\n+y\n```\n\nResult:\n```text\n@@ -1 +1 @@\n-x\n+y\n```\n"},
      {Tool("run_shell_command", R"({"command":"make","description":"Build","is_background":false})",
            R"J({"output":"Command: make\nDirectory: /w\nOutput: ok\nError: (none)\nExit Code: 2\nSignal: (none)\nBackground PIDs: (none)","resultDisplay":"ok\n"})J"),
       "", "\nBuild\n\nis_background: false\n\n```bash\nmake\n```\n\nResult:\n```text\nok\n```\n\nDirectory: /w\n\nExit Code: 2\n"},
      {Tool("grep_search", R"({"pattern":"x","path":"src"})", R"({"output":"a.go:1"})"), "Tool use: **grep_search** `x` in `src`",
       "\npath: src\n\npattern: x\n\n```text\na.go:1\n```\n"},
  };
  for (auto& c : cases) {
    // The renderer both returns the Markdown and stores it on the tool, so the two are checked
    // against the same text. An absent summary counts as an empty one.
    std::string md = RenderToolMarkdown(&c.tool);
    EXPECT_EQ(md, c.md) << c.tool.Name;
    EXPECT_EQ(*c.tool.FormattedMarkdown, c.md);
    EXPECT_EQ(c.tool.Summary.value_or(""), c.summary) << c.tool.Name;
  }

  // Events: a non-map element still counts for the numbering.
  Value out = *encoding::Parse(
      R"({"notifications":[{"timestamp":"t1","fields":{"kind":"shell","result":"r "}},5,
          {"timestamp":"t3","fields":{"status":"done","output-tail":{"text":"tail","attributes":{"lines":"2"}}}}]})");
  // The second element is the number 5, so the events shown are 1 and 3. The space after "r" is
  // kept, and the attributes of output-tail are printed ahead of its text.
  EXPECT_EQ(FormatTaskNotifications(out),
            "Background events:\n\n**Event 1 — t1**\n\nkind: shell\n\nResult:\n```text\nr \n```\n\n"
            "**Event 3 — t3**\n\nstatus: done\n\nOutput tail:\n\nlines: 2\n\n```text\ntail\n```");
}

// Read_File comes out as "unknown", so a name in another letter case is not matched to a known
// tool.
TEST(QwenRenderersTest, ToolTypes) {
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"replace", "write"}, {"computer_use__click", "generic"}, {"Read_File", "unknown"},
           {"search_file_content", "search"}, {"task", "task"}, {"monitor", "shell"}}) {
    EXPECT_EQ(ClassifyQwenToolType(name), type) << name;
  }
  // The ID ends at the line break and loses the spaces around it. Text without an ID gives an
  // empty string, which CollectToolOutcomes takes to mean that the call started no background
  // task.
  EXPECT_EQ(BackgroundShellTaskID("Background shell started.\r\nid:  bg-7 \nmore"), "bg-7");
  EXPECT_EQ(BackgroundShellTaskID("started"), "");
}

}  // namespace
}  // namespace vellumark::providers::qwencode
