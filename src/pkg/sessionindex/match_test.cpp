/*
 * Checks the query builder first by its output alone, then by running its expressions against a
 * real store. The plain tests compare tokens and expressions with tables of expected values. The
 * HostileQueryTest fixture opens a new store with three sessions for each test and feeds it
 * operator words, punctuation, broken UTF-8, random mixtures and very long text. There the main
 * demand is that Search succeeds, whatever was typed.
 */
#include "pkg/sessionindex/match.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/sessionindex/store.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

using testutil::MustOpen;
using testutil::Row;

TEST(MatchTest, QueryReady) {
  // Quotes and invalid bytes do not count: "\"a\"" and "a\xff" each hold a single letter.
  const std::pair<const char*, bool> cases[] = {
      {"a", false},        {"ab", true},       {"a1", true},   {"a b", true},    {"é1", true},
      {"  ", false},       {"!?-*", false},    {"\"a\"", false}, {"日本", true}, {"a\xff", false},
      {"", false},         {"١٢", true},  // Arabic-Indic digits are decimal digits
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(QueryReady(q), want) << q;
}

TEST(MatchTest, Tokens) {
  EXPECT_EQ(FieldTokens("foo-bar.baz"), (std::vector<std::string>{"foo", "bar", "baz"}));
  EXPECT_EQ(FieldTokens("Node.JS"), (std::vector<std::string>{"Node", "JS"}));
  EXPECT_EQ(FieldTokens("--"), std::vector<std::string>{});
  // The invalid byte splits the word like punctuation does, while the two-byte letter before it
  // stays inside its token.
  EXPECT_EQ(FieldTokens("naïve\xffok"), (std::vector<std::string>{"naïve", "ok"}));
  EXPECT_EQ(SegmentTokens(" a-b\tc\u00a0d\u3000e "), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Covers both ends of the quote handling: an empty pair of quotes adds no term, and in the last
// case the closed phrase "b c" gets no star while the unclosed "e" does.
TEST(MatchTest, FtsQueryShapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"auth", R"("auth"*)"},
      {"fix login", R"("fix"* "login"*)"},
      {"foo-bar.baz", R"("foo" + "bar" + "baz"*)"},
      {"node.js 2024", R"("node" + "js"* "2024"*)"},
      {"foo-bar baz", R"("foo" + "bar"* "baz"*)"},
      {R"("exact words" tail)", R"("exact words" "tail"*)"},
      {R"("half typ)", R"("half" + "typ"*)"},
      {R"("" x)", R"("x"*)"},
      {"!!! ---", ""},
      {"", ""},
      {R"(a "b c" d "e)", R"("a"* "b c" "d"* "e"*)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FtsQuery(in), want) << in;
}

class HostileQueryTest : public ::testing::Test {
 protected:
  // The bodies hold FTS5's operator words and syntax characters as ordinary text, so a query for
  // them has something to find.
  void SetUp() override {
    store_ = MustOpen((dir_.path() / "s.db").string());
    ASSERT_TRUE(store_);
    ASSERT_FALSE(store_->UpsertBatch({
        Row("claude", "ops", "p", "2025-01-02", "use OR and NOT near the AND operator"),
        Row("claude", "code", "p", "2025-01-01", "call foo(bar) with x:y and a^b then c*d"),
        Row("claude", "quote", "p", "2025-01-03", R"(she said "hello world" twice)"),
    }));
  }
  // Declared before the store so that it is destroyed after it: the store is gone before the
  // directory that holds its file.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(HostileQueryTest, TypedTextNeverBreaksTheQuery) {
  struct Case {
    std::string typed;
    std::vector<std::string> want;  // session IDs, newest first
  };
  // The strings with an embedded NUL are given their length, since a plain literal would end at
  // the NUL. The NUL is no space, so "hello\0world" is one word and becomes the phrase "hello" +
  // "world"*; with a space after it, there are two separate terms.
  const Case cases[] = {
      {"OR", {"ops"}},
      {"NOT", {"ops"}},
      {"NEAR", {"ops"}},
      {"AND", {"ops", "code"}},
      {"OR NOT", {"ops"}},
      {"NEAR(a b)", {}},
      {"foo(bar)", {"code"}},
      {"x:y", {"code"}},
      {"body:foo", {}},  // no column filter: "body" is a word that no text holds
      {"name:", {}},
      {"a^b", {"code"}},
      {"^hello", {"quote"}},
      {"c*d", {"code"}},
      {"*", {}},
      {"+hello", {"quote"}},
      {"\"hello world\"", {"quote"}},
      {"\"hello", {"quote"}},
      {"\"\"\"\"", {}},
      {"\"world hello\"", {}},
      {"she\"said", {"quote"}},
      {"(((", {}},
      {")) OR ((", {"ops"}},
      {"{name body}: x", {}},
      {"'; DROP TABLE sessions; --", {}},
      {"-- comment", {}},
      {"\xff\xfe", {}},
      {"\u200b\u2028", {}},
      {"😀 hello", {"quote"}},
      {std::string("hello\0world", 11), {"quote"}},
      {std::string("hello\0 world", 12), {"quote"}},
  };
  for (const auto& c : cases) {
    std::string expr = FtsQuery(c.typed);
    // Typed text without a letter or digit, such as "(((", gives an empty expression, and Search
    // is expected to accept that and return no rows.
    auto got = store_->Search(expr, "");
    ASSERT_TRUE(got.ok()) << "typed [" << c.typed << "] expr [" << expr << "]: " << got.error().Text();
    std::vector<std::string> ids;
    for (const auto& s : *got) ids.push_back(s.SessionID);
    std::vector<std::string> want = c.want;
    // With both lists sorted, only the set of sessions found is compared, not the order Search
    // returned them in.
    std::sort(want.begin(), want.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want) << "typed [" << c.typed << "] expr [" << expr << "]";
    // Snippets takes the same expression, so it must run too, also when no session was found.
    auto snips = store_->Snippets(expr, *got);
    ASSERT_TRUE(snips.ok()) << c.typed;
  }
  // The same texts passed straight to FTS5 do fail: the quoting matters.
  for (const char* raw : {"OR", "NEAR(", "x:y", "\"", "*", "^"}) {
    EXPECT_FALSE(store_->Search(raw, "").ok()) << raw;
  }
}

TEST_F(HostileQueryTest, RandomTextNeverBreaksTheQuery) {
  const std::vector<std::string> pieces = {"OR",  "AND", "NOT", "NEAR", "\"", "(",  ")",   "*",     ":",
                                           "^",   "+",   "-",   "{",    "}",  ",",  " ",   "\t",    "hello",
                                           "é",   "日", "\xff", std::string(1, '\0'), "'",  ";",  "\\", "body", "name",
                                           "\u2028", "😀", "1", "a"};
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    std::string typed;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) typed += pieces[rng() % pieces.size()];
    std::string expr = FtsQuery(typed);
    // Empty expressions are left to the table test above; here only text that yields at least one
    // term is searched.
    if (expr.empty()) continue;
    auto got = store_->Search(expr, "p");
    ASSERT_TRUE(got.ok()) << "typed [" << typed << "] expr [" << expr << "]: " << got.error().Text();
  }
}

TEST_F(HostileQueryTest, VeryLongQueriesRun) {
  std::string typed;
  for (int i = 0; i < 3000; ++i) typed += "hello-world ";
  // The right side is built before the append, so the text is doubled around one unclosed quote.
  // The first half gives 3000 two-token terms, the second a single prefix phrase of 6000 tokens,
  // which tries both many terms and one long phrase.
  typed += "\"" + typed;
  auto got = store_->Search(FtsQuery(typed), "");
  ASSERT_TRUE(got.ok()) << got.error().Text();
}

}  // namespace
}  // namespace vellumark::sessionindex
