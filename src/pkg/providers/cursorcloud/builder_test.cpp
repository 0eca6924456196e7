// Conversion of mirrored agents and the Markdown of their tool calls.
#include <gtest/gtest.h>

#include "pkg/encoding/json.h"
#include "pkg/log/capture.h"
#include "pkg/providers/cursorcloud/builder.h"
#include "pkg/providers/cursorcloud/renderers.h"
#include "testing/sessions.h"

namespace vellumark::providers::cursorcloud {
namespace {

using spi::schema::Message;

// Builds a run whose raw JSON holds nothing but the id, so tests of the raw export stay short. The
// update time is fixed at ten minutes past the default creation time, which keeps it distinct from
// the times carried in event ids.
RunSnapshot MakeRun(const std::string& id, const std::string& status, std::vector<SseEvent> events,
                const std::string& created = "2026-01-01T00:00:00Z") {
  RunSnapshot r;
  r.run.ID = id;
  r.run.Status = status;
  r.run.CreatedAt = created;
  r.run.UpdatedAt = "2026-01-01T00:10:00Z";
  r.runRaw = R"({"id":")" + id + R"("})";
  r.events = std::move(events);
  return r;
}

// The text is JSON-quoted because callers pass prompts with line breaks in them. The default id
// starts with a millisecond time, and 1767225600000 is 2026-01-01T00:00:00Z, the same moment as
// the default creation time in MakeRun.
SseEvent Prompt(const std::string& text, const std::string& id = "1767225600000-0") {
  std::string data;
  encoding::AppendQuoted(data, text);
  return {id, "interaction_update", R"({"type":"user-message-appended","userMessage":{"text":)" + data + "}}"};
}
// Unlike Prompt, this splices the text into the JSON as it stands, so callers must pass text that
// needs no escaping. The same holds for Think.
SseEvent Text(const std::string& t, const std::string& id = "1767225601000-0") {
  return {id, "assistant", R"({"text":")" + t + R"("})"};
}
SseEvent Think(const std::string& t) { return {"1767225602000-0", "thinking", R"({"text":")" + t + R"("})"}; }
// Marks the capture as complete. A finished run without this event counts as only partly captured,
// which is what the conversation test relies on.
SseEvent Done() { return {"1767225609000-0", "done", "null"}; }

// Leaves the v0 conversation and the usage unset, so a test that needs either one assigns it
// afterwards.
AgentSnapshot Snap(std::vector<RunSnapshot> runs) {
  AgentSnapshot s;
  s.dir = "/m/agents/bc-1";
  s.agent.ID = "bc-1";
  s.agent.CreatedAt = "2026-01-01T00:00:00Z";
  s.agent.UpdatedAt = "2026-01-01T01:00:00Z";
  s.agent.URL = "https://cursor.com/agents/bc-1";
  s.agentRaw = R"({"id":"bc-1"})";
  s.runs = std::move(runs);
  return s;
}

std::vector<std::string> IDs(const spi::schema::Exchange& ex) {
  std::vector<std::string> out;
  for (const auto& m : *ex.Messages) out.push_back(m.ID);
  return out;
}

// The two tool_call events share callId c1 and must become one message. The second carries no name
// or args, so those have to survive from the first, while its result replaces the partial one.
TEST(CloudBuilder, MessagesFromTheStream) {
  auto s = Snap({MakeRun("run-1", "FINISHED",
                     {Prompt("fix the build"), Text("Looking"),
                      {"1767225603000-0", "tool_call",
                       R"({"callId":"c1","name":"edit_file","status":"running","args":{"path":"/workspace/src/notes.txt","toolCallId":"x"},"result":{"success":{"diffString":"partial"}}})"},
                      {"1767225604000-0", "tool_call",
                       R"({"callId":"c1","status":"completed","result":{"success":{"diffString":"+a"}}})"},
                      Text("Done", "1767225605000-0"), {"1767225606000-0", "result", "{}"}, Done()})});
  auto [sd, first] = BuildSessionData(s, "/home/u/proj/");
  ASSERT_TRUE(sd);
  EXPECT_EQ(first, "fix the build");
  EXPECT_EQ(sd->Slug, "fix-the-build");
  const auto& ex = sd->Exchanges->at(0);
  // The generated ids count positions in the exchange: the tool message sits at index 2 under its
  // own call id, so the text after it is run-1:3 and not run-1:2.
  EXPECT_EQ(IDs(ex), (std::vector<std::string>{"run-1:user", "run-1:1", "c1", "run-1:3"}));
  EXPECT_EQ(ex.StartTime, "2026-01-01T00:00:00.000Z");
  // The end comes from the result event at 1767225606000, six seconds after the prompt. The done
  // event at 1767225609000 and the run's own update time do not move it.
  EXPECT_EQ(ex.EndTime, "2026-01-01T00:00:06.000Z");
  const Message& tool = ex.Messages->at(2);
  EXPECT_EQ(tool.Tool->Type, "write");
  // The call id repeated inside the arguments is dropped from the stored input.
  EXPECT_EQ(tool.Tool->Input.Find("toolCallId"), nullptr);
  EXPECT_EQ(tool.Tool->Output.Find("success")->GetString("diffString"), "+a");
  EXPECT_EQ(tool.Metadata.GetString("status"), "completed");
  // The agent's /workspace prefix stands for the session root, so /workspace/src/notes.txt gives a
  // hint relative to that root. The trailing slash on the root passed in must not change this.
  EXPECT_EQ(tool.PathHints, (std::vector<std::string>{"src/notes.txt"}));
  EXPECT_EQ(*tool.Tool->Summary, "Tool use: **edit_file** `src/notes.txt`");
  EXPECT_EQ(*tool.Tool->FormattedMarkdown, "\n```diff\n+a\n```\n");
  EXPECT_EQ(ex.Metadata.GetString("runId"), "run-1");
  EXPECT_EQ(ex.Metadata.GetString("agentUrl"), "https://cursor.com/agents/bc-1");
  EXPECT_TRUE(sd->Notes.empty());
}

// Consecutive thinking and text events gather as parts of one agent message in their order of
// arrival. The last text is only spaces and adds no part, so four events give three parts.
TEST(CloudBuilder, ThinkingAndTextShareOneMessage) {
  auto s = Snap({MakeRun("run-1", "RUNNING", {Prompt("go"), Think("a"), Text("b"), Think("c"), Text("   ")})});
  auto [sd, first] = BuildSessionData(s, "/p");
  ASSERT_TRUE(sd);
  const auto& m = sd->Exchanges->at(0).Messages->at(1);
  ASSERT_EQ(m.Content.size(), 3u);
  EXPECT_EQ(m.Content[0].Type, "thinking");
  EXPECT_EQ(m.Content[1].Type, "text");
  EXPECT_EQ(m.Content[2].Type, "thinking");
  // The two messages are the prompt and the single combined reply.
  EXPECT_EQ(sd->Exchanges->at(0).Messages->size(), 2u);
}

TEST(CloudBuilder, OwnPromptsAndNames) {
  std::string resumed = std::string(kResumedPrompt) + "\n\n## User\n\nearlier";
  auto s = Snap({MakeRun("run-1", "FINISHED", {Prompt(kStartedPrompt), Text("Hi"), Done()}, "2026-01-01T00:00:00Z")});
  // The only run was opened by Vellumark's own prompt, so no prompt of the user's exists and the
  // session data is null.
  EXPECT_FALSE(BuildSessionData(s, "/p").first);
  s.runs.push_back(MakeRun("run-2", "FINISHED", {Prompt("add a parser"), Done()}, "2026-01-01T00:01:00Z"));
  auto [sd, first] = BuildSessionData(s, "/p");
  ASSERT_TRUE(sd);
  EXPECT_EQ(first, "add a parser");
  // Once a later run has a user prompt, the opening run is kept as an exchange and flagged, but it
  // is passed over when the first prompt is chosen.
  EXPECT_TRUE(sd->Exchanges->at(0).Metadata.Find("openedByVellumark")->AsBool());
  // Ordinary exchanges lack the key altogether; it is not stored as false.
  EXPECT_EQ(sd->Exchanges->at(1).Metadata.Find("openedByVellumark"), nullptr);
  // A resumed prompt is recognised with leading spaces and with the earlier conversation after it.
  // The started prompt with extra words counts as the user's own.
  EXPECT_TRUE(IsVellumarkPrompt("  " + resumed));
  EXPECT_FALSE(IsVellumarkPrompt(std::string(kStartedPrompt) + " and more"));

  ApiAgent a;
  a.Name = "  Fix CI  ";
  EXPECT_EQ(SessionName("x", a), "Fix CI");
  // The name given to a fresh agent says nothing about the work, so the first prompt is used in
  // its place.
  a.Name = kFreshAgentName;
  EXPECT_EQ(SessionName("add a parser", a), "add a parser");
}

// Run 1 finished without a done event and run 3 has no events at all, so both are filled from the
// conversation. Run 2 was captured in full and keeps its events. The turns 0 to 2 match the three
// runs in order.
TEST(CloudBuilder, ConversationStandsInForLostCaptures) {
  testing::RecordedLog rec;
  auto s = Snap({MakeRun("run-1", "FINISHED", {Prompt("one"), Text("partial")}),
                 MakeRun("run-2", "FINISHED", {Prompt("two"), Done()}, "2026-01-01T00:01:00Z"),
                 MakeRun("run-3", "EXPIRED", {}, "2026-01-01T00:02:00Z")});
  s.conversation = DecodeV0Conversation(R"({"messages":[
    {"id":"turn-0:u","type":"user_message","text":"one"},{"id":"turn-0:a","type":"assistant_message","text":"full answer"},
    {"id":"turn-1:u","type":"user_message","text":"two"},
    {"id":"turn-2:u","type":"user_message","text":"three"},{"id":"turn-2:x","type":"odd","text":"  "}]})")
                       .value();
  auto [sd, first] = BuildSessionData(s, "/p");
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->Exchanges->at(0).Messages->at(1).Content[0].Text, "full answer");
  // The replaced run takes the creation time of the run, without the milliseconds seen on times
  // that come from event ids.
  EXPECT_EQ(sd->Exchanges->at(0).Messages->at(0).Timestamp, "2026-01-01T00:00:00Z");
  EXPECT_EQ(sd->Exchanges->at(1).Metadata.Find("source"), nullptr);
  // The blank message of turn 2 is dropped, which leaves just the prompt.
  EXPECT_EQ(sd->Exchanges->at(2).Messages->size(), 1u);
  EXPECT_EQ(sd->Notes, (std::vector<std::string>{TextOnlyNote(2, 3)}));
  EXPECT_EQ(sd->Notes[0],
            "Tool calls for 2 of this session's 3 runs are not available. Cursor keeps a run's full transcript for only "
            "24 hours, so only the conversation text is shown.");

  // A conversation with a turn too many is not used at all.
  s.conversation->Messages.push_back({"turn-3:u", "user_message", "four"});
  auto [sd2, f2] = BuildSessionData(s, "/p");
  ASSERT_TRUE(sd2);
  // Without the conversation, run 3 has no content and yields no exchange, while run 1 goes back
  // to its partial capture.
  EXPECT_EQ(sd2->Exchanges->size(), 2u);
  EXPECT_EQ(sd2->Exchanges->at(0).Messages->at(1).Content[0].Text, "partial");
  auto w = rec.Find("Ignoring v0 conversation whose turns do not match the mirrored runs");
  ASSERT_EQ(w.size(), 1u);
  // The logged value is the number of turns, 4, against three mirrored runs.
  EXPECT_EQ(w[0].attrs[1].value, "4");
  EXPECT_EQ(TextOnlyNote(1, 1).substr(0, 43), "Tool calls for this run are not available. ");

  // An id without the turn prefix falls to turn 0, and a prefix with no number after it gives -1.
  // Text after the colon is ignored, and a signed number such as +2 is accepted.
  struct {
    const char* id;
    int turn;
  } turns[] = {{"turn-3", 3}, {"turn-12:abc", 12}, {"msg-1", 0}, {"turn-x", -1}, {"turn-+2", 2}};
  for (const auto& t : turns) EXPECT_EQ(V0MessageTurn(t.id), t.turn) << t.id;
}

TEST(CloudBuilder, PathsAndRawData) {
  EXPECT_EQ(LocalPath("/workspace", "/home/u/proj/"), "/home/u/proj");
  EXPECT_EQ(LocalPath("/workspace/a/b", "/home/u/proj"), "/home/u/proj/a/b");
  EXPECT_EQ(LocalPath("rel/x", "/home/u/proj"), "rel/x");
  auto s = Snap({MakeRun("run-1", "RUNNING",
                     {Prompt("touch it"),
                      {"1767225603000-0", "tool_call",
                       R"({"callId":"c1","name":"run_terminal_cmd","args":{"command":"touch x","workingDirectory":"/workspace/sub"}})"}})});
  auto [sd, first] = BuildSessionData(s, "/home/u/proj/");
  ASSERT_TRUE(sd);
  // The file named in the shell command is resolved against the command's working directory, so x
  // under /workspace/sub becomes sub/x.
  EXPECT_EQ(sd->Exchanges->at(0).Messages->at(1).PathHints, (std::vector<std::string>{"sub/x"}));

  auto empty = Snap({});
  // With no runs the array is still written, while usage is left out when there is none.
  EXPECT_EQ(BuildRawData(empty).value(), R"({"agent":{"id":"bc-1"},"runs":[]})");
  // The event has an empty id, so the export omits its id key, and its null data is written as
  // JSON null and not as a string.
  auto one = Snap({MakeRun("run-1", "RUNNING", {{"", "done", "null"}})});
  // The spaces check that stored raw JSON is compacted when it is put into the export.
  one.usageRaw = "{ \"n\": 1 }";
  EXPECT_EQ(BuildRawData(one).value(),
            R"({"agent":{"id":"bc-1"},"runs":[{"run":{"id":"run-1"},"events":[{"event":"done","data":null}]}],"usage":{"n":1}})");
}

// An empty string leaves the field unset, so a case can tell a tool call with no input or output
// from one with an empty object.
spi::schema::ToolInfo Tool(const std::string& name, const std::string& input, const std::string& output) {
  spi::schema::ToolInfo t;
  t.Name = name;
  if (!input.empty()) t.Input = encoding::Parse(input).value();
  if (!output.empty()) t.Output = encoding::Parse(output).value();
  return t;
}

TEST(CloudRenderers, Bodies) {
  struct Case {
    const char* name;
    std::string tool, input, output;
    std::string summary, body;
  } cases[] = {
      {"nothing", "todo_write", "", "", "", ""},
      {"workspace path", "edit_file", R"({"path":"/workspace"})", "", "Tool use: **edit_file** `.`", ""},
      {"error wins", "read_file", R"({"path":"a.go"})", R"({"error":"boom","success":{"content":"x"}})",
       "Tool use: **read_file** `a.go`", "\nError: boom\n"},
      {"multi-line error", "mcp", "", R"({"error":{"message":"a\nb"}})", "", "\nError:\n```text\na\nb\n```\n"},
      {"object error without text", "mcp", "", R"({"error":{"error":"","x":1}})", "", "\nError: {\"error\":\"\",\"x\":1}\n"},
      {"shell failure without output", "run_terminal_cmd", R"({"command":"make"})",
       R"({"failure":{"exitCode":2,"stdout":"\n\u001b[31m\u001b[0m\n"}})", "",
       "\n```bash\nmake\n```\n\nExit code: 2\n\nResult: (no output)\n"},
      {"shell in background", "run_terminal_cmd", R"({"command":"srv","workingDirectory":"/workspace/api","description":"Start"})",
       R"({"isBackground":true,"success":{"stdout":"up\n"}})", "Tool use: **run_terminal_cmd** `Start`",
       "\nDirectory: `api`\n\n```bash\nsrv\n```\n\nRunning in the background.\n\nResult:\n```text\nup\n```\n"},
      {"whole file read", "read_file", R"({"path":"/workspace/m.py"})",
       R"({"success":{"content":"x\n","readRange":{"startLine":1,"endLine":3},"totalLines":3}})",
       "Tool use: **read_file** `m.py`", "\n```python\nx\n```\n"},
      {"middle range", "read_file", R"({"path":"m.py"})",
       R"({"success":{"content":"x","readRange":{"startLine":4,"endLine":6}}})", "Tool use: **read_file** `m.py`",
       "\nLines 4\u20136\n\n```python\nx\n```\n"},
      {"grep no matches", "grep_search", R"({"pattern":"foo","caseInsensitive":true,"multiline":"yes"})",
       R"({"success":{"workspaceResults":{}}})", "Tool use: **grep_search** `foo`",
       "\nOptions: case-insensitive\n\nResult: no matches\n"},
      {"grep lines", "grep_search", "",
       R"({"success":{"workspaceResults":{"b":{"content":{"matches":[{"file":"y.go","matches":[{"lineNumber":2,"content":"q"}]}]}},"a":{"content":{"matches":[{"file":"x.go","matches":[{"lineNumber":1,"content":"p"}]}]}}}}})",
       "", "\nResult:\n```text\nx.go:1: p\ny.go:2: q\n```\n"},
      {"one file found", "file_search", R"({"targetDirectory":"/workspace/src"})", R"({"success":{"files":["a.go",3]}})",
       "", "\nDirectory: `src`\n\nResult: 2 files\n- `a.go`\n"},
      {"canvas brackets", "write_canvas", R"({"title":"T"})", R"({"success":{"url":"https://c/x","title":"[a]"}})",
       "Tool use: **write_canvas** `T`", "\nTitle: T\n\nResult: [\\[a\\]](https://c/x)\n"},
      {"todos without content", "todo_write", R"({"todos":[{"status":"done"},{"content":"  "}]})", "", "",
       "\nTodo List:\n"},
      {"todos", "todo_write", R"({"todos":[{"content":" ship ","status":"TODO_STATUS_COMPLETED"},{"content":"b","status":"in_progress"}]})",
       "", "", "\nTodo List:\n- [x] ship\n- [\u26a1] b\n"},
      {"mcp tools note", "get_mcp_tools", R"({"server":"/gh/","toolName":""})",
       R"({"success":{"content":"{\"note\":\"none\"}"}})", "Tool use: **get_mcp_tools** `gh`",
       "\nServer: `/gh/`\n\nResult: none\n"},
      {"delete", "delete_file", R"({"path":"/workspace/a"})", R"({"success":{}})", "Tool use: **delete_file** `a`",
       "\nResult: deleted\n"},
      {"await", "await", R"({"blockUntilMs":500})", R"({"success":{"complete":{"runtimeMs":20}}})", "",
       "\nWait (ms): `500`\n\nResult: completed after 20 ms\n"},
  };
  for (const auto& c : cases) {
    auto t = Tool(c.tool, c.input, c.output);
    // FormatTool also sets the summary on the tool it is given, so it has to run before the
    // summary is compared. An unset summary is expected as an empty string.
    EXPECT_EQ(FormatTool(&t), c.body) << c.name;
    EXPECT_EQ(t.Summary.value_or(""), c.summary) << c.name;
  }

  // A tool without a renderer falls back to indented JSON for both sides, with the success wrapper
  // kept in the result.
  auto unknown = Tool("frobnicate", R"({"a":1})", R"({"success":{"b":2}})");
  std::string body = FormatTool(&unknown);
  EXPECT_NE(body.find("\"a\": 1"), std::string::npos);
  EXPECT_NE(body.find("Result:\n```json\n{\n  \"success\""), std::string::npos) << body;

  // One byte over the limit: 50000 characters stay, the last one is cut, and the note stands on
  // its own line inside the code fence.
  std::string big(50001, 'z');
  auto shell = Tool("run_terminal_cmd", "", R"({"success":{"stdout":")" + big + R"("}})");
  body = FormatTool(&shell);
  EXPECT_NE(body.find(std::string(50000, 'z') + "\n… (output truncated)\n```"), std::string::npos);
  EXPECT_EQ(body.find(std::string(50001, 'z')), std::string::npos);
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
