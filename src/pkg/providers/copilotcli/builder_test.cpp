// The transcript builder: exchanges, tool calls met with their results,
// usage, user-run commands, raw data and bad payloads.
#include "pkg/providers/copilotcli/builder.h"

#include <gtest/gtest.h>

#include "pkg/providers/copilotcli/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotcli {
namespace {

using namespace testutil;
using testing::TestEnv;
namespace schema = spi::schema;

// Stores the content as a session log and takes it through stat, header and conversion. The
// project path /proj matters only when the header has no cwd. A null result means no prompt was
// found; a failed conversion also gives null but fails the expectation first.
std::optional<spi::AgentChatSession> Convert(TestEnv& env, const std::string& content, bool tolerate = false,
                                             const std::string& id = "s1") {
  fs::path p = PutSession(env, id, content);
  auto file = StatSessionFile(p);
  EXPECT_TRUE(file.ok() && *file);
  auto header = ReadSessionHeader(p, tolerate);
  EXPECT_TRUE(header.ok()) << header.error().Text();
  auto s = ConvertSession(**file, *header, "/proj", false, tolerate);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? std::move(*s) : std::nullopt;
}

std::string Assistant(std::string_view id, std::string_view ts, std::string_view data) {
  return Event("assistant.message", id, ts, data);
}
std::string Complete(std::string_view id, std::string_view ts, std::string_view data) {
  return Event("tool.execution_complete", id, ts, data);
}

// A message index past the end makes at() throw, which gtest reports as a failure of the running
// test.
const schema::Message& Msg(const spi::AgentChatSession& s, size_t ex, size_t i) {
  return (*s.SessionData->Exchanges)[ex].Messages->at(i);
}

TEST(CopilotBuilderTest, OnlyHeaderOrNoPromptGivesNothing) {
  TestEnv env;
  EXPECT_FALSE(Convert(env, Start("s1", "/proj")));
  // Both records open exchanges, one with sidechain text and one with a shell command, yet neither
  // sets the first prompt, so there is still no session.
  EXPECT_FALSE(Convert(env, Start("s1", "/proj") + Prompt("u", "t", "sub-agent asks", "agent-1") +
                                Event("tool.user_requested", "r", "t", R"({"toolCallId":"c","toolName":"bash",)"
                                                                       R"("arguments":{"command":"ls"}})")));
}

// One log run from header to ignored tail, with its records placed so that order matters: a
// completion ahead of its call, two completions in swapped order, and usage both before and after
// assistant messages.
TEST(CopilotBuilderTest, ExchangesMessagesAndTools) {
  TestEnv env;
  std::string log =
      Start("s1", "/w") + Event("system.message", "sys", "t0", R"({"content":"secret system prompt"})") +
      Event("model.switch", "m", "t0", "{}") +
      // A completion before its call changes nothing.
      Complete("c0", "2026-01-01T00:00:00Z", R"({"toolCallId":"early","success":true,"result":{"content":"x"}})") +
      Prompt("u1", "2026-01-01T00:00:01Z", "Fix the bug\n") +
      Event("session.usage_record", "ur", "2026-01-01T00:00:02Z",
            R"({"usage":{"apiCallId":"api-1","inputTokens":10,"outputTokens":5,"cacheReadTokens":3,)"
            R"("cacheWriteTokens":2,"reasoningTokens":1}})") +
      Assistant("a1", "2026-01-01T00:00:03Z",
                R"({"model":"m1","content":"  Looking. ","reasoningText":" hmm ","apiCallId":"api-1",)"
                R"("outputTokens":99,"toolRequests":[)"
                R"({"toolCallId":"t1","name":"bash","arguments":{"command":"make"},"intentionSummary":"Build"},)"
                R"({"toolCallId":"t2","name":"view","arguments":{"path":"/w/a.go"}}]})") +
      Complete("c2", "2026-01-01T00:00:05Z", R"({"toolCallId":"t2","success":true,"result":{"content":"body"}})") +
      Complete("c1", "2026-01-01T00:00:04Z",
               R"({"toolCallId":"t1","success":false,"shellExecution":{"exitCode":2}})") +
      Assistant("a2", "2026-01-01T00:00:06Z",
                R"({"content":"  ","outputTokens":7,"toolRequests":[{"toolCallId":"t3","name":"glob",)"
                R"("arguments":{"pattern":"*"}}]})") +
      Complete("c3", "2026-01-01T00:00:07Z",
               R"({"toolCallId":"t3","success":true,"shellExecution":{"exitCode":3}})") +
      // A usage record after the message that names it is never attached.
      Event("session.usage_record", "ur2", "t", R"({"usage":{"apiCallId":"api-2","outputTokens":50}})") +
      Assistant("a3", "2026-01-01T00:00:08Z",
                R"({"content":"","parentToolCallId":"t1","toolRequests":[{"toolCallId":"done","name":"task_complete",)"
                R"("arguments":{"summary":"  All fixed.  "}}]})") +
      Event("abort", "ab", "2026-01-01T00:00:09Z", "{}") + Event("weird.kind", "wk", "2026-01-01T00:00:10Z", "{}");
  auto s = Convert(env, log);
  ASSERT_TRUE(s);
  const auto& data = *s->SessionData;
  EXPECT_EQ(data.Provider.ID, "copilot");
  EXPECT_EQ(data.Provider.Name, "Copilot CLI");
  EXPECT_EQ(data.Provider.Version, "1.0.34");
  EXPECT_EQ(data.WorkspaceRoot, "/w");
  EXPECT_EQ(data.Slug, "fix-the-bug");
  // The header's start time is used, although the other records carry earlier dates.
  EXPECT_EQ(data.CreatedAt, "2026-04-23T17:08:08.893Z");
  // The last record that changed the transcript, not the ignored tail.
  EXPECT_EQ(data.UpdatedAt, "2026-01-01T00:00:08Z");
  // Assistant records join the open exchange, so the single prompt gives a single exchange.
  ASSERT_EQ(data.Exchanges->size(), 1u);
  const auto& ex = (*data.Exchanges)[0];
  EXPECT_EQ(ex.ExchangeID, "u1");
  EXPECT_EQ(ex.StartTime, "2026-01-01T00:00:01Z");
  // The latest message time, here from the record a3. The abort and unknown records after it add
  // no message and so do not count.
  EXPECT_EQ(ex.EndTime, "2026-01-01T00:00:08Z");
  // The prompt, the text of a1, its tools t1 and t2, the tool t3 of a2, and the summary from a3.
  // The blank content of a2 and a3 adds no text message.
  ASSERT_EQ(ex.Messages->size(), 6u);

  const auto& user = Msg(*s, 0, 0);
  EXPECT_EQ(user.Role, "user");
  // The prompt keeps its trailing newline, while the agent's text and reasoning below are trimmed.
  EXPECT_EQ(user.Content[0].Text, "Fix the bug\n");

  const auto& text = Msg(*s, 0, 1);
  EXPECT_EQ(text.ID, "a1");
  EXPECT_EQ(text.Model, "m1");
  EXPECT_EQ(text.Content, (std::vector<schema::ContentPart>{{"thinking", "hmm"}, {"text", "Looking."}}));
  ASSERT_TRUE(text.Usage);
  EXPECT_EQ(text.Usage->InputTokens, 10);
  // Comes from the usage record for api-1, which takes precedence over the 99 in the message
  // itself.
  EXPECT_EQ(text.Usage->OutputTokens, 5);
  EXPECT_EQ(text.Usage->CachedInputTokens, 3);
  EXPECT_EQ(text.Usage->CacheCreationInputTokens, 2);
  EXPECT_EQ(text.Usage->ReasoningOutputTokens, 1);

  const auto& make = Msg(*s, 0, 2);
  EXPECT_EQ(make.ID, "t1");
  EXPECT_EQ(make.Timestamp, "2026-01-01T00:00:04Z");  // the completion's time
  ASSERT_TRUE(make.Tool);
  // The completion has neither an error object nor a result, so the fallback text stands in.
  EXPECT_EQ(make.Tool->Output.GetString("result"), "Tool call failed");
  EXPECT_TRUE(make.Tool->Output.Find("is_error")->AsBool());
  EXPECT_EQ(schema::GetIntFromMap(make.Tool->Output, "exit_code"), 2);
  // Shows the second rendering: the intention and command were known at the call, the result and
  // exit code came with the completion.
  EXPECT_EQ(*make.Tool->FormattedMarkdown,
            "\nBuild\n\n```bash\nmake\n```\n\n**Result:**\n\n```text\nTool call failed\n```\n\nExit code: 2\n");
  // The usage of a1 sits on its text message, the first that record produced, and is not repeated
  // on its tools.
  EXPECT_FALSE(make.Usage);

  const auto& view = Msg(*s, 0, 3);
  // The completion of t2 stands before that of t1 in the log; matching goes by call id, not by
  // order.
  EXPECT_EQ(view.Tool->Output.GetString("result"), "body");
  // The hint is relative to the workspace root, so /w/a.go under /w becomes a.go.
  EXPECT_EQ(view.PathHints, std::vector<std::string>{"a.go"});

  // Whitespace content and one request: exactly the tool's message, with
  // the record's own output tokens; a successful call without a result
  // has no output, so its exit code is dropped.
  const auto& glob = Msg(*s, 0, 4);
  EXPECT_EQ(glob.ID, "t3");
  ASSERT_TRUE(glob.Usage);
  EXPECT_EQ(glob.Usage->OutputTokens, 7);
  EXPECT_TRUE(glob.Tool->Output.IsNull());

  const auto& done = Msg(*s, 0, 5);
  // The id is the tool call's, not the record's a3. The message is a sidechain one because the
  // record has a parentToolCallId.
  EXPECT_EQ(done.ID, "done");
  EXPECT_EQ(done.Content, (std::vector<schema::ContentPart>{{"text", "All fixed."}}));
  EXPECT_TRUE(done.IsSidechain());

  // Raw data: everything decodable except the private kinds.
  EXPECT_EQ(s->RawData.find("secret system prompt"), std::string::npos);
  EXPECT_EQ(s->RawData.find("model.switch"), std::string::npos);
  EXPECT_NE(s->RawData.find("\"session.start\""), std::string::npos);
  EXPECT_NE(s->RawData.find("weird.kind"), std::string::npos);
}

// The three cases cover an exit code of 0, which is left out; a success with code 3, which gets
// the code but no error flag; and an empty error message, which is replaced by the fallback text.
TEST(CopilotBuilderTest, ExitCodesOfCompletions) {
  TestEnv env;
  struct Case {
    std::string completion;
    std::string output;  // encoded Output
  } cases[] = {
      {R"({"toolCallId":"t","success":false,"error":{"message":"denied"},"shellExecution":{"exitCode":0}})",
       R"({"result":"denied","is_error":true})"},
      {R"({"toolCallId":"t","success":true,"result":{"content":"ok"},"shellExecution":{"exitCode":3}})",
       R"({"result":"ok","exit_code":3})"},
      {R"({"toolCallId":"t","success":false,"error":{"message":""}})", R"({"result":"Tool call failed","is_error":true})"},
  };
  for (const auto& c : cases) {
    // The assistant record has no text, so the tool call is message 1, right after the prompt.
    auto s = Convert(env, Start("s1", "/w") + Prompt("u", "t1", "go") +
                              Assistant("a", "t2", R"({"toolRequests":[{"toolCallId":"t","name":"glob"}]})") +
                              Complete("c", "t3", c.completion));
    ASSERT_TRUE(s);
    // Comparing the encoded text also catches keys that should not be there, such as an exit_code
    // of 0.
    EXPECT_EQ(encoding::Encode(Msg(*s, 0, 1).Tool->Output), c.output) << c.completion;
  }
}

// Covers input that is not a plain prompt: sub-agent text, user-run tools, a message from another
// session, a system notification and an empty message.
TEST(CopilotBuilderTest, UserInputKinds) {
  TestEnv env;
  std::string cross_transformed =
      "hello\n<cross_session_message>\nfrom_session_id: other-1\n</cross_session_message>";
  // Longer than the 2000 runes that are kept, so the output has to be cut.
  std::string long_output(2100, 'z');
  std::string log =
      Start("s1", "/w") + Prompt("side", "t0", "helper text", "agent-explore") +  // before any prompt
      Event("tool.user_requested", "r1", "t1",
            R"({"toolCallId":"sh1","toolName":"powershell","arguments":{"command":"dir"}})") +
      Complete("rc1", "t2",
               R"({"toolCallId":"sh1","success":true,"result":{"content":")" + long_output +
                   R"(\r\n"},"shellExecution":{"exitCode":1}})") +
      Event("tool.user_requested", "r2", "t3", R"({"toolCallId":"x","toolName":"view","arguments":{"path":"a"}})") +
      Event("user.message", "cs", "t4",
            R"({"content":"hello","transformedContent":)" + Quoted(cross_transformed) + "}") +
      Prompt("skip", "t5", "<system_notification>bg done</system_notification>") +
      Event("user.message", "empty", "t6", R"({"content":"","transformedContent":"You have not yet..."})");
  auto s = Convert(env, log);
  ASSERT_TRUE(s);
  const auto& exs = *s->SessionData->Exchanges;
  // One each for the sidechain text, the powershell command and the cross-session message. The
  // view request, the notification and the empty message open none.
  ASSERT_EQ(exs.size(), 3u);
  // Sidechain input before any prompt opens an exchange of its own.
  EXPECT_EQ(exs[0].ExchangeID, "side");
  EXPECT_EQ(Msg(*s, 0, 0).Role, "agent");
  EXPECT_TRUE(Msg(*s, 0, 0).IsSidechain());
  // A user-run command and its output; a non-shell user tool is not shown.
  ASSERT_EQ(exs[1].Messages->size(), 1u);
  const auto& cmd = Msg(*s, 1, 0);
  EXPECT_EQ(cmd.Role, "user");
  // The command is the first part; the output and exit code are joined into one second part when
  // the completion arrives.
  ASSERT_EQ(cmd.Content.size(), 2u);
  EXPECT_EQ(cmd.Content[0].Text, "User ran a shell command:\n\n```powershell\ndir\n```");
  // The line break after the output is trimmed before the cap, then 2100 characters are cut to
  // 2000 and the truncation note follows. The exit code is shown although the call succeeded,
  // because it is not zero.
  EXPECT_EQ(cmd.Content[1].Text, "Output:\n\n```text\n" + std::string(2000, 'z') +
                                     "\n… (output truncated)\n```\n\nExit code: 1");
  // The cross-session message opens the last exchange and names the sender;
  // it also gives the slug, since the shell command is no prompt.
  EXPECT_EQ(Msg(*s, 2, 0).Content[0].Text, "_Message from Copilot session `other-1`:_\n\nhello");
  // The notification and the empty message after it are skipped, so they add nothing to this
  // exchange either.
  EXPECT_EQ(exs[2].Messages->size(), 1u);
  EXPECT_EQ(s->Slug, "hello");
}

// The five bad records have, in order, an object for toolRequests, text for outputTokens, a string
// for result, a fractional exit code and an array as the whole payload. Good records stand between
// and after them to show that the conversion goes on.
TEST(CopilotBuilderTest, MalformedPayloadsCostOnlyTheirRecord) {
  TestEnv env;
  LogCapture logs;
  std::string log =
      Start("s1", "/w") + Prompt("u", "t1", "go") +
      Assistant("bad1", "t2", R"({"content":"lost","toolRequests":{"toolCallId":"x"}})") +
      Assistant("bad2", "t2", R"({"content":"lost","outputTokens":"many"})") +
      Assistant("a", "t3", R"({"toolRequests":[{"toolCallId":"t","name":"glob","arguments":"*.go"}]})") +
      Complete("bad3", "t4", R"({"toolCallId":"t","success":true,"result":"a string"})") +
      Complete("bad4", "t4", R"({"toolCallId":"t","success":true,"shellExecution":{"exitCode":1.5}})") +
      Event("user.message", "bad5", "t5", "[1]") + Assistant("ok", "t6", R"({"content":"kept"})");
  auto s = Convert(env, log);
  ASSERT_TRUE(s);
  const auto& msgs = *(*s->SessionData->Exchanges)[0].Messages;
  // The prompt, the glob call and the final text. Neither assistant record with the content "lost"
  // left a message, although that field itself was well formed.
  ASSERT_EQ(msgs.size(), 3u);
  // Arguments given as a bare string are kept under the key input.
  EXPECT_EQ(msgs[1].Tool->Input.GetString("input"), "*.go");
  EXPECT_TRUE(msgs[1].Tool->Output.IsNull());  // both completions were malformed
  EXPECT_EQ(msgs[2].Content[0].Text, "kept");
  auto warned = logs.Find("Skipping Copilot CLI record with malformed data");
  // One warning for each bad record. They follow log order, so the first names bad1 and the last
  // is the user message.
  ASSERT_EQ(warned.size(), 5u);
  EXPECT_EQ(LogCapture::Attr(warned[0], "id"), "bad1");
  EXPECT_EQ(LogCapture::Attr(warned[4], "kind"), "user.message");
}

// First a log that breaks off inside its last record, read with tolerance on, then the fallbacks
// for the creation time when the header lacks a start time.
TEST(CopilotBuilderTest, PartialLastLineAndCreationTime) {
  TestEnv env;
  std::string log = Start("s1", "/w", "", "") + Prompt("u", "2026-01-01T00:00:01Z", "go") +
                    R"({"type":"assistant.message","data":{"content":"half)";
  auto s = Convert(env, log, true);
  ASSERT_TRUE(s);
  // The header here names no version, so the placeholder is used.
  EXPECT_EQ(s->SessionData->Provider.Version, "unknown");
  // Without startTime the header record's own time, which appends never move.
  EXPECT_EQ(s->CreatedAt, "2026-04-23T17:08:08.908Z");
  // Only the prompt is left; the half-written assistant record gave no message.
  EXPECT_EQ((*s->SessionData->Exchanges)[0].Messages->size(), 1u);

  // Neither startTime nor a record time: a file time that appends keep.
  std::string bare = R"({"type":"session.start","data":{"context":{"cwd":"/w"}},"id":"x"})"
                     "\n" + Prompt("u", "", "go");
  // A session id of its own keeps this log apart from the first one.
  auto first = Convert(env, bare, false, "s2");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->CreatedAt.empty());
  fs::path p = StoreRoot(env) / "s2" / "events.jsonl";
  // Moves the modification time five hours ahead, as later writes would. A creation time taken
  // from it would differ on the second conversion, so the check needs a file system that keeps
  // birth times.
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::hours(5));
  auto file = StatSessionFile(p);
  auto again = ConvertSession(**file, *ReadSessionHeader(p, false), "/w", false, false);
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ((*again)->CreatedAt, first->CreatedAt);
}

}  // namespace
}  // namespace vellumark::providers::copilotcli
