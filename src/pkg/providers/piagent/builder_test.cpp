// Session building and tool Markdown: message IDs per content block, usage
// on the first message, results merged only into the open exchange, user
// shell runs, compactions, error turns and the rendered tool sections.
#include <gtest/gtest.h>

#include "pkg/encoding/json.h"
#include "pkg/providers/piagent/builder.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/renderers.h"

namespace vellumark::providers::piagent {
namespace {

using encoding::Value;
namespace schema = spi::schema;

// Entries from (id, kind, raw envelope or summary) triples, chained.
std::vector<Entry> Chain(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  std::vector<Entry> out;
  std::string prev;
  for (auto& [id, kind, body] : rows) {
    Entry e;
    e.id = id;
    e.type = kind;
    // Deriving the time from the ID lets the tests tell which entry set a timestamp or end time.
    e.timestamp = "ts-" + id;
    // Each entry points to the one before it, so the path to the last entry is the whole list in
    // order.
    if (!prev.empty()) e.parentId = prev;
    if (kind == "compaction") {
      e.summary = body;
    } else {
      // The parse result is used unchecked, so each body except a compaction's must be valid JSON.
      e.message = *encoding::Parse(body);
      e.hasMessage = true;
    }
    out.push_back(std::move(e));
    prev = id;
  }
  return out;
}

// The entries may be a temporary, as the tests pass them: the pointers to them are needed only
// during this call.
std::vector<schema::Exchange> Build(const std::vector<Entry>& entries) {
  return BuildExchanges(LeafPathEntries(entries));
}

// Joining the IDs lets one comparison cover the number of messages, their order and their names.
std::string IDs(const schema::Exchange& ex) {
  std::string out;
  for (const auto& m : *ex.Messages) out += (out.empty() ? "" : " ") + m.ID;
  return out;
}

TEST(PiBuilderTest, AssistantBlocksToolsAndUsage) {
  auto ex = Build(Chain({
      {"U", "message", R"({"role":"user","content":[{"type":"text","text":"go"},{"type":"image"}]})"},
      {"E", "message",
       R"({"role":"assistant","model":"m1","usage":{"input":5,"output":7,"reasoning":1,"cacheRead":2,"cacheWrite":3},
          "content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"a"},
                     {"type":"toolCall","id":"c1","name":"Bash","arguments":{"command":"ls > out.txt"}},
                     {"type":"text","text":""},{"type":"text","text":"b"},{"type":"toolCall","name":"read","arguments":{"path":"x.go"}},
                     {"type":"video"}]})"},
      {"R1", "message", R"({"role":"toolResult","toolCallId":"c1","toolName":"bash","content":[{"type":"text","text":"one"},{"type":"text","text":"two"}],"isError":false})"},
      {"R2", "message", R"({"role":"toolResult","toolCallId":"","toolName":"read","content":[],"isError":false})"},
      {"R3", "message", R"({"role":"toolResult","toolCallId":"nope","content":[],"isError":false})"},
  }));
  ASSERT_EQ(ex.size(), 1u);
  // Blocks 0 and 1 of E form one message named E, and block 2 is the call c1. Block 3 is empty and
  // skipped, so the next run starts at 4. Block 5 is a call without an ID and goes by its index,
  // and the unknown block 6 adds nothing.
  EXPECT_EQ(IDs(ex[0]), "U E E:c1 E:content:4 E:tool:5");
  const auto& m = *ex[0].Messages;
  EXPECT_EQ(m[0].Content.size(), 1u);  // the image block is left out
  EXPECT_EQ(m[1].Content.size(), 2u);
  ASSERT_TRUE(m[1].Usage);
  EXPECT_EQ(m[1].Usage->InputTokens, 5);
  EXPECT_EQ(m[1].Usage->ReasoningOutputTokens, 1);
  EXPECT_EQ(m[1].Usage->CacheCreationInputTokens, 3);
  // The entry's usage stays on its first message and is not repeated on the tool call split from
  // it.
  EXPECT_FALSE(m[2].Usage);
  EXPECT_EQ(m[2].Tool->Type, "shell");
  EXPECT_EQ(m[2].Tool->Output.GetString("content"), "one\ntwo");
  // The time comes from the result R1 and not from E, which made the call.
  EXPECT_EQ(m[2].Timestamp, "ts-R1");
  EXPECT_EQ(m[4].Tool->UseID, "");
  EXPECT_TRUE(m[4].Tool->Output.IsObject());  // matched by the empty call ID
  // R2 was the last result to match a call. R3 names a call that does not exist, so it must not
  // move the end time.
  EXPECT_EQ(ex[0].EndTime, "ts-R2");
}

TEST(PiBuilderTest, ExchangesShellRunsCompactionsAndErrors) {
  auto ex = Build(Chain({
      {"R0", "message", R"({"role":"toolResult","toolCallId":"","content":[],"isError":false})"},
      {"C0", "compaction", "   "},
      {"A", "message", R"({"role":"assistant","content":[{"type":"text","text":"hello first"}]})"},
      {"S", "message", R"({"role":"bashExecution","command":"make","output":"\u001b[31mfail\u001b[0m\r\n","exitCode":0,"cancelled":false,"truncated":true})"},
      {"C", "compaction", "earlier stuff"},
      {"X", "message", R"({"role":"assistant","model":"m","errorMessage":"rate limited","content":[],"usage":{"input":1}})"},
      {"Y", "message", R"({"role":"assistant","errorMessage":"  ","content":[]})"},
      {"B", "message", R"({"role":"user","content":{"bad":1}})"},
      {"T", "message", R"({"role":"assistant","content":[{"type":"text","text":"still here"}]})"},
      {"N", "message", R"({"role":"bashExecution","command":"ls","output":"","exitCode":null})"},
  }));
  // The exchanges start at A, S and N. R0 finds no open exchange to search and the blank summary
  // C0 opens none, so neither shows up before A.
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].ExchangeID, "A");
  // Y has only a blank error and adds no message. B is a prompt whose content is an object, so it
  // is rejected without closing the exchange, and T still joins the one that S opened.
  EXPECT_EQ(IDs(ex[1]), "S C X T");
  const auto& s = (*ex[1].Messages)[0];
  EXPECT_EQ(s.Role, "user");
  EXPECT_EQ(s.Content[0].Text, "User ran a shell command:\n\n```bash\nmake\n```");
  // The colour codes are gone and the CRLF has become a plain newline, which leaves the blank line
  // before the closing fence. Exit code 0 is listed, while the false cancelled flag adds no line.
  EXPECT_EQ(s.Content[1].Text, "Output:\n\n```text\nfail\n\n```\n\nExit code: 0\n\n[Output truncated by Pi]");
  EXPECT_EQ((*ex[1].Messages)[1].Content[0].Text,
            "[Conversation compacted — summary of the earlier context]\n\nearlier stuff");
  const auto& x = (*ex[1].Messages)[2];
  EXPECT_EQ(x.Content[0].Text, "[error] rate limited");
  EXPECT_EQ(x.Model, "m");
  // The error text is the entry's first message, so usage is attached to it as it would be to
  // normal text.
  EXPECT_TRUE(x.Usage);
  // T has the last word here: N comes later in the chain but opens an exchange of its own.
  EXPECT_EQ(ex[1].EndTime, "ts-T");
  EXPECT_EQ(ex[2].Messages->size(), 1u);
  EXPECT_EQ((*ex[2].Messages)[0].Content.size(), 1u);  // null exit code and nothing else: one part
}

TEST(PiBuilderTest, ShellOutputIsCapped) {
  std::string big(6000, 'x');
  auto ex = Build(Chain({{"S", "message", R"({"role":"bashExecution","command":"yes","output":")" + big + "\"}"}}));
  // Part 0 holds the command; the fenced output is in part 1.
  const std::string& t = (*ex[0].Messages)[0].Content[1].Text;
  // The two searches together fix the cut at exactly 5000: that many characters stand right before
  // the marker, and no run of 5001 exists anywhere.
  EXPECT_NE(t.find(std::string(5000, 'x') + "\n… (output truncated)\n```"), std::string::npos);
  EXPECT_EQ(t.find(std::string(5001, 'x')), std::string::npos);
}

// With no output argument, Output stays unset, as in a call whose result never came; this differs
// from a result with empty content.
schema::ToolInfo Tool(const std::string& name, const std::string& input, const std::string& output = "") {
  schema::ToolInfo t;
  t.Name = name;
  t.Input = *encoding::Parse(input);
  if (!output.empty()) t.Output = *encoding::Parse(output);
  return t;
}

// Compares complete strings, so a change in spacing, fences or section order fails too. The cases
// cover one-line and multi-line commands, errors with and without details, inputs of unexpected
// types, edits with leftover members, and a tool with no layout of its own.
TEST(PiRenderersTest, Markdown) {
  struct Case {
    schema::ToolInfo tool;
    std::string summary, md;
  } cases[] = {
      {Tool("Bash", R"({"command":"ls -la","timeout":5})", R"({"content":"a\r\nb","is_error":false})"),
       "Tool use: **bash** `ls -la`",
       "**Command:**\n```bash\nls -la\n```\n\n**Timeout (seconds):**\n```text\n5\n```\n\n```text\na\nb\n```"},
      {Tool("bash", R"({"command":"a\nb"})"), "", "**Command:**\n```bash\na\nb\n```"},
      {Tool("x", "{}", R"({"content":"","is_error":true})"), "", "**Error:**\n\n"},
      {Tool("read", R"({"path":"a.go","limit":[1]})", R"({"content":"","is_error":true,"details":{"k":1}})"), "",
       "**Error:**\n\n```json\n{\n  \"details\": {\n    \"k\": 1\n  }\n}\n```\n\n**Input:**\n```json\n{\n  \"limit\": [\n    1\n  ],\n  \"path\": \"a.go\"\n}\n```"},
      {Tool("read", R"({"path":7})", R"({"content":"package x","is_error":false})"), "",
       "**Path:**\n```text\n7\n```\n\n```\npackage x\n```"},
      {Tool("read", R"({"path":"m.go"})", R"({"content":"package x","is_error":false})"), "",
       "**Path:**\n```text\nm.go\n```\n\n```go\npackage x\n```"},
      {Tool("edit", R"({"path":"f.py","oldText":"a","newText":"b","edits":["s",{"oldText":"c","newText":"d","n":1}]})",
            R"({"content":"ok","is_error":false,"details":{"diff":"-a\n+b","x":1}})"),
       "",
       "**Path:**\n```text\nf.py\n```\n\n**Edit:**\n```diff\n-a\n+b\n```\n\n```json\n{\n  \"edit\": \"s\"\n}\n```\n\n"
       "**Edit 2:**\n```diff\n-c\n+d\n```\n\n```json\n{\n  \"n\": 1\n}\n```\n\n```text\nok\n```\n\n**diff:**\n```diff\n-a\n+b\n```"
       "\n\n**Details:**\n```json\n{\n  \"x\": 1\n}\n```"},
      {Tool("edit", R"({"path":"f","edits":[]})"), "", "**Path:**\n```text\nf\n```\n\n**Input:**\n```json\n{\n  \"edits\": []\n}\n```"},
      {Tool("mcp_search", R"({"q":"<a>"})", R"({"content":"","is_error":false})"), "",
       "**Input:**\n```json\n{\n  \"q\": \"\\u003ca\\u003e\"\n}\n```"},
  };
  for (auto& c : cases) {
    auto [summary, md] = FormatToolMarkdown(c.tool);
    EXPECT_EQ(summary, c.summary) << c.tool.Name;
    EXPECT_EQ(md, c.md) << c.tool.Name;
  }
  // One character over the limit is enough to trigger the cut and its marker.
  auto [s, md] = FormatToolMarkdown(Tool("ls", "{}", R"({"content":")" + std::string(5001, 'z') + R"(","is_error":false})"));
  EXPECT_NE(md.find(std::string(5000, 'z') + "\n… (output truncated)\n```"), std::string::npos);
}

// The mixed-case names check that case is ignored, and mcp_search checks that containing a known
// word is not enough.
TEST(PiBuilderTest, ToolTypes) {
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"Bash", "shell"}, {"PowerShell", "shell"}, {"ls", "read"}, {"GREP", "search"}, {"write", "write"},
           {"mcp_search", "unknown"}}) {
    EXPECT_EQ(ClassifyToolType(name), type) << name;
  }
}

}  // namespace
}  // namespace vellumark::providers::piagent
