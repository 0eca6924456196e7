/*
 * Feeds hand-built blocks to the session builder and checks the exchanges, tool records and errors
 * that come out. Text and Tool make the blocks, and Shape reduces a result to the roles in each
 * exchange, so that the grouping can be compared as a short list of strings. No session file is
 * read: the tests fill in the parsed form directly.
 */
#include "pkg/providers/droidcli/builder.h"

#include <gtest/gtest.h>

namespace vellumark::providers::droidcli {
namespace {

Block Text(std::string role, std::string text, std::string ts = "", bool reasoning = false) {
  Block b;
  b.Kind = BlockKind::Text;
  b.Role = std::move(role);
  b.Text = std::move(text);
  b.Timestamp = std::move(ts);
  b.IsReasoning = reasoning;
  return b;
}

// Uses ts for both the block and the call, since a missing call ID is built from InvokedAt. A
// non-empty input must be valid JSON, because the parse result is dereferenced without a check.
Block Tool(std::string name, std::string id, std::string ts, std::string input = "") {
  Block b;
  b.Kind = BlockKind::Tool;
  b.Role = "agent";
  b.Timestamp = ts;
  b.Tool = std::make_shared<ToolCall>();
  b.Tool->Name = std::move(name);
  b.Tool->ID = std::move(id);
  b.Tool->InvokedAt = ts;
  if (!input.empty()) b.Tool->Input = *encoding::Parse(input);
  return b;
}

// Roles of each exchange's messages, e.g. {"user user agent", "agent"}.
std::vector<std::string> Shape(const spi::schema::SessionData& d) {
  std::vector<std::string> out;
  for (const auto& ex : *d.Exchanges) {
    std::string s;
    for (const auto& m : *ex.Messages) s += (s.empty() ? "" : " ") + m.Role;
    out.push_back(s);
  }
  return out;
}

TEST(DroidBuilderTest, GroupsBlocksIntoExchanges) {
  Session s;
  s.ID = "abc";
  s.Slug = "slug";
  s.Blocks = {Text("assistant", "warming up", "t0"),
              Text("user", "first", "t1"),
              Text("USER", "<system-reminder>only</system-reminder>", "t2"),
              Text("user", "second", "t3"),
              Text("agent", "  ", "t4"),  // ends the run of prompts without a message
              Text("user", "third", "t5"),
              Tool("Execute", "", "2025-01-02T03:04:05Z", R"j({"command":"echo hi > out.txt","cwd":"/w/sub"})j")};
  Block todo;
  todo.Kind = BlockKind::Todo;
  todo.Role = "agent";
  todo.Timestamp = "2025-01-02T03:04:05.123Z";
  todo.Todo = std::vector<TodoItem>{{" a ", " done "}};
  s.Blocks.push_back(todo);
  s.Usage = TokenUsage{10, 5, 1, 2, 3};
  // The blanks check that the root is trimmed, and "/ignored" below must lose to it.
  s.WorkspaceRoot = " /w ";

  auto d = GenerateAgentSession(&s, "/ignored");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(Shape(*d), (std::vector<std::string>{"agent", "user user", "user agent agent"}));
  EXPECT_EQ((*d->Exchanges)[2].ExchangeID, "abc:2");
  EXPECT_EQ((*d->Exchanges)[1].StartTime, "t1");
  EXPECT_EQ(d->WorkspaceRoot, "/w");
  EXPECT_EQ(d->CreatedAt, "t0");
  EXPECT_EQ(d->UpdatedAt, "2025-01-02T03:04:05.123Z");
  const auto& tool_msg = (*(*d->Exchanges)[2].Messages)[1];
  ASSERT_TRUE(tool_msg.Tool);
  EXPECT_EQ(tool_msg.Tool->UseID, "tool-2025-01-02T030405Z");
  EXPECT_EQ(tool_msg.Tool->Type, "shell");
  EXPECT_EQ(tool_msg.PathHints, (std::vector<std::string>{"sub", "sub/out.txt"}));
  const auto& todo_msg = (*d->Exchanges)[2].Messages->back();
  EXPECT_EQ(todo_msg.Tool->UseID, "todo_2025-01-02T030405.123Z");
  EXPECT_EQ(encoding::Encode(todo_msg.Tool->Input), R"j({"items":[{"description":"a","status":"done"}]})j");
  ASSERT_TRUE(todo_msg.Usage);  // the settings totals sit on the last message
  EXPECT_EQ(todo_msg.Usage->CacheReadInputTokens, 2);
  EXPECT_EQ(todo_msg.Usage->ThinkingTokens, 3);
}

TEST(DroidBuilderTest, ToolOutputAndFailures) {
  Session s;
  s.ID = "x";
  Block call = Tool("Read", "id1", "t", R"j({"path":"a"})j");
  // Empty content with the error flag set must still produce an output.
  call.Tool->Result = ToolResult{"", true};
  call.Tool->RiskLevel = "high";
  call.Tool->RiskReason = " writes ";
  s.Blocks = {call};
  auto d = GenerateAgentSession(&s, "");
  ASSERT_TRUE(d.ok());
  const auto& tool = *(*d->Exchanges)[0].Messages->at(0).Tool;
  EXPECT_EQ(encoding::Encode(tool.Output), R"j({"content":"","isError":true})j");
  EXPECT_EQ(*tool.Summary, "Risk level: high — writes");

  Session empty;
  // The block list itself is not empty, so ConvertToAgentSession gets past its first check and
  // returns nullopt because the conversion fails.
  empty.Blocks = {Text("agent", " ")};
  EXPECT_EQ(GenerateAgentSession(&empty, "").error().Text(), "session contains no conversational exchanges");
  EXPECT_EQ(GenerateAgentSession(nullptr, "").error().Text(), "session is nil");
  EXPECT_FALSE(ConvertToAgentSession(&empty, "", false));
}

}  // namespace
}  // namespace vellumark::providers::droidcli
