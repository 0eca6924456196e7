/*
 * Checks the derived locations, the validation of user-given directories and the helpers for
 * history, project and credential paths. Each test runs with the environment's project directory
 * as the current directory, because the defaults and relative arguments are resolved against it.
 * The tests use real files and permission bits, and compare the error sentences that users see.
 * Where a system message ends the text, only its beginning is compared.
 */
#include "pkg/utils/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/kit/paths.h"
#include "testing/testenv.h"

namespace vellumark::utils {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::WriteFile;

class OutputTest : public ::testing::Test {
 protected:
  // cwd_ is read back after the change instead of copied from env_.project(), because the system
  // may report the directory with symbolic links resolved, and the code under test sees that
  // spelling.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(env_.project());
    cwd_ = fs::current_path().string();
  }
  // Runs before the fixture's members are destroyed, so the process has left the project directory
  // by the time env_ goes away.
  void TearDown() override { fs::current_path(old_cwd_); }
  vellumark::testing::TestEnv env_;
  fs::path old_cwd_;
  std::string cwd_;
};

// Empty arguments skip validation, which is the step that creates directories.
TEST_F(OutputTest, Defaults) {
  auto cfg = NewOutputPathConfig("", "");
  ASSERT_TRUE(cfg.ok());
  const OutputPathConfig& c = **cfg;
  EXPECT_EQ(c.GetVellumarkDir(), cwd_ + "/.vellumark");
  EXPECT_EQ(c.GetHistoryDir(), cwd_ + "/.vellumark/history");
  EXPECT_EQ(c.GetDebugDir(), cwd_ + "/.vellumark/debug");
  EXPECT_EQ(c.GetLogPath(), cwd_ + "/.vellumark/debug/debug.log");
  EXPECT_EQ(c.GetStatisticsPath(), cwd_ + "/.vellumark/statistics.json");
  // Nothing is created by asking.
  EXPECT_FALSE(fs::exists(cwd_ + "/.vellumark"));
}

// Shows the uneven layout under a given base: history sits directly in it, while the log still
// goes to a "debug" subdirectory.
TEST_F(OutputTest, OutputDirWithTilde) {
  auto cfg = SetupOutputConfig("~/notes", "");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  std::string notes = env_.home().string() + "/notes";
  EXPECT_TRUE(fs::is_directory(notes));
  EXPECT_EQ((*cfg)->BaseDir, notes);
  EXPECT_EQ((*cfg)->GetHistoryDir(), notes);
  EXPECT_EQ((*cfg)->GetVellumarkDir(), notes);
  EXPECT_EQ((*cfg)->GetStatisticsPath(), notes + "/statistics.json");
  EXPECT_EQ((*cfg)->GetLogPath(), notes + "/debug/debug.log");
}

// The relative "dbg" is stored as an absolute path, so a later change of directory does not move
// the log. History keeps its default.
TEST_F(OutputTest, DebugDirAlone) {
  auto cfg = NewOutputPathConfig("", "dbg");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->DebugBaseDir, cwd_ + "/dbg");
  EXPECT_EQ((*cfg)->GetLogPath(), cwd_ + "/dbg/debug.log");
  EXPECT_EQ((*cfg)->GetHistoryDir(), cwd_ + "/.vellumark/history");
}

TEST_F(OutputTest, ValidationSentences) {
  WriteFile(env_.project() / "afile", "x");
  auto f = NewOutputPathConfig("afile", "");
  ASSERT_FALSE(f.ok());
  // Callers can tell bad input from other failures by the error's type, so the type is checked
  // along with the text.
  ASSERT_NE(f.error().As<core::ValidationError>(), nullptr);
  EXPECT_EQ(f.error().Text(), "output directory exists but is not a directory: " + cwd_ + "/afile");

  auto d = NewOutputPathConfig("", "afile");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "debug directory exists but is not a directory: " + cwd_ + "/afile");

  // The output directory is checked first.
  auto both = NewOutputPathConfig("afile", "afile2");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Text().rfind("output directory", 0), 0u);

  // Both levels are missing, so this covers the creation of parents.
  auto missing = NewOutputPathConfig("new/deep", "");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(fs::is_directory(cwd_ + "/new/deep"));

  // Looking below a regular file fails with ENOTDIR rather than ENOENT, so the code must stop at
  // the check and not try to create anything.
  auto under_file = NewOutputPathConfig("afile/sub", "");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().Text().rfind("error checking output directory: ", 0), 0u) << under_file.error().Text();

  // Root is not held back by permission bits, so these cases would not fail as expected when run
  // as root.
  if (geteuid() != 0) {
    fs::create_directory(env_.project() / "ro");
    // Mode 0555 still allows the directory to be examined but not a file to be created in it, so
    // the failure comes from the write test.
    chmod((env_.project() / "ro").c_str(), 0555);
    auto ro = NewOutputPathConfig("ro", "");
    ASSERT_FALSE(ro.ok());
    EXPECT_EQ(ro.error().Text(), "output directory is not writable: " + cwd_ + "/ro");
    // The write test leaves nothing behind in a writable directory.
    chmod((env_.project() / "ro").c_str(), 0755);
    ASSERT_TRUE(NewOutputPathConfig("ro", "").ok());
    EXPECT_TRUE(fs::is_empty(env_.project() / "ro"));

    fs::create_directory(env_.project() / "locked");
    chmod((env_.project() / "locked").c_str(), 0555);
    // The parent can be searched, so the child is found to be missing and creation is attempted;
    // that attempt is what fails here.
    auto nocreate = NewOutputPathConfig("locked/child", "");
    ASSERT_FALSE(nocreate.ok());
    EXPECT_EQ(nocreate.error().Text().rfind("failed to create output directory: ", 0), 0u) << nocreate.error().Text();
    chmod((env_.project() / "locked").c_str(), 0755);
  }
}

// Only a leading tilde counts. "~notes" lands below the user's own home, and the tilde inside
// "/abs/~" is left alone.
TEST_F(OutputTest, ExpandTilde) {
  std::string home = env_.home().string();
  EXPECT_EQ(ExpandTilde("~"), home);
  EXPECT_EQ(ExpandTilde("~/x/y"), home + "/x/y");
  EXPECT_EQ(ExpandTilde("~notes"), home + "/notes");
  EXPECT_EQ(ExpandTilde("/abs/~"), "/abs/~");
  EXPECT_EQ(ExpandTilde("rel"), "rel");
  EXPECT_EQ(ExpandTilde(""), "");
}

// The second call runs on an existing directory, which must not be an error, and it may remove
// only the one leftover file.
TEST_F(OutputTest, EnsureHistoryDirectoryRemovesLegacyFile) {
  auto cfg = NewOutputPathConfig("", "");
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(EnsureHistoryDirectoryExists(**cfg).ok());
  std::string hist = (*cfg)->GetHistoryDir();
  EXPECT_TRUE(fs::is_directory(hist));
  WriteFile(hist + "/.history.json", "{}");
  WriteFile(hist + "/keep.md", "x");
  ASSERT_TRUE(EnsureHistoryDirectoryExists(**cfg).ok());
  EXPECT_FALSE(fs::exists(hist + "/.history.json"));
  EXPECT_TRUE(fs::exists(hist + "/keep.md"));

  OutputPathConfig bad;
  WriteFile(env_.project() / "blocker", "");
  // BaseDir is set by hand because NewOutputPathConfig would already refuse a path below a regular
  // file.
  bad.BaseDir = (env_.project() / "blocker" / "h").string();
  core::Error e = EnsureHistoryDirectoryExists(bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Text().rfind("error creating history directory: ", 0), 0u);
}

// Expected values are built on the canonical form of cwd_, which may be spelled differently from
// cwd_ itself.
TEST_F(OutputTest, ResolveProjectPath) {
  auto canon = kit::GetCanonicalPath(cwd_);
  ASSERT_TRUE(canon.ok());
  EXPECT_EQ(ResolveProjectPath("", cwd_), *canon);
  fs::create_directories(env_.project() / "Sub");
  EXPECT_EQ(ResolveProjectPath("Sub", cwd_), *canon + "/Sub");
  // Only "Sub" was created, yet the path resolves: "sub/.." cancels out and the trailing slash is
  // dropped.
  EXPECT_EQ(ResolveProjectPath("sub/../Sub/", cwd_), *canon + "/Sub");
  // A path that does not exist keeps its spelling.
  EXPECT_EQ(ResolveProjectPath("missing/x", cwd_), *canon + "/missing/x");
}

// The credentials belong to the home directory and do not follow the current directory as the
// other defaults do.
TEST_F(OutputTest, AuthPath) {
  auto p = GetAuthPath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, env_.home().string() + "/.vellumark/cli/auth.json");
}

}  // namespace
}  // namespace vellumark::utils
