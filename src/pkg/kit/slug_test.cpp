/*
 * Checks slugs and titles end to end, then the steps behind them, then the choice of text from a
 * session. Single messages go through both name functions, so a table row shows what the slug
 * drops and the title keeps. Long messages are tried at many lengths to move the edges of the
 * pieces that word extraction reads. Small builders assemble sessions for the title cases, and the
 * last test makes slugs from several threads. No test sets a slug text filter, so the slugs come
 * from the messages as written.
 */
#include "pkg/kit/slug.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/encoding/text.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using namespace vellumark::spi;

TEST(Slug, SlugAndTitleOfMessages) {
  testing::TestEnv env;
  struct Case {
    const char* name;
    std::string message;
    std::string slug;
    std::string title;
  };
  const Case cases[] = {
      {"plain ASCII", "Fix the login page of the user's app!", "fix-the-login-page",
       "Fix the login page of the user's app!"},
      {"command element then heading",
       "<command-name>/review</command-name>\n# Review the parser", "review-the-parser", "# Review the parser"},
      {"accents and ampersand", "Café & crème brûlée", "cafe-and-creme-brulee", "Café & crème brûlée"},
      {"decomposed accents", "Cafe\xCC\x81 ok", "cafe-ok", "Cafe\xCC\x81 ok"},
      {"e-mail-like word", "mail bob@example.com now", "mail-bob-at-example", "mail bob@example.com now"},
      {"hash sign", "C#", "c-hash", "C#"},
      {"hashtag is not a heading", "#urgent fix", "hash-urgent-fix", "#urgent fix"},
      {"seven hashes are not a heading", "####### x", "hash-hash-hash-hash", "####### x"},
      {"heading marker", "### Add tests", "add-tests", "### Add tests"},
      {"Chinese only", "修复登录页面", "", "修复登录页面"},
      {"Chinese with ASCII", "修复 login 页面 bug", "login-bug", "修复 login 页面 bug"},
      {"emoji", "🚀 Ship it 🎉 now", "ship-it-now", "🚀 Ship it 🎉 now"},
      {"German sharp s and Cyrillic dropped", "Straße привет road", "stra-e-road", "Straße привет road"},
      {"only an element", "<system-reminder>\nsecret\n</system-reminder>", "", ""},
      {"self-closing tag", "Look <img src=\"a\"/> here", "look-here", "Look here"},
      {"lone opening tag stays", "<draft> write docs", "draft-write-docs", "<draft> write docs"},
      {"less-than not before a letter", "a < b and 2<3", "a-b-and-2", "a < b and 2<3"},
      {"white space collapsed", "  Line one\n\n\tline   two  ", "line-one-line-two", "Line one line two"},
      {"Unicode spaces split the title", "a\xC2\xA0\xE3\x80\x80" "b", "a-b", "a b"},
      {"punctuation runs", "--Fix!!!  it...now--", "fix-it-now", "--Fix!!! it...now--"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerateFilenameFromUserMessage(c.message), c.slug) << c.name;
    EXPECT_EQ(GenerateReadableName(c.message), c.title) << c.name;
  }
}

TEST(Slug, TitleLength) {
  testing::TestEnv env;
  const std::string w9 = "abcdefghi";  // nine letters; with a blank, ten code points
  std::string hundred;
  // The first round adds "abcdefghi" and "x", the other nine a blank and nine letters: ten times
  // ten code points, exactly at the limit, so the title comes back uncut.
  for (int i = 0; i < 10; ++i) hundred += (i ? " " : "") + w9 + (i ? "" : "x");  // 100 code points
  ASSERT_EQ(encoding::RuneCount(hundred), 100u);
  EXPECT_EQ(GenerateReadableName(hundred), hundred);

  // With 101 code points the first 100 are `hundred` again. Its last blank is at index 90, so nine
  // words and the dots remain, and the tenth word goes although just one letter of it was over.
  std::string h101 = hundred + "y";
  std::string want = hundred.substr(0, hundred.rfind(' ')) + "...";
  EXPECT_EQ(GenerateReadableName(h101), want);

  // "é" takes two bytes, so a limit counted in bytes would cut this after 50 letters instead of
  // 100.
  std::string no_blank;
  for (int i = 0; i < 101; ++i) no_blank += "é";
  std::string first100;
  for (int i = 0; i < 100; ++i) first100 += "é";
  EXPECT_EQ(GenerateReadableName(no_blank), first100 + "...");
}

TEST(Slug, Steps) {
  testing::TestEnv env;
  EXPECT_EQ(StripMarkdownHeading("  ## Title  "), "Title");
  EXPECT_EQ(StripMarkdownHeading("#tag"), "#tag");
  // The closing name differs from the opening one and the element still goes; the blanks left
  // around both elements collapse.
  EXPECT_EQ(StripXMLTags("a <x>1</y> b <z/> c"), "a b c");
  EXPECT_EQ(ExtractWordsFromMessage("one two three four five", 4),
            (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_TRUE(ExtractWordsFromMessage("", 4).empty());
  EXPECT_EQ(GenerateFilenameFromWords({"-A", "", "b--", "c"}), "a-b-c");
  // Dashes alone leave nothing after trimming, which gives an empty slug.
  EXPECT_EQ(GenerateFilenameFromWords({"--"}), "");
}

// Only the first words of a message are read, piece by piece: what a
// piece's edge could change (an accent after the blank it ends at, a word
// or a composed letter across it, words after a long run without blanks)
// gives what a reading of the whole message gives, wherever the edge falls.
TEST(Slug, WordsOfLongMessages) {
  testing::TestEnv env;
  using Words = std::vector<std::string>;
  std::string many;
  // Far longer than one piece, with the four words found inside the first.
  for (int i = 0; i < 300; ++i) many += "Word" + std::to_string(i) + " ";
  EXPECT_EQ(ExtractWordsFromMessage(many, 4), (Words{"word0", "word1", "word2", "word3"}));
  EXPECT_EQ(ExtractWordsFromMessage("One two", 1), (Words{"one"}));
  // With a limit of zero the reading loop does not start.
  EXPECT_EQ(ExtractWordsFromMessage("One two", 0), Words{});
  // Fewer words than the limit: "two" has no blank behind it to end it and must still be returned.
  EXPECT_EQ(ExtractWordsFromMessage("One two", 4), (Words{"one", "two"}));

  struct Case {
    const char* name;
    std::string before, after;  // around a run of `fill` of every length
    char fill;
    Words want;
  };
  const Case cases[] = {
      {"accent right after a blank", "a", " \xCC\x81" "b c", '-', {"a", "b", "c"}},
      {"decomposed accent after the run", "a", " Cafe\xCC\x81 x", '-', {"a", "cafe", "x"}},
      {"composed letters after a run without blanks", "", "Ñandú ÉCOLE rocks", '!', {"nandu", "ecole", "rocks"}},
      {"a word after the run", "", "abcdefgh ij", '-', {"abcdefgh", "ij"}},
      {"the fourth word far in", "w1 w2 w3", " Cafe\xCC\x81 more", '.', {"w1", "w2", "w3", "cafe"}},
      {"replacements in blanks", "x", " # & @ y", ' ', {"x", "hash", "and", "at"}},
  };
  for (const auto& c : cases) {
    // The growing run pushes `after` across the piece edge. In the first case the blank is at byte
    // n + 1, so from a run of 63 on it ends the first piece and the accent starts the second; in
    // shorter runs both lie in one piece. With blanks as fill the pieces are 65 bytes long, so a
    // run of 1100 crosses sixteen edges.
    for (size_t n = 0; n <= 1100; ++n) {
      const std::string message = c.before + std::string(n, c.fill) + c.after;
      // ASSERT stops at the first wrong length, where EXPECT could report the same fault for
      // hundreds of them.
      ASSERT_EQ(ExtractWordsFromMessage(message, 4), c.want) << c.name << ", run of " << n;
    }
  }
}

schema::SessionData SessionOf(std::vector<schema::Exchange> exchanges) {
  schema::SessionData s;
  s.Exchanges = std::move(exchanges);
  return s;
}

// Without metadata the exchange holds a default Value, in which no marker is found, so it counts
// as one the user opened.
schema::Exchange Ex(std::vector<schema::Message> msgs, encoding::Value metadata = {}) {
  schema::Exchange e;
  e.Messages = std::move(msgs);
  e.Metadata = std::move(metadata);
  return e;
}

schema::Message User(std::vector<schema::ContentPart> parts) {
  schema::Message m;
  m.Role = "user";
  m.Content = std::move(parts);
  return m;
}

TEST(Slug, TitleFromSessionData) {
  testing::TestEnv env;
  using encoding::Object;
  using encoding::Value;
  // Stands before the user's message in one case and after blank ones in another; its text must
  // not become the title in either.
  schema::Message agent;
  agent.Role = "agent";
  agent.Content = {{"text", "agent text"}};
  struct Case {
    const char* name;
    schema::SessionData session;
    std::string title;
  };
  // The "no user text" row tries a message without parts and one whose sole text is blanks beside
  // a "thinking" part, so neither the part type nor the blanks may produce a title.
  const Case cases[] = {
      {"opened by the system skipped",
       SessionOf({Ex({User({{"text", "Started by vellumark"}})}, Value(Object{{"openedByVellumark", true}})),
                  Ex({User({{"text", "Second exchange"}})})}),
       "Second exchange"},
      {"non-boolean marker does not skip",
       SessionOf({Ex({User({{"text", "First"}})}, Value(Object{{"openedByVellumark", "true"}}))}), "First"},
      {"text parts concatenated", SessionOf({Ex({agent, User({{"text", "foo"}, {"thinking", "zz"}, {"text", "bar"}})})}),
       "foobar"},
      {"no user text", SessionOf({Ex({User({}), User({{"thinking", "x"}, {"text", "  "}}), agent})}), ""},
      {"absent exchanges", schema::SessionData{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadableTitleFromSessionData(&c.session), c.title) << c.name;
  }
  EXPECT_EQ(ReadableTitleFromSessionData(nullptr), "");
}

// The threads share the compiled patterns and the filter pointer. Run by itself, this test also
// has them compete for the first use of each pattern; after the other tests the patterns are
// already compiled. The element is removed first, which leaves "# Café" at the start as a heading,
// and "here" is the fifth word and drops out.
TEST(Slug, ConcurrentUse) {
  testing::TestEnv env;
  std::vector<std::thread> ts;
  // Mismatches are counted in the threads and checked once in the main thread.
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        if (GenerateFilenameFromUserMessage("<a>x</a> # Café & more words here") != "cafe-and-more-words") ++bad;
      }
    });
  }
  // Joining comes before the read of `bad`, and before the vector is destroyed, since destroying a
  // joinable std::thread ends the process.
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vellumark::kit
