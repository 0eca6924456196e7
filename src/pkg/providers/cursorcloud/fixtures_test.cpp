// Real captures of Cursor's API, when ../shared/fixtures/cursor-cloud holds
// any: each agent directory (agent.json, conversation.json, usage.json,
// runs/<run>.json and <run>.events.jsonl) is laid out as a mirror in a
// temporary project and converted; a capture added later joins this test.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/encoding/json.h"
#include "pkg/providers/cursorcloud/builder.h"
#include "pkg/providers/cursorcloud/mirror.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcloud {
namespace {

namespace fs = std::filesystem;

// Every text of a session's messages, joined.
std::string AllText(const spi::schema::SessionData& sd) {
  std::string out;
  for (const auto& ex : *sd.Exchanges) {
    for (const auto& m : *ex.Messages) {
      for (const auto& p : m.Content) out += p.Text + "\n";
    }
  }
  return out;
}

TEST(CloudFixtures, CapturedAgentsConvert) {
  fs::path dir = testing::FixturesDir() / "cursor-cloud";
  std::vector<fs::path> agents;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename() == "agent.json") agents.push_back(e.path().parent_path());
  }
  if (agents.empty()) GTEST_SKIP() << "no captures in " << dir;
  for (const auto& src : agents) {
    testing::TestEnv env;
    auto rec = DecodeAgent(testing::ReadFile(src / "agent.json"));
    ASSERT_TRUE(rec.ok()) << src << ": " << rec.error().Text();
    Mirror m((env.project() / ".vellumark/cursorcloud").string());
    fs::create_directories(m.AgentDir(rec->agent.ID));
    fs::copy(src, m.AgentDir(rec->agent.ID), fs::copy_options::recursive);

    auto snap = LoadAgentSnapshot(m.AgentDir(rec->agent.ID));
    ASSERT_TRUE(snap.ok()) << src << ": " << snap.error().Text();
    ASSERT_TRUE(snap->has_value()) << src;
    size_t lines = 0, events = 0;
    for (const auto& r : (*snap)->runs) {
      std::string file = testing::ReadFile(m.EventsFile(rec->agent.ID, r.run.ID));
      for (char c : file) lines += c == '\n';
      if (!file.empty() && file.back() != '\n') ++lines;
      events += r.events.size();
    }
    EXPECT_EQ(events, lines) << src << ": no line of an events file is skipped";

    auto [sd, first] = BuildSessionData(**snap, env.project().string());
    if (!sd) continue;  // an agent without a prompt of the user's own
    EXPECT_EQ(sd->SessionID, rec->agent.ID);
    std::string text = AllText(*sd);
    for (const auto& r : (*snap)->runs) {
      if (r.events.empty() || !EventsAreWhole(r.events)) continue;
      for (const auto& e : r.events) {
        auto v = encoding::Parse(e.Data);
        if (!v || !v->IsObject()) continue;
        if (e.Event == "interaction_update" && v->GetString("type") == "user-message-appended") {
          const auto* um = v->Find("userMessage");
          std::string prompt = um ? um->GetString("text") : "";
          EXPECT_NE(text.find(prompt), std::string::npos) << src << ": prompt of " << r.run.ID;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
