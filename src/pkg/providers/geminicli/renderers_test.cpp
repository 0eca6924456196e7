// Tool Markdown by tool name, byte for byte, with the one-line summaries.
#include <gtest/gtest.h>

#include "pkg/providers/geminicli/renderers.h"

namespace vellumark::providers::geminicli {
namespace {

using encoding::Value;

// A bad literal is reported with its text and becomes a default Value, so the test goes on without
// dereferencing a failed parse. A fatal assertion could not be used here, because the function
// returns a value.
Value J(const std::string& text) {
  auto v = encoding::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Each row passes through FormatToolAsMarkdown and is compared as a whole string, so the newlines
// around and between body and result are part of the contract.
TEST(ToolMarkdownTest, ByToolName) {
  std::string two_thousand(2000, 'x');
  // One rune past the limit of ReplaceBody. The replace row with 2000 runes must come out uncut;
  // the smart_edit row with 2001 must lose the "y" and gain the marker.
  std::string over = two_thousand + "y";
  struct Case {
    std::string name;
    Value input;
    Value output;
    std::string markdown;
    std::string summary;  // "" = none
  } cases[] = {
      {"run_shell_command", J(R"({"command":"ls"})"), J(R"({"output":"a.txt"})"),
       "\n```bash\nls\n```\n\nResult: a.txt\n", ""},
      {"run_shell_command", J(R"({"command":"ls","dir_path":"/p"})"), J(R"({"output":"a\nb\n"})"),
       "\nDirectory: `/p`\n\n```bash\nls\n```\n\nResult:\n```text\na\nb\n```\n", ""},
      {"run_shell_command", J(R"({"command":"x"})"), J(R"({"output":"  ","error":"boom"})"),
       "\n```bash\nx\n```\n\nResult: boom\n", ""},
      {"read_file", J(R"({"file_path":"docs/a.md"})"), J(R"({"output":"# T\n"})"), "\n\n```markdown\n# T\n```\n",
       "Tool use: **read_file** `docs/a.md`"},
      {"read_file", J(R"({"file_path":"Makefile"})"), J(R"({"output":"a ``` b"})"), "\n\n````\na ``` b\n````\n",
       "Tool use: **read_file** `Makefile`"},
      {"glob", J(R"({})"), J(R"({"content":"x.go"})"), "\n\nx.go\n", ""},
      {"search_file_content", J(R"({"pattern":"TODO","include":"*.go"})"), Value(), "",
       "Tool use: **search_file_content** `TODO` in `*.go`"},
      {"list_directory", J(R"({"dir_path":3})"), Value(), "", "Tool use: **list_directory** `3`"},
      {"replace", J(R"({"file_path":"a.go","new_string":")" + two_thousand + R"("})"), Value(),
       "\nPath: `a.go`\n\n```diff\n" + two_thousand + "\n```\n", ""},
      {"smart_edit", J(R"({"new_string":")" + over + R"("})"), Value(),
       "\n```diff\n" + two_thousand + "\n... (truncated)\n```\n", ""},
      {"write_file", J(R"j({"file_path":"m.py","content":"print(1)"})j"), J(R"({"output":"ok"})"),
       "\nPath: `m.py`\n\n```python\nprint(1)\n```\n\nResult: ok\n", ""},
      {"google_web_search", J(R"({"query":"q"})"), Value(), "\nQuery: q\n", ""},
      {"web_fetch", J(R"({"prompt":"get it"})"), Value(), "\nget it\n", ""},
      {"write_todos",
       J(R"({"todos":[{"description":" a ","status":"completed"},{"description":"b","status":"in_progress"},)"
         R"({"description":"c","status":"pending"},7]})"),
       J(R"({"output":"ignored"})"), "\nTodo List:\n- [x] a\n- [⚡] b\n- [ ] c\n", ""},
      {"save_memory", J(R"({"fact":"<x>"})"), Value(), "\n```json\n{\n  \"fact\": \"\\u003cx\\u003e\"\n}\n```\n", ""},
      {"mystery", Value::NewObject(), Value(), "", ""},
  };
  for (auto& c : cases) {
    // A new record for each row keeps a summary set by one tool from showing up in the next, since
    // an empty summary never overwrites an old one.
    spi::schema::ToolInfo tool;
    tool.Name = c.name;
    tool.Input = c.input;
    tool.Output = c.output;
    std::string md = FormatToolAsMarkdown(&tool);
    EXPECT_EQ(md, c.markdown) << c.name;
    // An unset summary and an empty one compare equal here, so this check does not tell them
    // apart.
    EXPECT_EQ(tool.Summary.value_or(""), c.summary) << c.name;
  }
  EXPECT_EQ(FormatToolAsMarkdown(nullptr), "");
}

TEST(ToolMarkdownTest, InputAsString) {
  Value in = J(R"({"s":"t","n":3,"b":true,"z":null,"o":{"b":1,"a":"<"},"l":[1,"x"]})");
  EXPECT_EQ(InputAsString(in, "s"), "t");
  EXPECT_EQ(InputAsString(in, "n"), "3");
  EXPECT_EQ(InputAsString(in, "b"), "true");
  // A null that is present gives the text null, unlike a missing key, which gives an empty string.
  EXPECT_EQ(InputAsString(in, "z"), "null");
  // Keys come out sorted, "a" before "b" although the input has them the other way round, and "<"
  // is escaped.
  EXPECT_EQ(InputAsString(in, "o"), R"({"a":"\u003c","b":1})");
  EXPECT_EQ(InputAsString(in, "l"), R"([1,"x"])");
  EXPECT_EQ(InputAsString(in, "missing"), "");
  // Input that is not an object gives an empty string for whatever key is asked.
  EXPECT_EQ(InputAsString(Value(), "s"), "");
}

}  // namespace
}  // namespace vellumark::providers::geminicli
