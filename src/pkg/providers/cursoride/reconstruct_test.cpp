// The resume writer against real databases: the written records, a stored
// value of an unexpected shape left untouched (and the step failed), and the
// round trip back through the reader.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/providers/cursoride/provider.h"
#include "pkg/providers/cursoride/store.h"
#include "pkg/providers/cursoride/testutil_test.h"

namespace vellumark::providers::cursoride {
namespace {

using testutil::EditorStore;
using testutil::Sqlite;

// Builds the smallest input for the tests here: one exchange with a user message and an agent
// reply. The round-trip test compares these two texts word for word, so a change here needs the
// same change there.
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
  // The initializer list copies u and a, so both must be filled in before this line.
  ex.Messages = std::vector<spi::schema::Message>{u, a};
  s.Exchanges = std::vector<spi::schema::Exchange>{ex};
  return s;
}

TEST(Reconstruct, WritesAComposerTheReaderReadsBack) {
  testing::TestEnv env;
  EditorStore store(env.home(), true);
  // The resume, the workspace search and the read back all get this one string. canonical resolves
  // symlinks, so a temporary directory reached through a link cannot give two spellings of the
  // project, and it throws if the directory does not exist.
  const std::string project = std::filesystem::canonical(env.project()).string();
  Provider p;
  auto rec = p.ReconstructSession(Session(project), {});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->Filename, rec->SessionID);
  Sqlite g(store.GlobalDB());
  auto composer = encoding::Parse(*g.Get("cursorDiskKV", "composerData:" + rec->SessionID));
  ASSERT_TRUE(composer.ok());
  // Pins the number of top-level members, so a field added to or dropped from the written composer
  // must be matched here.
  EXPECT_EQ(composer->AsObject().size(), 66u);
  // Only the gap is pinned, not the clock: 5000 and 7000 would pass, 5000 and 7001 would not.
  EXPECT_EQ(composer->Find("lastUpdatedAt")->AsInt() - composer->Find("createdAt")->AsInt(), 2000);
  auto headers = encoding::Parse(*g.Get("ItemTable", "composer.composerHeaders"));
  EXPECT_EQ(headers->Find("allComposers")->AsArray().at(0).AsObject().size(), 25u);
  EXPECT_EQ(g.Count("SELECT count(*) FROM composerHeaders"), 1);
  // A workspace was minted for the project and selects the composer.
  auto ws = FindAllWorkspacesForProject(project);
  ASSERT_TRUE(ws.ok());
  // Searches the raw stored text, so this shows that the id is present but not under which member.
  EXPECT_NE(Sqlite(ws->at(0).StateDBPath()).Get("ItemTable", "composer.composerData")->find(rec->SessionID),
            std::string::npos);
  auto back = p.GetAgentChatSession(project, rec->SessionID, false);
  // The call can succeed and still hold nothing, so both are checked before the double dereference
  // below.
  ASSERT_TRUE(back.ok() && *back);
  const auto& msgs = *(*back)->SessionData->Exchanges->at(0).Messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content.at(0).Text, "fix the build");
  EXPECT_EQ(msgs[1].Content.at(0).Text, "Build fixed.");
}

// Returns the contents of the backup directory's entries, not their names. Temporary files are
// read too, so a leftover one shows up as an extra element. A missing directory gives an empty
// list, because the error_code overload then yields the end iterator.
std::vector<std::string> Backups(const std::filesystem::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home / ".vellumark/backups/cursoride", ec)) {
    out.push_back(testing::ReadFile(e.path()));
  }
  // Directory order is unspecified; sorting by content lets two calls be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// The values a resume replaces are saved once: a resume that replaces the
// same values again writes no second copy, no backup names a composer (it
// is saved before the composer exists), and a partial backup of a killed
// run is removed by the next one.
TEST(Reconstruct, BackupsAreSavedOnceAndPartialOnesRemoved) {
  testing::TestEnv env;
  EditorStore store(env.home(), true);
  const std::string project = std::filesystem::canonical(env.project()).string();
  // The workspace has to exist before the first resume, since restore writes into its state
  // database.
  auto ws = EnsureWorkspaceForProject(project);
  ASSERT_TRUE(ws.ok());
  const std::string selection = R"({"selectedComposerIds":["old"],"allComposers":[{"composerId":"old"}]})";
  const std::string headers = R"({"allComposers":[{"type":"head","composerId":"old"}]})";
  auto restore = [&] {  // as the editor may put the values back
    Sqlite(ws->StateDBPath()).Put("ItemTable", "composer.composerData", selection);
    Sqlite g(store.GlobalDB());
    g.Put("ItemTable", "composer.composerHeaders", headers);
    g.Put("ItemTable", "glass.localAgentProjects.v1", std::nullopt);
    g.Put("ItemTable", "glass.localAgentProjectMembership.v1", std::nullopt);
  };
  Provider p;
  restore();
  auto first = p.ReconstructSession(Session(project), {});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const auto saved = Backups(env.home());
  ASSERT_EQ(saved.size(), 2u);  // the global and the workspace values
  for (const auto& b : saved) {
    EXPECT_EQ(b.find(first->SessionID), std::string::npos) << b;
    EXPECT_NE(b.find("\"database\""), std::string::npos) << b;
  }
  // The two are joined because the test does not depend on which backup sorts first.
  EXPECT_NE((saved[0] + saved[1]).find("\"selectedComposerIds\": [\n"), std::string::npos);

  // A partial backup left by a killed run.
  const auto dir = env.home() / ".vellumark/backups/cursoride";
  testing::WriteFile(dir / ".0123456789abcdef0123456789abcdef.json.tmp123", "{\"datab");
  // The first resume changed the stored values. Without putting them back, the second would meet
  // new values and save new backups, as the third does below.
  restore();
  auto second = p.ReconstructSession(Session(project), {});
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // Covers both rules at once: a second copy or the surviving partial file would make the list
  // longer than two.
  EXPECT_EQ(Backups(env.home()), saved);

  // Values that changed are saved anew.
  auto third = p.ReconstructSession(Session(project), {});
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ(Backups(env.home()).size(), 4u);
}

TEST(Reconstruct, UnexpectedStoredValuesAreLeftUntouched) {
  testing::TestEnv env;
  EditorStore store(env.home());
  const std::string project = std::filesystem::canonical(env.project()).string();
  // In order: an array in place of an object, an object whose allComposers is a string, an object
  // in place of an array, and text that does not parse.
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
    // Each case must fail through its own value. A bad composerHeaders value left from the second
    // case would make the third fail whatever its own value did.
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
  // The last case left unparsable text under the membership key, which would fail this resume
  // before the workspace value mattered.
  Sqlite(store.GlobalDB()).Exec("DELETE FROM ItemTable");
  auto rec = p.ReconstructSession(Session(project), {});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(*Sqlite(ws->StateDBPath()).Get("ItemTable", "composer.composerData"), "[\"keep\"]");
}

// Members and items the resume does not change are written back as the
// editor wrote them: numbers, exponents and escapes keep their text.
TEST(Reconstruct, UntouchedJSONKeepsItsText) {
  testing::TestEnv env;
  EditorStore store(env.home());
  const std::string project = std::filesystem::canonical(env.project()).string();
  auto ws = EnsureWorkspaceForProject(project);
  ASSERT_TRUE(ws.ok());
  // Each value would change if it were decoded and printed again: 2.50 could become 2.5, 1e3
  // become 1000, the escapes become plain characters, and the 30-digit integer does not fit in 64
  // bits.
  const std::string kept_header = R"({"composerId":"kept","v":2.50,"e":1e3,"s":"caf\u00e9 \/ x","big":123456789012345678901234567890})";
  // The path differs from the test project's, so the resume has to add a project of its own
  // instead of reusing p0.
  const std::string kept_project = R"({"id":"p0","workspace":{"id":"zz","uri":{"fsPath":"/elsewhere"}},"n":2.50})";
  Sqlite g(store.GlobalDB());
  g.Put("ItemTable", "composer.composerHeaders", R"({"allComposers":[)" + kept_header + R"(],"other":1E+2})");
  g.Put("ItemTable", "glass.localAgentProjects.v1", "[" + kept_project + "]");
  g.Put("ItemTable", "glass.localAgentProjectMembership.v1", R"({"kept":"p0","x":1.0})");
  Sqlite(ws->StateDBPath())
      .Put("ItemTable", "composer.composerData",
           R"({"selectedComposerIds":["kept"],"allComposers":[{"composerId":"kept","t":1e3}],"f":2.50})");

  Provider p;
  auto rec = p.ReconstructSession(Session(project), {});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  const std::string id = rec->SessionID;

  const std::string headers = *g.Get("ItemTable", "composer.composerHeaders");
  // rfind with position 0 can match only at the start, so this is a prefix test: the new header
  // goes in front of the kept one.
  EXPECT_EQ(headers.rfind(R"({"allComposers":[{"type":"head","composerId":")" + id + "\"", 0), 0u) << headers;
  const std::string headers_tail = "," + kept_header + R"(],"other":1E+2})";
  // min keeps the start index from wrapping below zero. If headers had 10 characters, the start
  // would be 10 - 10 = 0 and the comparison would fail normally instead of substr throwing.
  EXPECT_EQ(headers.substr(headers.size() - std::min(headers.size(), headers_tail.size())), headers_tail) << headers;

  const std::string projects = *g.Get("ItemTable", "glass.localAgentProjects.v1");
  // Unlike the headers, the new project goes after the kept one, which is why its id is read from
  // index 1 below.
  EXPECT_EQ(projects.rfind("[" + kept_project + R"(,{"id":")", 0), 0u) << projects;
  auto parsed = encoding::Parse(projects);
  ASSERT_TRUE(parsed.ok());
  const std::string project_id = parsed->AsArray().at(1).GetString("id");

  EXPECT_EQ(*g.Get("ItemTable", "glass.localAgentProjectMembership.v1"),
            R"({"kept":"p0","x":1.0,")" + id + R"(":")" + project_id + R"("})");
  // The new id joins only the selection; the workspace's own allComposers list stays as it was.
  EXPECT_EQ(*Sqlite(ws->StateDBPath()).Get("ItemTable", "composer.composerData"),
            R"({"selectedComposerIds":["kept",")" + id + R"("],"allComposers":[{"composerId":"kept","t":1e3}],"f":2.50})");

  // The backups hold what was replaced as it was.
  const std::string saved = Backups(env.home()).at(0) + Backups(env.home()).at(1);
  // Backups are laid out with a space after the colon, so "v":2.50 is looked for as "v": 2.50. The
  // spacing differs, the literal does not.
  for (const char* literal : {"\"v\": 2.50", "\"e\": 1e3", R"("s": "caf\u00e9 \/ x")", "\"n\": 2.50"}) {
    EXPECT_NE(saved.find(literal), std::string::npos) << literal << "\n" << saved;
  }
  EXPECT_NE(saved.find("\"big\": 123456789012345678901234567890"), std::string::npos) << saved;
}

TEST(Reconstruct, NativeSessionPathIsTheTemporaryPlaceholder) {
  testing::TestEnv env;
  Provider p;
  // With no TMPDIR the path falls back to /tmp. The project argument /x appears in neither result;
  // only the session id does.
  env.SetEnv("TMPDIR", std::nullopt);
  EXPECT_EQ(*p.NativeSessionPath("/x", "abc"), "/tmp/vellumark-cursor-abc");
  env.SetEnv("TMPDIR", "/var/t");
  EXPECT_EQ(*p.NativeSessionPath("/x", "abc"), "/var/t/vellumark-cursor-abc");
}

}  // namespace
}  // namespace vellumark::providers::cursoride
