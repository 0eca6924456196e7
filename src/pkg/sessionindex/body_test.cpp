/*
 * Checks what a session contributes to its index row: the flattened text, the message counts and
 * the last timestamp. One sample session feeds both the direct comparisons and a search through a
 * real store, so the text is checked as written and as found.
 */
#include "pkg/sessionindex/body.h"

#include <gtest/gtest.h>

#include "pkg/sessionindex/match.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

namespace schema = spi::schema;

// Each text becomes a content part of its own, which lets a single message carry several parts.
schema::Message Msg(std::string role, std::string ts, std::vector<std::string> texts) {
  schema::Message m;
  m.Role = std::move(role);
  m.Timestamp = std::move(ts);
  for (auto& t : texts) m.Content.push_back({"text", std::move(t)});
  return m;
}

// Mixes what is indexed with what is left out: a blank part inside a turn, a synthetic turn, a
// tool summary with outer spaces, another role, a blank turn and an exchange without a message
// list.
schema::SessionData Sample() {
  schema::SessionData d;
  schema::Exchange e1;
  e1.Messages = std::vector<schema::Message>{
      Msg("user", "2025-01-01T10:00:00Z", {"Fix the login bug"}),
      Msg("agent", "2025-01-01T10:00:05Z", {"Looking", "   ", "at auth.go"}),
      Msg("user", "", {"<command-name>/clear</command-name>"}),  // synthetic: not indexed
  };
  schema::Message tool = Msg("agent", "", {});
  tool.Tool = schema::ToolInfo{};
  tool.Tool->Name = "Bash";
  tool.Tool->Summary = "  Ran the tests  ";
  schema::Exchange e2;
  e2.Messages = std::vector<schema::Message>{tool, Msg("system", "2025-01-01T09:00:00Z", {"ignored role"}),
                                             Msg("agent", "", {"   "})};
  schema::Exchange e3;  // no messages at all
  d.Exchanges = std::vector<schema::Exchange>{e1, e2, e3};
  return d;
}

TEST(BodyTest, FlattenCountAndLastTimestamp) {
  schema::SessionData d = Sample();
  // The blank part leaves no gap between its neighbours, and the tool message yields its trimmed
  // summary without the tool name.
  EXPECT_EQ(FlattenBody(d), "Fix the login bug\n\nLooking\n\nat auth.go\n\nRan the tests");
  // Every message counts, indexed or not.
  EXPECT_EQ(CountTurns(d), (TurnCounts{2, 6}));
  // The last one in order that has a time, not the greatest.
  EXPECT_EQ(LastTimestamp(d), "2025-01-01T09:00:00Z");

  schema::SessionData empty;
  EXPECT_EQ(FlattenBody(empty), "");
  EXPECT_EQ(CountTurns(empty), (TurnCounts{0, 0}));
  EXPECT_EQ(LastTimestamp(empty), "");
}

// A marker anywhere in a turn leaves the turn out; look-alikes do not.
TEST(BodyTest, SyntheticMarkersAnywhereInATurn) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a < b and [x] <b>bold</b>", true},
      {"text then <local-command-stdout>out</local-command-stdout>", false},
      {"<<command-args>", false},
      {"see [Request interrupted by user]", false},
      {"[Request interrupted by use", true},
      {"<TEXTBLOC", true},
      {std::string(100000, '<') + "<TEXTBLOCK>", false},
  };
  for (const auto& [text, kept] : cases) {
    schema::SessionData d;
    schema::Exchange e;
    e.Messages = std::vector<schema::Message>{Msg("user", "", {"first"}), Msg("agent", "", {text}),
                                              Msg("user", "", {"last"})};
    d.Exchanges = std::vector<schema::Exchange>{e};
    // A dropped turn must take its separator with it, so "first" and "last" end up exactly one
    // blank line apart.
    EXPECT_EQ(FlattenBody(d), kept ? "first\n\n" + text + "\n\nlast" : "first\n\nlast") << text.substr(0, 40);
  }
}

TEST(BodyTest, FlattenedTextIsSearchable) {
  testing::TempDir dir;
  auto store = testutil::MustOpen((dir.path() / "s.db").string());
  Session row = testutil::Row("claude", "s1", "p", "2025", FlattenBody(Sample()));
  ASSERT_FALSE(store->Upsert(row));
  for (const char* q : {"login bug", "auth.go", "ran tests"}) {
    // A failed search turns into an empty result here and so fails the check for one row.
    EXPECT_EQ(store->Search(FtsQuery(q), "").value_or({}).size(), 1u) << q;
  }
  for (const char* q : {"clear", "ignored role"}) {
    // The fallback is one row this time, so that a failed search cannot pass as finding nothing.
    EXPECT_TRUE(store->Search(FtsQuery(q), "").value_or({Session{}}).empty()) << q;
  }
}

}  // namespace
}  // namespace vellumark::sessionindex
