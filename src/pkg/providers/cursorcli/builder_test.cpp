// Conversation building and tool rendering: exchanges, skipped context
// prompts, results matched across exchanges, dropped calls, message and
// exchange IDs, timestamps per chat, and the tool table's Markdown.
#include <gtest/gtest.h>

#include "pkg/core/clock.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/cursorcli/builder.h"
#include "pkg/providers/cursorcli/renderers.h"
#include "pkg/kit/fastjson.h"

namespace vellumark::providers::cursorcli {
namespace {

namespace schema = spi::schema;

// The first blob gets number 1, which is why the expected strings start at row-1 rather than
// row-0. The records are passed as an lvalue, which picks the overload that leaves their data in
// place. A failed build is recorded by EXPECT_TRUE, and an empty session is returned in its place.
schema::SessionData Build(const std::vector<std::string>& blobs, MessageTimestampCache* cache = nullptr,
                          const std::string& id = "chat") {
  std::vector<BlobRecord> rs;
  for (size_t i = 0; i < blobs.size(); ++i) rs.push_back({static_cast<int64_t>(i + 1), "b", blobs[i]});
  auto s = GenerateAgentSession(rs, "/ws", id, "2024-01-01T00:00:00Z", "slug", cache);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : schema::SessionData{};
}

// "role:ID[tool name>output]" per message, exchanges separated by "|".
std::string Shape(const schema::SessionData& s) {
  std::string out;
  for (const auto& ex : *s.Exchanges) {
    // Each exchange writes at least a colon, so the string is empty only before the first one and
    // the separator falls strictly between exchanges.
    if (!out.empty()) out += " | ";
    out += ex.ExchangeID + ":";
    for (const auto& m : *ex.Messages) {
      out += " " + m.Role + "/" + m.ID;
      for (const auto& c : m.Content) out += "(" + c.Type + ":" + c.Text + ")";
      // A call without result text prints nothing after the angle bracket, as in [LS>], so the
      // expected strings also show where no result was attached.
      if (m.Tool) out += "[" + m.Tool->Name + ">" + m.Tool->Output.GetString("content") + "]";
    }
  }
  return out;
}

// Each case feeds a whole chat through Build and compares the outline from Shape, so one string
// checks exchange boundaries, message order, IDs and attached results together. The chat ID
// defaults to "chat", and exchanges are numbered from 0 behind it, giving chat:0 and chat:1.
TEST(CursorBuilderTest, ExchangesAndToolResults) {
  struct Case {
    const char* name;
    std::vector<std::string> blobs;
    std::string want;
  };
  // The call and the result below share the ID t1, which is what joins them. The late result case
  // uses both, with the result once before and once after the call.
  const std::string call1 =
      R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"t1","toolName":"Shell","args":{"command":"ls"}}]})";
  const std::string result1 =
      R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"t1","toolName":"Shell","result":"a.txt"}]})";
  const std::vector<Case> cases = {
      {"assistant first",
       {R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})", R"({"role":"user","content":[{"type":"text","text":"q"}]})"},
       "chat:0: agent/row-1(text:hi) | chat:1: user/row-2(text:q)"},
      {"context prompt opens nothing",
       {R"({"role":"user","content":[{"type":"text","text":"<user_query>q</user_query>"}]})",
        R"({"role":"user","content":[{"type":"text","text":"  <user_info>os</user_info>"}]})",
        R"({"role":"assistant","content":[{"type":"reasoning","text":"think"},{"type":"text","text":"a"}]})"},
       "chat:0: user/row-1(text:q) agent/row-3(thinking:think)(text:a)"},
      {"result before any exchange is ignored; late result joins its call",
       {result1, R"({"role":"user","content":[{"type":"text","text":"q"}]})", call1,
        R"({"role":"user","content":[{"type":"text","text":"next"}]})", result1,
        R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"t1","result":"second"}]})"},
       "chat:0: user/row-2(text:q) agent/row-3-tool-0[Shell>a.txt] | chat:1: user/row-4(text:next)"},
      {"text leads the calls; calls without args dropped; null args kept",
       {R"({"role":"user","content":[{"type":"text","text":"q"}]})",
        R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"x","toolName":"Read"},{"type":"tool-call","toolCallId":"y","toolName":"Read","args":"str"},{"type":"tool-call","toolCallId":"z","toolName":"LS","args":null},{"type":"text","text":"done"}]})"},
       "chat:0: user/row-1(text:q) agent/row-2(text:done) agent/row-2-tool-0[LS>]"},
      {"empty text gives one empty agent message; wrong types are dropped",
       {R"({"role":"user","content":"not a list"})", R"({"role":"user","content":[{"type":"text","text":"q"}]})",
        R"({"role":"assistant","content":[{"type":"text","text":""}]})", R"({"role":"system","content":[{"type":"text","text":"s"}]})",
        R"({"role":"assistant","content":[42,{"type":"text","text":7}]})", R"(not json)"},
       "chat:0: user/row-2(text:q) agent/row-3 agent/row-5"},
      {"invalid TodoWrite arguments block later results",
       {R"({"role":"user","content":[{"type":"text","text":"q"}]})",
        R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"t","toolName":"TodoWrite","args":{}}]})",
        R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"t","toolName":"TodoWrite","result":"Invalid arguments: x"}]})",
        R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"t","toolName":"TodoWrite","result":"ok"}]})",
        R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"u","toolName":"TodoWrite","args":{}}]})",
        R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"u","toolName":"TodoWrite","result":"Saved (id: 1) and (id: 2)."}]})"},
       "chat:0: user/row-1(text:q) agent/row-2-tool-0[TodoWrite>] agent/row-5-tool-0[TodoWrite>Saved and.]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::SessionData s = Build(c.blobs);
    // The number after "tool-" counts kept calls, not positions in the content list. In the case
    // with dropped calls, x has no args and y has a string for args, so z, third in the list,
    // becomes row-2-tool-0. The text comes out first although it stands last in the blob.
    EXPECT_EQ(Shape(s), c.want);
    EXPECT_EQ(s.Provider.ID, "cursor");
    EXPECT_EQ(s.Provider.Name, "Cursor CLI");
    EXPECT_EQ(s.WorkspaceRoot, "/ws");
    // Without a cache no message has a first-seen time, so the start stays empty; the chat's
    // created_at is not used in its place.
    for (const auto& ex : *s.Exchanges) EXPECT_EQ(ex.StartTime, "");
  }
  // A chat with no records at all is an error, not an empty session.
  EXPECT_FALSE(GenerateAgentSession({}, "/ws", "c", "", "", nullptr).ok());
}

// Paths under the root become relative to it, so /ws/src/a.go gives src/a.go, and the root itself
// gives a single dot. /other/b lies outside and stays absolute, and the number 3 in the list is
// passed over. The command names /ws/src/a.go again, which adds no second entry, and then c.txt,
// which is new. The expected vector also fixes the order of the hints.
TEST(CursorBuilderTest, PathHints) {
  auto input = encoding::Parse(
      R"({"path":"/ws/src/a.go","file_path":"/ws","paths":[{"file_path":"/other/b"},3],"command":"touch /ws/src/a.go c.txt"})");
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(ExtractCursorPathHints(*input, "/ws"), (std::vector<std::string>{"src/a.go", ".", "/other/b", "c.txt"}));
}

TEST(CursorBuilderTest, TimestampsAreStablePerChat) {
  core::FakeClock clock;
  // The cache keeps a plain pointer to the clock, so the clock must be declared before it and
  // outlive it.
  MessageTimestampCache cache(&clock);
  const std::vector<std::string> one = {R"({"role":"user","content":[{"type":"text","text":"q"}]})"};
  schema::SessionData a = Build(one, &cache, "A");
  // Chat A is built at the starting time and built again 90 seconds later with one more message.
  // Its row-1 must keep the first time, while row-2 is first seen at the later one. Without the
  // advance, the inequality checks below could not tell a kept stamp from a new one.
  clock.Advance(std::chrono::seconds(90));
  schema::SessionData again = Build({one[0], R"({"role":"assistant","content":[{"type":"text","text":"a"}]})"}, &cache, "A");
  schema::SessionData b = Build(one, &cache, "B");
  const auto& first = (*a.Exchanges)[0];
  const auto& rebuilt = (*again.Exchanges)[0];
  EXPECT_FALSE(first.StartTime.empty());
  EXPECT_EQ((*rebuilt.Messages)[0].Timestamp, (*first.Messages)[0].Timestamp);
  EXPECT_NE((*rebuilt.Messages)[1].Timestamp, (*first.Messages)[0].Timestamp);
  // An exchange ends at the time of its last message, so the end moves when a rebuild adds one.
  EXPECT_EQ(rebuilt.EndTime, (*rebuilt.Messages)[1].Timestamp);
  // Another chat's "row-1" is its own message, first seen later.
  EXPECT_NE((*(*b.Exchanges)[0].Messages)[0].Timestamp, (*first.Messages)[0].Timestamp);
}

TEST(CursorRendererTest, ToolTable) {
  struct Case {
    const char* name;
    const char* tool;
    const char* args;  // nullptr: JSON null
    const char* result;
    std::string summary, markdown;
  };
  const std::vector<Case> cases = {
      {"shell", "Shell", R"({"command":"ls"})", "a\nb", "Tool use: **Shell** `ls`", "```\na\nb\n```"},
      {"long backtick run", "Read", R"({"path":"x"})", "````", "Tool use: **Read** `x`", "`````\n````\n`````"},
      {"strreplace no path", "StrReplace", R"({"old_string":"","new_string":"x"})", "", "", "```diff\n-\n+x\n```"},
      {"strreplace with path", "StrReplace", R"({"file_path":"f","old_string":"a\nb","new_string":"c"})", "ok", "",
       "```diff\n--- f\n+++ f\n-a\n-b\n+c\n```\n\n```\nok\n```"},
      {"strreplace no new", "StrReplace", R"({"file_path":"f","old_string":"a"})", "", "", "File: f"},
      {"todo empty", "TodoWrite", R"({"todos":[]})", "done", "", "done"},
      {"todo list", "TodoWrite",
       R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c","status":5},{"status":"x"}]})",
       "", "", "**Agent task list:**\n- [X] a\n- [⚡] b\n- [ ] c"},
      {"multi three", "MultiStrReplace",
       R"({"file_path":"f","edits":[{"old_string":"a","new_string":"b","replace_all":true},1,{"old_string":"c","new_string":"d"}]})",
       "", "Tool use: **MultiStrReplace** `f`\n- Replace: `a` → `b` (all occurrences)\n- Replace: `c` → `d`", ""},
      {"multi trailing newline", "MultiStrReplace", R"({"edits":[{"old_string":"a","new_string":"b"},{}]})", "",
       "Tool use: **MultiStrReplace** \n- Replace: `a` → `b`\n", ""},
      {"grep unwrapped", "Grep", R"({"pattern":"p","path":"d"})", "  raw  \n", "Tool use: **Grep** pattern `p` path `d`",
       "raw"},
      {"grep element", "Grep", R"({"path":"d"})", "x<workspace_result a=\"1\">\nhit\n</workspace_result>", "Tool use: **Grep** path `d`",
       "hit"},
      {"glob", "Glob", R"({"glob_pattern":"*.go"})", " a.go \n", "Tool use: **Glob** pattern `*.go`", "a.go"},
      {"write", "Write", R"j({"path":"m.py","contents":"print(1)"})j", "", "Tool use: **Write** `m.py`", "```python\nprint(1)\n```"},
      {"unknown with result", "Mystery", R"({"x":1})", "out", "", "```\nout\n```"},
      {"unknown without result", "Mystery", R"({"x":1})", "", "", ""},
      {"null args", "Shell", nullptr, "r", "", "```\nr\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::ToolInfo t;
    t.Name = c.tool;
    // With null args the input keeps its default value, and the case expects an empty summary
    // while the result is still shown.
    if (c.args) t.Input = *encoding::Parse(c.args);
    // An empty result string in the table means that the tool has no output object at all, not an
    // object with empty content.
    if (*c.result) {
      t.Output = encoding::Value::NewObject();
      t.Output.Set("content", c.result);
    }
    auto [summary, md] = FormatCursorToolWithSummary(t);
    EXPECT_EQ(summary, c.summary);
    // The comparison is exact, so white space counts. Plain Grep output is expected trimmed, with
    // "  raw  " becoming "raw"; when a workspace_result element is present, just its inside is
    // kept, so the leading x in that case disappears.
    EXPECT_EQ(md, c.markdown);
  }
  // Tool names are matched with regard to case, so the lower-case spelling falls through to
  // "unknown".
  EXPECT_EQ(CursorToolType("Grep"), "search");
  EXPECT_EQ(CursorToolType("grep"), "unknown");
}

}  // namespace
}  // namespace vellumark::providers::cursorcli

namespace vellumark::providers::cursorcli {
namespace {

// The fast reader against the JSON tree over blobs whose reading may go
// wrong in a reader of its own: duplicates, nulls, wrong types, number
// literals in args, escapes, odd white space.
TEST(CursorBuilderTest, FastReaderAgreesWithTheTree) {
  // The blobs form one chat, so state carries from row to row: the result for c2 in one blob is an
  // object, and a text result for the same ID follows in the next. What is checked is that the
  // readers agree, not what each odd blob turns into. The two exchanges expected at the end come
  // from the user_query prompt and the prompt "second"; the user_info prompt opens none. Adding
  // another ordinary user prompt would change that count.
  const std::vector<std::string> blobs = {
      R"({"role":"user","content":[{"type":"text","text":"<user_info>ctx</user_info>"}]})",
      R"({"role":"user","content":[{"type":"text","text":"<user_query>\nFix \u00e9 \"it\"\n</user_query>"},7,{"type":"text","text":null}]})",
      R"({"role":"assistant","id":"a1","content":[{"type":"reasoning","text":"think"},{"type":"text","text":"ok"},)"
      R"({"type":"tool-call","toolCallId":"c1","toolName":"Shell","args":{"command":"ls -la src","n":-0,"f":1.50,"big":123456789012345678901}},)"
      R"({"type":"tool-call","toolCallId":"c2","toolName":"Read","args":null},)"
      R"({"type":"tool-call","toolCallId":"c3","toolName":"Read"},)"
      R"({"type":"tool-call","toolCallId":"c4","toolName":"Read","args":[1]},)"
      R"({"type":"tool-call","toolCallId":"c5","toolName":"Edit","args":{"path":"a.go","path":"b.go"}},)"
      R"({"type":"tool-call","toolCallId":"c6","toolName":7,"args":{}}]})",
      R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"c1","toolName":"Shell","result":"out\n"},)"
      R"({"type":"tool-result","toolCallId":"c2","result":{"x":1}},null,{"type":"tool-result","toolCallId":"c5","result":"done"}]})",
      R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"c2","toolName":"TodoWrite","result":"a (id: 1) b"}]})",
      R"({"role":"assistant","content":[{"type":"text","text":"dup"}],"content":[{"type":"text","text":"later"}]})",
      R"({"role":"assistant","content":[{"type":"text","text":"nulled"}],"content":null})",
      R"({"role":"assistant","content":[{"type":"text","text":"a","type":"reasoning"}]})",
      R"({"ro\u006ce":"assistant","content":[{"type":"text","text":"escaped key"}]})",
      R"( { "role" : "assistant" , "content" : [ { "type" : "text" , "text" : "spaced" } ] } )",
      R"({"role":7,"content":[{"type":"text","text":"bad role"}]})",
      R"({"role":"assistant","id":{},"content":[{"type":"text","text":"bad id"}]})",
      R"({"role":"assistant","content":{"type":"text"}})",
      R"({"role":"assistant","content":[]})",
      R"({"role":"user","content":[{"type":"text","text":"second"}]})",
      R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"d1","toolName":"TodoWrite","args":{"todos":[]}}]})",
      R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"d1","toolName":"TodoWrite","result":"x (id: 9) y"}]})",
      // Args whose numbers only their text keeps, each alone in its blob.
      R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"e1","toolName":"Read","args":{"f":1.50,"e":1e3}}]})",
      R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"e2","toolName":"Read","args":{"n":-0,"m":0}}]})",
      R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"e3","toolName":"Read","args":{"d":"2024-01-02","m":0,"u":18446744073709551615}}]})",
      R"({"role":"assistant","content":[{"type":"text","text":"f","args":{"f":2.5}},{"type":"tool-call","toolCallId":"e4","args":{"p":"x"},"toolCallId":"e5"}]})",
      R"({"Role":"assistant","content":[{"type":"text","text":"another case is unknown"}]})",
      R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"e6","toolName":"Read","args":{"d":)" +
          std::string(600, '[') + std::string(600, ']') + "}}]}",
      "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"bad \xff byte\"}]}",
      R"({"role":"assistant","content":[{"type":"text","text":"cut \ud83d"}]})",
  };
  std::vector<BlobRecord> tree, fast, padded;
  for (size_t i = 0; i < blobs.size(); ++i) {
    tree.push_back({static_cast<int64_t>(i + 1), "b", blobs[i]});
    // The last field is the sole difference from the tree records, so a mismatch below comes from
    // the choice of reader and not from the data.
    fast.push_back({static_cast<int64_t>(i + 1), "b", blobs[i], true});
  }
  padded = fast;
  // The inner std::string makes a separate copy first, so the source does not alias the string
  // being assigned. These records were copied from the fast ones and keep their flag.
  for (BlobRecord& r : padded) kit::AssignPadded(r.Data, std::string(r.Data));
  auto a = GenerateAgentSession(tree, "/ws", "chat", "2024-01-01T00:00:00Z", "slug");
  auto b = GenerateAgentSession(fast, "/ws", "chat", "2024-01-01T00:00:00Z", "slug");
  // Moving picks the overload that empties the records as it reads, so this run checks that
  // freeing the data early changes nothing in the result. The padded records must not be read
  // again afterwards.
  auto c = GenerateAgentSession(std::move(padded), "/ws", "chat", "2024-01-01T00:00:00Z", "slug");
  // The results are dereferenced from here on, so a failed build has to stop the test at this
  // point.
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // The encoded texts show a readable difference when they disagree; the next line compares the
  // session structures themselves.
  EXPECT_EQ(spi::schema::EncodeSessionData(*a), spi::schema::EncodeSessionData(*b));
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*a == *c);
  EXPECT_EQ(Shape(*a), Shape(*b));
  // The table reaches the cases: tools met with results, both exchanges.
  EXPECT_EQ(a->Exchanges->size(), 2u);
}

}  // namespace
}  // namespace vellumark::providers::cursorcli
