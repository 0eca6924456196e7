/*
 * Checks event extraction on a hand-built session that exercises the filter rule by rule, and on
 * the Claude Code fixtures, which are read twice to show that event IDs are repeatable.
 */
#include "pkg/provenance/agentevents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "pkg/providers/claudecode/provider.h"
#include "testing/testenv.h"

namespace vellumark::provenance {
namespace {

namespace fs = std::filesystem;

// The message's own time never parses, so events made from it must fall back to the start of the
// exchange. Without output, the tool's Output keeps its default, which extraction rejects.
spi::schema::Message ToolMessage(std::string type, std::vector<std::string> hints, bool output) {
  spi::schema::Message m;
  m.ID = "m1";
  m.Role = "agent";
  m.Timestamp = "not a time";
  spi::schema::ToolInfo t;
  t.Name = "Tool";
  t.Type = std::move(type);
  if (output) t.Output = encoding::Value::NewObject();
  m.Tool = std::move(t);
  m.PathHints = std::move(hints);
  return m;
}

TEST(ProvenanceAgentEventsTest, WhichToolCallsYieldEvents) {
  spi::schema::SessionData d;
  d.SessionID = "s";
  d.Provider.ID = "claude-code";
  spi::schema::Exchange ex;
  ex.ExchangeID = "s:0";
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC, the time expected below.
  ex.StartTime = "2025-01-02T03:04:05.5+01:00";
  ex.Messages = std::vector<spi::schema::Message>{
      ToolMessage("shell", {"a.txt", "b/c.txt"}, true),  // two events, one time
      ToolMessage("write", {"x"}, false),                 // no output
      ToolMessage("write", {}, true),                     // no hints
      ToolMessage("read", {"r"}, true),                   // not a writing tool
  };
  d.Exchanges = std::vector<spi::schema::Exchange>{ex};
  auto events = ExtractAgentEvents(&d);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].FilePath, "a.txt");
  EXPECT_EQ(events[0].Timestamp, events[1].Timestamp);
  EXPECT_EQ(events[0].Timestamp, ParseTimestamp("2025-01-02T02:04:05.5Z"));  // the exchange's start
  // Both events come from one message, so only the hint can make their IDs differ.
  EXPECT_NE(events[0].ID, events[1].ID);
  EXPECT_EQ(events[0].AgentType, "claude-code");
  // Parts carry their lengths: moving a character between them changes the ID.
  EXPECT_NE(DeterministicID({"ab", "c", "m", "h"}), DeterministicID({"a", "bc", "m", "h"}));
  EXPECT_EQ(DeterministicID({"a"}).size(), 64u);
}

// Every real Claude Code session: events come only from writing tools with
// an output and path hints, and a second read gives the same IDs.
TEST(ProvenanceAgentEventsTest, RealSessions) {
  testing::TestEnv env;
  fs::path folder = env.root() / "claude";
  fs::create_directories(folder);
  for (const auto& e : fs::directory_iterator(testing::FixturesDir() / "claude-code")) {
    const std::string name = e.path().filename().string();
    if (name.find("__subagents__") == std::string::npos && e.path().extension() == ".jsonl") {
      // Keeps what follows the last double underscore: a__b__c.jsonl is copied as c.jsonl.
      // Fixtures with the same ending overwrite one another.
      fs::copy_file(e.path(), folder / name.substr(name.rfind("__") + 2), fs::copy_options::overwrite_existing);
    }
  }
  size_t total = 0;
  std::set<std::string> first_ids;
  for (int pass = 0; pass < 2; ++pass) {
    auto sessions = providers::claudecode::GetFolderSessions(folder.string(), "/work/p", false, nullptr);
    ASSERT_TRUE(sessions.ok());
    std::set<std::string> ids;
    for (const auto& s : *sessions) {
      for (const auto& ev : ExtractAgentEvents(s.SessionData.get())) {
        // Validate gives an error that tests true on failure, so false means a valid event.
        EXPECT_FALSE(ev.Validate()) << ev.ID;
        // The set merges equal IDs, so total counts distinct IDs rather than events.
        ids.insert(ev.ID);
      }
    }
    // The first pass sets the reference; the second reads the folder afresh and must match it.
    if (pass == 0) {
      first_ids = ids;
      total = ids.size();
    } else {
      EXPECT_EQ(ids, first_ids);
    }
  }
  // Two empty sets would also be equal, so this makes sure that the fixtures yielded events at
  // all.
  EXPECT_GT(total, 10u);
}

}  // namespace
}  // namespace vellumark::provenance
