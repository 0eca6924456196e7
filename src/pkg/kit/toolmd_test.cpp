/*
 * Pins the exact text the Markdown helpers produce, mostly through tables of inputs and expected
 * strings whose loops print data of the failing row. JSON inputs go through one small parsing
 * helper, while values whose number kind or duplicate keys matter are built by hand. Input lists,
 * results and diffs are also checked for a fence that outgrows the backticks in their content. The
 * tests share no state, so their order is free.
 */
#include "pkg/kit/toolmd.h"

#include <gtest/gtest.h>

#include "pkg/encoding/json.h"

namespace vellumark::kit {
namespace {

using encoding::Value;

// Bad JSON records a failure that shows the text, then a default Value lets the calling test go
// on. ASSERT macros cannot be used in a function that returns a value.
Value J(std::string_view text) {
  auto v = encoding::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

TEST(CodeFenceTest, Table) {
  // The longest single run of backticks decides, not their total: the last row has runs of 1, 2, 4
  // and 3, so its fence is five long. Content ending in a line feed keeps it, which puts an empty
  // line before the closing fence.
  struct Case {
    std::string lang, content, want;
  } cases[] = {
      {"go", "x := 1", "```go\nx := 1\n```"},
      {"", "plain", "```\nplain\n```"},
      {"", "", "```\n\n```"},
      {"md", "has ``` inside", "````md\nhas ``` inside\n````"},
      {"", "a `b` c", "```\na `b` c\n```"},
      {"", "five ````` ticks", "``````\nfive ````` ticks\n``````"},
      {"", "ends with ```", "````\nends with ```\n````"},
      {"sh", "line1\nline2\n", "```sh\nline1\nline2\n\n```"},
      {"", "````", "`````\n````\n`````"},
      {"", "````` then ``", "``````\n````` then ``\n``````"},
      {"", "`a``b````c```d", "`````\n`a``b````c```d\n`````"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeFence(c.lang, c.content), c.want) << c.content;
}

// A tool body: a lead line (a description, "Path: `p`", "Directory: `d`")
// and a fenced block, each only when given.
TEST(LeadAndFenceTest, Table) {
  // With no content the lead still ends in its blank line, and an empty path gives no Path line
  // rather than an empty code span.
  struct Case {
    std::string lead, path, content, want_lead, want_path;
  } cases[] = {
      {"", "", "", "", ""},
      {"Runs tests", "a.go", "", "Runs tests\n\n", "Path: `a.go`\n\n"},
      {"", "", "x", "```go\nx\n```", "```go\nx\n```"},
      {"Runs tests", "a.go", "x", "Runs tests\n\n```go\nx\n```", "Path: `a.go`\n\n```go\nx\n```"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LeadAndFence(c.lead, "go", c.content), c.want_lead) << c.lead << "/" << c.content;
    EXPECT_EQ(PathAndFence(c.path, "go", c.content), c.want_path) << c.path << "/" << c.content;
  }
}

TEST(OutputBlockTest, Table) {
  // The prefix is put in front as given, without a separator. The line feed in the text picks the
  // fenced form, and three backticks inside widen that fence to four.
  struct Case {
    std::string prefix, text, want;
  } cases[] = {
      {"", "done", "Output: done"},
      {"Tool: x\n\n", "done", "Tool: x\n\nOutput: done"},
      {"", "a\nb", "Output:\n```text\na\nb\n```"},
      {"p ", "has ``` and\nmore", "p Output:\n````text\nhas ``` and\nmore\n````"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputBlock(c.prefix, c.text), c.want) << c.text;
}

TEST(TextOrFenceTest, Table) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"  done  ", "  done  "},
      {"a\nb", "```text\na\nb\n```"},
      {"trailing\n", "```text\ntrailing\n\n```"},
      {"has ``` and\nmore", "````text\nhas ``` and\nmore\n````"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOrFence(c.text), c.want) << c.text;
}

// One line stays on the "Result:" line; anything longer goes below it as
// given, a fence included.
TEST(AddResultPrefixTest, Table) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"done", "Result: done"},
      {"", "Result: "},
      {"a\nb", "Result:\na\nb"},
      {"```text\na\nb\n```", "Result:\n```text\na\nb\n```"},
      {"trailing\n", "Result:\ntrailing\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddResultPrefix(c.text), c.want) << c.text;
}

TEST(HTMLEscapeTest, Table) {
  // Escaping twice changes the text: the ampersand of an existing reference is escaped again, so a
  // name must be escaped exactly once.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain name", "plain name"},
      {"<b>&'\"", "&lt;b&gt;&amp;&#39;&#34;"},
      {"a&amp;b", "a&amp;amp;b"},
      {"ünï <x>", "ünï &lt;x&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLEscape(c.in), c.want) << c.in;
}

TEST(InlineCodeTest, Table) {
  // U+00A0 and U+2003 count as white space too. The delimiter is one longer than the longest run
  // inside, so a run of two gets three, and the padding keeps the content's own backticks apart
  // from it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "``"},
      {"   ", "``"},
      {"ls -la", "`ls -la`"},
      {"a`b", "`` a`b ``"},
      {"a``b`c", "``` a``b`c ```"},
      {"  many   blanks\there\n", "`many blanks here`"},
      {"x\u00a0y\u2003z", "`x y z`"},
      {"`", "`` ` ``"},
  };
  for (const auto& c : cases) EXPECT_EQ(InlineCode(c.in), c.want) << c.in;
}

TEST(SanitizeShellOutputTest, Table) {
  // Escape sequences have to go while their ESC is still there; dropping control characters first
  // would leave "[31m" behind as text. A lone CR is dropped, not turned into a line feed. OSC
  // sequences may end in BEL or in ESC and a backslash. The literal with "after" is split because
  // a C++ hex escape takes in every hex digit that follows it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb", "a\nb"},
      {"\x1b[31mred\x1b[0m plain\a", "red plain"},
      {"bell\a" "fin", "bellfin"},
      {"lone\rcr", "lonecr"},
      {"tab\tkept\n", "tab\tkept\n"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b[2K\x1b[1Gprogress", "progress"},
      {"del\x7f c1\xc2\x85" "end", "del c1end"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\x1b(Bcharset", "charset"},
      {"trailing esc\x1b", "trailing esc"},
      // A C1 lead byte that starts a printable character is kept.
      {"\xc2\xa9 2026\tok\n", "\xc2\xa9 2026\tok\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeShellOutput(c.in), c.want) << c.in;
}

TEST(StringValueTest, KindsAndOrder) {
  Value in = Value::NewObject();
  in.Set("s", "text");
  in.Set("empty", "");
  in.Set("i", Value(int64_t{-42}));
  in.Set("u", Value(uint64_t{7}));
  in.Set("f3", Value(3.0));
  in.Set("f25", Value(2.5));
  in.Set("big", Value(1e21));
  in.Set("tiny", Value(1e-6));
  in.Set("b", Value(true));
  in.Set("n", Value());
  in.Set("list", Value(encoding::Array{Value("x")}));
  in.Set("map", Value::NewObject());

  EXPECT_EQ(StringValue(in, {"s"}), "text");
  EXPECT_EQ(StringValue(in, {"i"}), "-42");
  EXPECT_EQ(StringValue(in, {"u"}), "7");
  EXPECT_EQ(StringValue(in, {"f3"}), "3");
  EXPECT_EQ(StringValue(in, {"f25"}), "2.5");
  // Very large and small doubles are written in full digits here, unlike in ToolInputValueString.
  EXPECT_EQ(StringValue(in, {"big"}), "1000000000000000000000");
  EXPECT_EQ(StringValue(in, {"tiny"}), "0.000001");
  EXPECT_EQ(StringValue(in, {"b"}), "true");
  // A text that is present but empty ends the search, while lists, maps, nulls and missing keys
  // are passed over.
  EXPECT_EQ(StringValue(in, {"empty", "s"}), "");
  EXPECT_EQ(StringValue(in, {"list", "s"}), "text");
  EXPECT_EQ(StringValue(in, {"map", "n", "missing", "i"}), "-42");
  EXPECT_EQ(StringValue(in, {"missing"}), "");
  EXPECT_EQ(StringValue(Value(), {"s"}), "");
  EXPECT_EQ(StringValue(in, std::vector<std::string>{"nope", "s"}), "text");

  // Numbers read from JSON are floating point.
  Value parsed = J(R"({"a":3.0,"b":1e2,"c":12,"d":-0.5,"e":123456789012})");
  EXPECT_EQ(StringValue(parsed, {"a"}), "3");
  EXPECT_EQ(StringValue(parsed, {"b"}), "100");
  EXPECT_EQ(StringValue(parsed, {"c"}), "12");
  EXPECT_EQ(StringValue(parsed, {"d"}), "-0.5");
  EXPECT_EQ(StringValue(parsed, {"e"}), "123456789012");
}

TEST(StringListTest, Table) {
  auto l = StringList(J(R"(["a","b"])"));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<std::string>{"a", "b"}));
  // An empty array is a valid list, distinct from nullopt; one element that is not a text rejects
  // the whole array.
  auto empty = StringList(J("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(StringList(J(R"(["a",1])")));
  EXPECT_FALSE(StringList(J(R"("a")")));
  EXPECT_FALSE(StringList(Value()));
}

TEST(WithoutKeysTest, CopiesWithoutNamedKeys) {
  Value in = J(R"({"a":1,"b":2,"c":3})");
  // Naming an absent key has no effect, and the input keeps all three of its entries.
  Value out = WithoutKeys(in, {"b", "zz"});
  EXPECT_EQ(encoding::Encode(out), R"({"a":1,"c":3})");
  EXPECT_EQ(in.Size(), 3u);
  EXPECT_TRUE(WithoutKeys(Value(), {"a"}).IsObject());
  EXPECT_EQ(WithoutKeys(Value(), {"a"}).Size(), 0u);
}

TEST(NormalizeToolNameTest, Table) {
  EXPECT_EQ(NormalizeToolName("Read_File"), "readfile");
  EXPECT_EQ(NormalizeToolName("web-search"), "websearch");
  EXPECT_EQ(NormalizeToolName("  Multi Edit\t"), "multiedit");
  EXPECT_EQ(NormalizeToolName(""), "");
  EXPECT_EQ(NormalizeToolName("\u00c9DIT_Fichier"), "\u00e9ditfichier");
}

TEST(TodoSymbolTest, Table) {
  EXPECT_EQ(TodoSymbol(" Completed "), "x");
  EXPECT_EQ(TodoSymbol("done"), "x");
  EXPECT_EQ(TodoSymbol("in_progress"), "\u26A1");
  EXPECT_EQ(TodoSymbol("ACTIVE"), "\u26A1");
  EXPECT_EQ(TodoSymbol("pending"), " ");
  EXPECT_EQ(TodoSymbol(""), " ");
  EXPECT_EQ(TodoSymbol("\tDONE\n"), "x");
}

TEST(LanguageFromPathTest, Table) {
  // Some extensions map to a language name; others, such as go or bashrc, come back themselves in
  // lower case. A dot file's name counts as its extension, a dot in a directory name does not
  // count, and a final dot gives none.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"main.c", "c"},          {"x.h", "c"},
      {"a.cc", "cpp"},          {"a.cpp", "cpp"},
      {"a.hpp", "cpp"},         {"Prog.cs", "csharp"},
      {"app.js", "javascript"}, {"app.jsx", "javascript"},
      {"app.ts", "typescript"}, {"src/App.TSX", "typescript"},
      {"README.md", "markdown"}, {"s.py", "python"},
      {"s.rb", "ruby"},         {"lib.rs", "rust"},
      {"ci.yml", "yaml"},       {"ci.yaml", "yaml"},
      {"main.go", "go"},        {"data.JSON", "json"},
      {"run.sh", "sh"},         {"/home/u/.bashrc", "bashrc"},
      {"Makefile", ""},         {"dir.d/file", ""},
      {"name.", ""},            {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageFromPath(c.path), c.want) << c.path;
}

TEST(FormatDiffBlockTest, Table) {
  EXPECT_EQ(FormatDiffBlock("a\nb", "c"), "```diff\n-a\n-b\n+c\n```");
  // The text "a\n" splits into "a" and an empty piece, hence the bare "-" line, while a wholly
  // empty text contributes no line.
  EXPECT_EQ(FormatDiffBlock("a\n", ""), "```diff\n-a\n-\n```");
  EXPECT_EQ(FormatDiffBlock("", ""), "```diff\n\n```");
  EXPECT_EQ(FormatDiffBlock("", "x\r\ny"), "```diff\n+x\r\n+y\n```");
  // The fence has to outgrow the runs of both texts: four backticks give five.
  EXPECT_EQ(FormatDiffBlock("```", "````"), "`````diff\n-```\n+````\n`````");
}

TEST(RenderGenericJSONTest, Table) {
  Value in = J(R"({"z":1,"a":"<b>","skip":true})");
  EXPECT_EQ(RenderGenericJSON(in, {"skip"}), "```json\n{\n  \"a\": \"\\u003cb\\u003e\",\n  \"z\": 1\n}\n```");
  EXPECT_EQ(RenderGenericJSON(J(R"({"only":1})"), {"only"}), "");
  EXPECT_EQ(RenderGenericJSON(Value(), {}), "");
  EXPECT_EQ(RenderGenericJSON(J("{}"), std::vector<std::string>{}), "");
}

TEST(ToolInputValueStringTest, Table) {
  EXPECT_EQ(ToolInputValueString(Value("t")), "t");
  EXPECT_EQ(ToolInputValueString(Value(false)), "false");
  EXPECT_EQ(ToolInputValueString(Value()), "<nil>");
  EXPECT_EQ(ToolInputValueString(Value(int64_t{1000000})), "1000000");
  EXPECT_EQ(ToolInputValueString(Value(1e5)), "100000");
  // These doubles switch to an exponent between 1e5 and 1e6, while the integer 1000000 above keeps
  // its digits, so the kind of a number changes its text.
  EXPECT_EQ(ToolInputValueString(Value(1e6)), "1e+06");
  EXPECT_EQ(ToolInputValueString(Value(1e-4)), "0.0001");
  EXPECT_EQ(ToolInputValueString(Value(1e-5)), "1e-05");
  EXPECT_EQ(ToolInputValueString(Value(2.5)), "2.5");
  // Read from JSON: floating point, as the agent's JSON decoder gives it.
  EXPECT_EQ(ToolInputValueString(J("[2000000]").AsArray()[0]), "2e+06");
  EXPECT_EQ(ToolInputValueString(J(R"(["a",1,{"k":"<"}])")), R"(["a",1,{"k":"\u003c"}])");
}

TEST(ToolInputValueStringTest, LongJSONIsIndented) {
  // Compact JSON of exactly 80 bytes stays compact; 81 bytes is indented.
  Value v80(encoding::Array{Value(std::string(76, 'x'))});
  // 76 letters, two quotes and two brackets make 80 bytes; the assertion guards the count the
  // boundary check rests on.
  ASSERT_EQ(encoding::Encode(v80).size(), 80u);
  EXPECT_EQ(ToolInputValueString(v80), encoding::Encode(v80));
  Value v81(encoding::Array{Value(std::string(77, 'x'))});
  ASSERT_EQ(encoding::Encode(v81).size(), 81u);
  EXPECT_EQ(ToolInputValueString(v81), "[\n  \"" + std::string(77, 'x') + "\"\n]");

  Value in = Value::NewObject();
  in.Set("a", v80);
  in.Set("b", v81);
  // Indenting puts line feeds into the second value, so it moves to a fence below its key.
  EXPECT_EQ(RenderToolInputList(in), "\n**Input:**\n\n- a: `" + encoding::Encode(v80) + "`\n- b:\n\n```\n[\n  \"" +
                                         std::string(77, 'x') + "\"\n]\n```\n\n");
}

TEST(RenderToolInputListTest, Table) {
  EXPECT_EQ(RenderToolInputList(J(R"({"_cwd":"/x"})")), "");
  EXPECT_EQ(RenderToolInputList(Value()), "");

  Value in = Value::NewObject();
  in.Set("b", "two  inner");
  in.Set("a", Value(int64_t{2}));
  in.Set("_cwd", "/w");
  // Two blanks inside a plain value survive, whereas the value with backticks in the next case has
  // them collapsed.
  EXPECT_EQ(RenderToolInputList(in), "\n**Input:**\n\n- a: `2`\n- b: `two  inner`\n");

  Value multi = J(R"({"command":"echo 1\necho 2","q":"use `x`  here","":"empty key"})");
  // Keys are sorted, so the empty key leads, and a value with a line feed gets a fence without a
  // language.
  EXPECT_EQ(RenderToolInputList(multi),
            "\n**Input:**\n\n- : `empty key`\n- command:\n\n```\necho 1\necho 2\n```\n\n- q: `` use `x` here ``\n");

  Value fenced = J(R"({"code":"```\ninner\n```"})");
  EXPECT_EQ(RenderToolInputList(fenced), "\n**Input:**\n\n- code:\n\n````\n```\ninner\n```\n````\n\n");
}

TEST(RenderToolResultTest, Table) {
  EXPECT_EQ(RenderToolResult(" \n\t\n"), "");
  EXPECT_EQ(RenderToolResult(""), "");
  // Trailing line feeds and blanks are cut, but leading blanks stay, and so does the final CR in
  // the next check.
  EXPECT_EQ(RenderToolResult("ok\n\n  "), "\n**Result:**\n\n```\nok\n```\n");
  EXPECT_EQ(RenderToolResult("  lead\r"), "\n**Result:**\n\n```\n  lead\r\n```\n");
  EXPECT_EQ(RenderToolResult("has ```"), "\n**Result:**\n\n````\nhas ```\n````\n");

  // 2001 characters of two bytes each are cut to 2000, or 4000 bytes, so the cap counts code
  // points. The truncation note lands inside the fence.
  std::string two_byte;
  for (int i = 0; i < 2001; ++i) two_byte += "\xc3\xa9";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(RenderToolResult(two_byte), "\n**Result:**\n\n```\n" + kept + "\n\u2026 (output truncated)\n```\n");
}

TEST(CapRunesTest, Table) {
  EXPECT_EQ(CapRunes("hello", 0), "hello");
  EXPECT_EQ(CapRunes("hello", -1), "hello");
  EXPECT_EQ(CapRunes("hello", 5), "hello");
  EXPECT_EQ(CapRunes("hello", 3), "hel\n\u2026 (output truncated)");
  // More bytes than the limit but not more code points: unchanged.
  EXPECT_EQ(CapRunes("\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(CapRunes("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9\n\u2026 (output truncated)");
}

TEST(JSONTextTest, Table) {
  EXPECT_EQ(JSONText(Value("plain <text>")), "plain <text>");
  EXPECT_EQ(JSONText(Value(true)), "true");
  EXPECT_EQ(JSONText(Value()), "null");
  EXPECT_EQ(JSONText(J(R"({"b":1,"a":[1,"&"]})")), R"({"a":[1,"\u0026"],"b":1})");
}

TEST(JoinTextsTest, Table) {
  // JoinTexts gives empty parts their separators too: "", "b" and "" yield a line feed on both
  // sides of b.
  struct Case {
    std::vector<std::string> parts;
    std::string sep, all, non_empty;
  } cases[] = {
      {{}, ", ", "", ""},
      {{"a"}, ", ", "a", "a"},
      {{"a", "b", "c"}, "\n\n", "a\n\nb\n\nc", "a\n\nb\n\nc"},
      {{"", "b", ""}, "\n", "\nb\n", "b"},
      {{" ", ""}, "|", " |", " "},  // blank is not empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinTexts(c.parts, c.sep), c.all) << c.all;
    EXPECT_EQ(JoinNonEmpty(c.parts, c.sep), c.non_empty) << c.non_empty;
  }
}

// A tool call's Markdown from its input and its "content" output, as the
// agents whose output is one text show it.
TEST(JoinToolCallTest, InputAndOutputHalves) {
  // A half counts as absent when it is blank after trimming, when content is not a text or when
  // the output is not an object; the blank line between the halves then goes too.
  struct Case {
    std::string input, output, want;
  } cases[] = {
      {"Path: `a`", R"({"content":"done"})", "Path: `a`\n\nOutput: done"},
      {"  Path: `a`\n", R"({"content":"  one\ntwo \n"})", "Path: `a`\n\nOutput:\n```text\none\ntwo\n```"},
      {"Path: `a`", R"({"content":" \n "})", "Path: `a`"},
      {"Path: `a`", R"({"content":7})", "Path: `a`"},
      {"Path: `a`", R"("done")", "Path: `a`"},
      {" \n", R"({"content":"done"})", "Output: done"},
      {"", "null", ""},
  };
  for (const auto& c : cases) {
    // Held in a named variable because ToolOutputContent returns a view, which must not outlive
    // the value it points into.
    const Value output = J(c.output);
    auto after = [&](std::string_view prefix) {
      const std::string_view text = ToolOutputContent(output);
      // Returning nothing, not even the prefix, tells JoinToolCall that there is no output, so it
      // gives the trimmed input alone.
      return text.empty() ? std::string() : OutputBlock(prefix, text);
    };
    EXPECT_EQ(JoinToolCall(c.input, after), c.want) << c.input << " / " << c.output;
  }
}

TEST(RenderToolInputTest, PicksByNormalizedNameElseFallback) {
  // Table keys must already be in normalized form, since the lookup normalizes the name of the
  // called tool to match them.
  const ToolInputRenderers table = {{"readfile", [](const Value&) { return std::string("read"); }}};
  auto fallback = [](const Value&) { return std::string("generic"); };
  EXPECT_EQ(RenderToolInput(table, "Read_File", Value(), fallback), "read");
  EXPECT_EQ(RenderToolInput(table, " read-file ", Value(), fallback), "read");
  EXPECT_EQ(RenderToolInput(table, "write_file", Value(), fallback), "generic");
}

TEST(SortedMembersTest, LaterDuplicateWins) {
  Value v = Value::NewObject();
  // Appending directly makes the key b really occur twice. The result holds pointers to the
  // members of v, so v must stay alive and unchanged while m is used.
  v.AsObject().emplace_back("b", Value(1));
  v.AsObject().emplace_back("a", Value(2));
  v.AsObject().emplace_back("b", Value(3));
  auto m = SortedMembers(v);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].first, "a");
  EXPECT_EQ(m[1].first, "b");
  EXPECT_EQ(m[1].second->AsInt(), 3);
}

}  // namespace
}  // namespace vellumark::kit
