/*
 * Drives the terminal UI helpers without a terminal: raw bytes go into KeyDecoder, key messages
 * into TextInput and Viewport, and strings into the cell and Markdown functions, and the results
 * are compared exactly or against a width. The component tests are sequences, so each expectation
 * depends on the keys sent before it. Escape bytes are written out in the inputs and expected
 * strings, so a change in where a colour opens or resets also shows up as a failure.
 */
#include <gtest/gtest.h>

#include "pkg/tui/tui.h"

namespace vellumark::tui {
namespace {

std::vector<std::string> Names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (auto& k : keys) out.push_back(k.name);
  return out;
}

TEST(KeyDecoderTest, BytesBecomeKeys) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  } cases[] = {
      {"ab", {"a", "b"}},
      {" ", {"space"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x03", {"ctrl+c"}},
      {"\x15", {"ctrl+u"}},
      {"\x1b[A\x1b[B\x1bOC\x1b[D", {"up", "down", "right", "left"}},
      {"\x1b[5~\x1b[6~\x1b[H\x1b[F\x1b[1~\x1b[4~", {"pgup", "pgdown", "home", "end", "home", "end"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x1b", {"esc"}},  // the second ESC waits for the time-out
      {"é中😀", {"é", "中", "😀"}},
      {"\xff", {"\xef\xbf\xbd"}},  // invalid UTF-8 becomes U+FFFD
      {"\x1b[99;99X", {}},         // unknown sequences are dropped
  };
  for (auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(Names(d.Feed(c.bytes)), c.keys) << c.bytes;
  }
}

// Flush stands in for the escape time-out here. It also empties the buffer, so the split character
// afterwards starts from a clean state.
TEST(KeyDecoderTest, LoneEscapeWaitsAndSplitInputJoins) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  // The rest of a sequence arriving later still makes one key.
  EXPECT_EQ(Names(d.Feed("[B")), std::vector<std::string>{"down"});
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"esc"});
  // A character split across reads.
  EXPECT_TRUE(d.Feed("\xe4\xb8").empty());
  EXPECT_EQ(Names(d.Feed("\xad")), std::vector<std::string>{"中"});
}

TEST(KeyDecoderTest, BracketedPasteIsOneKey) {
  KeyDecoder d;
  std::string big(5000, 'x');
  // The paste is spread over three reads. The second ends in four of the six bytes of the end
  // marker, so the decoder must hold them back instead of adding them to the text, and the third
  // read completes the marker and goes on with an ordinary key.
  auto keys = d.Feed("\x1b[200~line one\nline two " + big.substr(0, 2000));
  EXPECT_TRUE(keys.empty());
  keys = d.Feed(big.substr(2000) + "\x1b[20");
  EXPECT_TRUE(keys.empty());
  keys = d.Feed("1~q");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "paste");
  EXPECT_EQ(keys[0].text, "line one\nline two " + big);
  EXPECT_EQ(keys[1].name, "q");
}

TEST(CellsTest, WidthsClipsAndCuts) {
  EXPECT_EQ(Width("\x1b[1;38;5;213mab\x1b[0m"), 2);
  EXPECT_EQ(Width("中文😀"), 6);
  struct Case {
    std::string in;
    int cells;
    std::string visible;
  } cases[] = {
      {"hello", 3, "hel"},
      {"中文字", 5, "中文"},  // a wide character never straddles the edge
      {"\x1b[31mred\x1b[0m text", 4, "red "},
      {"ok", 10, "ok"},
      {"x", 0, ""},
  };
  for (auto& c : cases) {
    std::string out = ClipCells(c.in, c.cells);
    // At most, not exactly: three wide characters clipped to 5 cells give only 4, since the third
    // would end at cell 6.
    EXPECT_LE(Width(out), c.cells) << c.in;
    std::string plain;
    for (size_t i = 0; i < out.size(); ++i) {
      // Drops the colour sequences, including a reset added by the cut, so that only visible text
      // is compared. Skipping to 'm' is enough because these inputs hold no other kind of
      // sequence.
      if (out[i] == 0x1b) {
        while (i < out.size() && out[i] != 'm') ++i;
        continue;
      }
      plain += out[i];
    }
    EXPECT_EQ(plain, c.visible) << c.in;
  }
  EXPECT_EQ(Truncate("abcdef", 4), "abc…");
  EXPECT_EQ(Truncate("abc", 3), "abc");
  // Truncate counts code points, not cells: two characters and the ellipsis make 3, although they
  // fill more than 3 cells.
  EXPECT_EQ(Truncate("中文字符", 3), "中文…");
  EXPECT_EQ(Truncate("abc", 0), "");
  EXPECT_EQ(PadCells("中", 4), "中  ");
  EXPECT_EQ(Lower("ÀBÇ"), "àbç");
}

TEST(CellsTest, SanitizeDropsControls) {
  // The last two bytes are U+009B, a control character that is valid UTF-8 and so has to be
  // removed separately from the single-byte ones.
  EXPECT_EQ(Sanitize("a\x1b[2J\x1b]0;title\x1b\\b\tc\nd\x01\x7f\xc2\x9b"), "ab c d");
  EXPECT_EQ(Sanitize("x\x02hit\x03y\x1b[31m", false, "\x02\x03"), "x\x02hit\x03y");
  EXPECT_EQ(Sanitize("l1\nl2\r\n", true), "l1\nl2\n");
}

TEST(TextInputTest, EditsAndLimits) {
  TextInput in("/ ", 10);
  for (const char* k : {"a", "é", "b"}) in.Update({k, k});
  EXPECT_EQ(in.Value(), "aéb");
  in.Update({"left", ""});
  in.Update({"backspace", ""});
  EXPECT_EQ(in.Value(), "ab");
  // A paste is cleaned to one line and cut at the limit.
  in.Update({"paste", "12\n34\x1b[31m567890123"});
  // The limit is 10 and "ab" is already there, so 8 characters of the cleaned paste "12
  // 34567890123" fit, and they go in at the cursor between a and b.
  EXPECT_EQ(in.Value(), "a12 34567b");
  in.SetValue("fix the bug");
  in.Update({"ctrl+w", ""});
  EXPECT_EQ(in.Value(), "fix the ");
  in.Update({"ctrl+u", ""});
  EXPECT_EQ(in.Value(), "");
  in.Update({"ctrl+c", ""});  // special keys insert nothing
  EXPECT_EQ(in.Value(), "");
}

TEST(ViewportTest, ScrollsWithinContent) {
  Viewport v;
  v.SetSize(10, 3);
  v.SetContent("1\n2\n3\n4\n5\n");
  EXPECT_EQ(v.View(), "1\n2\n3");
  v.Update({"pgdown", ""});
  EXPECT_EQ(v.View(), "3\n4\n5");
  v.Update({"down", ""});
  EXPECT_EQ(v.Top(), 2);
  v.Update({"home", ""});
  v.Update({"up", ""});
  EXPECT_EQ(v.Top(), 0);
  v.SetContent("only");
  // Short content is filled up to the height with empty rows, so a later, shorter frame keeps its
  // shape.
  EXPECT_EQ(v.View(), "only\n\n");
}

TEST(ViewportTest, ScrollsSidewaysOnlyWhenAskedAndOnlyAsFarAsTheWidestLine) {
  Viewport v;
  v.SetSize(8, 2);
  v.SetContent("\x1b[31mabcdefghijklmn\x1b[0m\nshort");
  v.Update({"right", ""});
  EXPECT_EQ(v.XOffset(), 0);  // no step set: the keys are not the viewport's
  v.SetHorizontalStep(4);
  // The content is set again because the widest line is measured in SetContent, and only once a
  // step is set.
  v.SetContent("\x1b[31mabcdefghijklmn\x1b[0m\nshort");
  v.Update({"l", ""});
  // The colour opened before the cut still applies.
  EXPECT_EQ(v.View(), "\x1b[31mefghijkl\x1b[0m\nt");
  v.Update({"right", ""});
  v.Update({"right", ""});
  EXPECT_EQ(v.XOffset(), 6);  // 14 cells in an 8-cell viewport
  EXPECT_EQ(v.View(), "\x1b[31mghijklmn\x1b[0m\n");
  v.Update({"h", ""});
  v.Update({"left", ""});
  v.Update({"left", ""});
  EXPECT_EQ(v.XOffset(), 0);
}

TEST(MarkdownTest, RendersWithinTheWrapWidth) {
  std::string md =
      "# Title here\n\nSome **bold** and *italic* text with `code` and a [link](https://x.example) that goes on "
      "and on past the width.\n\n- first item that is long enough to wrap onto another line\n- second\n\n"
      "```go\nfunc main() {}\n```\n\n> quoted words\n\n" + std::string(70, 'w') + "\n";
  std::string out = RenderMarkdown(md, 30);
  // The run of 70 letters has no blank to break at, so this also requires overlong words to be
  // split.
  for (auto& line : Lines(out)) {
    if (line.find("func main") != std::string::npos) continue;  // code is never wrapped
    EXPECT_LE(Width(line), 30) << line;
  }
  EXPECT_NE(out.find("# \x1b[0m\x1b[1;38;5;39mTitle"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1m"), std::string::npos);  // bold
  EXPECT_NE(out.find("• first item"), std::string::npos);
  EXPECT_NE(out.find("func main() {}"), std::string::npos);
  EXPECT_NE(out.find("│ "), std::string::npos);
  EXPECT_EQ(out.find("**"), std::string::npos);
  EXPECT_EQ(out.find("```"), std::string::npos);
}

// A file with CRLF line ends shows as the same file with LF ones: an
// indented blank line ends a list item either way.
TEST(MarkdownTest, CRLFLinesRenderAsLF) {
  const std::string lf = "  - item\n    \n    more\n\n# Head \t\n> quote\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string want = RenderMarkdown(lf, 40);
  EXPECT_EQ(RenderMarkdown(crlf, 40), want);
  // As both results are equal, this one check shows that neither lets a carriage return through.
  EXPECT_EQ(want.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace vellumark::tui
