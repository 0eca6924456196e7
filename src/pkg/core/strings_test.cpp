#include "pkg/core/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace vellumark::core {
namespace {

using namespace std::string_literals;

// The narrower trims leave what they do not name: \v and \f count as
// ASCII space, not as JSON space, and no Unicode space is taken by either.
TEST(Strings, ASCIIAndJSONTrims) {
  struct Case {
    std::string in, ascii, json;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {" \v{\"a\": 1}\f\r\n", "{\"a\": 1}", "\v{\"a\": 1}\f"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"a b", "a b", "a b"},
      {" \0 a\0 "s, "\0 a\0"s, "\0 a\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimASCIISpace(std::string(c.in)), c.ascii) << c.in;
    EXPECT_EQ(TrimJSONSpace(c.in), c.json) << c.in;
  }
}

// Each side and each byte set on its own: what is not named stays, inner
// bytes stay, and a NUL is an ordinary byte.
TEST(Strings, TrimsByByteSet) {
  struct Case {
    std::string in, bytes, both, left, right;
  } cases[] = {
      {"", "\n", "", "", ""},
      {"\n\n", "\n", "", "", ""},
      {"\na\n\nb\n", "\n", "a\n\nb", "a\n\nb\n", "\na\n\nb"},
      {"\r\n x \r\n", "\n", "\r\n x \r", "\r\n x \r\n", "\r\n x \r"},
      {" \tx\t \n", " \t", "x\t \n", "x\t \n", " \tx\t \n"},
      {"\0a\0"s, "\0"s, "a", "a\0"s, "\0a"s},
      {"\0 a \0"s, " ", "\0 a \0"s, "\0 a \0"s, "\0 a \0"s},
      {"abc", "", "abc", "abc", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimBytes(c.in, c.bytes), c.both) << c.in;
    EXPECT_EQ(TrimLeftBytes(c.in, c.bytes), c.left) << c.in;
    EXPECT_EQ(TrimRightBytes(c.in, c.bytes), c.right) << c.in;
    // A string handed over is trimmed the same.
    EXPECT_EQ(TrimBytes(std::string(c.in), c.bytes), c.both) << c.in;
    EXPECT_EQ(TrimRightBytes(std::string(c.in), c.bytes), c.right) << c.in;
  }
}

// Views point into what they trim; a handed-over string keeps its buffer.
TEST(Strings, TrimsKeepTheirText) {
  const std::string s = "  x  ";
  EXPECT_EQ(TrimASCIISpace(s).data(), s.data() + 2);
  EXPECT_EQ(TrimUnicodeSpace(s).data(), s.data() + 2);
  EXPECT_EQ(TrimRightBytes(s, " ").data(), s.data());
  std::string big(1000, 'x');
  big += "\n\n";
  const char* buffer = big.data();
  std::string trimmed = TrimRightBytes(std::move(big), "\n");
  EXPECT_EQ(trimmed.size(), 1000u);
  EXPECT_EQ(trimmed.data(), buffer);
}

TEST(Strings, UnicodeTrim) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\x85 x\xE2\x80\x83", "x"},
      {" \xff ", "\xff"},
      {"a\xE2\x80", "a\xE2\x80"},
      {"\xE2\x80\x83" "a b \xC2\xA0\n", "a b"},
      {"\xE1\x9A\x80" "a\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "a"},
      // U+200B (zero width space) and U+180E are not white space.
      {"\xE2\x80\x8B" "a\xE1\xA0\x8E", "\xE2\x80\x8B" "a\xE1\xA0\x8E"},
      {"\0 a \0"s, "\0 a \0"s},
      // Broken sequences at the end are never white space, whatever they end in.
      {"a\xE2\xC2\xA0", "a\xE2"},
      {"a\xC2\xA0\xA0", "a\xC2\xA0\xA0"},
      {"\xA0 \xE3\x80\x80", "\xA0"},
      {"\xE3\x80\x80\xE2\x80\xA8", ""},
      // The ends are decoded from either side; broken sequences are not space.
      {"\xE3\x80\x80x y\xE3\x80\x80", "x y"},
      {"\x80\x80\x80\xE2\x80\xA8", "\x80\x80\x80"},
      {"\xE2\xE2\x80\xA8\t", "\xE2"},
      {"x\xE2\x80 ", "x\xE2\x80"},
      {"\xA8 \xE2\x80\xA8", "\xA8"},
      {"\xE2\x80\xA8\xC2\xA0", ""},
      {"\xE8\xAA\x9E\xE3\x80\x82\n", "\xE8\xAA\x9E\xE3\x80\x82"},
      // Overlong encodings of a space or a tab are not white space.
      {"\xC0\xA0x\xE0\x80\x89", "\xC0\xA0x\xE0\x80\x89"},
      // A lone byte of a space's encoding is not space either.
      {"\x85x\xA0", "\x85x\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vellumark::core

namespace vellumark::core {
namespace {

// Only A to Z fold: the bytes just outside the letters, UTF-8 letters
// (upper and lower) and a NUL stay as they are, in every helper.
TEST(Strings, ASCIICaseFolds) {
  struct Case {
    std::string in, lower;
  } cases[] = {
      {"", ""},
      {"AZaz09", "azaz09"},
      {"@[`{", "@[`{"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
      {"\xC0\xDE\xFF", "\xC0\xDE\xFF"},
      {"A\0B"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ASCIILower(c.in), c.lower) << c.in;
    EXPECT_EQ(ASCIILower(std::string(c.in)), c.lower) << c.in;
    EXPECT_TRUE(ASCIIEqualFold(c.in, c.lower)) << c.in;
  }
  struct Fold {
    std::string a, b;
    bool equal, contains;
  } folds[] = {
      {"Content-Type", "content-TYPE", true, true},
      {"@", "`", false, false},
      {"[", "{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},
      {"abc", "ab", false, true},
      {"ab", "abc", false, false},
      {"v1.2.0-BETA.3", "beta", false, true},
      {"x", "", false, true},
      {"", "", true, true},
  };
  for (const auto& f : folds) {
    EXPECT_EQ(ASCIIEqualFold(f.a, f.b), f.equal) << f.a << " / " << f.b;
    EXPECT_EQ(ASCIIContainsFold(f.a, f.b), f.contains) << f.a << " / " << f.b;
  }
}

TEST(TrimmedEnvTest, UnsetBlankAndPadded) {
  const char* name = "VELLUMARK_TRIMMED_ENV_TEST";
  unsetenv(name);
  EXPECT_EQ(TrimmedEnv(name), "");
  setenv(name, " \t\n", 1);
  EXPECT_EQ(TrimmedEnv(name), "");
  setenv(name, "  /opt/brew \n", 1);
  EXPECT_EQ(TrimmedEnv(name), "/opt/brew");
  unsetenv(name);
}

}  // namespace
}  // namespace vellumark::core
