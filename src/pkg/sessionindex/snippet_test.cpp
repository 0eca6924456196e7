// The linear snippet function against FTS5's own snippet() on ordinary
// bodies: same window, marks and ellipses.
#include "pkg/sessionindex/snippet.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>

#include "pkg/sessionindex/db.h"
#include "pkg/sessionindex/match.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

// Checks linear_snippet and DirectSnippets by running them beside FTS5's snippet() over the same
// rows and expecting equal strings. Each test starts with a new FTS5 table in a temporary
// database, fills it through Put and reads both SQL functions back through Both, mostly by way of
// ExpectSame. The table has the column order of the index's own full-text table, so the body is
// column 3. The direct snippets need no query of their own, so their test matches them to FTS5's
// answers by rowid.
class SnippetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test registers linear_snippet, so the connection must come from Open with the function
    // already on it.
    auto c = detail::Conn::Open((dir_.path() / "s.db").string());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    conn_ = std::move(*c);
    ASSERT_FALSE((*conn_).Exec("CREATE VIRTUAL TABLE t USING fts5(session_id UNINDEXED, agent UNINDEXED, name, body)"));
  }
  // The table starts empty, so rowids count up from 1 in the order of the calls. A failed ASSERT
  // here leaves Put but not the test that called it.
  void Put(const std::string& name, const std::string& body) {
    auto st = detail::Query(*conn_, "INSERT INTO t (session_id, agent, name, body) VALUES ('s', 'a', ?, ?)", false);
    ASSERT_TRUE(st.ok());
    st->Bind(name).Bind(body);
    ASSERT_FALSE(st->Run());
  }
  // Every matching row's (rowid, snippet(), linear_snippet()).
  std::vector<std::tuple<int64_t, std::string, std::string>> Both(const std::string& match, int tokens = 12) {
    // One SELECT yields both strings, so they come from the same row and match. The window size is
    // formatted into both calls, while the expression is bound and needs no SQL quoting. The marks
    // are control characters that no test body contains.
    auto st = detail::Query(*conn_,
                            fmt::format("SELECT rowid, snippet(t, 3, char(2), char(3), '…', {0}), "
                                        "linear_snippet(t, 3, char(2), char(3), '…', {0}) FROM t WHERE t MATCH ?",
                                        tokens),
                            false);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the explicit return below does its work.
    EXPECT_TRUE(st.ok()) << st.error().Text();
    std::vector<std::tuple<int64_t, std::string, std::string>> out;
    if (!st.ok()) return out;
    st->Bind(match);
    for (;;) {
      auto r = st->Step();
      EXPECT_TRUE(r.ok()) << match << ": " << r.error().Text();
      if (!r.ok() || !*r) break;
      out.emplace_back(st->Int(0), st->Text(1), st->Text(2));
    }
    return out;
  }
  void ExpectSame(const std::string& match, size_t want_rows, int tokens = 12) {
    auto rows = Both(match, tokens);
    // Without the row count, an expression that matched nothing would compare no rows and pass.
    EXPECT_EQ(rows.size(), want_rows) << match;
    for (const auto& [rowid, fts, ours] : rows) EXPECT_EQ(ours, fts) << match << " row " << rowid;
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its file.
  testing::TempDir dir_;
  std::unique_ptr<detail::Conn> conn_;
};

TEST_F(SnippetTest, SameAsFts5OnOrdinaryBodies) {
  const std::vector<std::string> bodies = {
      "",
      "short alpha body",
      "## User\n\nPlease fix the login form. It fails: the password field is empty.\n\n## Agent\n\nI looked at "
      "the form. The alpha handler drops the value; here is the fix:\n\n```js\nconst alpha = form.value;\n```\n\nDone.",
      "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon "
      "phi chi psi omega alpha beta",
      "Résumé of the café déjà-vu — naïve façade: ALPHA… straße 東京 タワー alpha_beta x.y:z\ttab\r\nend. "
      "Next sentence: gamma.",
      "one. two. three. four. five. six. seven. eight. nine. ten. eleven. twelve. thirteen alpha. fourteen.",
      "no match here at all, only words",
  };
  for (const auto& b : bodies) Put("title alpha", b);
  // The title puts alpha in each row, so it matches 7 rows, among them the empty body and the one
  // without a match. The phrase "alpha beta" matches 2, since alpha_beta is split at the
  // underscore.
  const std::vector<std::pair<std::string, size_t>> queries = {
      {"alpha", 7},          {"gamma", 2},       {"alpha gamma", 2},  {"\"alpha beta\"", 2},
      {"alph*", 7},          {"alpha OR fix", 7}, {"NEAR(alpha beta, 3)", 2}, {"body:form", 1},
      {"name:title", 7},     {"caf*", 1},        {"東京", 1},           {"thirteen alpha", 1},
      {"sentence OR tab", 1}, {"omega", 1},
  };
  for (const auto& [q, n] : queries) {
    ExpectSame(q, n);
    // The smaller window forces other cuts: the last body has 7 tokens, which fit in 12 but not in
    // 5.
    ExpectSame(q, n, 5);
  }
}

// Random bodies of words, punctuation, sentence ends and non-ASCII text,
// and random queries of one to three terms.
TEST_F(SnippetTest, SameAsFts5OnGeneratedBodies) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "café", "naïve", "東京", "x1",
                                          "foo_bar", "QUERY", "Query", "query", "fix", "the", "a", "ok"};
  const std::vector<std::string> seps = {" ", "  ", ". ", ": ", ".\n\n", ", ", " — ", "\t", "\n- ", "(", ") ", "/",
                                         ".", ":"};
  // The fixed seed gives the same numbers on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (int b = 0; b < 300; ++b) {
    std::string body;
    // The length is 0 to 119 words, so bodies range from empty to several times the largest
    // window.
    int n = static_cast<int>(rng() % 120);
    for (int i = 0; i < n; ++i) body += words[rng() % words.size()] + seps[rng() % seps.size()];
    Put("n", body);
  }
  const std::vector<std::string> terms = {"alpha", "beta", "gamma", "delta", "cafe", "naive", "東京", "query", "fix",
                                          "the", "foo", "bar"};
  for (int q = 0; q < 60; ++q) {
    std::string match;
    int k = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < k; ++i) {
      // A plain space is an implicit AND, which binds tighter than OR: "alpha beta OR fix" means
      // both of the first two, or fix.
      if (i) match += rng() % 3 == 0 ? " OR " : " ";
      match += terms[rng() % terms.size()];
    }
    // About one query in five is replaced by a two-word phrase, whose words may be the same.
    if (rng() % 5 == 0) match = "\"" + terms[rng() % terms.size()] + " " + terms[rng() % terms.size()] + "\"";
    for (int tokens : {12, 3, 30}) {
      // Random expressions may match no row, so no row count is expected here.
      for (const auto& [rowid, fts, ours] : Both(match, tokens)) EXPECT_EQ(ours, fts) << match << " row " << rowid;
    }
  }
}

TEST_F(SnippetTest, LargeBodyWithThousandsOfMatches) {
  std::string body;
  // Every seventh word from i = 3 on is alpha, which makes 4286 matches before the tail is added.
  for (int i = 0; i < 30000; ++i) body += (i % 7 == 3 ? "alpha " : "word ") + std::string(i % 50 == 0 ? ". " : "");
  body += "the rare omega near alpha end";
  Put("n", body);
  // The sole omega lies behind 30,000 words, so its window is found only near the end of the body.
  ExpectSame("omega", 1);
  ExpectSame("alpha omega", 1);
  auto rows = Both("alpha");
  ASSERT_EQ(rows.size(), 1u);
  // The literal is split because a hex escape takes in all hex digits that follow, and the "a" of
  // alpha is one.
  EXPECT_NE(std::get<2>(rows[0]).find("\x02" "alpha" "\x03"), std::string::npos);
}

// Snippets computed from the stored text for what users type (the query
// builder's expressions) equal FTS5's snippet() on every row, and rows the
// expression does not match get none.
TEST_F(SnippetTest, DirectSnippetsSameAsFts5ForBuiltQueries) {
  // The row with session in its name alone still matches, so it is due a body snippet without
  // marks. The last row is empty and matches nothing.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"title alpha", "short alpha body"},
      {"Fix login", "## User\n\nPlease fix the login form. It fails: the password field is empty.\n\n## Agent\n\n"
                    "I looked at the form. The alpha handler drops the value; here is the fix:\n\nconst alpha = 1;"},
      {"Greek", "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau "
                "upsilon phi chi psi omega alpha beta"},
      {"Résumé", "Résumé of the café déjà-vu — naïve façade: ALPHA… straße 東京 タワー alpha_beta x.y:z\ttab\r\nend. "
                 "Next sentence: gamma. Sessions and sessionId, SESSION."},
      {"", "one. two. three. four. five. six. seven. eight. nine. ten. eleven. twelve. thirteen alpha. fourteen."},
      {"session in the name", "the body says nothing of it"},
      {"", ""},
  };
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"alpha", "beta", "session", "sessions", "café", "東京", "fix", "the", "a",
                                          "x1", "Query", "query", "form."};
  std::string big;
  for (int i = 0; i < 4000; ++i) big += words[rng() % words.size()] + (i % 9 == 0 ? ". " : " ");
  std::vector<std::pair<std::string, std::string>> all = rows;
  all.emplace_back("big", big);
  for (const auto& [name, body] : all) Put(name, body);

  // Raw input, including an unclosed quote and characters such as ":" that are syntax in an FTS5
  // expression; FtsQuery turns it into a valid one.
  const std::vector<std::string> typed = {"alpha",     "alph",          "sess",          "session",
                                          "cafe",      "résumé",        "東京",          "fix form",
                                          "the fix",   "\"the form\"",  "\"alpha beta", "alpha omega",
                                          "x.y",       "thirteen alpha", "alpha_beta",    "query QUERY qu",
                                          "nothing", "fails: the pass"};
  for (const auto& q : typed) {
    const std::string expr = FtsQuery(q);
    ASSERT_FALSE(expr.empty()) << q;
    // One prepared object serves each row and both window sizes, so state left over from an
    // earlier call would show as a mismatch.
    auto direct = DirectSnippets::Prepare(conn_->db(), expr);
    ASSERT_NE(direct, nullptr) << expr;
    for (int tokens : {12, 3}) {
      std::map<int64_t, std::string> fts;
      for (const auto& [rowid, want, _] : Both(expr, tokens)) fts[rowid] = want;
      SnippetArgs args{"\x02", "\x03", "…", tokens};
      for (size_t i = 0; i < all.size(); ++i) {
        auto got = direct->Snippet(all[i].first, all[i].second, args);
        ASSERT_TRUE(got.ok()) << got.error().Text();
        // Rows were inserted in the order of the vector, so index 0 is rowid 1. A rowid missing
        // from the map is a row FTS5 did not match.
        auto it = fts.find(static_cast<int64_t>(i + 1));
        if (it == fts.end()) {
          EXPECT_FALSE(got->has_value()) << expr << " row " << i + 1;
        } else {
          ASSERT_TRUE(got->has_value()) << expr << " row " << i + 1;
          EXPECT_EQ(**got, it->second) << expr << " row " << i + 1 << " tokens " << tokens;
        }
      }
    }
  }
  // Expressions the query builder never writes are left to the engine.
  for (const char* other : {"alpha OR beta", "NEAR(alpha beta)", "body:alpha", "alpha", "\"alpha\" -x", "\"a"}) {
    // The cases cover operators, a column filter, a word without quotes, text after a valid phrase
    // and an unclosed quote.
    EXPECT_EQ(DirectSnippets::Prepare(conn_->db(), other), nullptr) << other;
  }
}

TEST_F(SnippetTest, WrongArgumentsAreAnError) {
  // The function runs only for a matching row; on an empty table, Step would simply report the
  // end.
  Put("n", "alpha");
  auto st = detail::Query(*conn_, "SELECT linear_snippet(t, 3, 'a', 'b') FROM t WHERE t MATCH 'alpha'", false);
  // Four arguments instead of six still prepare; the error appears when the function is called
  // during Step.
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->Step().ok());
}

}  // namespace
}  // namespace vellumark::sessionindex
