/*
 * Checks the renderers through their three public functions, comparing whole Markdown strings so
 * that blank lines, fences and the order of the parts are all pinned. Most cases are rows of one
 * table, each giving a tool name with its input and output as JSON and the exact text and summary
 * expected. The cap on long output and the path hints have tests of their own, since they need
 * built values or other results.
 */
#include "pkg/providers/opencode/renderers.h"

#include <gtest/gtest.h>

namespace vellumark::providers::opencode {
namespace {

namespace schema = spi::schema;

// The parse result is unwrapped without a check, so a literal passed here has to be valid JSON.
encoding::Value J(const char* text) { return encoding::Parse(text).value(); }

// An empty input or output leaves that field of the call as it was constructed, which is not the
// same as passing an empty JSON object.
struct Case {
  const char* name;
  const char* input;   // JSON or "" for none
  const char* output;  // JSON or "" for none
  const char* want;
  // A null pointer asserts that the field stays unset, not that it holds an empty string.
  const char* summary;  // nullptr: none
};

// Rows differ in small ways on purpose. The exit notice, for example, disappears when the metadata
// has an exit code and stays in the fence when it has none, so a change to one renderer should
// keep both rows passing.
TEST(OpenCodeRenderers, ToolMarkdown) {
  const Case cases[] = {
      {"mystery", "", "", "", nullptr},
      {"mystery", "", R"({"status":"completed","texts":["r"]})", "\nResult:\n\n```text\nr\n```\n", nullptr},
      // The recorded name is shown; the normalised one decides.
      {"Web-Search", R"({"query":"q"})", R"({"status":"completed","texts":["no hits"]})",
       "\nResult:\n\n```text\nno hits\n```\n", "Tool use: **Web-Search** `q`"},
      {"web_search", R"({"query":"q"})",
       R"({"status":"completed","texts":["## [A\u200b  title](http://a)\nexcerpt\n"],"metadata":{"provider":"exa"}})",
       "\nProvider: `exa`\n\n1 results:\n\n- [A title](http://a)\n\n```markdown\n  excerpt\n```\n", "Tool use: **web_search** `q`"},
      // An error wins over the running status.
      {"shell", R"({"command":"ls"})", R"({"status":"running","error":"denied","texts":["\u001b[31mred"]})",
       "\n```bash\nls\n```\n\n**Error:** denied\n\nResult:\n\n```text\nred\n```\n", nullptr},
      {"grep", R"({"pattern":"x","path":"src"})", R"({"status":"streaming","files":["f"]})",
       "\nPath: `src`\n\n_Still running._\n", "Tool use: **grep** `x`"},
      {"shell", R"({"partialInput":"{\"comm"})", R"({"status":"pending"})",
       "\nArguments (still streaming):\n\n```text\n{\"comm\n```\n", nullptr},
      {"shell", R"({"command":"false"})",
       R"({"status":"completed","texts":["oops","Command exited with code 1."],"metadata":{"exit":1,"truncated":true}})",
       "\n```bash\nfalse\n```\n\nResult:\n\n```text\noops\n```\n\n[Output truncated by OpenCode]\n\nExit code: 1\n", nullptr},
      // Several texts are joined by line feeds; the exit notice is dropped
      // wherever it stands once the exit code is known.
      {"shell", R"({"command":"make"})",
       R"({"status":"completed","texts":["a","Command exited with code 2.","b"],"metadata":{"exit":2}})",
       "\n```bash\nmake\n```\n\nResult:\n\n```text\na\nb\n```\n\nExit code: 2\n", nullptr},
      {"mystery", "", R"({"status":"completed","texts":["x","","y"]})", "\nResult:\n\n```text\nx\n\ny\n```\n", nullptr},
      {"mystery", "", R"({"status":"completed","texts":["x",1]})", "", nullptr},
      {"shell", R"({"command":"false"})", R"({"status":"completed","texts":["Command exited with code 1."]})",
       "\n```bash\nfalse\n```\n\nResult:\n\n```text\nCommand exited with code 1.\n```\n", nullptr},
      {"edit", R"({"path":"a.go","replaceAll":true,"oldString":"x","newString":"y"})",
       R"({"status":"completed","texts":["Edit applied."],"metadata":{"files":[{"patch":"@@ -1 +1 @@\n-x\n+y\n\n"}]}})",
       "\nReplace all: `true`\n\n```diff\n@@ -1 +1 @@\n-x\n+y\n```\n\nResult: Edit applied.\n", "Tool use: **edit** `a.go`"},
      {"write", R"({"path":"a.py","content":"print(1)\n"})", R"({"status":"completed","texts":["Wrote\nfile"]})",
       "\n```python\nprint(1)\n```\n\nResult:\n\n```text\nWrote\nfile\n```\n", "Tool use: **write** `a.py`"},
      {"read", R"({"path":"a.go"})", R"({"status":"completed","texts":["Read file a.go"]})", "\nRead file a.go\n",
       "Tool use: **read** `a.go`"},
      {"read", R"({"path":"a.go","offset":3})", R"({"status":"completed","texts":["Read file a.go\npackage a"]})",
       "\nOffset: `3`\n\nRead file a.go\n\n```go\npackage a\n```\n", "Tool use: **read** `a.go`"},
      {"skill", R"({"id":"s"})",
       R"({"status":"completed","texts":["<skill_content name=\"s\">\nBody\nBase directory for this skill: /x\n<skill_files></skill_files></skill_content>"],"metadata":{"directory":"/x"}})",
       "\nDirectory: `/x`\n\nResult:\n\n```markdown\nBody\n```\n", "Tool use: **skill** `s`"},
      {"execute", R"({"code":"1+1"})", R"({"status":"completed","texts":["{\"a\":1}"],"metadata":{"toolCalls":[{"tool":"read","status":"ok"}]}})",
       "\n```javascript\n1+1\n```\n\nResult:\n\n```json\n{\"a\":1}\n```\n\nTool calls:\n\n- `read` — ok\n", nullptr},
      {"execute", R"({})", R"({"status":"completed","texts":["bad"],"metadata":{"error":true}})", "\n**Error:** bad\n", nullptr},
      {"question", R"({"questions":[{"header":"H","question":"Pick?","options":[{"label":"A","description":"first"},{"label":" "}]}]})",
       R"({"status":"completed","metadata":{"answers":[["A","B"]]}})", "\n**Pick?**\n- A — first\n\nAnswer: A, B\n",
       "Tool use: **question** `H`"},
      {"subagent", R"({"description":"d","agent":"explore","prompt":"go"})",
       R"({"status":"completed","texts":["<subagent sessionID=\"ses_1\" state=\"done\">\nfound it\n</subagent>"]})",
       "\nAgent: `explore`\n\nPrompt:\n\n```text\ngo\n```\n\nSubagent session: `ses_1` (done)\n\nResult:\n\n```markdown\nfound it\n```\n",
       "Tool use: **subagent** `d`"},
      {"webfetch", R"({"url":"http://x","format":"html"})", R"({"status":"completed","texts":["<p>"]})",
       "\nFormat: `html`\n\nResult:\n\n```html\n<p>\n```\n", "Tool use: **webfetch** `http://x`"},
  };
  // Each row gets a fresh call, so a summary set by one row cannot leak into the next.
  for (const Case& c : cases) {
    schema::ToolInfo t;
    t.Name = c.name;
    if (*c.input) t.Input = J(c.input);
    if (*c.output) t.Output = J(c.output);
    // Has to run before the summary checks, because this call is what fills in Summary. The
    // message prints the row's name, input and output, since several rows share a tool name.
    EXPECT_EQ(FormatToolAsMarkdown(&t), c.want) << c.name << " " << c.input << " " << c.output;
    if (c.summary) {
      // value_or turns a missing summary into a plain mismatch instead of an exception.
      EXPECT_EQ(t.Summary.value_or(""), c.summary) << c.name;
    } else {
      EXPECT_FALSE(t.Summary.has_value()) << c.name;
    }
  }
}

// Uses glob with no input, so there is neither a summary nor a body and the result block is all
// that is rendered.
TEST(OpenCodeRenderers, ResultsAreCappedInsideTheFence) {
  schema::ToolInfo t;
  t.Name = "glob";
  t.Output = encoding::Value::NewObject();
  encoding::Value texts = encoding::Value::NewArray();
  // One character over the cap. Each takes one byte, so the text exceeds the limit in bytes and in
  // code points alike and reaches the cutting path.
  texts.Push(std::string(20001, 'z'));
  t.Output.Set("texts", std::move(texts));
  std::string md = FormatToolAsMarkdown(&t);
  // Looks for the kept text, the notice and the closing fence in a row, which proves that the
  // notice stands inside the fence and that the fence is still closed.
  EXPECT_NE(md.find(std::string(20000, 'z') + "\n… (output truncated)\n```"), std::string::npos);
  // A run of 20,001 would mean that nothing had been cut.
  EXPECT_EQ(md.find(std::string(20001, 'z')), std::string::npos);
}

// The names are spelled in mixed forms to show that they are normalised before they are compared.
TEST(OpenCodeRenderers, TypesAndPathHints) {
  EXPECT_EQ(ToolType("Web-Fetch"), "read");
  EXPECT_EQ(ToolType("apply_patch"), "unknown");
  EXPECT_EQ(ToolType("SubAgent"), "generic");
  // The workspace root is taken off the front, which leaves a relative path.
  EXPECT_EQ(ToolPathHints("read", J(R"({"path":"/w/src/a.go"})"), "/w"), (std::vector<std::string>{"src/a.go"}));
  // The command names b, a and then a again as the target of the redirection; the hints come back
  // sorted and without the repeat.
  EXPECT_EQ(ToolPathHints("shell", J(R"({"command":"touch b a && echo x > a"})"), "/w"),
            (std::vector<std::string>{"a", "b"}));
  // A path in the input is ignored for a tool that is not among those known to touch files.
  EXPECT_TRUE(ToolPathHints("websearch", J(R"({"path":"x"})"), "/w").empty());
}

}  // namespace
}  // namespace vellumark::providers::opencode
