// The workspace helpers against real directories, files, databases and a
// fake launcher on a temporary PATH.
#include <openssl/evp.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/vscode/workspace.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::vscode {
namespace {

namespace fs = std::filesystem;

// Gives the expected IDs without going through the code under test. EVP_Digest sets n to the real
// digest length, 16 bytes for MD5, so the result has 32 lower-case hex digits.
std::string MD5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// The hashed text is the path followed directly by the decimal inode number: "/tmp/x" with inode
// 42 is hashed as "/tmp/x42".
TEST(WorkspaceID, HashesThePathAsPassedWithTheInode) {
  testing::TempDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  const std::string p = dir.path().string();
  EXPECT_EQ(*WorkspaceID(p), MD5Hex(p + std::to_string(st.st_ino)));
  // The slash leads to the same inode but is hashed as typed, so one directory has a different ID
  // for each spelling of its path.
  EXPECT_EQ(*WorkspaceID(p + "/"), MD5Hex(p + "/" + std::to_string(st.st_ino)));
  EXPECT_FALSE(WorkspaceID(p + "/missing").ok());
}

// A drive letter alone marks a Windows path, whatever system the test runs on: the drive is
// lowered, FsPath takes backslashes and Path gains a leading slash. In the external form '?', '#',
// '%' and ':' are escaped and "é" becomes its two UTF-8 bytes, while "$&+,;=@~" stays as it is.
TEST(FileURIParts, Table) {
  struct Case {
    std::string in, fs, path, external;
    bool sep;
  } cases[] = {
      {"C:\\Users\\a b", "c:\\Users\\a b", "/c:/Users/a b", "file:///c%3A/Users/a%20b", true},
      {"C:/Users/x", "c:\\Users\\x", "/c:/Users/x", "file:///c%3A/Users/x", true},
      {"/home/u/my proj", "/home/u/my proj", "/home/u/my proj", "file:///home/u/my%20proj", false},
      {"/a?b#c%d/é", "/a?b#c%d/é", "/a?b#c%d/é", "file:///a%3Fb%23c%25d/%C3%A9", false},
      {"/x:y/$&+,;=@~", "/x:y/$&+,;=@~", "/x:y/$&+,;=@~", "file:///x%3Ay/$&+,;=@~", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = FileURIPartsOf(c.in);
    EXPECT_EQ(p.FsPath, c.fs);
    EXPECT_EQ(p.Path, c.path);
    EXPECT_EQ(p.External, c.external);
    auto m = WorkspaceURIMap(c.in);
    // The key is expected just for the two drive-letter rows; in the others it has to be absent.
    EXPECT_EQ(m.Find("_sep") != nullptr, c.sep);
    EXPECT_EQ(m.GetString("scheme"), "file");
  }
}

// The storage folder is not created here. Entry makes it on first use, and the minting test relies
// on it being absent at the start. env stands first because the two paths below are initialised
// from it.
struct StorageTest : ::testing::Test {
  testing::TestEnv env;
  fs::path storage = env.root() / "workspaceStorage";
  std::string project = fs::canonical(env.project()).string();
  // The database is an empty file, enough for a search that asks for its presence. Passing false
  // for db leaves it out.
  void Entry(const std::string& id, const std::string& json, bool db = true) {
    fs::create_directories(storage / id);
    testing::WriteFile(storage / id / "workspace.json", json);
    if (db) testing::WriteFile(storage / id / "state.vscdb", "");
  }
  // Keeps the order in which FindWorkspaces returned the entries, so the comparisons below check
  // the order as well as the set.
  std::vector<std::string> IDs(const std::string& proj, const std::string& require = "state.vscdb") {
    auto found = FindWorkspaces(storage.string(), proj, require);
    EXPECT_TRUE(found.ok());
    std::vector<std::string> ids;
    for (const auto& e : *found) ids.push_back(e.ID);
    return ids;
  }
};

TEST_F(StorageTest, FindWorkspacesMatchesEveryForm) {
  const std::string base = fs::path(project).filename().string();
  fs::create_directories(env.root() / "multi");
  const std::string wsfile = (env.root() / "multi/p.code-workspace").string();
  testing::WriteFile(wsfile, "{\"folders\":[{\"path\":\"" + project + "\"},{\"uri\":\"vscode-remote://ssh-remote+h/x\"}]}");
  Entry("a-folder", "{\"folder\":\"" + PathToFileURI(project) + "\"}");
  // Recorded with a trailing slash, which must not keep it from matching.
  Entry("b-trailing", "{\"folder\":\"" + PathToFileURI(project + "/") + "\"}");
  // Its folder points elsewhere, so it can match only through the folders listed in the workspace
  // file.
  Entry("c-multi", "{\"workspace\":\"" + PathToFileURI(wsfile) + "\",\"folder\":\"file:///elsewhere\"}");
  // The remote path differs from the local project path and shares only its last component, so
  // that name is what matches. The next entry ends in an extra "X" and must be left out.
  Entry("d-ssh", "{\"folder\":\"vscode-remote://ssh-remote%2Bhost/srv/" + base + "\"}");
  Entry("e-ssh-case", "{\"folder\":\"vscode-remote://ssh-remote%2Bhost/srv/" + base + "X\"}");
  Entry("f-no-db", "{\"folder\":\"" + PathToFileURI(project) + "\"}", false);
  // This entry and the next two have broken JSON, no URI and an invalid escape. They are passed
  // over, and the search as a whole still succeeds.
  Entry("g-bad-json", "{not json");
  Entry("h-no-uri", "{}");
  Entry("i-bad-uri", "{\"folder\":\"file://%zz\"}");
  Entry("j-other", "{\"folder\":\"file:///tmp\"}");
  testing::WriteFile(storage / "k-file", "not a directory");
  // A link to a workspace folder counts as a workspace.
  fs::create_directory_symlink(storage / "a-folder", storage / "a-link");
  EXPECT_EQ(IDs(project), (std::vector<std::string>{"a-folder", "a-link", "b-trailing", "c-multi", "d-ssh"}));
  // An empty requirement drops the database condition, so f-no-db appears too. The trailing slash
  // on the project changes nothing.
  EXPECT_EQ(IDs(project + "/", ""),
            (std::vector<std::string>{"a-folder", "a-link", "b-trailing", "c-multi", "d-ssh", "f-no-db"}));
  // A project given as the workspace file matches the folders it lists.
  EXPECT_EQ(IDs(wsfile), (std::vector<std::string>{"a-folder", "a-link", "b-trailing", "c-multi"}));
  // A .code-workspace with comments (editors accept them) lists no folder.
  testing::WriteFile(wsfile, "// comment\n{\"folders\":[{\"path\":\"" + project + "\"},]}");
  // c-multi stays because its workspace URI names this very file, which needs no folder list.
  EXPECT_EQ(IDs(wsfile), (std::vector<std::string>{"c-multi"}));
  const std::string none = (env.root() / "none").string();
  // A storage folder that does not exist is an error, not an empty result.
  auto missing = FindWorkspaces(none, project, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "failed to read workspace storage directory: open " + none + ": No such file or directory");
}

TEST_F(StorageTest, SelectPrimaryPrefersExactThenNewest) {
  Entry("a", "{}");
  Entry("b", "{}");
  Entry("c", "{}");
  auto touch = [&](const std::string& id, int secs) {
    // The first value is the access time, the second the modification time. Fixed seconds make the
    // order independent of how fast the files were written.
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, (storage / id / "state.vscdb").c_str(), ts, 0);
  };
  touch("a", 1000);
  touch("b", 2000);
  touch("c", 2000);
  auto e = [&](const std::string& id, const std::string& path) {
    return WorkspaceEntry{id, (storage / id).string(), "", path};
  };
  // The exact path wins although b's database is newer, 2000 against 1000.
  EXPECT_EQ(SelectPrimary({e("a", project), e("b", project + "X")}, project)->ID, "a");
  // With three exact paths the time decides: b and c tie at 2000 and beat a. The tie goes to b,
  // which is first in the list and also has the lower ID.
  EXPECT_EQ(SelectPrimary({e("a", project), e("b", project), e("c", project)}, project)->ID, "b");
  // z has no database on disk, so a wins although it comes later in the list.
  EXPECT_EQ(SelectPrimary({e("z", project), e("a", project)}, project)->ID, "a");
  EXPECT_FALSE(SelectPrimary({}, project).has_value());
}

TEST_F(StorageTest, MintWorkspaceWritesTheEntryAndKeepsRows) {
  // A project that cannot be found fails before anything is written: not even the storage folder
  // appears.
  EXPECT_FALSE(MintWorkspace(storage.string(), project + "/missing").ok());
  EXPECT_FALSE(fs::exists(storage));
  auto e = MintWorkspace(storage.string(), project);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(testing::ReadFile(e->MetadataPath()), "{\n  \"folder\": \"" + PathToFileURI(project) + "\"\n}");
  // The ID follows from the project alone, so minting again arrives at the same folder.
  EXPECT_EQ(e->ID, *WorkspaceID(project));
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so a database that minting failed to make shows as an error
  // here.
  ASSERT_EQ(sqlite3_open_v2(e->StateDBPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // This row would be lost if the second minting made the database anew; the count of 1 below
  // shows that it was kept.
  sqlite3_exec(db, "INSERT INTO ItemTable VALUES ('k', 'v')", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  auto again = MintWorkspace(storage.string(), project);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *e);
  ASSERT_EQ(sqlite3_open_v2(e->StateDBPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM ItemTable", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  // The minted entry is found again for the project.
  auto found = FindWorkspaces(storage.string(), project, "state.vscdb");
  // Two mintings of one project leave one entry.
  ASSERT_EQ(found->size(), 1u);
}

// A minting that a kill cut short is completed by the next one, and an
// entry is never found before its database is in place.
TEST_F(StorageTest, MintingCompletesWhatAKilledOneLeft) {
  const std::string id = *WorkspaceID(project);
  const fs::path dir = storage / id;
  // Killed while writing workspace.json: its database is in place whole.
  fs::create_directories(dir);
  // Half an object under a temporary name: the state of a write that never reached its rename.
  testing::WriteFile(dir / ".workspace.json.tmp123", "{\n  \"fol");
  ASSERT_FALSE(CreateEmptyStateDB((dir / "state.vscdb").string()));
  // No database is required here, so the entry is missed for want of workspace.json and nothing
  // else.
  EXPECT_TRUE(IDs(project, "").empty());
  auto e = MintWorkspace(storage.string(), project);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(dir)) names.push_back(f.path().filename().string());
  // Directory order is unspecified, hence the sort. The exact list also shows that the stale
  // temporary file has been removed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"state.vscdb", "workspace.json"}));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(e->StateDBPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM ItemTable", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(db);

  // A database that cannot be made: no workspace.json names the entry.
  fs::remove_all(dir);
  // A directory in the database's place makes creating it fail whatever the user's permissions
  // are.
  fs::create_directories(dir / "state.vscdb");
  EXPECT_FALSE(MintWorkspace(storage.string(), project).ok());
  EXPECT_FALSE(fs::exists(dir / "workspace.json"));
}

TEST(OpenApp, LaunchesAndReportsMissingLaunchers) {
  testing::TestEnv env;
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // The system folders stay on the PATH because the script calls mv. The test counts on them
  // holding no "cursor" command.
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  const fs::path out = env.root() / "argv";
  // The arguments go to a temporary name that is then renamed, so the final file is never seen
  // half written. The script then fails on purpose, with a message on standard error.
  testing::WriteScript(bin / "ed-launch", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() +
                                              ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() +
                                              "'\necho broken >&2\nexit 1\n");
  vellumark::testing::RecordedLog rec{log::Level::Warn};
  const std::string project = fs::canonical(env.project()).string();
  // With no launcher configured the default command is tried, and only its absence gives this
  // particular error.
  EXPECT_TRUE(OpenApp("Ed", "cursor", "", project).Is(ErrShellCommandNotInstalled()));
  auto err = OpenApp("Ed", "cursor", "missing-ed", project);
  EXPECT_FALSE(err.Is(ErrShellCommandNotInstalled()));
  EXPECT_EQ(err.Text().rfind("configured Ed launcher \"missing-ed\" not found on PATH: ", 0), 0u) << err.Text();
  // A launcher of blanks has no command word, so the message names the default command, yet the
  // error is still the one for a configured launcher.
  err = OpenApp("Ed", "cursor", "   ", project);
  EXPECT_FALSE(err.Is(ErrShellCommandNotInstalled()));
  EXPECT_EQ(err.Text().rfind("configured Ed launcher \"cursor\" not found on PATH: ", 0), 0u) << err.Text();
  // The launcher text is split into command and arguments, and "/." is cleaned off the project.
  // The call succeeds although the script exits with 1, since that is reported later through the
  // log.
  ASSERT_FALSE(OpenApp("Ed", "cursor", "ed-launch --new-window", project + "/.")) << "launch";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The script renames its output before it exits, so once the warning is logged the file read
  // below is complete.
  while (rec.Find("IDE launcher exited with error").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::ReadFile(out), "--new-window\n" + project + "\n");
  auto warn = rec.Find("IDE launcher exited with error");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(vellumark::testing::RecordedLog::Attr(warn[0], "output"), "broken");
}

}  // namespace
}  // namespace vellumark::vscode
