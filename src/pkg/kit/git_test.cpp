/*
 * Builds small repositories from plain files in temporary directories and checks the root search,
 * origin URL, branch and URL reduction against them, without running git. MakeRepo writes the
 * ordinary layout; the worktree and relative gitdir tests write their ".git" files by hand,
 * because there the git directory lies elsewhere. Each test owns its TempDir, so the tests share
 * nothing but kConfig.
 */
#include "pkg/kit/git.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::TempDir;
using vellumark::testing::WriteFile;

// Writes a repository's files the way git lays them out.
void MakeRepo(const fs::path& root, const std::string& config, const std::string& head = "ref: refs/heads/main\n") {
  // Creating refs/heads also creates .git itself. No ref files are needed, since the branch name
  // comes from HEAD alone.
  fs::create_directories(root / ".git" / "refs" / "heads");
  WriteFile(root / ".git" / "config", config);
  WriteFile(root / ".git" / "HEAD", head);
}

// The upstream remote stands before origin on purpose: code that took the first url in the file
// would return the wrong one.
const char* kConfig =
    "[core]\n\trepositoryformatversion = 0\n\tbare = false\n"
    "[remote \"upstream\"]\n\turl = https://github.com/other/app.git\n"
    "[remote \"origin\"]\n\turl = git@github.com:team/app.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
    "[branch \"main\"]\n\tremote = origin\n";

TEST(GitTest, FindGitRootWalksUp) {
  TempDir t;
  fs::path root = t.path() / "repo";
  MakeRepo(root, kConfig);
  fs::create_directories(root / "a" / "b");
  EXPECT_EQ(FindGitRoot((root / "a" / "b").string()), root.string());
  // With ".." cleaned away the search starts in repo/a, one level below the root.
  EXPECT_EQ(FindGitRoot((root / "a" / "b" / "..").string()), root.string());
  EXPECT_EQ(FindGitRoot(root.string()), root.string());
  fs::create_directories(t.path() / "plain");
  // The temporary directory is not inside a repository.
  auto none = FindGitRoot((t.path() / "plain").string());
  // The search goes on above the temporary directory, so a root found up there is accepted; only
  // one inside it fails the test.
  if (none) { EXPECT_FALSE(fs::path(*none).string().starts_with(t.path().string())); }
}

TEST(GitTest, OriginAndBranch) {
  TempDir t;
  fs::path root = t.path() / "repo";
  MakeRepo(root, kConfig);
  fs::create_directories(root / "sub");
  EXPECT_EQ(GitOriginURL(root.string()), "git@github.com:team/app.git");
  EXPECT_EQ(GitOriginURL((root / "sub").string()), "git@github.com:team/app.git");
  EXPECT_EQ(GitHeadBranch((root / "sub").string()), "main");
}

TEST(GitTest, OriginVariants) {
  TempDir t;
  // The third case has a url only after the origin section has ended, so it checks that the
  // section is cut at the next "[". The second checks that padding and a carriage return do not
  // end up in the value.
  struct Case {
    std::string config, want;
  } cases[] = {
      {"[remote \"origin\"]\nurl=https://h/x.git\n", "https://h/x.git"},
      {"[remote \"origin\"]\r\n\turl   =   https://h/y  \r\n", "https://h/y"},
      {"[remote \"origin\"]\n\tfetch = x\n[branch \"main\"]\n\turl = https://h/wrong\n", ""},
      {"[remote \"upstream\"]\n\turl = https://h/up\n", ""},
      {"[remote \"origin\"]\n", ""},
      {"", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A directory for each case, r0 to r5, keeps files of one case out of the next.
    fs::path root = t.path() / ("r" + std::to_string(i++));
    MakeRepo(root, c.config);
    EXPECT_EQ(GitOriginURL(root.string()), c.want) << c.config;
  }
  fs::path noconfig = t.path() / "noconfig";
  // An empty .git directory still resolves, so the empty results below come from the missing
  // config and HEAD files.
  fs::create_directories(noconfig / ".git");
  EXPECT_EQ(GitOriginURL(noconfig.string()), "");
  EXPECT_EQ(GitHeadBranch(noconfig.string()), "");
}

TEST(GitTest, DetachedHeadIsEmpty) {
  TempDir t;
  MakeRepo(t.path() / "r", kConfig, "3f786850e387550fdab836ed7e6dc881de23001b\n");
  EXPECT_EQ(GitHeadBranch((t.path() / "r").string()), "");
  // Everything after "refs/heads/" belongs to the name, including further slashes.
  MakeRepo(t.path() / "s", kConfig, "ref: refs/heads/feature/x\n");
  EXPECT_EQ(GitHeadBranch((t.path() / "s").string()), "feature/x");
}

TEST(GitTest, LinkedWorktreeReadsCommonConfigAndOwnHead) {
  TempDir t;
  fs::path main = t.path() / "main";
  MakeRepo(main, kConfig);
  // The chain is wt/.git, which names main/.git/worktrees/wt, whose commondir "../.." leads back
  // to main/.git. No config is written in wtgit, so the origin URL can only come from the main
  // repository, while the differing HEAD files show which one was read.
  fs::path wtgit = main / ".git" / "worktrees" / "wt";
  fs::create_directories(wtgit);
  WriteFile(wtgit / "HEAD", "ref: refs/heads/topic\n");
  WriteFile(wtgit / "commondir", "../..\n");
  fs::path wt = t.path() / "wt";
  fs::create_directories(wt / "src");
  WriteFile(wt / ".git", "gitdir: " + wtgit.string() + "\n");

  EXPECT_EQ(FindGitRoot((wt / "src").string()), wt.string());
  auto dirs = ResolveGitDirs(wt.string());
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->git_dir, wtgit.string());
  EXPECT_EQ(dirs->common_dir, (main / ".git").string());
  EXPECT_EQ(GitOriginURL((wt / "src").string()), "git@github.com:team/app.git");
  EXPECT_EQ(GitHeadBranch((wt / "src").string()), "topic");
  EXPECT_EQ(GitHeadBranch(main.string()), "main");
}

TEST(GitTest, RelativeGitdirFile) {
  TempDir t;
  fs::path store = t.path() / "modules" / "sub";
  fs::create_directories(store);
  WriteFile(store / "config", "[remote \"origin\"]\n\turl = https://h/sub.git\n");
  WriteFile(store / "HEAD", "ref: refs/heads/dev\n");
  fs::path sub = t.path() / "work" / "sub";
  fs::create_directories(sub);
  // The spaces exercise the trimming on both sides of the line. From work/sub, "../.." is the
  // temporary directory, so the path ends at modules/sub; with no commondir there, config is read
  // from the same place as HEAD.
  WriteFile(sub / ".git", "  gitdir: ../../modules/sub  \n");
  EXPECT_EQ(GitOriginURL(sub.string()), "https://h/sub.git");
  EXPECT_EQ(GitHeadBranch(sub.string()), "dev");

  // FindGitRoot still stops here because the entry exists; it is ResolveGitDirs that rejects the
  // content.
  WriteFile(sub / ".git", "not a gitdir line\n");
  EXPECT_EQ(GitOriginURL(sub.string()), "");
  EXPECT_EQ(GitHeadBranch(sub.string()), "");
}

TEST(GitTest, NormalizeGitRemoteURL) {
  // Letter case and a trailing slash are kept as given, and text without a scheme or an "@" loses
  // at most its ".git" ending.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"git@github.com:team/app.git", "github.com/team/app"},
      {"https://github.com/team/app.git", "github.com/team/app"},
      {"https://github.com/team/app", "github.com/team/app"},
      {"github.com/team/app", "github.com/team/app"},
      {"ssh://git@github.com:2222/team/app.git", "github.com/2222/team/app"},
      {"ssh://git@github.com/team/app.git", "git@github.com/team/app"},
      {"https://user@host.com/team/app.git", "user@host.com/team/app"},
      {"https://GitHub.com/Team/App/", "GitHub.com/Team/App/"},
      {"file:///srv/repo.git", "/srv/repo"},
      {"/srv/repo", "/srv/repo"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeGitRemoteURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vellumark::kit
