// The provider's queries over real workspace directories: storage lookup
// and check, duplicates across files and workspaces, empty copies, and IDs
// from the command line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "pkg/log/log.h"
#include "pkg/providers/copilotide/provider.h"
#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::copilotide {
namespace {

namespace fs = std::filesystem;
using testutil::Storage;

// Drives the provider against directories built under a temporary home, so that results come from
// files on disk. Storage lays out the workspace folders and session files of one editor variant,
// and the queries find them through the provider's own path lookup. Project listing, lookup by ID
// and the machine-wide listing run over one set of files, because they choose between copies of a
// session by different rules. User data directory overrides live outside the provider object, so
// the fixture clears them before and after each test.
struct CopilotIDEProviderTest : ::testing::Test {
  vellumark::testing::TestEnv env;
  // Declared after env: members are built in declaration order, and this one takes env's home.
  Storage storage{env.home()};
  CopilotIDEProviderTest() { ClearUserDataDirOverridesForTest(); }
  ~CopilotIDEProviderTest() override { ClearUserDataDirOverridesForTest(); }
  std::string Project() { return fs::canonical(env.project()).string(); }
  // The request ID is "r-" plus the text, so the first exchange of a result tells which copy was
  // read. The text enters the value fragment unescaped, so it must hold no quotes or backslashes.
  static std::string Chat(const std::string& id, const std::string& text) {
    return testutil::SessionJSON(id, testutil::Request("r-" + text, text, R"({"value":")" + text + R"("})"));
  }
};

TEST_F(CopilotIDEProviderTest, StorageLocationAndCheck) {
  Provider p(VariantVSCode());
  const std::string expected = storage.root().string();
  auto missing = p.Check("");
  EXPECT_FALSE(missing.Success);
  EXPECT_EQ(missing.ErrorType, "not_found");
  // The location is filled in on failure too, so the user learns which path was tried.
  EXPECT_EQ(missing.Location, expected);
  EXPECT_EQ(missing.ErrorMessage.rfind("Cannot access VS Code workspace storage: ", 0), 0u);

  fs::create_directories(storage.root().parent_path());
  vellumark::testing::WriteFile(storage.root(), "not a directory");
  auto file = p.Check("");
  EXPECT_FALSE(file.Success);
  EXPECT_EQ(file.ErrorMessage, "Cannot access VS Code workspace storage: workspace storage path is not a directory: " +
                                   expected);
  fs::remove(storage.root());

  storage.Create();
  auto ok = p.Check("");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Location, expected);

  // An override without User/workspaceStorage falls back to the default;
  // one that has it wins.
  fs::path ov = env.root() / "portable";
  SetUserDataDirOverride("copilotide", ov.string());
  EXPECT_EQ(GetWorkspaceStoragePath(VariantVSCode()), expected);
  fs::create_directories(ov / "User" / "workspaceStorage");
  EXPECT_EQ(GetWorkspaceStoragePath(VariantVSCode()), (ov / "User" / "workspaceStorage").string());
  // The override was set for "copilotide" and does not carry over to Insiders, which has no
  // storage of its own in this home and gets an empty path.
  EXPECT_EQ(GetWorkspaceStoragePath(VariantInsiders()), "");
}

TEST_F(CopilotIDEProviderTest, VariantsWithChatsOnly) {
  Storage codium(env.home(), VariantVSCodium());
  EXPECT_FALSE(HasAnyChatSessions(VariantVSCodium()));
  fs::path ws = codium.AddFolder("w1", Project());
  // A workspace folder alone is not enough; the chatSessions entry made next is what turns the
  // answer.
  EXPECT_FALSE(HasAnyChatSessions(VariantVSCodium()));
  vellumark::testing::WriteFile(ws / "chatSessions", "");  // a file counts too
  EXPECT_TRUE(HasAnyChatSessions(VariantVSCodium()));
  EXPECT_FALSE(HasAnyChatSessions(VariantVSCode()));
  EXPECT_EQ(Provider(VariantVSCodiumInsiders()).Name(), "VSCodium Insiders Copilot IDE");
}

TEST_F(CopilotIDEProviderTest, DuplicatesEmptyCopiesAndOrder) {
  // Two workspaces of the project (names sort w1 < w2), one elsewhere.
  fs::path w1 = storage.AddFolder("w1", Project());
  fs::path w2 = storage.AddFolder("w2", Project());
  fs::path other = storage.AddFolder("w3", "/somewhere/else");
  Storage::WriteSession(w1, "dup.json", Chat("dup", "from-json"));
  // A log line of kind 0 carries a whole session under "v". It has the same session ID as dup.json
  // but another request ID.
  Storage::WriteSession(w1, "dup.jsonl", "{\"kind\":0,\"v\":" + Chat("dup", "from-log") + "}\n");
  Storage::WriteSession(w1, "shared.json", testutil::SessionJSON("shared", ""));  // empty copy
  Storage::WriteSession(w2, "shared.json", Chat("shared", "second-ws"));
  Storage::WriteSession(w2, "emptyonly.json", testutil::SessionJSON("emptyonly", ""));
  Storage::WriteSession(w2, "edits.json", testutil::SessionJSON("edits", ""));
  // The session has no requests, but its recorded file operation is enough for the listing to keep
  // it, with an exchange made up for it: "edits-synthetic" below. Compare emptyonly, which has
  // neither and is dropped.
  Storage::WriteState(w2, "edits", R"({"version":2,"timeline":{"operations":[{"type":"delete","uri":{"path":"/p/x"}}]}})");
  Storage::WriteSession(other, "far.json", Chat("far", "elsewhere"));

  Provider p(VariantVSCode());
  int last_done = 0, last_total = 0;
  auto sessions = p.GetAgentChatSessions(Project(), false, [&](int d, int t) {
    last_done = d;
    last_total = t;
  });
  ASSERT_TRUE(sessions.ok());
  std::vector<std::string> got;
  for (const auto& s : *sessions) got.push_back(s.SessionID + ":" + (*s.SessionData->Exchanges)[0].ExchangeID);
  // The project listing answers dup from the .json copy, while the lookup by ID further down takes
  // the .jsonl one. For shared, the empty copy in w1 gives way to the filled one in w2.
  EXPECT_EQ(got, (std::vector<std::string>{"dup:r-from-json", "edits:edits-synthetic", "shared:r-second-ws"}));
  // Of the six files in w1 and w2, the second dup, the empty shared and emptyonly yield no
  // session, so progress ends at 3 of 6.
  EXPECT_EQ(last_done, 3);
  EXPECT_EQ(last_total, 6);  // files, not sessions

  auto list = p.ListAgentChatSessions(Project());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, kit::GenerateReadableName("from-json"));

  // By ID the log comes first; an empty copy only when nothing else exists.
  auto dup = p.GetAgentChatSession(Project(), "dup", false);
  ASSERT_TRUE(dup.ok() && *dup);
  EXPECT_EQ((*(*dup)->SessionData->Exchanges)[0].ExchangeID, "r-from-log");
  // The empty copy in w1 must not end the search: the one exchange comes from w2.
  auto shared = p.GetAgentChatSession(Project(), "shared", false);
  ASSERT_TRUE(shared.ok() && *shared);
  EXPECT_EQ((*shared)->SessionData->Exchanges->size(), 1u);
  auto empty = p.GetAgentChatSession(Project(), "emptyonly", false);
  ASSERT_TRUE(empty.ok() && *empty);
  EXPECT_TRUE((*empty)->SessionData->Exchanges->empty());
  // A well-formed ID that matches nothing is a success holding null, whereas the malformed IDs
  // below are errors.
  auto none = p.GetAgentChatSession(Project(), "nope", false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  for (const char* bad : {"../w3/chatSessions/far", "a/b", "-x", ".."}) {
    auto r = p.GetAgentChatSession(Project(), bad, false);
    EXPECT_FALSE(r.ok()) << bad;
  }

  // Machine-wide: every workspace, the log copy of a session wins.
  auto all = p.ListAllAgentChatSessions();
  ASSERT_TRUE(all.ok());
  std::map<std::string, std::string> paths;
  for (const auto& r : *all) paths[r.SessionID] = r.NativePath + " " + r.OriginCwd;
  // Five distinct IDs lie in the three workspaces, so one session is left out of this listing. The
  // map is keyed by ID and would hide a repeated row.
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths["dup"], (w1 / "chatSessions" / "dup.jsonl").string() + " " + Project());
  EXPECT_EQ(paths["far"], (other / "chatSessions" / "far.json").string() + " /somewhere/else");
  EXPECT_TRUE(p.DetectAgent(Project(), false));
}

TEST_F(CopilotIDEProviderTest, DetectionGuidance) {
  storage.AddFolder("w1", Project());  // opened, no chats yet
  Provider p(VariantVSCode());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(p.DetectAgent(Project(), true));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("No VS Code Copilot workspace found for this project"), std::string::npos) << out;
  EXPECT_NE(out.find("  • Workspace storage: " + storage.root().string() + "\n"), std::string::npos) << out;
  // The progress callback may be null. A project without chats is an error here, but an empty list
  // from ListAgentChatSessions below.
  auto err = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Text().rfind("failed to find workspace: no workspace found for project path", 0), 0u);
  EXPECT_TRUE(p.ListAgentChatSessions(Project())->empty());
  // The watcher's lookup does not need chatSessions.
  EXPECT_TRUE(FindWorkspaceForProject(VariantVSCode(), Project(), false).ok());
}

TEST_F(CopilotIDEProviderTest, PrimaryWorkspaceAndMinting) {
  Provider p(VariantVSCode());
  auto none = EnsureWorkspaceForReconstruction(VariantVSCode(), Project());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "VS Code does not appear to have been used on this machine (no workspace storage at " +
                                     storage.root().string() + ")");
  // The refused call must not create the storage directory, or the next call would take the editor
  // for one that has been used here.
  EXPECT_FALSE(fs::exists(storage.root()));

  storage.Create();
  auto minted = EnsureWorkspaceForReconstruction(VariantVSCode(), Project());
  ASSERT_TRUE(minted.ok()) << minted.error().Text();
  auto again = EnsureWorkspaceForReconstruction(VariantVSCode(), Project());
  ASSERT_TRUE(again.ok());
  // The second call has to find the workspace the first one made; a new one each time would
  // scatter the project's chats over several directories.
  EXPECT_EQ(again->Dir, minted->Dir);
  int dirs = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(storage.root())) ++dirs;
  EXPECT_EQ(dirs, 1);
}

}  // namespace
}  // namespace vellumark::providers::copilotide
