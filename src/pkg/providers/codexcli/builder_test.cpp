// The session model of a rollout: exchanges, message IDs from record
// positions, models, tool outputs matched across exchanges, token usage and
// path hints, and the header failures.
#include <gtest/gtest.h>

#include "pkg/providers/codexcli/builder.h"
#include "pkg/providers/codexcli/testutil_test.h"

namespace vellumark::providers::codexcli {
namespace {

using namespace testutil;
namespace schema = spi::schema;

// Takes position 0 in the rollouts that start with it, so the record after it is number 1, as in
// "u_1". Its cwd becomes the workspace root wherever a test passes an empty one.
const std::string kMeta = Meta("s1", "/work/proj");

// The name and ID are quoted here, but args_json goes in as it stands. A caller passes "\"{}\""
// for the usual string of JSON, or a bare 5 to try arguments of the wrong type.
std::string Call(std::string_view name, std::string_view args_json, std::string_view id,
                 std::string_view ts = "2026-01-02T03:04:08.000Z") {
  return Line("response_item", "{\"type\":\"function_call\",\"name\":" + Quoted(name) + ",\"arguments\":" +
                                   std::string(args_json) + ",\"call_id\":" + Quoted(id) + "}", ts);
}
// The output is raw JSON too, so a case can give a string or an array of parts.
std::string Output(std::string_view id, std::string_view output_json) {
  return Line("response_item",
              "{\"type\":\"function_call_output\",\"call_id\":" + Quoted(id) + ",\"output\":" + std::string(output_json) + "}");
}
// Takes raw JSON so that a case can send "null" as the whole info, which must leave usage already
// recorded untouched.
std::string Tokens(std::string_view info_json) {
  return Line("event_msg", "{\"type\":\"token_count\",\"info\":" + std::string(info_json) + "}");
}
// The fractional cached count and the string reasoning count are odd on purpose: the usage must
// still be taken with its input and output counts.
std::string Usage(int in, int out) {
  return Tokens("{\"last_token_usage\":{\"input_tokens\":" + std::to_string(in) + ",\"output_tokens\":" +
                std::to_string(out) + ",\"cached_input_tokens\":3.9,\"reasoning_output_tokens\":\"x\"}}");
}
// The item need not be an object; one case passes a plain string and expects no message from it.
std::string Item(std::string_view item_json) {
  return Line("event_msg", "{\"type\":\"item_completed\",\"item\":" + std::string(item_json) + "}");
}

// "u_2 a_3|u_4": message IDs per exchange; a message with a model shows
// it as "a_3@m".
std::string Shape(const schema::SessionData& sd) {
  std::string out;
  for (const auto& ex : *sd.Exchanges) {
    if (!out.empty()) out += "|";
    std::string ids;
    for (const auto& m : *ex.Messages) {
      if (!ids.empty()) ids += " ";
      ids += m.ID;
      if (!m.Model.empty()) ids += "@" + m.Model;
      // The suffixes keep a fixed order of model, usage, output, so expected strings must follow
      // it: "t_3[9/1]" is a message with 9 input and 1 output tokens.
      if (m.Usage) ids += fmt::format("[{}/{}]", m.Usage->InputTokens, m.Usage->OutputTokens);
      // Marks that an output is present, not what it holds; a call still waiting for one has a
      // null Output.
      if (m.Tool && !m.Tool->Output.IsNull()) ids += "+out";
    }
    out += ids;
  }
  return out;
}

// Each record uses up a number whether or not it yields a message. In the first case the header is
// 0, the turn_context 1, the user message 2 and the agent message 3, which gives "u_2 a_3@m1".
TEST(CodexBuilder, ExchangesModelsOutputsAndUsage) {
  // In the case "usage needs an agent message in the exchange", 1/2 arrives before there is an
  // agent message and is dropped, 5/6 replaces 3/4 on a_3, and 7/8 follows u_6, where it does not
  // fall back to a_3 of the exchange before. The result is "u_1 a_3[5/6]|u_6".
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::string shape;
  } cases[] = {
      {"ids follow record positions", {kMeta, Line("turn_context", "{\"model\":\"m1\"}"), User("hi"), Agent("yo")},
       "u_2 a_3@m1"},
      {"two users in a row", {kMeta, User("a"), User("b")}, "u_1|u_2"},
      {"agent before the first user", {kMeta, Agent("early"), User("q"), Agent("a")}, "a_1|u_2 a_3"},
      {"a nameless call opens an exchange that is dropped", {kMeta, Call("", "\"{}\"", "c"), User("q")}, "u_2"},
      {"response messages and unknown kinds produce nothing",
       {kMeta, User("q"), Line("response_item", "{\"type\":\"message\",\"role\":\"assistant\"}"),
        Line("compacted", "{}"), Line("event_msg", "{\"type\":\"task_started\"}")},
       "u_1"},
      {"empty model clears, missing model keeps",
       {kMeta, Line("turn_context", "{\"model\":\"m1\"}"), User("q"), Agent("a"),
        Line("turn_context", "{\"cwd\":\"/x\"}"), Agent("b"), Line("turn_context", "{\"model\":\"\"}"), Agent("c")},
       "u_2 a_3@m1 a_5@m1 a_7"},
      {"first output wins, early output dropped",
       {kMeta, User("q"), Output("c1", "\"early\""), Call("shell", "\"{}\"", "c1"), Output("c1", "\"one\""),
        Output("c1", "\"two\"")},
       "u_1 t_3+out"},
      {"an empty output leaves the call pending",
       {kMeta, User("q"), Call("shell", "\"{}\"", "c1"), Output("c1", "\"\""), Output("c1", "\"later\"")},
       "u_1 t_2+out"},
      {"an output completes a call of an earlier exchange",
       {kMeta, User("q"), Call("shell", "\"{}\"", "c1"), User("next"), Output("c1", "[{\"type\":\"input_image\"}]")},
       "u_1 t_2+out|u_3"},
      {"usage needs an agent message in the exchange",
       {kMeta, User("q"), Usage(1, 2), Agent("a"), Usage(3, 4), Usage(5, 6), User("r"), Usage(7, 8)},
       "u_1 a_3[5/6]|u_6"},
      {"usage goes to the latest agent message, a tool call too",
       {kMeta, User("q"), Agent("a"), Call("shell", "\"{}\"", "c"), Usage(9, 1), Tokens("null"),
        Tokens("{\"last_token_usage\":null}")},
       "u_1 a_2 t_3[9/1]"},
      {"item_completed forms",
       {kMeta, Item("{\"type\":\"UserMessage\",\"content\":[{\"text\":\"he\"},\"x\",{\"text\":\"llo\"}]}"),
        Item("{\"type\":\"AgentMessage\",\"content\":[{\"text\":\"a\"},{\"text\":\"b\"}]}"),
        Item("{\"type\":\"Reasoning\",\"summary_text\":[],\"raw_content\":[\"t\",{\"text\":\"u\"}]}"),
        Item("{\"type\":\"Reasoning\"}"), Item("{\"type\":\"WebSearch\"}"), Item("\"not an object\"")},
       "u_1 a_2 r_3"},
      {"wrong payload types count as absent",
       {kMeta, Line("event_msg", "\"user_message\""), User("q"), Line("response_item", "[1]"),
        Line("turn_context", "{\"model\":5}"), Agent("a")},
       "u_2 a_5"},
  };
  for (const auto& c : cases) {
    auto sd = GenerateAgentSession(Parse(c.records), "");
    // A failed assertion ends the whole test, so later cases do not run; a wrong shape below is
    // reported and the loop goes on.
    ASSERT_TRUE(sd.ok()) << c.name << ": " << sd.error().Text();
    EXPECT_EQ(Shape(*sd), c.shape) << c.name;
  }
}

// Covers what Shape leaves out: times, exchange IDs, roles, content parts and the session's own
// fields. Distinct stamps T1 to T5 show which record each time came from.
TEST(CodexBuilder, MessageContentTimesAndSessionFields) {
  auto sd = GenerateAgentSession(
      Parse({Line("session_meta", "{\"id\":\"s1\",\"cwd\":\"/work/proj\"}", "2026-01-01T00:00:00Z"),
             User("q", "T1"), User("r", "T2"), Agent("a", "T3"),
             Item("{\"type\":\"AgentMessage\",\"content\":[{\"text\":\"x\"},{\"text\":\"y\"}]}"),
             Line("event_msg", "{\"type\":\"agent_reasoning\",\"text\":\"think\"}", "T5")}),
      "");
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->CreatedAt, "2026-01-01T00:00:00Z");
  // The root argument was empty, so this is the cwd of the header.
  EXPECT_EQ(sd->WorkspaceRoot, "/work/proj");
  EXPECT_EQ(sd->Provider, (schema::ProviderInfo{"codex-cli", "Codex CLI", "unknown"}));
  const auto& ex = *sd->Exchanges;
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].ExchangeID, "s1:0");
  EXPECT_EQ(ex[0].StartTime, "T1");
  // The exchange holds just its opening user message. The next user message at T2 starts a new
  // exchange without giving this one an end time.
  EXPECT_EQ(ex[0].EndTime, "");
  EXPECT_EQ(ex[1].ExchangeID, "s1:1");
  // The end time follows the last message, here the reasoning record at T5.
  EXPECT_EQ(ex[1].EndTime, "T5");
  const auto& m = *ex[1].Messages;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Role, "user");
  // The two text parts of the item are joined with no separator into a single part.
  EXPECT_EQ(m[2].Content, (std::vector<schema::ContentPart>{{"text", "xy"}}));
  EXPECT_EQ(m[3].Content, (std::vector<schema::ContentPart>{{"thinking", "think"}}));

  // A root given by the caller wins over the header's cwd, /work/proj.
  auto with_root = GenerateAgentSession(Parse({kMeta, User("q")}), "/given");
  EXPECT_EQ(with_root->WorkspaceRoot, "/given");
}

// The checks run in order: a record must exist, its type must be session_meta, its payload must be
// an object, and that must carry an ID. A record without a type fails at the second step, so its
// message ends after the colon and space. The empty rollout alone lacks the "failed to extract"
// prefix.
TEST(CodexBuilder, HeaderFailures) {
  struct Case {
    std::vector<std::string> records;
    std::string error;
  } cases[] = {
      {{}, "no records provided"},
      {{Line("turn_context", "{}"), kMeta},
       "failed to extract session metadata: first record is not session_meta: turn_context"},
      {{"{\"payload\":{}}"}, "failed to extract session metadata: first record is not session_meta: "},
      {{Line("session_meta", "\"s1\"")}, "failed to extract session metadata: session_meta payload is missing or invalid"},
      {{Line("session_meta", "{\"cwd\":\"/x\"}")}, "failed to extract session metadata: session_meta is missing session ID"},
  };
  for (const auto& c : cases) {
    auto sd = GenerateAgentSession(Parse(c.records), "");
    ASSERT_FALSE(sd.ok());
    EXPECT_EQ(sd.error().Text(), c.error);
  }
}

// With the header at 0 and the user message at 1, m[0] is record 1 and each m[i] is record i + 1.
// The calls "a" to "f" are therefore m[1] to m[6].
TEST(CodexBuilder, ToolInputsAndPathHints) {
  auto sd = GenerateAgentSession(
      Parse({kMeta, User("q"), Call("shell", "\"not json\"", "a"), Call("shell", "\"null\"", "b"),
             Call("shell", "5", "c"),
             Call("shell_command", Quoted(R"({"path":"/work/proj/src/a.go","command":"echo x > out.txt"})"), "d"),
             Line("response_item", "{\"type\":\"custom_tool_call\",\"name\":\"apply_patch\",\"input\":" +
                                       Quoted("*** Begin Patch\n*** Add File: /work/proj/new.txt\n+x\n*** End Patch") +
                                       ",\"call_id\":\"e\"}"),
             Call("exec_command", Quoted(R"({"cmd":"touch t.txt","workdir":"/work/proj/sub"})"), "f")}),
      "");
  ASSERT_TRUE(sd.ok());
  const auto& m = *(*sd->Exchanges)[0].Messages;
  ASSERT_EQ(m.size(), 7u);
  // Arguments that do not parse as JSON are kept as text under "raw" instead of being lost.
  EXPECT_EQ(encoding::Encode(m[1].Tool->Input), R"({"raw":"not json"})");
  // Two ways to a null input: the text "null" parses to JSON null, and the bare number 5 of the
  // next call is not a string of arguments.
  EXPECT_TRUE(m[2].Tool->Input.IsNull());
  EXPECT_TRUE(m[3].Tool->Input.IsNull());
  EXPECT_EQ(m[1].Tool->Type, "shell");
  // The path field comes first, made relative to /work/proj, then the redirect target found in the
  // command text.
  EXPECT_EQ(m[4].PathHints, (std::vector<std::string>{"src/a.go", "out.txt"}));
  // Custom tool calls take the prefix "ct_" where function calls take "t_"; the number is still
  // the record position.
  EXPECT_EQ(m[5].ID, "ct_6");
  EXPECT_EQ(m[5].Tool->Type, "write");
  // The hint is read from the "Add File" line of the patch, as the input has no path field.
  EXPECT_EQ(m[5].PathHints, (std::vector<std::string>{"new.txt"}));
  // The file name is resolved against the call's workdir before the root is removed: t.txt in
  // /work/proj/sub becomes sub/t.txt.
  EXPECT_EQ(m[6].PathHints, (std::vector<std::string>{"sub/t.txt"}));
  // The shell rendering stores the command under "command" as well.
  encoding::EncodeOptions sorted;
  // Sorted keys keep the comparison free of the order in which "command" was added.
  sorted.sort_keys = true;
  EXPECT_EQ(encoding::Encode(m[6].Tool->Input, sorted),
            R"({"cmd":"touch t.txt","command":"touch t.txt","workdir":"/work/proj/sub"})");
  EXPECT_EQ(m[6].Tool->Summary, "Tool use: **exec_command** `touch t.txt`");
}

}  // namespace
}  // namespace vellumark::providers::codexcli
