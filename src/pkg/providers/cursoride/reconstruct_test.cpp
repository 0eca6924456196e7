// The resume writer against real databases: the written records, a stored
// value of an unexpected shape left untouched (and the step failed), and the
// round trip back through the reader.
#include <gtest/gtest.h>

#include "pkg/providers/cursoride/provider.h"
#include "pkg/providers/cursoride/store.h"
#include "pkg/providers/cursoride/testutil_test.h"

namespace vellumark::providers::cursoride {
namespace {

using testutil::EditorStore;
using testutil::Sqlite;

spi::schema::SessionData Session(const std::string& root) {
  spi::schema::SessionData s;
  s.SessionID = "src";
  s.WorkspaceRoot = root;
  spi::schema::Exchange ex;
  spi::schema::Message u, a;
  u.Role = "user";
  u.Content = {{"text", "fix the build"}};
  a.Role = "agent";
  a.Content = {{"text", "Build fixed."}};
  ex.Messages = std::vector<spi::schema::Message>{u, a};
  s.Exchanges = std::vector<spi::schema::Exchange>{ex};
  return s;
}

TEST(Reconstruct, WritesAComposerTheReaderReadsBack) {
  testing::TestEnv env;
  EditorStore store(env.home(), true);
  const std::string project = std::filesystem::canonical(env.project()).string();
  Provider p;
  auto rec = p.ReconstructSession(Session(project), {});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->Filename, rec->SessionID);
  Sqlite g(store.GlobalDB());
  auto composer = encoding::Parse(*g.Get("cursorDiskKV", "composerData:" + rec->SessionID));
  ASSERT_TRUE(composer.ok());
  EXPECT_EQ(composer->AsObject().size(), 66u);
  EXPECT_EQ(composer->Find("lastUpdatedAt")->AsInt() - composer->Find("createdAt")->AsInt(), 2000);
  auto headers = encoding::Parse(*g.Get("ItemTable", "composer.composerHeaders"));
  EXPECT_EQ(headers->Find("allComposers")->AsArray().at(0).AsObject().size(), 25u);
  EXPECT_EQ(g.Count("SELECT count(*) FROM composerHeaders"), 1);
  // A workspace was minted for the project and selects the composer.
  auto ws = FindAllWorkspacesForProject(project);
  ASSERT_TRUE(ws.ok());
  EXPECT_NE(Sqlite(ws->at(0).StateDBPath()).Get("ItemTable", "composer.composerData")->find(rec->SessionID),
            std::string::npos);
  auto back = p.GetAgentChatSession(project, rec->SessionID, false);
  ASSERT_TRUE(back.ok() && *back);
  const auto& msgs = *(*back)->SessionData->Exchanges->at(0).Messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content.at(0).Text, "fix the build");
  EXPECT_EQ(msgs[1].Content.at(0).Text, "Build fixed.");
  EXPECT_TRUE(std::filesystem::exists(env.home() / ".vellumark/backups/cursoride" / (rec->SessionID + ".json")));
}

TEST(Reconstruct, UnexpectedStoredValuesAreLeftUntouched) {
  testing::TestEnv env;
  EditorStore store(env.home());
  const std::string project = std::filesystem::canonical(env.project()).string();
  struct Case {
    std::string key, value;
  } cases[] = {
      {"composer.composerHeaders", "[1,2]"},
      {"composer.composerHeaders", "{\"allComposers\":\"x\"}"},
      {"glass.localAgentProjects.v1", "{\"a\":1}"},
      {"glass.localAgentProjectMembership.v1", "not json"},
  };
  Provider p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    Sqlite g(store.GlobalDB());
    g.Exec("DELETE FROM ItemTable");
    g.Put("ItemTable", c.key, c.value);
    const int64_t rows = g.Count("SELECT count(*) FROM cursorDiskKV");
    auto rec = p.ReconstructSession(Session(project), {});
    EXPECT_FALSE(rec.ok());
    EXPECT_EQ(*g.Get("ItemTable", c.key), c.value);
    EXPECT_EQ(g.Count("SELECT count(*) FROM cursorDiskKV"), rows);  // all or nothing
  }
  // A workspace value of another shape only costs the tab.
  auto ws = EnsureWorkspaceForProject(project);
  ASSERT_TRUE(ws.ok());
  Sqlite(ws->StateDBPath()).Put("ItemTable", "composer.composerData", "[\"keep\"]");
  Sqlite(store.GlobalDB()).Exec("DELETE FROM ItemTable");
  auto rec = p.ReconstructSession(Session(project), {});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(*Sqlite(ws->StateDBPath()).Get("ItemTable", "composer.composerData"), "[\"keep\"]");
}

TEST(Reconstruct, NativeSessionPathIsTheTemporaryPlaceholder) {
  testing::TestEnv env;
  Provider p;
  env.SetEnv("TMPDIR", std::nullopt);
  EXPECT_EQ(*p.NativeSessionPath("/x", "abc"), "/tmp/vellumark-cursor-abc");
  env.SetEnv("TMPDIR", "/var/t");
  EXPECT_EQ(*p.NativeSessionPath("/x", "abc"), "/var/t/vellumark-cursor-abc");
}

}  // namespace
}  // namespace vellumark::providers::cursoride
