#include "pkg/providers/droidcli/renderers.h"

#include <gtest/gtest.h>

namespace vellumark::providers::droidcli {
namespace {

// An empty input_json leaves Input unset, which is not the same as a JSON null or {}. Any other
// text must be valid JSON, because the parse result is dereferenced at once.
ToolCall Call(std::string name, std::string input_json, std::optional<ToolResult> result = std::nullopt) {
  ToolCall c;
  c.Name = std::move(name);
  if (!input_json.empty()) c.Input = *encoding::Parse(input_json);
  c.Result = std::move(result);
  return c;
}

// The name selects the renderer, so the same result can come out differently: diffLines under
// "edit" become a diff, with the "other" entry dropped, while under "replace" they stay plain JSON
// output. A one-line result follows "Output: " directly, and a two-line one gets a text fence.
TEST(DroidRenderersTest, ToolCallMarkdown) {
  struct Case {
    const char* what;
    ToolCall call;
    std::string want;
  } cases[] = {
      {"execute with directory", Call("Execute", R"j({"command":"ls -la","workdir":"/w"})j", ToolResult{"a\nb", false}),
       "Directory: `/w`\n\n`ls -la`\n\nOutput:\n```text\na\nb\n```"},
      {"directory alone, trailing blank line trimmed", Call("bash", R"j({"cwd":"/w"})j"), "Directory: `/w`"},
      {"execute with neither renders no input", Call("Run", R"j({"other":1})j", ToolResult{"done", false}),
       "Output: done"},
      {"read with limit only", Call("Read_File", R"j({"path":"a.go","limit":5})j"), "Path: `a.go`\nLines: offset 0, limit 5"},
      {"read with offset only", Call("view", R"j({"file":"a.go","offset":3})j"), "Path: `a.go`\nLines: offset 3, limit ?"},
      {"glob, one and many", Call("Glob", R"j({"patterns":["*.go","*.md"],"path":"src"})j"),
       "Patterns: `*.go`, `*.md`\nPath: `src`"},
      {"glob single", Call("glob", R"j({"pattern":"*.go"})j"), "Pattern: `*.go`"},
      {"grep fields", Call("rg", R"j({"pattern":"foo","include":"*.c"})j"), "Pattern: `foo`\nGlob: `*.c`"},
      {"edit diff", Call("Edit", R"j({"file_path":"a.txt","old_str":"x","new_str":"y"})j"),
       "Path: `a.txt`\n\n```diff\n-x\n+y\n```"},
      {"edit result as diff", Call("edit", R"j({"path":"a"})j",
                                   ToolResult{R"j({"diffLines":[{"type":"added","content":"n"},{"type":"removed","content":"o"},{"type":"other","content":"z"}]})j", false}),
       "Path: `a`\n\n```diff\n+n\n-o\n```"},
      {"diff object on replace is plain output",
       Call("replace", R"j({"path":"a"})j", ToolResult{R"j({"diffLines":[{"type":"added","content":"n"}]})j", false}),
       "Path: `a`\n\nOutput: {\"diffLines\":[{\"type\":\"added\",\"content\":\"n\"}]}"},
      {"write with language", Call("Create", R"j({"file_path":"m.py","content":"print(1)"})j"),
       "Path: `m.py`\n\n```python\nprint(1)\n```"},
      {"error output", Call("Unknown", "", ToolResult{"boom", true}), "Output (error): boom"},
      {"nothing at all", Call("Unknown", ""), ""},
      {"array input is raw", Call("Mystery", R"j([1,2])j"), "```json\n{\n  \"raw\": \"[1,2]\"\n}\n```"},
      {"todo text", Call("TodoWrite", R"j({"todos":"TODO: a"})j"), "TODO: a"},
      {"todo other text", Call("TodoWrite", R"j({"todos":"a"})j"), "Todo List:\na"},
      {"todo list", Call("TodoWrite", R"j({"todos":[{"status":"completed","description":"x"},3]})j"),
       "Todo List:\n- [x] x\n- [ ] (no description)"},
      {"web search lists", Call("WebSearch", R"j({"query":"q","includeDomains":["a.com"," "],"numResults":3})j"),
       "Query: `q`\nResults: `3`\nInclude domains: `a.com`"},
      {"ask user with answers",
       Call("AskUser", R"j({"questionnaire":"[option] ignored\n1. [question] Continue?\n[option] Yes\n[option] No\n[question] Why?"})j",
            ToolResult{"[answer] Yes\n[answer] Because", false}),
       "**Continue?**\n\nOptions:\n- Yes\n- No\n\n\n**Why?**\n\nOptions:\n\n**Answer:** Yes, Because"},
      {"generate droid", Call("GenerateDroid", R"j({"description":"d","location":"l"})j",
                              ToolResult{R"j({"identifier":"id1","description":"does","systemPrompt":"be"})j", false}),
       "**Description:** d\n**Location:** l\n\n**Created:** `id1`\n\n> does\n\n**System Prompt:**\n\nbe"},
      {"apply patch", Call("apply_patch", R"j({"patch":" *** Begin\n"})j"), "```diff\n*** Begin\n```"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the case name tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(FormatToolCall(&c.call), c.want) << c.what;
}

// The type is chosen apart from the renderer: "Bash" is "generic" here, although the table above
// renders "bash" with a directory line as it does "Execute".
TEST(DroidRenderersTest, ToolTypesAndTodoSnapshot) {
  EXPECT_EQ(ToolType("Execute"), "shell");
  EXPECT_EQ(ToolType("Bash"), "generic");
  EXPECT_EQ(ToolType("Fetch_URL"), "read");
  EXPECT_EQ(ToolType("web-search"), "search");
  EXPECT_EQ(ToolType("todo_write"), "task");
  // The second status checks trimming and lower-casing: " DONE " must tick the box and print as
  // "(done)".
  std::vector<TodoItem> items = {{"a", "in_progress"}, {"", " DONE "}};
  EXPECT_EQ(FormatTodoUpdate(&items), "Todo Update:\n- [⚡] a (in_progress)\n- [x] (no description) (done)");
  // An empty list that is not null must give no text at all, not a bare heading.
  std::vector<TodoItem> none;
  EXPECT_EQ(FormatTodoUpdate(&none), "");
}

}  // namespace
}  // namespace vellumark::providers::droidcli
