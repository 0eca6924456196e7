// The tool Markdown of Codex calls: types, output parsing, and the summary
// and block of each renderer, byte for byte.
#include <gtest/gtest.h>

#include "pkg/providers/codexcli/renderers.h"

namespace vellumark::providers::codexcli {
namespace {

using encoding::Value;

Value J(std::string_view json) { return encoding::Parse(json).value(); }

TEST(CodexRenderers, ToolTypesAndOutputParsing) {
  EXPECT_EQ(ClassifyToolType("exec_command"), "shell");
  EXPECT_EQ(ClassifyToolType("apply_patch"), "write");
  EXPECT_EQ(ClassifyToolType("list_mcp_resources"), "generic");
  // Names are matched with their case, so a capital letter is enough to miss the table.
  EXPECT_EQ(ClassifyToolType("Shell"), "unknown");

  // Each value is the JSON of a recorded output. A string that encodes an object is decoded, but a
  // value that is itself an object gives none, as does a number. In the list row, the 5 and the
  // item without text are skipped, leaving "[image]" and "hi" joined by a newline.
  struct Case {
    const char* value;  // nullptr: absent
    const char* want;   // nullptr: none
  } cases[] = {
      {nullptr, nullptr},
      {R"([{"type":"input_image"},{"type":"input_text","text":"hi"},5,{"type":"x"}])", R"({"raw":"[image]\nhi"})"},
      {R"([{"type":"x"}])", nullptr},
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"("null")", nullptr},
      {R"("[1,2]")", R"({"raw":"[1,2]"})"},
      {R"("plain")", R"({"raw":"plain"})"},
      {R"("")", nullptr},
      {"42", nullptr},
      {R"({"a":1})", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<Value> v;
    if (c.value) v = J(c.value);
    // A null pointer stands for an absent output, which differs from a JSON value that holds an
    // empty string, though both give none.
    auto got = ParseToolOutput(v ? &*v : nullptr);
    if (!c.want) {
      EXPECT_FALSE(got) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value;
      // Comparing encoded text checks the keys and values of the result at once.
      EXPECT_EQ(encoding::Encode(*got), c.want) << c.value;
    }
  }
}

TEST(CodexRenderers, SummaryAndMarkdown) {
  // 1000 runes over the cap, so the expected block holds exactly 5000 letters and then the
  // truncation note.
  const std::string big(6000, 'x');
  // Exactly 5000 runes but 10000 bytes in UTF-8: a cap that counted bytes, or one that cut at 5000
  // runes instead of beyond them, would change this text.
  const std::string multi = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "é";
    return s;
  }();
  // Puts a deletion between two file sections to check that order is kept and that the deletion
  // closes the section before it. The section after the end marker must not appear in the expected
  // text.
  const std::string patch =
      "*** Begin Patch\n*** Add File: a.txt\n+one\n+two\n*** Delete File: old.txt\n*** Update File: b.go\n@@\n-x\n+y\n"
      "*** End Patch\n*** Add File: after.txt\n+z\n";
  // Input and output are JSON texts. The expected summary and markdown are the trimmed results, so
  // the newline a renderer leaves at the end is missing when no output follows. Between blocks it
  // stays: in the patch row the section's two newlines and the joining one put three before the
  // output's fence.
  struct Case {
    const char* name;
    std::string tool;
    std::string input;   // "" = absent
    std::string output;  // "" = absent
    std::string summary;
    std::string markdown;
  } cases[] = {
      {"single-line shell without output", "shell_command", R"({"command":"ls -la"})", "",
       "Tool use: **shell_command** `ls -la`", ""},
      {"multi-line shell with output", "shell_command", R"({"command":"a\nb"})", R"({"raw":"out"})", "",
       "```bash\na\nb\n```\n```\nout\n```"},
      {"exec_command cmd", "exec_command", R"({"cmd":"pwd"})", R"({"raw":"  \n "})", "Tool use: **exec_command** `pwd`",
       ""},
      {"shell with a list command is generic JSON", "shell", R"({"command":["ls"]})", "", "",
       "```json\n{\n  \"command\": [\n    \"ls\"\n  ]\n}\n```"},
      {"JSON output without raw", "unknown_tool", "", R"({"b":1,"a":"x"})", "",
       "```json\n{\n  \"a\": \"x\",\n  \"b\": 1\n}\n```"},
      {"output with backticks gets a longer fence", "view_image", R"({"path":"/p/i.png"})", R"({"raw":"a```b"})", "",
       "/p/i.png\n\n````\na```b\n````"},
      {"long output capped at 5000 runes", "x", "", R"({"raw":")" + big + "\"}", "",
       "```\n" + std::string(5000, 'x') + "\n… (output truncated)\n```"},
      {"5000 multi-byte runes stay whole", "x", "", R"({"raw":")" + multi + "\"}", "", "```\n" + multi + "\n```"},
      {"custom tool input", "my_tool", R"({"input":"free text"})", "", "", "Input:\n```\nfree text\n```"},
      {"custom tool with empty input and no output", "my_tool", R"({"input":""})", "", "", ""},
      {"patch", "apply_patch", R"({"input":)" + encoding::Encode(Value(patch)) + "}", R"({"raw":"Done"})", "",
       "**Add: `a.txt`**\n\n```diff\n+one\n+two\n```\n\n**Delete: `old.txt`**\n\n**Update: `b.go`**\n\n```diff\n@@\n"
       "-x\n+y\n```\n\n\n```\nDone\n```"},
      {"patch header followed by a header renders no section", "apply_patch",
       R"({"input":"*** Begin Patch\n*** Add File: e.txt\n*** Update File: f.txt\n+q\n*** End Patch"})", "", "",
       "**Update: `f.txt`**\n\n```diff\n+q\n```"},
      {"patch cut off before its end still shows its last section", "apply_patch",
       R"({"input":"*** Begin Patch\n*** Update File: g.txt\n+w"})", "", "", "**Update: `g.txt`**\n\n```diff\n+w\n```"},
      {"text without Begin Patch renders only the output", "apply_patch", R"({"input":"*** Add File: x\n+1"})",
       R"({"raw":"ok"})", "", "```\nok\n```"},
      {"plan", "update_plan",
       R"({"plan":[{"step":"a","status":"completed"},{"step":"b","status":"in_progress"},{"step":"c","status":"pending"},{"status":"completed"}]})",
       "", "", "**Agent task list:**\n- [X] a\n- [⚡] b\n- [ ] c"},
      {"empty plan is generic JSON", "update_plan", R"({"plan":[]})", "", "", "```json\n{\n  \"plan\": []\n}\n```"},
      {"questions with answers", "request_user_input",
       R"({"questions":[{"id":"q1","header":"Pick","question":"Which?","options":[{"label":"A","description":"first"},{"label":"B"}]},{"id":"q2","question":"Why?"}]})",
       R"({"answers":{"q1":{"answers":["A"]},"q2":{"answers":["x","","y"]},"q0":{"answers":["late"]}}})", "",
       "**Pick:** Which?\n\n- A: first\n- B\n\n**Answer:** A\n\n**Why?**\n\n**Answer:**\n- x\n- y\n\n**Answer (q0):** late"},
      {"questions without output", "request_user_input", R"({"questions":[{"id":"q1","question":"Go?"}]})", "", "",
       "**Go?**"},
      {"questions with an output without answers", "request_user_input",
       R"({"questions":[{"id":"q1","question":"Go?"}]})", R"({"raw":"cancelled"})", "", "**Go?**\n\n**Answer:** _No answer_"},
      {"no questions: generic JSON and the output", "request_user_input", R"({"other":1})", R"({"raw":"r"})", "",
       "```json\n{\n  \"other\": 1\n}\n```\n```\nr\n```"},
  };
  for (const auto& c : cases) {
    // A fresh tool for each row, because rendering may add "command" to a shell tool's input and
    // that must not reach the next case.
    spi::schema::ToolInfo tool;
    tool.Name = c.tool;
    // An empty text leaves the field at its default null value, which the renderer takes as
    // absent. This is different from a row such as {"input":""}, where the input is present but
    // has nothing to show.
    if (!c.input.empty()) tool.Input = J(c.input);
    if (!c.output.empty()) tool.Output = J(c.output);
    auto [summary, markdown] = FormatToolWithSummary(tool);
    // The case name is added to the message because all rows share these two checks and the line
    // alone would not tell which one failed.
    EXPECT_EQ(summary, c.summary) << c.name;
    EXPECT_EQ(markdown, c.markdown) << c.name;
  }
}

}  // namespace
}  // namespace vellumark::providers::codexcli
