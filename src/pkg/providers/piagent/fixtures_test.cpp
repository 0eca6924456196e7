// Real session files written by Pi, laid out as a real store (per project
// and flat): every file is found for its project, reads without a skipped
// line, loses no prompt or agent text of its active branch, and survives a
// reconstruction round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pkg/encoding/json.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/kit/turns.h"
#include "testing/sessions.h"
#include "testing/fixtures.h"
#include "testing/testenv.h"

namespace vellumark::providers::piagent {
namespace {

namespace fs = std::filesystem;
using encoding::Value;

std::vector<fs::path> FixtureFiles() { return testing::FixtureFiles("pi", ".jsonl"); }

// Fixture names carry a prefix ending in a double underscore, and the part after the last one is
// the name Pi gave the file. For example "a__b.jsonl" gives "b.jsonl". A fixture name must contain
// that separator.
std::string OriginalName(const fs::path& p) {
  std::string n = p.filename().string();
  return n.substr(n.rfind("__") + 2);
}

// Every non-empty text of user prompts and assistant text blocks on the
// active branch.
std::vector<std::string> BranchTexts(const SessionSnapshot& snap) {
  std::vector<std::string> out;
  // Follows the same branch walk as the reader, so text on abandoned branches is not demanded of
  // the built session.
  for (const Entry* e : LeafPathEntries(snap.entries)) {
    if (e->type != "message" || !e->message.IsObject()) continue;
    std::string role = e->message.GetString("role");
    const Value* content = e->message.Find("content");
    if (!content || (role != "user" && role != "assistant")) continue;
    if (content->IsString()) {
      out.push_back(content->AsString());
      continue;
    }
    if (!content->IsArray()) continue;
    for (const Value& b : content->AsArray()) {
      if (b.GetString("type") == "text" && !b.GetString("text").empty()) out.push_back(b.GetString("text"));
    }
  }
  return out;
}

// Expected counts for one known file. The merged count covers tool calls whose output is an
// object, so it can be below the number of calls: 448 of 454 in the largest file leaves 6 without
// such an output.
struct Expect {
  size_t exchanges;
  size_t tool_calls;
  size_t merged;
  size_t compactions;
  std::string list_name;
};

// The keys are compared with the end of the original file name. A fixture that matches none still
// goes through the general checks, and an empty list name means the name is not checked.
const std::map<std::string, Expect>& Known() {
  static const std::map<std::string, Expect> m = {
      {"session-01.jsonl", {1, 0, 0, 0, "agent-history pi smoke"}},
      {"2026-05-26T16-18-32-363Z_37ec159c-8560-46fe-ba6c-672dff3527fd.jsonl", {1, 3, 3, 0, ""}},
      {"before-compaction.jsonl", {58, 454, 448, 2, ""}},
  };
  return m;
}

// Expects the stored copy to be the only session of the project, then compares full read, listing
// and lookup by ID. It finishes with a round trip through a reconstructed file and, for known
// fixtures, the exact counts.
void CheckStore(testing::TestEnv& env, const fs::path& fixture, const fs::path& stored, const SessionHeader& header) {
  SCOPED_TRACE(stored.string());
  Provider p;
  auto sessions = p.GetAgentChatSessions(header.cwd, false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 1u);
  const spi::AgentChatSession& s = sessions->front();
  EXPECT_EQ(s.SessionID, header.id);
  // Since accepted lines are joined without change, equality with the fixture also proves that no
  // line was dropped, blank ones included.
  EXPECT_EQ(s.RawData, testing::ReadFile(fixture));  // nothing skipped, byte for byte

  auto snap = ReadEntries(stored.string());
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->stats.skipped, 0);
  for (const auto& t : BranchTexts(*snap)) EXPECT_TRUE(testing::ModelHolds(*s.SessionData, t)) << t.substr(0, 200);

  auto listed = p.ListAgentChatSessions(header.cwd);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().SessionID, header.id);

  auto by_id = p.GetAgentChatSession(header.cwd, header.id, false);
  ASSERT_TRUE(by_id.ok() && *by_id);
  EXPECT_EQ((*by_id)->RawData, s.RawData);

  // Reconstruct into a fresh project, read it back: the same turns.
  auto rec = p.ReconstructSession(*s.SessionData, {env.project().string(), ""});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  auto path = p.NativeSessionPath(env.project().string(), rec->Filename);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  fs::create_directories(fs::path(*path).parent_path());
  testing::WriteFile(*path, rec->Content);
  auto back = p.GetAgentChatSession(env.project().string(), rec->SessionID, false);
  ASSERT_TRUE(back.ok() && *back);
  // The flattened forms are compared rather than the raw data, because reconstruction writes new
  // lines and only the turns have to match.
  EXPECT_EQ(kit::FlattenSessionData((*back)->SessionData.get(), ""),
            kit::FlattenSessionData(s.SessionData.get(), ""));
  fs::remove(*path);

  std::string orig = OriginalName(fixture);
  for (const auto& [suffix, want] : Known()) {
    // The length test comes first because the substr offset would wrap around for a name shorter
    // than the key.
    if (orig.size() < suffix.size() || orig.substr(orig.size() - suffix.size()) != suffix) continue;
    const auto& d = *s.SessionData;
    EXPECT_EQ(d.Exchanges->size(), want.exchanges);
    size_t calls = 0, merged = 0, compactions = 0;
    for (const auto& ex : *d.Exchanges) {
      for (const auto& m : *ex.Messages) {
        if (m.Tool) {
          calls++;
          if (m.Tool->Output.IsObject()) merged++;
        }
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test and a later mention of the phrase is not counted.
        if (!m.Content.empty() && m.Content[0].Text.rfind("[Conversation compacted", 0) == 0) compactions++;
      }
    }
    EXPECT_EQ(calls, want.tool_calls);
    EXPECT_EQ(merged, want.merged);
    EXPECT_EQ(compactions, want.compactions);
    if (!want.list_name.empty()) { EXPECT_EQ(listed->front().Name, want.list_name); }
  }
}

// Runs each fixture through both store layouts. Each block has its own environment, so the copy
// and the variable set for one layout are gone before the next begins.
TEST(PiFixturesTest, EveryFileReadsAsARealStore) {
  for (const fs::path& fixture : FixtureFiles()) {
    auto header = ReadHeader(fixture.string());
    ASSERT_TRUE(header.ok() && header->has_value()) << fixture;
    {
      testing::TestEnv env;
      // In the default layout the directory name is the encoded working directory from the
      // fixture's header, which is how the provider finds the files of a project.
      fs::path dir = env.home() / ".pi/agent/sessions" / EncodeCwd((*header)->cwd);
      fs::create_directories(dir);
      fs::copy_file(fixture, dir / OriginalName(fixture));
      CheckStore(env, fixture, dir / OriginalName(fixture), **header);
    }
    {
      testing::TestEnv env;
      fs::path flat = env.root() / "flat-sessions";
      fs::create_directories(flat);
      // With this variable set, the sessions sit directly in the given directory without a level
      // per project, and the provider has to match them to the project by other means than the
      // folder name.
      env.SetEnv("PI_CODING_AGENT_SESSION_DIR", flat.string());
      fs::copy_file(fixture, flat / OriginalName(fixture));
      CheckStore(env, fixture, flat / OriginalName(fixture), **header);
    }
  }
}

// Details the real files pin down beyond the counts.
TEST(PiFixturesTest, FileDetails) {
  fs::path dir = testing::FixturesDir() / "pi";
  for (const fs::path& fixture : FixtureFiles()) {
    std::string orig = OriginalName(fixture);
    auto snap = ReadEntries(fixture.string());
    ASSERT_TRUE(snap.ok()) << fixture;
    auto s = AgentSession(*snap, fixture.string(), "", false);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    const auto& d = *s->SessionData;
    if (orig == "session-01.jsonl") {
      EXPECT_EQ(snap->header->version, 3);
      const auto& m = d.Exchanges->at(0).Messages->back();
      ASSERT_TRUE(m.Usage);
      EXPECT_EQ(m.Usage->InputTokens, 433);
      EXPECT_EQ(m.Usage->OutputTokens, 9);
    } else if (orig.find("37ec159c") != std::string::npos) {
      const auto& msgs = *d.Exchanges->at(0).Messages;
      const std::string e = "7a901122";
      ASSERT_GE(msgs.size(), 5u);
      EXPECT_EQ(msgs[1].ID, e);
      ASSERT_EQ(msgs[1].Content.size(), 2u);
      EXPECT_EQ(msgs[1].Content[0].Type, "thinking");
      EXPECT_EQ(msgs[1].Content[1].Type, "text");
      // One assistant entry is split into several messages. The text keeps the plain entry ID, and
      // a tool call adds a colon and its own call ID, which keeps the IDs distinct.
      EXPECT_EQ(msgs[2].ID, e + ":tooluse_UusbQQt6qPvypMOFMOeh9i");
      // Usage is held by the entry's first message only, so adding up usage over messages does not
      // count one entry twice.
      EXPECT_TRUE(msgs[1].Usage.has_value());
      EXPECT_FALSE(msgs[2].Usage.has_value());
    } else if (orig == "before-compaction.jsonl") {
      EXPECT_EQ(snap->header->version, 0);  // older format: no version
      // These entries have no IDs of their own, so the reader numbers and chains them. The chain
      // has no side branches, which is why the active branch below must contain each entry.
      EXPECT_EQ(snap->entries.front().id, "legacy-1");
      EXPECT_EQ(snap->entries[1].parentId.value_or(""), "legacy-1");
      EXPECT_EQ(LeafPathEntries(snap->entries).size(), snap->entries.size());
      size_t longest = 0;
      for (const auto& r : snap->rawSpans) longest = std::max(longest, r.second);
      // Shows that a line of more than 100000 bytes is kept whole in its span instead of being cut
      // or skipped.
      EXPECT_GT(longest, 100000u);
      size_t shells = 0;
      for (const auto& ex : *d.Exchanges) {
        const auto& first = ex.Messages->front();
        if (first.Content[0].Text.rfind("User ran a shell command:", 0) == 0) shells++;
      }
      EXPECT_EQ(shells, 3u);
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::piagent
