// Requests to messages: body items and their joining, tool pairing by call
// ID and by position, tool Markdown, thinking, fallbacks and the synthetic
// request of sessions that only edited files.
#include <gtest/gtest.h>

#include "pkg/encoding/json.h"
#include "pkg/providers/copilotide/builder.h"
#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::copilotide {
namespace {

using encoding::Value;
using spi::schema::Message;

// Goes through the same parsing and decoding as a stored record, so the builder is tested on
// decoded input and not on hand-filled structs. The extra text is spliced into the session object
// and therefore starts with a comma, as in `,"customTitle":"x"`.
VSCodeComposer Session(const std::string& requests, const std::string& extra = "") {
  auto v = encoding::Parse(testutil::SessionJSON("sess", requests, extra));
  EXPECT_TRUE(v.ok());
  auto c = DecodeComposer(*v);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

// One line per message: role, then the text or "tool <name> <type> <useID>".
std::vector<std::string> Lines(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    // A tool message gives exactly one line and its content is not looked at. Model, Summary and
    // Markdown do not appear in the lines, so tests that care about them check the messages
    // directly.
    if (m.Tool) {
      out.push_back(m.Role + " tool " + m.Tool->Name + " " + m.Tool->Type + " " + m.Tool->UseID);
    } else {
      for (const auto& c : m.Content) out.push_back(m.Role + " " + c.Type + " " + c.Text);
    }
  }
  return out;
}

// The response is a bare, comma-separated run of JSON items without brackets, and may be empty.
// The prompt is "ask", which is why expected lines start with "user text ask".
std::vector<Message> Convert(const std::string& response, const std::string& metadata = "{}") {
  auto c = Session(testutil::Request("r1", "ask", response, metadata));
  return ConvertRequestToMessages((*c.Requests)[0]);
}

TEST(CopilotIDEBuilderTest, BodyItemsBecomeTextInOrder) {
  struct Case {
    const char* name;
    std::string response;
    std::vector<std::string> want;  // agent lines after the user line
  };
  const std::string inv = R"({"kind":"toolInvocationSerialized","toolId":"t","toolCallId":"c1"})";
  // Two plain texts are set apart by a blank line, while an inline reference or a trailing newline
  // makes them join directly. Raw strings whose JSON contains `)"` use the delimiter `j`, because
  // that pair would end a plain literal early.
  const Case cases[] = {
      {"references join their neighbours directly",
       R"({"value":"see"},{"kind":"inlineReference","inlineReference":{"fsPath":"/p/a.go"}},{"value":"now"},{"value":"next"})",
       {"agent text see`a.go`now\n\nnext"}},
      {"a text ending in a newline joins directly", R"({"value":"one\n"},{"value":"two"})", {"agent text one\ntwo"}},
      {"bare fence dropped, fence with code kept", R"({"value":"```go"},{"value":"```\ncode"})",
       {"agent text ```\ncode"}},
      {"warning object with links", R"j({"kind":"warning","content":{"value":"see [f](src/x.ts) and [](docs/y.md)"}})j",
       {"agent text > \xE2\x9A\xA0\xEF\xB8\x8F see `f` and `y.md`"}},
      {"confirmation with title and message", R"({"kind":"confirmation","title":"Run?","message":"it"})",
       {"agent text > \xE2\x9D\x93 Run? \xE2\x80\x94 it"}},
      {"confirmation without title", R"({"kind":"confirmation","message":{"value":"it"}})",
       {"agent text > \xE2\x9D\x93 it"}},
      {"empty confirmation and unknown kinds", R"({"kind":"confirmation"},{"kind":"progressTaskSerialized"},{"kind":5},"x")",
       {}},
      {"text around a tool", R"({"value":"before"},)" + inv + R"(,{"value":"after"})",
       {"agent text before", "agent tool t generic c1", "agent text after"}},
      {"hidden invocation does not split text",
       R"({"value":"a"},{"kind":"toolInvocationSerialized","toolId":"t","toolCallId":"c1","presentation":"hidden"},{"value":"b"})",
       {"agent text a\n\nb"}},
      {"same call ID twice keeps the first place with the later data",
       R"({"kind":"toolInvocationSerialized","toolId":"old","toolCallId":"c1"},{"value":"mid"},{"kind":"toolInvocationSerialized","toolId":"new","toolCallId":"c1"})",
       {"agent tool new generic c1", "agent text mid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = Lines(Convert(c.response));
    // Has to stop the test here: lines[0] and begin() + 1 below are invalid on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "user text ask");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.want);
  }
}

// Covers the three sources a tool message can have: a call matched by ID, a call taken by
// position, and the invocation's own data.
TEST(CopilotIDEBuilderTest, InvocationsPairWithRecordedCalls) {
  // c2's invocation matches the part before "__vscode-" even though another
  // invocation comes first; the unmatched ones take the free calls in order,
  // a hidden one included; the one left over falls back to its own data.
  const std::string response =
      R"({"kind":"toolInvocationSerialized","toolId":"x","toolCallId":"zz","presentation":"hidden"},)"
      R"({"kind":"toolInvocationSerialized","toolId":"y","toolCallId":"yy"},)"
      R"j({"kind":"toolInvocationSerialized","toolId":"read_file","toolCallId":"c2","pastTenseMessage":"Read [a](file:///p/a.go)"},)j"
      R"({"kind":"toolInvocationSerialized","toolCallId":"extra","resultDetails":[{"fsPath":"/p/one"},{"path":"/p/two"}]})";
  // The calls flatten over both rounds to c1, c2, c3. Hidden zz takes c1, so grep_search appears
  // in no message; yy then finds c2 already claimed and takes c3.
  const std::string meta = R"({"toolCallRounds":[
      {"response":"","toolCalls":[{"id":"c1__vscode-1","name":"grep_search","arguments":"{\"query\":\"q\"}"},
                                  {"id":"c2__vscode-2","name":"read_file","arguments":"{\"filePath\":\"/p/a.go\"}"}]},
      {"response":"","toolCalls":[{"id":"c3","name":"mcp_github_x","arguments":"not json"}]}],
    "toolCallResults":{"c2__vscode-2":{"content":[{"value":{"node":{"children":[{"text":"line1"},{"text":"line2","lineBreakBefore":true}]}}},{"value":7},{"value":""}]}}})";
  auto msgs = Convert(response, meta);
  // The name and type come from the paired call and the ID from the invocation, hence mcp_github_x
  // beside yy. The last invocation has neither a call nor a toolId and is named "unknown".
  EXPECT_EQ(Lines(msgs), (std::vector<std::string>{"user text ask", "agent tool mcp_github_x generic yy",
                                                   "agent tool read_file read c2", "agent tool unknown generic extra"}));
  EXPECT_TRUE(msgs[1].Tool->Input.IsNull());  // arguments that are not an object
  const auto& read = *msgs[2].Tool;
  EXPECT_EQ(encoding::Encode(read.Input), R"({"filePath":"/p/a.go"})");
  // Three content values become three lines: the node tree gives "line1\nline2", the number 7 is
  // encoded as "7" and the empty string is dropped. The result is found under the full ID
  // c2__vscode-2.
  EXPECT_EQ(read.Output.GetString("result"), "line1\nline2\n7");
  EXPECT_EQ(*read.Summary, "Tool use: **read_file**");
  // rfind from position 0 tests for a prefix. Only the invocation line at the top is fixed here,
  // with its link reduced to the label; the tool's own Markdown follows it.
  EXPECT_EQ(read.FormattedMarkdown->rfind("\nRead `a`\n", 0), 0u) << *read.FormattedMarkdown;
  const auto& extra = *msgs[3].Tool;
  // An array of locations gives one path per line, from either fsPath or path.
  EXPECT_EQ(extra.Output.GetString("result"), "/p/one\n/p/two");
}

TEST(CopilotIDEBuilderTest, ToolMarkdownByName) {
  struct Case {
    const char* name;
    std::string input;
    std::string result;
    std::string want;  // "" : the generic input list and result
  };
  // A to-do item without a title is left out. When that leaves no items, or a terminal call has no
  // command, the tool falls back to the generic form.
  const Case cases[] = {
      {"run_in_terminal", R"({"command":"ls -l","explanation":"List"})", "out",
       "\nList\n\n```bash\nls -l\n```\n" + kit::RenderToolResult("out")},
      {"run_in_terminal", R"({"explanation":"no command"})", "", ""},
      {"manage_todo_list",
       R"({"todoList":[{"title":"a","status":"completed"},{"title":"b","status":"in-progress"},{"title":"c","status":"not-started"},{"status":"completed"}]})",
       "", "\n- [x] a\n- [ ] b _(in progress)_\n- [ ] c\n"},
      {"manage_todo_list", R"({"todoList":[{"status":"completed"}]})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    spi::schema::ToolInfo t;
    t.Name = c.name;
    t.Input = *encoding::Parse(c.input);
    // An empty result leaves Output unset, as the builder does, so cases without a result also
    // cover that state.
    if (!c.result.empty()) {
      t.Output = Value::NewObject();
      t.Output.Set("result", c.result);
    }
    // The generic form is built with the same kit functions the code is expected to use. These
    // cases therefore check that the fallback is chosen, not how it looks in detail.
    std::string want = c.want.empty() ? kit::RenderToolInputList(t.Input) + kit::RenderToolResult(c.result) : c.want;
    EXPECT_EQ(FormatToolMarkdown(t), want);
  }
  // The type does not follow from the Markdown: run_in_terminal has its own rendering above, yet
  // is absent from the type table and so counts as generic.
  EXPECT_EQ(MapToolType("mcp_x_y"), "generic");
  EXPECT_EQ(MapToolType("run_in_terminal"), "generic");
  EXPECT_EQ(MapToolType("apply_patch"), "write");
  EXPECT_EQ(MapToolType("bash"), "shell");
}

// Edit groups carry no tool call, so the tool's name, type, summary and input must all come from
// the group itself.
TEST(CopilotIDEBuilderTest, EditGroupsBecomeWriteTools) {
  const std::string notebook =
      R"({"kind":"notebookEditGroup","uri":{"path":"/p/n.ipynb"},"edits":[[{"text":"x = 1","range":{"startLineNumber":3,"startColumn":1,"endLineNumber":4,"endColumn":2}}]]})";
  auto msgs = Convert(notebook);
  // Guards msgs[1]: the user message plus one tool message.
  ASSERT_EQ(msgs.size(), 2u);
  const auto& t = *msgs[1].Tool;
  EXPECT_EQ(t.Name, "notebookEditGroup");
  EXPECT_EQ(t.Type, "write");
  EXPECT_EQ(*t.Summary, "Notebook edit: **n.ipynb**");
  // The header takes only the line numbers of the range, 3 and 4; the columns 1 and 2 are not
  // shown.
  EXPECT_EQ(*t.FormattedMarkdown, "\n@@ lines 3-4 @@\n\n```\nx = 1\n```\n");
  EXPECT_EQ(t.Input.GetString("filePath"), "/p/n.ipynb");

  // An edit with no text and an all-zero range has nothing to show. With a URI the group still
  // gives a tool message with a summary but no Markdown; without one it gives no message, which
  // leaves only the user's.
  const std::string zero = R"({"text":"","range":{"startLineNumber":0,"startColumn":0,"endLineNumber":0,"endColumn":0}})";
  auto with_uri = Convert(R"({"kind":"textEditGroup","uri":{"fsPath":"/p/a.go"},"edits":[[)" + zero + "]]}");
  ASSERT_EQ(with_uri.size(), 2u);
  EXPECT_EQ(*with_uri[1].Tool->Summary, "Edit: **a.go**");
  EXPECT_FALSE(with_uri[1].Tool->FormattedMarkdown);
  EXPECT_EQ(Convert(R"({"kind":"textEditGroup","edits":[[)" + zero + "]]}").size(), 1u);
}

// Follows the response text through ConvertRequestToMessages: as what thinking is compared with,
// and as the reason for a fallback when it is blank.
TEST(CopilotIDEBuilderTest, ThinkingFallbackAndModel) {
  // Rounds with tool calls give thinking unless their text is shown anyway.
  const std::string meta = R"({"toolCallRounds":[
      {"response":"Let me look.","toolCalls":[{"id":"c1","name":"read_file","arguments":"{}"}]},
      {"response":"The  answer","toolCalls":[{"id":"c2","name":"read_file","arguments":"{}"}]},
      {"response":"final","toolCalls":[]}]})";
  auto msgs = Convert(
      R"({"value":"The answer"},{"kind":"autoModeResolution","resolvedModel":"m1"},{"kind":"autoModeResolution","resolvedModel":"m2"})",
      meta);
  // Of the three rounds only the first becomes thinking. "The  answer" equals the shown text apart
  // from its spacing and is dropped, and "final" belongs to a round without calls. The calls c1
  // and c2 give no tool messages, because the response holds no invocation for them.
  EXPECT_EQ(Lines(msgs), (std::vector<std::string>{"user text ask", "agent thinking Let me look.", "agent text The answer"}));
  // The later of the two resolutions wins.
  EXPECT_EQ(msgs[1].Model, "m2");

  // Only tools shown: the assistant message follows them.
  auto fallback = Convert(R"({"kind":"toolInvocationSerialized","toolId":"t","toolCallId":"c"})",
                          R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"done"}]})");
  // The metadata message with role "user" is passed over; the fallback takes the first one from
  // the assistant.
  EXPECT_EQ(Lines(fallback), (std::vector<std::string>{"user text ask", "agent tool t generic c", "agent text done"}));

  // No tool calls at all: the first round's text, and never thinking.
  auto rounds = Convert("", R"({"toolCallRounds":[{"response":"from round","toolCalls":[]}]})");
  EXPECT_EQ(Lines(rounds), (std::vector<std::string>{"user text ask", "agent text from round"}));
}

TEST(CopilotIDEBuilderTest, SyntheticRequestFromEditingState) {
  struct Case {
    const char* name;
    const char* state;
    std::vector<std::string> want;  // "" entries: no exchange
  };
  // Three timeline entries give the count 3 and the plural, and the three elements of "edits" give
  // "(3 edits)". In the version 1 case b.go is named twice and one resource is empty, which leaves
  // a single line and the singular. A timeline that is present but empty gets the placeholder,
  // while a state with no timeline at all gives no exchange.
  const Case cases[] = {
      {"version 2 timeline",
       R"({"version":2,"timeline":{"operations":[{"type":"create","uri":{"fsPath":"C:\\p\\new.go"}},{"type":"textEdit","uri":{"path":"/p/a.go"},"edits":[1,2,3]},{"type":"rename"}]}})",
       {"user text File editing session",
        "agent text Performed 3 file operations:\n\nCreated file: `new.go`\nEdited `a.go` (3 edits)\nrename: `unknown file`"}},
      {"version 1 snapshots name one file",
       R"({"recentSnapshot":{"entries":[{"resource":"file:///p/b.go"}]},"pendingSnapshot":[{"entries":[{"resource":"file:///p/b.go"},{"resource":""}]}]})",
       {"user text File editing session", "agent text Performed 1 file operation:\n\nModified `b.go`"}},
      {"empty timeline object", R"({"version":2,"timeline":{}})",
       {"user text File editing session", "agent text Performed 1 file operation:\n\nFile editing session (details not available)"}},
      {"nothing recorded", R"({"version":2})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = DecodeStateFile(*encoding::Parse(c.state));
    ASSERT_TRUE(state.ok());
    // The session has no requests, which is what makes ConvertToSessionData turn to the editing
    // state.
    auto s = ConvertToSessionData(VariantVSCodium(), "/p", *state, Session(""));
    EXPECT_EQ(s.SessionData->Provider.ID, "copilotide-vscodium");
    EXPECT_EQ(s.SessionData->Provider.Name, "VSCodium Copilot IDE");
    if (c.want.empty()) {
      // Exchanges is present but empty here, so it can be dereferenced even for a session with
      // nothing to show.
      EXPECT_TRUE(s.SessionData->Exchanges->empty());
      continue;
    }
    ASSERT_EQ(s.SessionData->Exchanges->size(), 1u);
    const auto& ex = (*s.SessionData->Exchanges)[0];
    // The session ID "sess" set by the helper, plus the fixed suffix.
    EXPECT_EQ(ex.ExchangeID, "sess-synthetic");
    EXPECT_EQ(Lines(*ex.Messages), c.want);
    EXPECT_EQ(s.RawData.find("synthetic"), std::string::npos);  // raw data is the record as loaded
  }
}

TEST(CopilotIDEBuilderTest, SlugNameAndTimestamps) {
  // The custom title goes before the name. If neither leaves a usable character the slug is
  // "untitled", and without either the prompt of the request supplies the words.
  EXPECT_EQ(GenerateSlug(Session("", R"(,"customTitle":"Fix the parser","name":"Other name")")), "fix-the-parser");
  EXPECT_EQ(GenerateSlug(Session("", R"(,"customTitle":"!!!","name":"???")")), "untitled");
  EXPECT_EQ(GenerateSlug(Session(testutil::Request("r", "Add a cache layer", ""))), "add-a-cache-layer");
  // Zero and negative times count as missing and give an empty string, not a date around 1970.
  EXPECT_EQ(FormatTimestamp(0), "");
  EXPECT_EQ(FormatTimestamp(-5), "");
  // Past what the clock holds (year 10000): missing, as 0 is.
  EXPECT_EQ(FormatTimestamp(253402300800000), "");
}

}  // namespace
}  // namespace vellumark::providers::copilotide
