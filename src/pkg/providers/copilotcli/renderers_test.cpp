// Tool rendering: the tool table and the byte-exact Markdown of calls,
// file changes and results.
#include "pkg/providers/copilotcli/renderers.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/kit/toolmd.h"

namespace vellumark::providers::copilotcli {
namespace {

using encoding::Value;

// A rendered call from raw JSON arguments and an optional output object.
spi::schema::ToolInfo Call(const std::string& name, const std::string& args_json, const std::string& intention = "",
                           const std::string& output_json = "") {
  // Empty text stands for absent arguments. The parse result is dereferenced unchecked, so the
  // literals in the case tables must be valid JSON.
  Value raw = args_json.empty() ? Value() : *encoding::Parse(args_json);
  std::string intent;
  // NewToolInfo writes the one-line intention into `intent`, which Render reads afterwards, so the
  // two calls must stay in this order.
  spi::schema::ToolInfo t = NewToolInfo("call-1", name, DecodeArguments(raw), intention, intent);
  // The output has to be set before Render, which builds the Markdown from the call as it stands.
  // Without an output the call renders as one just requested, with no result block.
  if (!output_json.empty()) t.Output = *encoding::Parse(output_json);
  Render(t, intent);
  return t;
}

TEST(CopilotToolTableTest, TypesByExactName) {
  std::map<std::string, int> per_type;
  // Counting per type catches a tool that moves from one type to another while the total stays the
  // same: 11 + 8 + 3 + 13 + 1 + 56 = 92.
  for (const auto& [name, type] : ToolTypeTable()) per_type[std::string(type)]++;
  EXPECT_EQ(ToolTypeTable().size(), 92u);
  EXPECT_EQ(per_type, (std::map<std::string, int>{
                          {"shell", 11}, {"read", 8}, {"write", 3}, {"search", 13}, {"task", 1}, {"generic", 56}}));
  // Letter case matters: readPage is a read, readpage is unknown. The name does not predict the
  // type either: the tool task is generic, while update_todo has the type task.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"bash", "shell"},          {"Bash", "unknown"},     {"task", "generic"},
               {"update_todo", "task"},    {"readPage", "read"},    {"readpage", "unknown"},
               {"apply_patch", "write"},   {"runTests", "generic"}, {"github-mcp-server-list_issues", "search"},
               {"report_intent", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(ToolType(c.name), c.type) << c.name;
  EXPECT_EQ(ShellFenceLanguage("powershell"), "powershell");
  // The match is on the whole name, so a name that merely contains powershell still gets the bash
  // fence.
  EXPECT_EQ(ShellFenceLanguage("read_powershell"), "bash");
}

TEST(CopilotToolRenderTest, Calls) {
  // Arguments shown by the main block are not listed again, but leftovers are: create shows path
  // and body, then lists mode. An edit without a path, an edit with both strings empty and a
  // create whose body is only newlines fall back to the input list, whose keys come sorted. JSON
  // results are indented for glob but left as they are for view.
  struct Case {
    std::string name, args, intention, output;
    std::optional<std::string> want;  // nullopt: no FormattedMarkdown
  } cases[] = {
      {"bash", R"({"command":"ls -la","description":"d"})", "List\n   the   files\n", "",
       "\nList the files\n\n```bash\nls -la\n```\n"},
      {"read_powershell", R"({"command":"dir"})", "", "", "\n```bash\ndir\n```\n"},
      {"powershell", R"({"command":"dir"})", "", "", "\n```powershell\ndir\n```\n"},
      {"Bash", R"({"command":"ls"})", "", "", "\n**Input:**\n\n- command: `ls`\n"},
      {"edit", R"({"path":"a.go","old_str":"old","new_str":"new"})", "", "",
       "\nPath: `a.go`\n\n```diff\n-old\n+new\n```\n"},
      {"edit", R"({"old_str":"old","new_str":"new"})", "", "",
       "\n**Input:**\n\n- new_str: `new`\n- old_str: `old`\n"},
      {"edit", R"({"path":"a.go","old_str":"","new_str":""})", "", "",
       "\n**Input:**\n\n- new_str: ``\n- old_str: ``\n- path: `a.go`\n"},
      {"create", R"({"path":"a.py","file_text":"x = 1\n\n","mode":"w"})", "", "",
       "\nPath: `a.py`\n\n```python\nx = 1\n```\n\n**Input:**\n\n- mode: `w`\n"},
      {"create", R"({"path":"a.py","file_text":"\n\n"})", "", "", "\n**Input:**\n\n- file_text:\n\n```\n\n\n\n```\n\n- path: `a.py`\n"},
      {"glob", R"([1,2])", "", "", "\n**Input:**\n\n- input: `[1,2]`\n"},
      {"glob", R"("not json {")", "", "", "\n**Input:**\n\n- input: `not json {`\n"},
      {"glob", "null", "", "", std::nullopt},
      {"view", R"({"path":"x"})", "", R"({"result":"{\"a\":1}"})",
       "\n**Input:**\n\n- path: `x`\n\n**Result:**\n\n```\n{\"a\":1}\n```\n"},
      {"glob", "{}", "", R"({"result":" {\"a\":[1]} "})", "\n**Result:**\n\n```json\n{\n  \"a\": [\n    1\n  ]\n}\n```\n"},
      {"bash", R"({"command":"false"})", "", R"({"result":"\u001b[31mboom\u001b[0m\r\n\n","exit_code":3})",
       "\n```bash\nfalse\n```\n\n**Result:**\n\n```text\nboom\n```\n\nExit code: 3\n"},
      {"bash", R"({"command":"true"})", "", R"({"result":"  \n"})", "\n```bash\ntrue\n```\n"},
      {"glob", "{}", "", R"({"result":"Tool call failed","is_error":true})",
       "\n**Result:**\n\n```\nTool call failed\n```\n"},
  };
  for (const auto& c : cases) {
    auto t = Call(c.name, c.args, c.intention, c.output);
    // Both sides are optionals, so a call with nothing to show must leave the field unset; an
    // empty string would not equal nullopt.
    EXPECT_EQ(t.FormattedMarkdown, c.want) << c.name << " " << c.args;
    EXPECT_EQ(t.Summary, "Tool use: **" + c.name + "**");
    EXPECT_EQ(t.UseID, "call-1");
  }
}

TEST(CopilotToolRenderTest, ResultCaps) {
  // The two lengths sit on either side of the cap: 2000 characters come through whole, 2001 lose
  // the last one and gain the marker line.
  for (size_t n : {2000u, 2001u}) {
    std::string text;
    // This character takes two bytes in UTF-8, so 2000 of them are 4000 bytes. A cap counted in
    // bytes would cut the text at half the expected length.
    for (size_t i = 0; i < n; ++i) text += "é";
    auto t = Call("bash", R"({"command":"x"})", "", "{\"result\":\"" + text + "\"}");
    std::string kept;
    for (size_t i = 0; i < 2000; ++i) kept += "é";
    const std::string marker = n > 2000 ? "\n… (output truncated)" : "";
    EXPECT_EQ(*t.FormattedMarkdown, "\n```bash\nx\n```\n\n**Result:**\n\n```text\n" + kept + marker + "\n```\n") << n;
  }
}

// Long outputs are shown from their beginning: whatever the shortcut taken,
// the block equals the one computed from the whole text.
TEST(CopilotToolRenderTest, LongResultsMatchTheWholeText) {
  std::string lines;
  for (int i = 0; lines.size() < 200000; ++i) lines += "line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9\r\n";
  // The terminal title sequence runs for more than 70000 bytes before its closing BEL, so the
  // first visible text lies far into the output.
  std::string escaped = "\x1b]0;title" + std::string(70000, 'x') + "\x07" + lines;
  // Here the visible text is five characters, and the long run of blanks after it must be trimmed
  // away.
  std::string spaced = "short" + std::string(150000, ' ') + "\n";
  for (const std::string& text : {lines, escaped, spaced, lines + std::string(90000, '\n')}) {
    Value out = Value::NewObject();
    out.Set("result", text);
    spi::schema::ToolInfo shell;
    shell.Name = "bash";
    shell.Type = "shell";
    shell.Output = out;
    // The expected block is built the slow way: sanitize the whole text, strip trailing blanks,
    // newlines and tabs, then fence it.
    std::string cleaned = kit::SanitizeShellOutput(text);
    while (!cleaned.empty() && (cleaned.back() == ' ' || cleaned.back() == '\n' || cleaned.back() == '\t')) {
      cleaned.pop_back();
    }
    EXPECT_EQ(RenderToolOutput(shell), cleaned.empty() ? "" : RenderResultFence("text", cleaned));
    spi::schema::ToolInfo plain;
    plain.Name = "glob";
    plain.Type = "search";
    plain.Output = out;
    // Tools of other types are compared with the shared renderer on the raw text, without the
    // shell clean-up.
    EXPECT_EQ(RenderToolOutput(plain), kit::RenderToolResult(text));
  }
}

TEST(CopilotToolRenderTest, PathHints) {
  // Paths below the root /w come back relative to it and others stay absolute. A filled path wins
  // over filePath, an empty one gives way to it, and a glob pattern is no path.
  struct Case {
    std::string name, args;
    std::vector<std::string> want;
  } cases[] = {
      {"bash", R"({"command":"echo hi > out.txt && touch /w/b.txt"})", {"out.txt", "b.txt"}},
      {"view", R"({"path":"/w/src/a.go","filePath":"/w/other"})", {"src/a.go"}},
      {"edit", R"({"path":"","filePath":"/elsewhere/x"})", {"/elsewhere/x"}},
      {"apply_patch", R"({"input":"*** Begin Patch\n*** Update File: /w/x.go\n*** End Patch"})", {"x.go"}},
      {"glob", R"({"pattern":"*.go"})", {}},
  };
  for (const auto& c : cases) {
    auto t = Call(c.name, c.args);
    EXPECT_EQ(ToolPathHints(t, "/w"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vellumark::providers::copilotcli
