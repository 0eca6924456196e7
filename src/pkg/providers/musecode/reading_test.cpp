// The Muse Code store and reader on real files: session identity (directory,
// metadata stream, fallback), foreign streams, held-back records, unsafe
// IDs, damaged lines, project membership and finding a file by ID.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/providers/musecode/transcript.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::musecode {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

constexpr const char* kID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string Line(const std::string& stream, int64_t at, const std::string& type, const std::string& payload) {
  std::string s = R"({"id":"r)" + std::to_string(at) + "\"";
  if (!stream.empty()) s += R"(,"stream":{"kind":"session","id":")" + stream + "\"}";
  return s + R"(,"recorded_at":)" + std::to_string(at) + R"(,"payload_type":")" + type + R"(","payload":)" + payload + "}\n";
}
std::string Meta(const std::string& stream, const std::string& ws, const std::string& model = "") {
  return Line(stream, 1000, "runtime.session.metadata",
              R"({"kind":"metadata","record":{"workspace_root":")" + ws + R"(","model_id":")" + model + R"("}})");
}
std::string Started(const std::string& stream, int64_t at, const std::string& prompt) {
  return Line(stream, at, "runtime.session", R"({"kind":"run","run_id":"r","event":{"kind":"started","prompt":")" + prompt + R"("}})");
}

TEST(MuseReaderTest, Identity) {
  TestEnv env;
  struct Case {
    std::string dir, text, id;
    int64_t foreign, events;
  } cases[] = {
      // A UUID directory wins over the metadata's stream; that stream is foreign.
      {kID, Meta("other", "/w") + Started("other", 2000, "x") + Started("", 3000, "mine"), kID, 2, 1},
      // Records before the metadata are held back, then routed by its stream.
      {"plain", Started("s1", 2000, "a") + Started("s2", 2500, "b") + Meta("s1", "/w"), "s1", 1, 1},
      // No metadata: the first stream ID; none at all: the directory's name.
      {"plain2", Started("", 2000, "a") + Started("s9", 3000, "b"), "s9", 0, 2},
      {"plain3", Started("", 2000, "a"), "plain3", 0, 1},
  };
  for (const auto& c : cases) {
    fs::path f = env.root() / "2026/01/02" / c.dir / "session.jsonl";
    fs::create_directories(f.parent_path());
    testing::WriteFile(f, c.text);
    auto s = ParseSessionFile(f.string());
    ASSERT_TRUE(s.ok()) << c.dir;
    EXPECT_EQ(s->ID, c.id) << c.dir;
    EXPECT_EQ(s->ForeignStreamRecords, c.foreign) << c.dir;
    EXPECT_EQ(static_cast<int64_t>(s->Events.size()), c.events) << c.dir;
  }
}

TEST(MuseReaderTest, ValuesAndDamagedLines) {
  TestEnv env;
  fs::path f = env.root() / kID / "session.jsonl";
  fs::create_directories(f.parent_path());
  testing::WriteFile(
      f, Meta(kID, "/w", "") + Meta(kID, "/ignored", "m2") + "garbage\n" +
             R"({"id":"t","recorded_at":"1","payload_type":"runtime.session","payload":{}})" "\n" +
             Line(kID, 0, "runtime.session", R"({"kind":"run","run_id":"r","event":{"kind":"started","prompt":"  hello  "}})") +
             Line(kID, 1772359200123999, "runtime.session",
                  R"({"kind":"run","run_id":"r","event":{"kind":"assistant_tool_calls_committed","tool_calls":[{"call_id":"c","args":{"a":1}}]}})") +
             Line(kID, 1772359200123999, "runtime.session", R"({"kind":"other","event":{}})") +
             Line(kID, 1772359201000000, "runtime.session", R"({"kind":"run","run_id":"r","event":{"kind":"unknown_kind"}})") +
             "   \n" + Started(kID, 5, "x"));
  auto s = ParseSessionFile(f.string());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->WorkspaceRoot, "/w");
  EXPECT_EQ(s->ModelID, "m2");  // a later metadata record fills what the first left empty
  EXPECT_EQ(s->SkippedLines, 2);
  ASSERT_EQ(s->Events.size(), 2u);  // the object-typed args drop that event
  EXPECT_EQ(s->Events[0].Timestamp, "");
  EXPECT_EQ(s->StartTime, "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(s->LastUpdated, "2026-03-01T10:00:01.000Z");
  EXPECT_EQ(s->FirstUserPrompt(), "hello");
  EXPECT_EQ(s->RawRecords.size(), 7u);  // every decoded line
  EXPECT_EQ(MuseTimeToISO(1772359200123999), "2026-03-01T10:00:00.123Z");
  EXPECT_EQ(MuseTimeToISO(9300000000000000), "");  // past what the clock holds: missing
}

TEST(MuseReaderTest, UnsafeStreamIDIsSkipped) {
  TestEnv env;
  fs::path f = env.root() / "plain" / "session.jsonl";
  fs::create_directories(f.parent_path());
  testing::WriteFile(f, Meta("--evil/../x", "/w") + Started("--evil/../x", 2000, "hi"));
  auto s = ParseSessionFile(f.string());
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->SafeID());
  std::atomic<int64_t> skipped{0};
  EXPECT_FALSE(ConvertToAgentChatSession(*s, "/w", false, &skipped));
  EXPECT_FALSE(ExtractMuseSessionMetadata(*s, &skipped));
  EXPECT_EQ(skipped.load(), 2);
  // A provider counts its own skips; another provider's count is apart.
  Provider prov, other;
  auto read = prov.GetAgentChatSessionByPath(f.string(), "/w", false);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(*read);
  EXPECT_EQ(prov.UnsafeIDsSkipped(), 1);
  EXPECT_EQ(other.UnsafeIDsSkipped(), 0);
}

TEST(MuseStoreTest, ProjectScanAndLookup) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  fs::path root = env.home() / ".local/share/muse/sessions";
  EXPECT_EQ(*GetMuseSessionsDir(), root.string());
  auto none = FindMuseSessions(project);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto put = [&](const std::string& rel, const std::string& ws) {
    fs::path f = root / rel / "session.jsonl";
    fs::create_directories(f.parent_path());
    testing::WriteFile(f, Meta("", ws) + Started("", 2000, "p"));
    return f.string();
  };
  const std::string older = put("2026/01/01/" + std::string(kID), project + "/");
  const std::string newer = put("2026/02/01/bbbbbbbb-0000-4000-8000-000000000000", project);
  put("2026/02/01/bbbbbbbb-0000-4000-8000-000000000000/subagent/x", project);
  put("2026/02/02/cccccccc-0000-4000-8000-000000000000", "/elsewhere");
  auto found = FindMuseSessions(project + "/.");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Path, newer);
  EXPECT_EQ((*found)[1].SessionID, kID);
  EXPECT_EQ(*FindMuseSessionPathByID(kID), older);
  // IDs are matched literally: no pattern, no path.
  for (std::string bad : {"*", "../2026", "0a1b2c3d-*", "-x"}) EXPECT_EQ(*FindMuseSessionPathByID(bad), "") << bad;
}

// Sync builds sessions one at a time from a light first pass: it must list
// exactly what a full read delivers, in the same order, and build the same.
TEST(MuseStoreTest, JobsMatchAFullRead) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  fs::path root = env.home() / ".local/share/muse/sessions";
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::path f = root / rel / "session.jsonl";
    fs::create_directories(f.parent_path());
    testing::WriteFile(f, text);
  };
  put(std::string("2026/01/01/") + kID, Meta("", project) + Started("", 2000, "first"));
  // No events yet: nothing to deliver.
  put("2026/01/02/aaaaaaaa-0000-4000-8000-000000000000", Meta("", project));
  // The ID comes from the metadata after a held-back event.
  put("2026/01/03/plain", Started("s4", 2000, "held") + Meta("s4", project));
  // A foreign stream's event first, then its own.
  put("2026/01/04/bbbbbbbb-0000-4000-8000-000000000000",
      Meta("", project) + Started("zz", 2000, "foreign") + Started("", 3000, "own"));
  // An unsafe ID from a record is never listed.
  put("2026/01/05/odd", Meta("a/b", project) + Started("a/b", 2000, "x"));
  // The prompt comes before the metadata that names the workspace.
  put("2026/01/05/dddddddd-0000-4000-8000-000000000000", Started("", 1500, "early") + Meta("", project));
  // Another project's session, later rewritten as this project's.
  const std::string moved = "2026/01/06/cccccccc-0000-4000-8000-000000000000";
  put(moved, Meta("", "/elsewhere") + Started("", 2000, "moved"));

  Provider provider;
  auto check = [&](size_t want) {
    auto full = provider.GetAgentChatSessions(project, false, nullptr);
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(full->size(), want);
    for (bool raw : {true, false}) {
      auto jobs = provider.ListAgentChatSessionJobs(project, {.DebugRaw = false, .RawData = raw}, nullptr);
      ASSERT_TRUE(jobs.ok());
      ASSERT_EQ(jobs->size(), full->size());
      for (size_t i = 0; i < jobs->size(); ++i) {
        EXPECT_EQ((*jobs)[i].SessionID, (*full)[i].SessionID) << i;
        auto built = (*jobs)[i].Build();
        ASSERT_TRUE(built.has_value()) << i;
        testing::ExpectSameSession(*built, (*full)[i], raw);
      }
    }
    // Listings read a log only as far as they need: they show what a whole
    // read shows.
    auto rows = provider.ListAgentChatSessions(project);
    auto refs = provider.ListAllAgentChatSessions();
    ASSERT_TRUE(rows.ok() && refs.ok());
    ASSERT_EQ(rows->size(), want);
    for (const auto& row : *rows) {
      auto path = FindMuseSessionPathByID(row.SessionID);
      auto whole = path.ok() && !path->empty() ? ParseSessionFile(*path) : ParseSessionFile((root / "2026/01/03/plain/session.jsonl").string());
      ASSERT_TRUE(whole.ok());
      auto meta = ExtractMuseSessionMetadata(*whole, nullptr);
      ASSERT_TRUE(meta.has_value());
      EXPECT_EQ(row.SessionID, meta->SessionID);
      EXPECT_EQ(row.CreatedAt, meta->CreatedAt);
      EXPECT_EQ(row.Slug, meta->Slug);
      EXPECT_EQ(row.Name, meta->Name);
    }
    for (const auto& ref : *refs) {
      auto whole = ParseSessionFile(ref.NativePath);
      ASSERT_TRUE(whole.ok());
      EXPECT_EQ(ref.OriginCwd, whole->WorkspaceRoot) << ref.NativePath;
      EXPECT_EQ(ref.Name, ExtractMuseSessionMetadata(*whole, nullptr)->Name) << ref.NativePath;
    }
  };
  check(4);
  put(moved, Meta("", project) + Started("", 2000, "moved here") + Started("", 3000, "and more"));
  check(5);
  // The machine-wide scan's workers count the unsafe log in this provider.
  const int64_t skipped = provider.UnsafeIDsSkipped();
  ASSERT_TRUE(provider.ListAllAgentChatSessions().ok());
  EXPECT_GT(provider.UnsafeIDsSkipped(), skipped);
}

}  // namespace
}  // namespace vellumark::providers::musecode
