// The mirror against the stand-in: what a refresh fetches and writes (and
// in which order), the replay window, the ignore file and the readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/encoding/text.h"
#include "pkg/providers/cursorcloud/mirror.h"
#include "pkg/providers/cursorcloud/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcloud {
namespace {

namespace fs = std::filesystem;
using cursorstandin::Answer;
using testutil::AgentJSON;
using testutil::API;
using testutil::RunJSON;

// Gives the form that WithinRetention can parse, so a test can place a run at a chosen age before
// `now`.
std::string Iso(core::SysTime t) { return encoding::FormatRFC3339Milli(t); }

class CloudMirrorTest : public ::testing::Test {
 protected:
  testing::TestEnv env;
  API api;
  Mirror m{(env.project() / ".vellumark/cursorcloud").string()};
  // A fixed time, 20000 days after the epoch, keeps run ages independent of the real clock.
  core::SysTime now = core::SysTime(std::chrono::hours(24 * 20000));
  const std::string id = "bc-a1";

  // Registers the agent with the server and returns the same bytes decoded, so rec.raw is what
  // agent.json must hold after a refresh.
  AgentRecord Put(const std::string& updated) {
    std::string raw = AgentJSON(id, updated);
    api.server.PutAgent(raw);
    return DecodeAgent(raw).value();
  }
  core::Error Refresh(const AgentRecord& rec, const std::set<std::string>* live = nullptr) {
    auto c = api.Client();
    return m.RefreshAgent(core::Context::Background(), c, live, now, rec);
  }
  size_t Count(const std::string& method, const std::string& prefix) {
    return api.server.RequestsTo(method, prefix).size();
  }
};

TEST_F(CloudMirrorTest, FirstRefreshWritesEverythingAndAgentLast) {
  auto rec = Put("u1");
  api.server.PutRun(id, RunJSON("run-1", id, "FINISHED", "2026-01-01T00:00:00Z", Iso(now - std::chrono::hours(1))));
  api.server.AddEvents("run-1", {{"1-0", "assistant", R"({"text":"hi"})"}, {"2-0", "done", ""}});
  api.server.SetConversation(id, R"({"id":"c","messages":[]})");
  // Usage is requested after the runs and the conversation, so its failure shows which files an
  // interrupted refresh leaves behind.
  api.server.Script("GET", "/v1/agents/bc-a1/usage", std::vector<Answer>(5, Answer{500}));
  core::Error err = Refresh(rec);
  EXPECT_EQ(err.Text(), "fetch usage: cursor api: HTTP 500");
  EXPECT_TRUE(fs::exists(m.RunFile(id, "run-1")));
  EXPECT_TRUE(fs::exists(m.AgentDir(id) + "/conversation.json"));
  // The absence of this file is what makes the second refresh fetch everything again.
  EXPECT_FALSE(fs::exists(m.AgentFile(id)));

  api.server.SetUsage(id, R"({"tokens":3})");
  ASSERT_FALSE(Refresh(rec)) << "second";
  EXPECT_EQ(testing::ReadFile(m.AgentFile(id)), rec.raw);
  // Event data that is JSON is embedded as it is, while the empty data of "done" becomes null.
  EXPECT_EQ(testing::ReadFile(m.EventsFile(id, "run-1")),
            "{\"id\":\"1-0\",\"event\":\"assistant\",\"data\":{\"text\":\"hi\"}}\n{\"id\":\"2-0\",\"event\":\"done\",\"data\":null}\n");
  struct stat st{};
  ASSERT_EQ(::stat(m.AgentFile(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing new: no request beyond none, no write.
  auto before = AgentDirFingerprint(m.AgentDir(id));
  api.server.ClearRequests();
  ASSERT_FALSE(Refresh(rec));
  // UpdatedAt equals the stored one and the capture is whole, so neither the run list nor the
  // stream is requested.
  EXPECT_TRUE(api.server.Requests().empty());
  EXPECT_EQ(AgentDirFingerprint(m.AgentDir(id)), before);
}

// The server has neither a conversation nor usage for this agent. Both failures are permanent, so
// each is logged once and agent.json is still written.
TEST_F(CloudMirrorTest, MissingConversationIsNotAnError) {
  auto rec = Put("u1");
  ASSERT_FALSE(Refresh(rec));
  EXPECT_FALSE(fs::exists(m.AgentDir(id) + "/conversation.json"));
  EXPECT_EQ(api.logs.Find("Conversation unavailable for this agent").size(), 1u);
  EXPECT_EQ(api.logs.Find("Usage unavailable for this agent").size(), 1u);
  EXPECT_TRUE(fs::exists(m.AgentFile(id)));
}

// Each case starts from a capture without "done". A replay shows in two ways: exactly one request
// is made, and the stored events become whole.
TEST_F(CloudMirrorTest, ReplayWindow) {
  struct Case {
    const char* name;
    std::string status;
    std::string updated;
    bool live;
    bool replayed;
  } cases[] = {
      {"23 h ago", "FINISHED", Iso(now - std::chrono::hours(23)), false, true},
      {"25 h ago", "FINISHED", Iso(now - std::chrono::hours(25)), false, false},
      {"unparsable time", "ERROR", "yesterday", false, true},
      {"followed live", "FINISHED", Iso(now), true, false},
      {"still running", "RUNNING", Iso(now), false, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // A directory per case keeps one case's capture from making the next one look complete, since
    // all use run-9.
    Mirror mm(dir.path().string());
    ASSERT_FALSE(WriteFileIfChanged(mm.RunFile(id, "run-9"), RunJSON("run-9", id, c.status, "t", c.updated)));
    ASSERT_FALSE(mm.WriteEvents(id, "run-9", {{"1-0", "assistant", R"({"text":"partial"})"}}));
    api.server.PutRun(id, RunJSON("run-9", id, c.status));
    api.server.AddEvents("run-9", {{"1-0", "assistant", R"({"text":"partial"})"}, {"2-0", "done", ""}});
    api.server.ClearRequests();
    std::set<std::string> live = {"run-9"};
    auto cl = api.Client();
    // The live set is passed only in the case that needs it; the others get null, which excludes
    // no run.
    ASSERT_FALSE(mm.FetchMissingStreams(core::Context::Background(), cl, c.live ? &live : nullptr, now, id)) << c.name;
    EXPECT_EQ(api.server.Requests().size(), c.replayed ? 1u : 0u) << c.name;
    auto events = ReadEventsFile(mm.EventsFile(id, "run-9")).value();
    EXPECT_EQ(EventsAreWhole(events), c.replayed) << c.name;
  }
}

// A 410 answer for the stream is not an error for the caller, and the partial file must stay byte
// for byte the same.
TEST_F(CloudMirrorTest, ExpiredStreamKeepsPartialCapture) {
  ASSERT_FALSE(WriteFileIfChanged(m.RunFile(id, "run-1"), RunJSON("run-1", id, "FINISHED", "t", Iso(now))));
  ASSERT_FALSE(m.WriteEvents(id, "run-1", {{"1-0", "assistant", R"({"text":"partial"})"}}));
  std::string before = testing::ReadFile(m.EventsFile(id, "run-1"));
  api.server.Script("GET", "/v1/agents/bc-a1/runs/run-1/stream", {Answer{410}});
  auto c = api.Client();
  EXPECT_FALSE(m.FetchMissingStreams(core::Context::Background(), c, nullptr, now, id));
  EXPECT_EQ(testing::ReadFile(m.EventsFile(id, "run-1")), before);
}

TEST_F(CloudMirrorTest, Gitignore) {
  const std::string kText = kGitignore;
  // Pins the length of the text, so that an accidental edit of the constant is noticed.
  ASSERT_EQ(kText.size(), 94u);
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::string want;
  } cases[] = {
      {"none", std::nullopt, kText},
      {"other patterns", "*.log\n", kText},
      {"lone star between blanks", "# mine\n  *  \n", "# mine\n  *  \n"},
  };
  // A file with other patterns is replaced completely, while one that already has a lone "*" keeps
  // its own text and spacing.
  for (const auto& c : cases) {
    testing::TempDir dir;
    Mirror mm(dir.path().string());
    if (c.existing) testing::WriteFile(dir.path() / ".gitignore", *c.existing);
    ASSERT_FALSE(mm.EnsureRoot(true));
    EXPECT_EQ(testing::ReadFile(dir.path() / ".gitignore"), c.want) << c.name;
  }
  // Both calls below use the same root, and neither may put an ignore file directly into it.
  testing::TempDir outside;
  Mirror elsewhere((outside.path() / "m").string());
  ASSERT_FALSE(elsewhere.EnsureRoot(false));
  EXPECT_FALSE(fs::exists(outside.path() / "m/.gitignore"));
  // A root that is the project itself guards the transcripts' directories.
  ASSERT_FALSE(elsewhere.EnsureRoot(false, true));
  EXPECT_FALSE(fs::exists(outside.path() / "m/.gitignore"));
  EXPECT_EQ(testing::ReadFile(outside.path() / "m/agents/.gitignore"), kText);
  EXPECT_EQ(testing::ReadFile(outside.path() / "m/pending/.gitignore"), kText);
}

TEST_F(CloudMirrorTest, Readers) {
  const std::string origin = testutil::kOrigin;
  ASSERT_FALSE(WriteFileIfChanged(m.AgentFile(id), AgentJSON(id, "u")));
  ASSERT_FALSE(WriteFileIfChanged(m.AgentFile("bc-b2"), AgentJSON("bc-b2", "u", "git@github.com:other/repo.git")));
  // A new agent whose refresh has not finished yet, a foreign directory and
  // a temporary file left by a crash.
  ASSERT_FALSE(WriteFileIfChanged(m.RunFile("bc-c3", "run-1"), RunJSON("run-1", "bc-c3", "RUNNING")));
  fs::create_directories(m.AgentsDir() + "/notes");
  testing::WriteFile(m.RunsDir(id) + "/.run-x.json.tmp123", "{");
  // File names and run ids differ on purpose: a.json holds run-c and c.json holds run-a. Ordering
  // by file name would therefore give a different result from ordering by creation time and id.
  ASSERT_FALSE(WriteFileIfChanged(m.RunsDir(id) + "/b.json", RunJSON("run-b", id, "RUNNING", "2026-01-02T00:00:00Z")));
  ASSERT_FALSE(WriteFileIfChanged(m.RunsDir(id) + "/a.json", RunJSON("run-c", id, "FINISHED", "2026-01-02T00:00:00Z")));
  ASSERT_FALSE(WriteFileIfChanged(m.RunsDir(id) + "/c.json", RunJSON("run-a", id, "FINISHED", "2026-01-03T00:00:00Z")));
  // A number as the status makes this record undecodable, so it must be skipped without failing
  // the snapshot.
  ASSERT_FALSE(WriteFileIfChanged(m.RunsDir(id) + "/d.json", R"({"id":"run-d","status":7})"));
  ASSERT_FALSE(m.WriteEvents(id, "run-c", {{"1-0", "assistant", R"({"text":"x"})"}}));
  testing::WriteFile(m.AgentDir(id) + "/conversation.json", R"({"messages":"no"})");

  // Counts bc-a1, bc-b2 and bc-c3; "notes" is not a valid agent id.
  EXPECT_EQ(m.AgentDirs().value().size(), 3u);
  EXPECT_EQ(m.MatchingAgentIDs(origin), (std::vector<std::string>{id}));
  // The running run of bc-c3 is missing here because an agent without agent.json cannot be matched
  // to an origin.
  EXPECT_EQ(m.UnfinishedRuns(origin), (std::vector<LiveRun>{{id, "run-b"}}));
  EXPECT_FALSE(LoadAgentSnapshot(m.AgentDir("bc-c3")).value().has_value());

  auto snap = LoadAgentSnapshot(m.AgentDir(id)).value();
  ASSERT_TRUE(snap.has_value());
  std::vector<std::string> order;
  for (const auto& r : snap->runs) order.push_back(r.run.ID);
  // run-b and run-c share a creation time, so the id decides between them; run-a was created a day
  // later.
  EXPECT_EQ(order, (std::vector<std::string>{"run-b", "run-c", "run-a"}));
  // Index 1 is run-c, whose events are found although its record lies in a.json.
  EXPECT_EQ(snap->runs[1].events.size(), 1u);
  EXPECT_FALSE(snap->conversation.has_value());
  EXPECT_EQ(api.logs.Find("Ignoring undecodable conversation").size(), 1u);
  // Only the snapshot logs this, for d.json: UnfinishedRuns skips the file silently, and the
  // temporary file is never tried because its name does not end in ".json".
  EXPECT_EQ(api.logs.Find("Skipping undecodable run").size(), 1u);

  testing::WriteFile(m.AgentFile("bc-b2"), "{");
  // A broken agent.json is an error for the snapshot, unlike a missing one, but simply no agent
  // for ReadStoredAgent.
  EXPECT_FALSE(LoadAgentSnapshot(m.AgentDir("bc-b2")).ok());
  EXPECT_FALSE(m.ReadStoredAgent("bc-b2").has_value());
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
