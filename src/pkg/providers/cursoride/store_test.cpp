// The readers against real SQLite files built with the editor's schema:
// both composer layouts, paged headers, chunked loads, project matching and
// the bad rows that must be skipped without losing the rest.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "pkg/log/capture.h"
#include "pkg/providers/cursoride/provider.h"
#include "pkg/providers/cursoride/store.h"
#include "pkg/providers/cursoride/transcript.h"
#include "pkg/providers/cursoride/testutil_test.h"
#include "pkg/vscode/statedb.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/store.h"
#include "testing/hotjournal.h"
#include "testing/sessions.h"

namespace vellumark::providers::cursoride {
namespace {

using testutil::Bubble;
using testutil::EditorStore;

struct Fixture : ::testing::Test {
  testing::TestEnv env;
  EditorStore store{env.home()};
  testing::RecordedLog rec{log::Level::Warn};
  std::string Project() { return std::filesystem::canonical(env.project()).string(); }
  std::vector<std::string> Texts(const spi::AgentChatSession& s) {
    std::vector<std::string> out;
    for (const auto& ex : *s.SessionData->Exchanges) {
      for (const auto& m : *ex.Messages) {
        for (const auto& c : m.Content) out.push_back(m.Role + ":" + c.Text);
        if (m.Tool) out.push_back(m.Role + ":tool:" + m.Tool->Name + ":" + *m.Tool->Summary);
      }
    }
    return out;
  }
};

TEST_F(Fixture, ReadsBothLayoutsWithToolsAndPagedHeaders) {
  const std::string ws = store.AddFolder("ws1", Project());
  // Old layout: inline bubbles, the tool call in the capability's bubbleDataMap.
  const std::string map = "{\"t1\":{\"tool\":5,\"name\":\"read_file\",\"params\":\"{\\\"relativeWorkspacePath\\\":\\\"a.go\\\"}\"}}";
  store.AddInline("c-old",
                  {{"u1", 1, "read a.go"}, {"t1", 2, "", ",\"capabilityType\":15"}, {"a1", 2, "done"}}, 1700000000000,
                  ",\"capabilities\":[{\"type\":15,\"data\":{\"bubbleDataMap\":" + testutil::Str(map) + "}}]");
  // New layout: headers and bubble rows, the tool call in toolFormerData.
  store.AddHeaders("c-new",
                   {{"u1", 1, "run it"},
                    {"t1", 2, "ignored",
                     ",\"capabilityType\":15,\"toolFormerData\":{\"tool\":1,\"name\":\"run_terminal_cmd\",\"rawArgs\":"
                     "\"{\\\"command\\\":\\\"ls\\\"}\"}"},
                    {"a1", 2, "listed"}});
  // Paged headers: suffixes compare as text, so page 10 comes before page 2.
  std::vector<Bubble> paged;
  for (int i = 0; i < 11; ++i) paged.push_back({"b" + std::to_string(i), i % 2 ? 2 : 1, "m" + std::to_string(i)});
  store.AddHeaders("c-paged", paged, 1700000000000, 1);
  store.List(ws, {"c-old", "c-new", "c-paged"});

  Provider p;
  auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 3u);
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& s : *sessions) got[s.SessionID] = Texts(s);
  EXPECT_EQ(got["c-old"], (std::vector<std::string>{"user:read a.go",
                                                     "agent:tool:read_file:Tool use: **read_file** • Read file: a.go",
                                                     "agent:done"}));
  EXPECT_EQ(got["c-new"], (std::vector<std::string>{"user:run it",
                                                     "agent:tool:run_terminal_cmd:Tool use: **run_terminal_cmd** • Run command: ls",
                                                     "agent:listed"}));
  std::vector<std::string> order;
  for (const auto& t : got["c-paged"]) order.push_back(t.substr(t.find(':') + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"m0", "m1", "m10", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
  EXPECT_TRUE(rec.Records().empty());
}

TEST_F(Fixture, LoadsManyComposersInChunks) {
  const std::string ws = store.AddFolder("ws1", Project());
  std::vector<std::string> ids;
  {
    testutil::Sqlite db(store.GlobalDB());
    db.Exec("BEGIN");
    for (int i = 0; i < 401; ++i) {
      std::string id = "c" + std::to_string(i);
      ids.push_back(id);
      db.Put("cursorDiskKV", "composerData:" + id,
             "{\"composerId\":\"" + id + "\",\"createdAt\":1,\"fullConversationHeadersOnly\":[{\"bubbleId\":\"b\"}]}");
      db.Put("cursorDiskKV", "bubbleId:" + id + ":b", "{\"bubbleId\":\"b\",\"type\":1,\"text\":\"hi " + id + "\"}");
    }
    db.Exec("COMMIT");
  }
  store.List(ws, ids);
  auto loaded = LoadComposerDataBatch(store.GlobalDB(), ids);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 401u);
  EXPECT_EQ(loaded->at("c400").Conversation.at(0).Text, "hi c400");
  // No ids opens nothing: a missing database is then no error.
  EXPECT_TRUE(LoadComposerDataBatch("/nonexistent/state.vscdb", {}).ok());
}

TEST_F(Fixture, BadRowsAreSkippedAndTheRestLoads) {
  const std::string ws = store.AddFolder("ws1", Project());
  store.AddHeaders("good", {{"u", 1, "hello"}, {"a", 2, "world"}});
  store.Global("composerData:bad-created", "{\"composerId\":\"bad-created\",\"createdAt\":\"yesterday\"}");
  store.Global("composerData:null-value", std::nullopt);
  store.Global("bubbleId:good", "{}");                     // no bubble id: never selected
  store.Global("bubbleId:good:x", "{\"type\":\"one\"}");   // undecodable bubble
  store.Global("composerConvHeaders:good:", "[]");         // empty suffix
  store.Global("composerConvHeaders:good:0", "not json");  // undecodable page
  // An id with LIKE wildcards matches only itself.
  store.AddHeaders("g_od", {{"u", 1, "other"}});
  store.List(ws, {"good", "bad-created", "null-value", "missing"});

  auto loaded = LoadComposerDataBatch(store.GlobalDB(), {"good", "bad-created", "null-value", "missing", "g%"});
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  ASSERT_EQ(loaded->at("good").Conversation.size(), 2u);
  for (const char* msg : {"Failed to parse composer data", "Failed to parse bubble data",
                          "Invalid conversation headers key format", "Failed to parse conversation headers page"}) {
    EXPECT_EQ(rec.Find(msg).size(), 1u) << msg;
  }
}

TEST_F(Fixture, CorruptOrMissingDatabasesGiveClearErrors) {
  store.List(store.AddFolder("ws1", Project()), {"c1"});
  testing::WriteFile(store.GlobalDB(), std::string(4096, 'x'));
  Provider p;
  auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_FALSE(sessions.ok());
  EXPECT_NE(sessions.error().Text().find("failed to load composer"), std::string::npos) << sessions.error().Text();
  auto check = p.Check("");
  EXPECT_FALSE(check.Success);
  EXPECT_NE(check.ErrorMessage.find("Cannot read Cursor IDE global database"), std::string::npos);
  std::filesystem::remove(store.GlobalDB());
  check = p.Check("");
  EXPECT_NE(check.ErrorMessage.find("Cannot locate Cursor IDE global database"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(store.GlobalDB()));  // never created by a reader
}

// A resume killed inside its write of the global database leaves a hot
// journal. Readers, the check among them, say so rather than fail as if
// the editor were missing; a resume, which writes there anyway, rolls it
// back before it checks, and the editor's own composers read as before.
TEST_F(Fixture, AKilledWriteOfTheGlobalDatabaseIsNamedThenRolledBackByAResume) {
  store.List(store.AddFolder("ws1", Project()), {"kept"});
  store.AddHeaders("kept", {{"u", 1, "hello"}, {"a", 2, "world"}});
  ASSERT_NO_FATAL_FAILURE(testing::KillInsideTransaction(
      store.GlobalDB(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                        "INSERT INTO cursorDiskKV SELECT 'bubbleId:new:' || i, zeroblob(2000) FROM n;"));
  Provider p;
  auto check = p.Check("");
  EXPECT_FALSE(check.Success);
  EXPECT_EQ(check.ErrorMessage, "Failed to open global database: failed to open database: database " +
                                    store.GlobalDB() +
                                    " holds a write that was interrupted: its journal is rolled back by the next "
                                    "program that writes to it (its owner, or a resume into it), and it cannot be "
                                    "read until then");
  auto unread = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_FALSE(unread.ok());
  EXPECT_TRUE(kit::IsHotJournal(unread.error())) << unread.error().Text();

  auto as_target = spi::CheckResumeTarget(p);
  ASSERT_TRUE(as_target.ok()) << as_target.error().Text();
  EXPECT_TRUE(as_target->Success) << as_target->ErrorMessage;
  EXPECT_FALSE(std::filesystem::exists(store.GlobalDB() + "-journal"));
  auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(Texts(sessions->at(0)), (std::vector<std::string>{"user:hello", "agent:world"}));
  EXPECT_EQ(testutil::Sqlite(store.GlobalDB()).Count("SELECT count(*) FROM cursorDiskKV WHERE key LIKE 'bubbleId:new:%'"), 0);
}

// SQLite opens its files without O_NONBLOCK, so a named pipe where the
// editor keeps a database would block the reader for ever: it is refused.
TEST_F(Fixture, NamedPipesForDatabasesAreRefusedNotWaitedOn) {
  const std::string ws = store.AddFolder("ws1", Project());
  store.List(ws, {"c1"});
  for (const std::string& db : {store.GlobalDB(), store.WorkspaceDB("ws1")}) {
    SCOPED_TRACE(db);
    // As a leftover journal, SQLite opens it on every read, blocking too.
    const std::string journal = db + "-journal";
    ASSERT_EQ(mkfifo(journal.c_str(), 0644), 0);
    alarm(60);
    auto beside = Provider().GetAgentChatSessions(Project(), false, nullptr);
    alarm(0);
    if (!beside.ok()) { EXPECT_NE(beside.error().Text().find("-journal is not a regular file"), std::string::npos); }
    std::filesystem::remove(journal);
    const std::string kept = db + ".kept";
    std::filesystem::rename(db, kept);
    ASSERT_EQ(mkfifo(db.c_str(), 0644), 0);
    alarm(60);  // a regression blocks: fail instead of hanging the suite
    Provider p;
    auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
    vscode::StateDBWriter writer;
    core::Error opened = writer.Open(db, std::chrono::milliseconds(100));
    alarm(0);
    if (sessions.ok()) {
      EXPECT_TRUE(sessions->empty());
    } else {
      EXPECT_NE(sessions.error().Text().find("is not a regular file (named pipe)"), std::string::npos)
          << sessions.error().Text();
    }
    EXPECT_TRUE(kit::IsNotRegularFile(opened)) << opened.Text();
    std::filesystem::remove(db);
    std::filesystem::rename(kept, db);
  }
}

TEST_F(Fixture, ProjectMembershipAndMachineListing) {
  const std::string ws = store.AddFolder("ws1", Project());
  store.AddFolder("ws-other", env.root().string());
  // Listed by the workspace; by workspaceIdentifier id; by fsPath; another project's.
  store.AddHeaders("listed", {{"u", 1, "a"}});
  store.AddHeaders("by-id", {{"u", 1, "b"}}, 1, 0, ",\"workspaceIdentifier\":{\"id\":\"ws1\"}");
  store.AddHeaders("by-path", {{"u", 1, "c"}}, 1, 0,
                   ",\"workspaceIdentifier\":{\"id\":\"zz\",\"uri\":{\"fsPath\":" + testutil::Str(Project() + "/") + "}}");
  store.AddHeaders("other", {{"u", 1, "d"}}, 1, 0, ",\"workspaceIdentifier\":{\"id\":\"ws-other\"}");
  store.Global("composerData:empty", "{\"composerId\":\"empty\",\"createdAt\":1,\"workspaceIdentifier\":{\"id\":\"ws1\"}}");
  store.List(ws, {"listed", "listed"});

  auto ids = FindProjectComposerIDs(store.GlobalDB(), Project(), *FindAllWorkspacesForProject(Project()));
  ASSERT_TRUE(ids.ok());
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"by-id", "by-path", "empty", "listed"}));

  Provider p;
  auto all = p.ListAllAgentChatSessions();
  ASSERT_TRUE(all.ok());
  std::map<std::string, std::string> cwd;
  for (const auto& r : *all) {
    cwd[r.SessionID] = r.OriginCwd;
    EXPECT_EQ(r.NativePath, store.GlobalDB());
  }
  EXPECT_EQ(cwd.size(), 4u);  // the empty composer is not listed
  EXPECT_EQ(cwd["listed"], Project());
  EXPECT_EQ(cwd["other"], env.root().string());
}

// The machine-wide scan takes a link to a workspace folder as a workspace
// and leaves plain files out; a storage folder it cannot open is named in
// the system's own words.
TEST_F(Fixture, WorkspaceScanFollowsLinksAndNamesAnUnreadableStorage) {
  store.AddFolder("ws1", Project());
  std::filesystem::create_directory_symlink(store.Storage() / "ws1", store.Storage() / "ws-link");
  testing::WriteFile((store.Storage() / "stray").string(), "x");
  auto idx = ScanWorkspaceDir(store.Storage().string());
  ASSERT_TRUE(idx.ok()) << idx.error().Text();
  EXPECT_EQ(idx->ByWorkspaceID, (std::map<std::string, std::string>{{"ws-link", Project()}, {"ws1", Project()}}));

  const std::string missing = (env.root() / "missing").string();
  auto none = ScanWorkspaceDir(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "failed to read workspace storage: open " + missing + ": No such file or directory");
}

TEST_F(Fixture, UserDataDirOverride) {
  testing::TempDir other;
  EditorStore elsewhere(other.path() / "x");
  // The store lives at <override>/User; the home has none.
  std::filesystem::rename(other.path() / "x/.config/Cursor", other.path() / "cursor");
  std::filesystem::remove_all(env.home() / ".config/Cursor");
  SetUserDataDirOverride((other.path() / "cursor").string());
  auto path = GetGlobalDatabasePath();
  SetUserDataDirOverride("");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, (other.path() / "cursor/User/globalStorage/state.vscdb").string());
  EXPECT_FALSE(GetGlobalDatabasePath().ok());
}

// Every real workspace database in the fixtures folder, laid out under the
// test's home for the test's project: each composer it lists is found, no
// warning; their inline conversations, copied into a global database as
// composer records, read back with every user and agent text.
TEST_F(Fixture, RealWorkspaceDatabases) {
  const auto dir = testing::FixturesDir() / "cursor-ide";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".vscdb") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string ws = "fixture" + std::to_string(seen);
    store.AddWorkspaceJSON(ws, "{\"folder\":" + testutil::Str(vscode::PathToFileURI(Project())) + "}", false);
    std::filesystem::copy_file(entry.path(), store.WorkspaceDB(ws));
    ::chmod(store.WorkspaceDB(ws).c_str(), 0644);
    auto ids = LoadWorkspaceComposerIDs(store.WorkspaceDB(ws));
    ASSERT_TRUE(ids.ok());
    auto raw = testutil::Sqlite(store.WorkspaceDB(ws)).Get("ItemTable", "composer.composerData");
    ASSERT_TRUE(raw);
    auto refs = encoding::Parse(*raw);
    ASSERT_TRUE(refs.ok());
    std::map<std::string, std::vector<std::string>> want;
    std::vector<std::string> listed;
    for (const auto& c : refs->Find("allComposers")->AsArray()) {
      const std::string id = c.GetString("composerId");
      listed.push_back(id);
      std::string copy = encoding::Encode(c);
      store.Global("composerData:" + id, copy);
      if (const auto* conv = c.Find("conversation"); conv && conv->IsArray()) {
        for (const auto& b : conv->AsArray()) {
          const auto* type = b.Find("type");
          std::string text = b.GetString("text");
          if (!text.empty() && type && type->IsNumber()) want[id].push_back((type->AsInt() == 1 ? "user:" : "agent:") + text);
        }
      }
    }
    for (const auto& id : listed) EXPECT_NE(std::find(ids->begin(), ids->end(), id), ids->end()) << id;
    Provider p;
    auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
    ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
    size_t with_text = 0;
    for (const auto& [id, texts] : want) with_text += texts.empty() ? 0 : 1;
    EXPECT_GE(sessions->size(), with_text);
    for (const auto& s : *sessions) {
      if (!want.count(s.SessionID)) continue;
      std::vector<std::string> got;
      for (const auto& t : Texts(s)) {
        if (t.find(":tool:") == std::string::npos) got.push_back(t);
      }
      for (const auto& t : want[s.SessionID]) {
        EXPECT_NE(std::find(got.begin(), got.end(), t), got.end()) << s.SessionID << " lacks " << t.substr(0, 60);
      }
    }
    for (const auto& r : rec.Records()) ADD_FAILURE() << "warning: " << r.msg;
  }
  EXPECT_GE(seen, 1);
}

}  // namespace
}  // namespace vellumark::providers::cursoride
