/*
 * Runs the session store against real files laid out below the home directory of a TestEnv. The
 * store functions work out the sessions root for themselves, so the helpers have to build the same
 * tree. Directory naming is checked on strings alone, while membership and listing read back what
 * the tests wrote.
 */
#include "pkg/providers/droidcli/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/testenv.h"

namespace vellumark::providers::droidcli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Must spell the same path as ResolveSessionsDir, or the listing would search a tree the test
// never filled.
fs::path SessionsRoot(TestEnv& env) { return env.home() / ".factory/sessions"; }

fs::path Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testing::WriteFile(p, text);
  return p;
}

// Each replaced character gives its own dash, and a leading one is added only when missing: C:\x
// turns into C--x, then -C--x.
TEST(DroidStoreTest, ProjectDirectoryNames) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/me/my app", "-home-me-my-app"},
      {"C:\\x", "-C--x"},
      {"rel/dir", "-rel-dir"},
      {"-already", "-already"},
      {"/tmp/caf\xC3\xA9", "-tmp-caf-"},  // one dash per code point
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectPathToSessionDirName(c.path), c.want) << c.path;
}

TEST(DroidStoreTest, ProjectMembership) {
  TestEnv env;
  // The store names a project's directory after its canonical path, so a temporary directory
  // reached through a symlink would otherwise give a different name for own.
  const std::string project = fs::canonical(env.project()).string();
  const fs::path own = SessionsRoot(env) / ProjectPathToSessionDirName(project);
  const fs::path other = SessionsRoot(env) / "-elsewhere";
  const std::string base = fs::path(project).filename().string();
  // Holds the base name but not the full path. Base-name hits are counted per line and need three,
  // so three copies pass in the project's own directory and two do not.
  const std::string mention = "{\"type\":\"message\",\"x\":\"" + base + "\"}\n";
  struct Case {
    fs::path file;
    std::string body;
    bool want;
  } cases[] = {
      {other / "a.jsonl", "{\"type\":\"session_start\",\"cwd\":\"" + project + "\"}\n", true},
      {own / "b.jsonl", "{\"type\":\"session_start\",\"cwd\":\"/somewhere/else\"}\n{\"p\":\"" + project + "\"}\n", false},
      {other / "c.jsonl", "{\"type\":\"message\",\"text\":\"see " + project + "/x\"}\n", true},
      {own / "d.jsonl", mention + mention + mention, true},
      // Another project's files that merely share the base name stay out.
      {other / "e.jsonl", mention + mention + mention, false},
      {own / "f.jsonl", mention + mention, false},
  };
  for (const auto& c : cases) {
    Write(c.file, c.body);
    EXPECT_EQ(SessionMentionsProject(c.file.string(), project), c.want) << c.file;
  }
  // A blank project matches nothing, even a file that was accepted for the real project above.
  EXPECT_FALSE(SessionMentionsProject((own / "d.jsonl").string(), "   "));
}

TEST(DroidStoreTest, ListingSkipsWhatIsNotARegularFile) {
  TestEnv env;
  fs::path dir = SessionsRoot(env) / "-p";
  Write(dir / "old.jsonl", "{}\n");
  Write(dir / "new.jsonl", "{}\n");
  // Both files are written moments apart, so one is set back an hour to make the newest-first
  // order certain.
  fs::last_write_time(dir / "old.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(1));
  fs::create_directories(dir / "dir.jsonl");
  // The directory and the FIFO carry the right extension, so only the file type check can keep
  // them out.
  ASSERT_EQ(mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  Write(dir / "notes.txt", "x");
  auto files = ListSessionFiles();
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].FileName, "new.jsonl");
  EXPECT_EQ((*files)[1].FileName, "old.jsonl");
  auto found = FindSessionFileByID("old");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (dir / "old.jsonl").string());
  // A lookup without a match is a success holding "", not an error.
  EXPECT_EQ(*FindSessionFileByID("missing"), "");
}

}  // namespace
}  // namespace vellumark::providers::droidcli
