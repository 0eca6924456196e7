// Session building and tool rendering.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/encoding/text.h"
#include "pkg/log/capture.h"
#include "pkg/providers/claudecode/builder.h"
#include "pkg/providers/claudecode/renderers.h"
#include "pkg/providers/claudecode/testutil_test.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::claudecode {
namespace {

using namespace testutil;
namespace schema = spi::schema;

// Walks the text newline by newline and parses each piece into one record. Every line must end in
// '\n': for an unterminated last line find gives npos, nl + 1 wraps to 0 and the walk starts again
// from the top. An empty text gives an empty list.
std::vector<JSONLRecord> Records(const std::string& jsonl) {
  std::vector<JSONLRecord> out;
  size_t pos = 0;
  int line = 0;
  while (pos < jsonl.size()) {
    size_t nl = jsonl.find('\n', pos);
    auto v = encoding::Parse(std::string_view(jsonl).substr(pos, nl - pos));
    EXPECT_TRUE(v.ok());
    // Line numbers start at 1, as the counter is raised before it is stored. All records share one
    // file name and carry an empty RawText.
    out.push_back({std::move(v).value(), "f.jsonl", ++line, RawText()});
    pos = nl + 1;
  }
  return out;
}

// For literals known to parse: the result is dereferenced without looking at its error.
Value Obj(const std::string& json) { return *encoding::Parse(json); }

// Shared by the records and the build calls, so expected exchange IDs can be written as S plus ":"
// and the zero-based index.
const std::string S = "11111111-1111-4111-8111-111111111111";

// The session of the lines, built with VELLUMARK_WORKERS set to `workers`.
spi::AgentChatSession BuildWithWorkers(const std::string& jsonl, const char* workers,
                                       const BuildOptions& options = {}) {
  vellumark::testing::TestEnv env;
  env.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>(workers));
  // Parsed anew on every call because a build writes _cwd into its records and may release their
  // Data. Two builds of the same text therefore cannot influence each other.
  auto recs = Records(jsonl);
  auto sd = BuildAgentSession(S, recs, "", options);
  EXPECT_TRUE(sd.ok());
  spi::AgentChatSession session;
  // Set only when the build succeeded, so callers assert on the pointer before they read the
  // session.
  if (sd.ok()) session.SessionData = std::make_shared<schema::SessionData>(std::move(*sd));
  return session;
}

// Follows one Bash call from its tool_use record to its result. The six records make two
// exchanges, since the result record is folded into the tool message and does not open an exchange
// as a user message does.
TEST(ClaudeCodeBuilder, ExchangesOfAToolCall) {
  auto recs = Records(
      Line("user", "u1", "", "t1", S, UserMsg("list files"), ",\"cwd\":\"/w\"") +
      Line("assistant", "a1", "u1", "t2", S, AgentMsg("{\"type\":\"thinking\",\"thinking\":\"hmm\"}"),
           ",\"cwd\":\"/w\"") +
      Line("assistant", "a2", "a1", "t3", S, AgentMsg(TextItem("Sure."))) +
      Line("assistant", "a3", "a2", "t4", S,
           AgentMsg("{\"type\":\"tool_use\",\"id\":\"T1\",\"name\":\"Bash\",\"input\":{\"command\":\"ls -la > out.txt\","
                    "\"description\":\"List files\"}}",
                    ",\"usage\":{\"input_tokens\":3,\"output_tokens\":2.9,\"cache_read_input_tokens\":7}")) +
      Line("user", "r1", "a3", "t5", S, ToolResultMsg("T1", "a\nb")) +
      Line("user", "u2", "r1", "t6", S, UserMsg("thanks")));
  // No root is passed, so the build settles on the first non-empty cwd of the records, "/w". That
  // value shows up below both as WorkspaceRoot and as _cwd.
  auto sd = GenerateAgentSession(S, recs, "");
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->CreatedAt, "t1");
  EXPECT_EQ(sd->WorkspaceRoot, "/w");
  EXPECT_EQ(sd->Provider, (schema::ProviderInfo{"claude-code", "Claude Code", "unknown"}));
  ASSERT_EQ(sd->Exchanges->size(), 2u);
  const auto& ex = (*sd->Exchanges)[0];
  EXPECT_EQ(ex.ExchangeID, S + ":0");
  EXPECT_EQ((*sd->Exchanges)[1].ExchangeID, S + ":1");
  EXPECT_EQ(ex.StartTime, "t1");
  // The result record moves the end of the exchange to t5 although it adds no message of its own.
  EXPECT_EQ(ex.EndTime, "t5");
  // Five records precede "thanks", but the tool result merges into the call, which leaves four
  // messages: the question, the thinking, the text and the tool.
  ASSERT_EQ(ex.Messages->size(), 4u);
  EXPECT_EQ((*ex.Messages)[1].Content, (std::vector<schema::ContentPart>{{"thinking", "hmm"}}));
  const auto& tool_msg = (*ex.Messages)[3];
  EXPECT_EQ(tool_msg.Timestamp, "t5");  // the result's time
  EXPECT_EQ(tool_msg.Model, "claude-test");
  ASSERT_TRUE(tool_msg.Tool);
  EXPECT_EQ(tool_msg.Tool->Type, "shell");
  EXPECT_EQ(tool_msg.Tool->UseID, "T1");
  // Sorted keys make the comparison below independent of the order in which the output's members
  // were added.
  encoding::EncodeOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(Encode(tool_msg.Tool->Output, sorted), "{\"content\":\"a\\nb\",\"is_error\":false}");
  EXPECT_EQ(StrOr(tool_msg.Tool->Input, "_cwd"), "/w");
  // The hint comes from the shell redirection in the command, not from a path key. It is already
  // relative, so it stays as written.
  EXPECT_EQ(tool_msg.PathHints, (std::vector<std::string>{"out.txt"}));
  EXPECT_EQ(*tool_msg.Tool->FormattedMarkdown, "List files\n\n`ls -la > out.txt`\n\n```text\na\nb\n```\n");
  ASSERT_TRUE(tool_msg.Usage);
  EXPECT_EQ(tool_msg.Usage->InputTokens, 3);
  // The record says 2.9: fractional token counts are cut off, not rounded to 3.
  EXPECT_EQ(tool_msg.Usage->OutputTokens, 2);
  EXPECT_EQ(tool_msg.Usage->CacheReadInputTokens, 7);
  // The record's own input carries _cwd too (it reaches the raw data).
  const Value& item = recs[3].Data.Find("message")->Find("content")->AsArray()[0];
  EXPECT_EQ(StrOr(*item.Find("input"), "_cwd"), "/w");
  EXPECT_EQ((*(*sd->Exchanges)[1].Messages)[0].Content[0].Text, "thanks");
}

// A session with megabytes of tool output has its calls formatted on several
// threads: the same session as one thread builds, each call's text its own.
TEST(ClaudeCodeBuilder, ToolsFormattedOnThreadsGiveTheSameSession) {
  std::string jsonl = Line("user", "u0", "", "t0", S, UserMsg("go"), ",\"cwd\":\"/w\"");
  std::string parent = "u0";
  // 30 results of 280 KiB come to about 8.2 MiB of output. The fill letter repeats after 26 calls,
  // so the command number is what tells the calls apart.
  for (int i = 0; i < 30; ++i) {
    const std::string id = "T" + std::to_string(i), a = "a" + std::to_string(i), r = "r" + std::to_string(i);
    // Every kind of result the formatter treats apart: plain, with a
    // reminder and escape sequences to strip, and a failed call.
    std::string out(280 << 10, static_cast<char>('a' + i % 26));
    // Ten of the calls get the suffix: 1, 4, 7 and so on up to 28.
    if (i % 3 == 1) out += "<system-reminder>x</system-reminder>\x1b[1mbold\x1b[22m";
    jsonl += Line("assistant", a, parent, "t" + std::to_string(2 * i + 1), S,
                  AgentMsg("{\"type\":\"tool_use\",\"id\":\"" + id +
                           "\",\"name\":\"Bash\",\"input\":{\"command\":\"cmd " + std::to_string(i) + "\"}}"));
    // Calls 3, 10, 17 and 24 are marked as failed. Call 10 also has the suffix to strip, so both
    // treatments meet in one result.
    jsonl += Line("user", r, a, "t" + std::to_string(2 * i + 2), S, ToolResultMsg(id, out, i % 7 == 3));
    // The next call hangs off this result, which keeps the records in a single parent chain.
    parent = r;
  }
  const spi::AgentChatSession one = BuildWithWorkers(jsonl, "1"), spread = BuildWithWorkers(jsonl, "4");
  ASSERT_TRUE(one.SessionData && spread.SessionData);
  int tools = 0;
  for (const auto& ex : *spread.SessionData->Exchanges) {
    for (const auto& m : *ex.Messages) {
      if (!m.Tool) continue;
      ++tools;
      ASSERT_TRUE(m.Tool->FormattedMarkdown);
      // Tools are met in call order, so the count before this one is the call's number. The
      // closing backtick matters: without it "cmd 1" would also be found in the text of call 10.
      EXPECT_NE(m.Tool->FormattedMarkdown->find("`cmd " + std::to_string(tools - 1) + "`"), std::string::npos);
    }
  }
  EXPECT_EQ(tools, 30);
  // Comparing the whole JSON covers order, timestamps and raw values as well as the formatted text
  // checked above.
  EXPECT_EQ(spread.SessionDataJSON(), one.SessionDataJSON());
}

TEST(ClaudeCodeBuilder, ExchangesBuiltOnThreadsGiveTheSameSession) {
  // Agent records and a sidechain message before any user message, tool
  // results for the open exchange and for an earlier one, sidechains,
  // records of other types, a long exchange that a range's first guess
  // falls inside, and a long tail with no user message to cut at.
  std::string jsonl = Line("user", "s0", "", "t", S, UserMsg("side"), ",\"isSidechain\":true");
  int n = 0;
  // One counter serves all prefixes, so no two generated record IDs share a number.
  auto id = [&](const char* p) { return p + std::to_string(++n); };
  auto agent_text = [&](const std::string& text, std::string_view extra = "") {
    // The ID is taken first because it raises n, and the timestamp on the next line uses the
    // raised value. ID and time thus carry the same number.
    const std::string a = id("a");
    jsonl += Line("assistant", a, "", "t" + std::to_string(n), S, AgentMsg(TextItem(text)), extra);
  };
  // With no user message yet, these agent records open an exchange themselves, the one that comes
  // on top of the 1100 questions.
  for (int i = 0; i < 5; ++i) agent_text("early " + std::to_string(i));
  // Each round is a question, a call and its result, with extra records mixed in at differing
  // intervals so that they fall together in varying combinations. The complete text has 9504
  // records.
  for (int i = 0; i < 1100; ++i) {
    const std::string t = "t" + std::to_string(i), tool = "T" + std::to_string(i);
    jsonl += Line("user", id("u"), "", t, S, UserMsg("question " + std::to_string(i)), ",\"cwd\":\"/w\"");
    jsonl += Line("assistant", id("a"), "", t, S,
                  AgentMsg("{\"type\":\"tool_use\",\"id\":\"" + tool +
                           "\",\"name\":\"Read\",\"input\":{\"file_path\":\"f" + std::to_string(i) + "\"}}"));
    jsonl += Line("user", id("r"), "", t, S, ToolResultMsg(tool, "out " + std::to_string(i), i % 9 == 4));
    // Sidechain user messages join the open exchange and do not start one; otherwise these 220
    // rounds would raise the exchange count.
    if (i % 5 == 0) {
      jsonl += Line("user", id("s"), "", t, S, UserMsg("sub " + std::to_string(i)), ",\"isSidechain\":true");
      agent_text("sub answer", ",\"isSidechain\":true");
    }
    // Names the call of the round before, which lies in an earlier exchange: round 7 answers T6 a
    // second time. In round 0 the ID is "T-1", which no call has.
    if (i % 7 == 0) jsonl += Line("user", id("r"), "", t, S, ToolResultMsg("T" + std::to_string(i - 1), "late"));
    if (i % 11 == 0) jsonl += Line("system", id("x"), "", t, S);
    // Puts 3000 agent records into the exchange of question 600, with no user message among them.
    if (i == 600) {
      for (int k = 0; k < 3000; ++k) agent_text("long " + std::to_string(k));
    }
  }
  // These belong to the exchange of the last question, 1099.
  for (int k = 0; k < 2500; ++k) agent_text("tail " + std::to_string(k));
  // With release on, record data is dropped while the build is still running, so the threaded
  // result has to match in that mode too.
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "records released" : "records kept");
    const spi::AgentChatSession one = BuildWithWorkers(jsonl, "1", {.release_records = release}),
                                spread = BuildWithWorkers(jsonl, "6", {.release_records = release});
    ASSERT_TRUE(one.SessionData && spread.SessionData);
    // 1100 questions plus the exchange opened by the early agent records.
    EXPECT_EQ(one.SessionData->Exchanges->size(), 1101u);
    const std::string want = one.SessionDataJSON(), got = spread.SessionDataJSON();
    // The four-iterator form stops at the end of the shorter text, so the offset is at most
    // got.size() and the substr below cannot throw, even when one text is a prefix of the other.
    const size_t at = static_cast<size_t>(std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first -
                                          want.begin());
    // Compares inside EXPECT_TRUE so that a failure prints 160 bytes from the first difference and
    // not two complete sessions.
    EXPECT_TRUE(got == want) << "first difference at byte " << at << ": " << got.substr(at, 160);
  }
}

// Nine records make three exchanges: a0 with its result, then u1, sc2 and a1, then u2 with the
// late result. The opening sidechain message has no exchange to join and is left out with a log
// entry.
TEST(ClaudeCodeBuilder, EdgeCases) {
  vellumark::testing::RecordedLog rec;
  auto recs = Records(
      Line("user", "sc", "", "t0", S, UserMsg("early side"), ",\"isSidechain\":true") +
      Line("assistant", "a0", "", "t1", S,
           "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"\"},"
           "{\"type\":\"tool_use\",\"id\":\"X\",\"name\":\"Read\",\"input\":{\"file_path\":\"/w/a.go\"}},"
           "{\"type\":\"tool_use\",\"id\":\"Y\",\"name\":\"NotebookEdit\",\"input\":{\"paths\":[\"/w/a.go\",\"/w/b.go\"],"
           "\"file_path\":\"/w/a.go\"}}]}",
           ",\"toolUseResult\":{\"type\":\"text\",\"stdout\":\"x\"}") +
      Line("user", "r0", "a0", "t2", S,
           "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"Y\",\"content\":[{\"type\":\"text\","
           "\"text\":\"one\"},{\"type\":\"image\"},{\"type\":\"text\",\"text\":\"two\"}]},"
           "{\"type\":\"tool_result\",\"tool_use_id\":\"X\",\"content\":\"ignored\"}]}") +
      Line("user", "u1", "r0", "t3", S,
           "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\"},{\"type\":\"image\"},"
           "{\"type\":\"thinking\"}]}") +
      Line("user", "sc2", "u1", "t4", S, UserMsg("side task"), ",\"isSidechain\":true") +
      Line("assistant", "a1", "sc2", "t5", S,
           AgentMsg("{\"type\":\"tool_use\",\"id\":\"Z\",\"name\":\"Edit\",\"input\":{\"description\":\"Fix\"}}")) +
      Line("system", "s1", "a1", "t6", S, "") +
      Line("user", "u2", "s1", "t7", S, UserMsg("next")) +
      Line("user", "r1", "u2", "t8", S, ToolResultMsg("Z", "late")));
  auto sd = GenerateAgentSession(S, recs, "/w");
  ASSERT_TRUE(sd.ok());
  // Exactly one entry: the second sidechain message, sc2, arrives while the exchange of u1 is
  // open.
  EXPECT_EQ(rec.Find("Sidechain user message with no current exchange").size(), 1u);
  ASSERT_EQ(sd->Exchanges->size(), 3u);
  const auto& e0 = *(*sd->Exchanges)[0].Messages;
  // An exchange opened by an assistant record; empty agent text gives no
  // part; the last tool_use is the message's tool.
  ASSERT_EQ(e0.size(), 1u);
  EXPECT_TRUE(e0[0].Content.empty());
  EXPECT_EQ(e0[0].Tool->Name, "NotebookEdit");
  EXPECT_EQ(e0[0].Tool->Type, "task");
  // "/w/a.go" stands under both paths and file_path but is listed once, and the hints are relative
  // to the root.
  EXPECT_EQ(e0[0].PathHints, (std::vector<std::string>{"a.go", "b.go"}));
  // Only the first result of the record is merged; list text joins by "\n".
  EXPECT_EQ(StrOr(e0[0].Tool->Output, "content"), "one\ntwo");
  EXPECT_EQ(e0[0].Timestamp, "t2");
  // Only the last tool_use input of a record receives _cwd.
  const auto& items = recs[1].Data.Find("message")->Find("content")->AsArray();
  EXPECT_EQ(items[1].Find("input")->Find("_cwd"), nullptr);
  EXPECT_NE(items[2].Find("input")->Find("_cwd"), nullptr);

  const auto& e1 = *(*sd->Exchanges)[1].Messages;
  // The system record s1 adds no message.
  ASSERT_EQ(e1.size(), 3u);
  // User content keeps an empty text part, unlike agent content. The image is dropped, and
  // thinking without text becomes an empty part.
  EXPECT_EQ(e1[0].Content, (std::vector<schema::ContentPart>{{"text", ""}, {"thinking", ""}}));
  // A sidechain user message is given the agent role; IsSidechain is what still marks it.
  EXPECT_EQ(e1[1].Role, "agent");
  EXPECT_TRUE(e1[1].IsSidechain());
  // A tool with no renderer shows its description; a result whose call is
  // in an earlier exchange is not merged.
  EXPECT_EQ(*e1[2].Tool->FormattedMarkdown, "Fix\n");
  // Neither the system record at t6 nor the late result at t8 extends the exchange; it ends with
  // its last message.
  EXPECT_EQ((*sd->Exchanges)[1].EndTime, "t5");
  // The late result is merged into no tool, yet its time still counts for the exchange in which it
  // arrives.
  EXPECT_EQ((*sd->Exchanges)[2].EndTime, "t8");
}

TEST(ClaudeCodeBuilder, CreatedAtAndNoRecords) {
  auto recs = Records("{\"type\":\"user\",\"uuid\":\"u\",\"message\":{\"content\":\"x\"}}\n" +
                      Line("user", "v", "u", "t2", S, UserMsg("y")));
  auto sd = GenerateAgentSession(S, recs, "");
  ASSERT_TRUE(sd.ok());
  // The first record has no timestamp. The build does not fall back to the second record's "t2"
  // but supplies a well-formed time of its own.
  EXPECT_NE(sd->CreatedAt, "t2");
  encoding::SysTime parsed;
  EXPECT_TRUE(encoding::ParseRFC3339(sd->CreatedAt, parsed)) << sd->CreatedAt;
  std::vector<JSONLRecord> none;
  auto empty = GenerateAgentSession(S, none, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "session has no records");
}

TEST(ClaudeCodeBuilder, ClassifyToolType) {
  // Matching ignores case. "generic" is a listed type, as for AskUserQuestion, whereas "unknown"
  // means the name is not listed, as for MCP tools and the empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"Bash", "shell"},      {"bash", "shell"},          {"BASH", "shell"},   {"KillShell", "shell"},
      {"WebFetch", "read"},   {"str_replace_editor", "write"}, {"Glob", "search"}, {"NotebookEdit", "task"},
      {"AskUserQuestion", "generic"}, {"mcp__github__create_issue", "unknown"}, {"", "unknown"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ClassifyToolType(name), type) << name;
}

// An empty string leaves the field unset, which differs from "{}": it lets a case start with no
// input at all.
schema::ToolInfo Tool(const std::string& name, const std::string& input, const std::string& output = "") {
  schema::ToolInfo t;
  t.Name = name;
  if (!input.empty()) t.Input = Obj(input);
  if (!output.empty()) t.Output = Obj(output);
  return t;
}

TEST(ClaudeCodeBuilder, FormatToolAsMarkdown) {
  // Kept without a final period. The acknowledgement followed by a newline is suppressed, while
  // the same text with a period added is shown like other output.
  const std::string todo_ack =
      "Todos have been modified successfully. Ensure that you continue to use the todo list to track your progress. "
      "Please proceed with the current tasks if applicable";
  struct Case {
    schema::ToolInfo tool;
    std::string want;
  };
  // Output is trimmed at the end and fenced, with a fence one backtick longer when the text holds
  // three in a row. A failed call with no content still gets an empty block, while content that is
  // not a string gives none. Answers to questions are pulled out if they can be parsed, else the
  // text is fenced.
  const std::vector<Case> cases = {
      {Tool("Edit", "", "{\"content\":\"done  \\t\"}"), "\n```text\ndone\n```\n"},
      {Tool("Edit", "", "{\"content\":\"a ``` b\"}"), "\n````text\na ``` b\n````\n"},
      {Tool("Edit", "{}", "{\"content\":\"" + todo_ack + "\\n\"}"), ""},
      {Tool("Edit", "{}", "{\"content\":\"" + todo_ack + ".\"}"), "\n```text\n" + todo_ack + ".\n```\n"},
      {Tool("Bash", "{\"command\":\"false\"}",
            "{\"is_error\":true,\"content\":\"\\u001b[1mbad\\u001b[22m \\u001b[31mred\\u001b[0m<system-reminder>x"
            "</system-reminder>\\n\\n\"}"),
       "\n`false`\n\n```text\n**bad** red\n```\n"},
      {Tool("Bash", "{}", "{\"is_error\":true}"), "\n```text\n\n```\n"},
      {Tool("AskUserQuestion", "{}",
            "{\"content\":\"User has answered your questions: \\\"Color?\\\"=\\\"Blue\\\", \\\"Size?\\\"=\\\"Large\\\". "
            "You can now continue.\"}"),
       "\n**Answer:** Blue, Large\n"},
      {Tool("AskUserQuestion", "{}", "{\"content\":\"no answer here\"}"), "\n```text\nno answer here\n```\n"},
      {Tool("Read", "{\"file_path\":\"/w/src/a.go\"}", "{\"content\":5}"), " `./src/a.go`\n"},
  };
  for (const auto& c : cases) {
    // Works on a copy because formatting writes into the tool, and the cases are const.
    schema::ToolInfo t = c.tool;
    EXPECT_EQ(FormatToolAsMarkdown(t, "/w"), c.want) << t.Name;
    // Holds also for the cases that began without input, as the formatter creates one to carry the
    // root.
    EXPECT_EQ(StrOr(t.Input, "_cwd"), "/w");
  }
}

// Calls the renderers directly, so cases that shorten paths must bring their own _cwd, which
// FormatToolAsMarkdown would otherwise set.
TEST(ClaudeCodeRenderers, Tools) {
  struct Case {
    const char* name;
    std::string input;
    std::string desc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Bash", "{\"command\":\"ls -la\"}", "List files", "List files\n\n`ls -la`"},
      {"Bash", "{\"command\":\"echo `x`\"}", "", "\n`echo `x``"},
      {"Bash", "{\"command\":\"a\\nb\"}", "", "\n```bash\na\nb\n```"},
      {"Write", "{\"file_path\":\"x.py\",\"content\":\"\"}", "", "\n```python\n\n```"},
      {"Write", "{\"file_path\":\"x.py\",\"content\":3}", "New file", "New file\n"},
      {"Read", "{\"file_path\":\"/w\",\"_cwd\":\"/w\"}", "", " `./`"},
      {"Read", "{\"file_path\":\"/elsewhere/a\",\"_cwd\":\"/w\"}", "d", " `/elsewhere/a` d"},
      {"Read", "{\"file_path\":\"rel/a\",\"_cwd\":\"/w\"}", "", " `rel/a`"},
      {"Read", "{\"file_path\":\"/w/a\",\"_cwd\":\"\"}", "", " `/w/a`"},
      {"Read", "{\"file_path\":\"C:\\\\p\\\\a\\\\b.txt\",\"_cwd\":\"C:\\\\p\"}", "", " `./a/b.txt`"},
      {"MultiEdit", "{\"file_path\":\"/w/m\",\"_cwd\":\"/w\",\"edits\":[1]}", "", " `./m`"},
      {"Glob", "{\"pattern\":\"**/*.go\"}", "", " pattern `**/*.go`"},
      {"Grep", "{\"path\":\"/w/src\",\"pattern\":\"a|b\",\"include\":\"*.ts\",\"_cwd\":\"/w\"}", "Find",
       " path `./src` pattern `a|b` include `*.ts` Find"},
      {"WebFetch", "{\"url\":5}", "Fetch", " Fetch"},
      {"WebSearch", "{\"query\":\"c++ span\"}", "", " `c++ span`"},
      {"TodoWrite", "{\"todos\":[]}", "desc", ""},
      {"TodoWrite", "{\"todos\":\"x\"}", "desc", ""},
      {"TodoWrite",
       "{\"todos\":[{\"status\":\"in_progress\",\"content\":\"A\"},{\"status\":\"pending\",\"priority\":\"urgent\","
       "\"content\":\"B\"},{\"status\":\"completed\",\"priority\":\"high\",\"content\":\"C\"},{\"priority\":\"low\"},7]}",
       "", "**Agent task list:**\n- [\u26A1] \U0001F321\uFE0F A\n- [ ]  B\n- [X] \U0001F525 C\n- [ ] \u2744\uFE0F \n"},
      {"AskUserQuestion",
       "{\"questions\":[{\"question\":\"\"},{\"question\":\"Pick\",\"multiSelect\":true},{\"question\":\"Size?\","
       "\"options\":[{\"label\":\"S\",\"description\":\"small\"},{\"description\":\"nolabel\"},{\"label\":\"L\"}]}]}",
       "ignored", "\n**Pick** _(select multiple)_\n\n**Size?**\n\nOptions:\n- **S** - small\n- **L**\n"},
  };
  for (const auto& c : cases) {
    const ToolFormatter* f = FindToolFormatter(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ((*f)(c.name, Obj(c.input), c.desc), c.want) << c.name << " " << c.input;
  }
  // Unlike tool types, renderers are looked up by exact case. Edit has none, which is why its
  // description and output alone make up its Markdown.
  EXPECT_EQ(FindToolFormatter("bash"), nullptr);
  EXPECT_EQ(FindToolFormatter("Edit"), nullptr);
}

TEST(ClaudeCodeRenderers, TextCleanUps) {
  // Removal ends at the nearest closing tag, so the "b" between two reminders survives, and a
  // reminder may span lines. Trailing blanks go as well.
  EXPECT_EQ(StripSystemReminders("a<system-reminder>x\ny</system-reminder>b<system-reminder>z</system-reminder> \t\n\n"),
            "ab");
  // Without a closing tag the text is left as it is.
  EXPECT_EQ(StripSystemReminders("a <system-reminder>open"), "a <system-reminder>open");
  EXPECT_EQ(StripSystemReminders("x\r\n"), "x\r");
  // Bold on and off become Markdown asterisks and colour codes vanish, but the erase-line
  // sequence, which does not end in "m", is kept.
  EXPECT_EQ(StripANSIEscapeSequences("\x1b[1mBold\x1b[22m \x1b[32;1mgreen\x1b[0m \x1b[2Kkept"), "**Bold** green \x1b[2Kkept");
  // The answers lie between the first colon and the closing sentence, joined by ", ". When that
  // sentence comes before the colon, or no question has a non-empty answer, the result is empty,
  // and the caller then shows the raw text.
  const std::pair<std::string, std::string> answers[] = {
      {"Answers: \"Q1\"=\"Blue\", \"Q2\"=\"Large\". You can now continue with the answers.", "Blue, Large"},
      {"no colon quote", ""},
      {". You can now continue: \"Q\"=\"A\"", ""},
      {"A: \"Q\"=\"x, \"y\". You can now continue", "x"},
      {"A: \"Q\"=\"\"", ""},
      {"A: \"Q\" \"B\"", ""},
  };
  for (const auto& [in, want] : answers) EXPECT_EQ(ParseAskUserQuestionAnswer(in), want) << in;
}

}  // namespace
}  // namespace vellumark::providers::claudecode
