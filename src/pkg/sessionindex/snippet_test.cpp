// The linear snippet function against FTS5's own snippet() on ordinary
// bodies: same window, marks and ellipses.
#include "pkg/sessionindex/snippet.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "pkg/sessionindex/db.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

class SnippetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = detail::Conn::Open((dir_.path() / "s.db").string());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    conn_ = std::move(*c);
    ASSERT_FALSE((*conn_).Exec("CREATE VIRTUAL TABLE t USING fts5(session_id UNINDEXED, agent UNINDEXED, name, body)"));
  }
  void Put(const std::string& name, const std::string& body) {
    auto st = detail::Query(*conn_, "INSERT INTO t (session_id, agent, name, body) VALUES ('s', 'a', ?, ?)", false);
    ASSERT_TRUE(st.ok());
    st->Bind(name).Bind(body);
    ASSERT_FALSE(st->Run());
  }
  // Every matching row's (rowid, snippet(), linear_snippet()).
  std::vector<std::tuple<int64_t, std::string, std::string>> Both(const std::string& match, int tokens = 12) {
    auto st = detail::Query(*conn_,
                            fmt::format("SELECT rowid, snippet(t, 3, char(2), char(3), '…', {0}), "
                                        "linear_snippet(t, 3, char(2), char(3), '…', {0}) FROM t WHERE t MATCH ?",
                                        tokens),
                            false);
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
    EXPECT_EQ(rows.size(), want_rows) << match;
    for (const auto& [rowid, fts, ours] : rows) EXPECT_EQ(ours, fts) << match << " row " << rowid;
  }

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
  const std::vector<std::pair<std::string, size_t>> queries = {
      {"alpha", 7},          {"gamma", 2},       {"alpha gamma", 2},  {"\"alpha beta\"", 2},
      {"alph*", 7},          {"alpha OR fix", 7}, {"NEAR(alpha beta, 3)", 2}, {"body:form", 1},
      {"name:title", 7},     {"caf*", 1},        {"東京", 1},           {"thirteen alpha", 1},
      {"sentence OR tab", 1}, {"omega", 1},
  };
  for (const auto& [q, n] : queries) {
    ExpectSame(q, n);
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
  std::mt19937 rng(7);
  for (int b = 0; b < 300; ++b) {
    std::string body;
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
      if (i) match += rng() % 3 == 0 ? " OR " : " ";
      match += terms[rng() % terms.size()];
    }
    if (rng() % 5 == 0) match = "\"" + terms[rng() % terms.size()] + " " + terms[rng() % terms.size()] + "\"";
    for (int tokens : {12, 3, 30}) {
      for (const auto& [rowid, fts, ours] : Both(match, tokens)) EXPECT_EQ(ours, fts) << match << " row " << rowid;
    }
  }
}

TEST_F(SnippetTest, LargeBodyWithThousandsOfMatches) {
  std::string body;
  for (int i = 0; i < 30000; ++i) body += (i % 7 == 3 ? "alpha " : "word ") + std::string(i % 50 == 0 ? ". " : "");
  body += "the rare omega near alpha end";
  Put("n", body);
  ExpectSame("omega", 1);
  ExpectSame("alpha omega", 1);
  auto rows = Both("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(std::get<2>(rows[0]).find("\x02" "alpha" "\x03"), std::string::npos);
}

TEST_F(SnippetTest, WrongArgumentsAreAnError) {
  Put("n", "alpha");
  auto st = detail::Query(*conn_, "SELECT linear_snippet(t, 3, 'a', 'b') FROM t WHERE t MATCH 'alpha'", false);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->Step().ok());
}

}  // namespace
}  // namespace vellumark::sessionindex
