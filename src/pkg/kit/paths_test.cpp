/*
 * Checks the path helpers against fixed inputs: textual cleaning and joining, tilde expansion,
 * home lookup, canonical paths, file and editor remote URIs, and the search for user data folders.
 * The larger tests walk a table of cases and label a failure with its input, so a new rule often
 * needs just a new row. Tests that touch the disk or HOME set up their tree or environment through
 * a TestEnv first. Those that count log messages hold a RecordedLog, which must exist before the
 * call that logs.
 */
#include "pkg/kit/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "pkg/log/capture.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::TempDir;
using vellumark::testing::TestEnv;
using vellumark::testing::WriteFile;

// Runs the test body with the current directory changed, restoring it after.
class ScopedCwd {
 public:
  // The initializer list saves the old directory before the body changes it; the other way round,
  // old_ would hold p itself and nothing would be restored.
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  // Runs on an early return too, so a failed ASSERT in a test body does not leave later tests in
  // the wrong directory.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Cleaning works on the text alone. A ".." cancels the component before it; when none is left, it
// is kept in a relative path and dropped at the root. In "a/b/../../../c" two of the three cancel
// b and a and the third stays, giving "../c", while "/a/b/../../.." ends at "/".
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"a/b/", "a/b"},     {"a//b", "a/b"},   {"./a", "a"},
      {"a/./b", "a/b"},    {"a/../b", "b"},    {"../a", "../a"},    {"a/../..", ".."}, {"/../a", "/a"},
      {"/a/b/../../..", "/"}, {"a/b/../../../c", "../c"}, {"//x//y/", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // Empty parts are skipped and the joined text is cleaned, which drops the slash of "b/".
  EXPECT_EQ(JoinPath({"", "a", "", "b/"}), "a/b");
  // With nothing but empty parts the join stays empty, unlike CleanPath, which turns "" into ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
  // A trailing slash does not count as an empty last component, and the root is its own base name.
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
}

// The agents' own "~" rules, side by side: what each makes of a lone "~",
// "~\", doubled slashes, ".." and a user name. An unknown home changes nothing.
TEST(ExpandTildeTest, EachCallersRule) {
  // With no flag set, a tilde counts only when "/" follows it, and the result is joined and
  // cleaned: "~/x/../y" becomes "/h/y". Of the flags below, keep_rest appends the rest untouched
  // ("/h/x/../y"), bare accepts a lone "~", backslash accepts "~\" as well, and any_name takes
  // whatever follows the tilde as a path below home, so "~other/x" becomes "/h/other/x".
  const TildeRule kDefault{};                                                            // agent commands, Pi, path hints
  const TildeRule kKeepRest{.keep_rest = true};                                          // Copilot CLI's command
  const TildeRule kCodex{.bare = true, .backslash = true};                               // Codex CLI's command
  // skip_separators drops leading separators of either kind from the rest, so "~/\x" gives "/h/x"
  // where kCodex gives "/h/\x".
  const TildeRule kCloud{.bare = true, .backslash = true, .skip_separators = true};      // Cursor cloud mirror
  // rest_slashes turns the backslashes of the rest into slashes: "~\x\y" becomes "/h/x/y", where
  // kCodex keeps "/h/x\y".
  const TildeRule kQwen{.bare = true, .backslash = true, .rest_slashes = true};          // Qwen storage root
  const TildeRule kAnyName{.any_name = true};                                            // output and debug dirs
  // Position matters: index i picks both the rule and its column in want, so a rule added or moved
  // needs the same change in every row.
  const TildeRule* rules[] = {&kDefault, &kKeepRest, &kCodex, &kCloud, &kQwen, &kAnyName};
  struct Case {
    std::string in;
    std::string want[6];  // in the order of rules
  } cases[] = {
      {"~", {"~", "~", "/h", "/h", "/h", "/h"}},
      {"~/", {"/h", "/h/", "/h", "/h", "/h", "/h"}},
      {"~/x/../y", {"/h/y", "/h/x/../y", "/h/y", "/h/y", "/h/y", "/h/y"}},
      {"~//x", {"/h/x", "/h//x", "/h/x", "/h/x", "/h/x", "/h/x"}},
      {"~\\x\\y", {"~\\x\\y", "~\\x\\y", "/h/x\\y", "/h/x\\y", "/h/x/y", "/h/\\x\\y"}},
      {"~/\\x", {"/h/\\x", "/h/\\x", "/h/\\x", "/h/x", "/h/x", "/h/\\x"}},
      {"~other/x", {"~other/x", "~other/x", "~other/x", "~other/x", "~other/x", "/h/other/x"}},
      {"/abs/~", {"/abs/~", "/abs/~", "/abs/~", "/abs/~", "/abs/~", "/abs/~"}},
      {"", {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(rules); ++i) {
      SCOPED_TRACE(c.in + " rule " + std::to_string(i));
      const std::string got = ExpandTilde(c.in, "/h", *rules[i]);
      EXPECT_EQ(got, c.want[i]);
      // HasTilde must say yes exactly when expansion changes the text. Comparing with the input
      // works because an expanded result starts with "/h" and its input with "~".
      EXPECT_EQ(HasTilde(c.in, *rules[i]), got != c.in);
      EXPECT_EQ(ExpandTilde(c.in, "", *rules[i]), c.in);
    }
  }
  // A lone "~" (and the cloud mirror's "~/") gives the home as it is; a join cleans it.
  EXPECT_EQ(ExpandTilde("~", "/h/", kCodex), "/h/");
  EXPECT_EQ(ExpandTilde("~/", "/h/", kCloud), "/h/");
  EXPECT_EQ(ExpandTilde("~/", "/h/", kCodex), "/h");
}

// Store roots hang off this home: an unset or empty HOME falls back to the
// password database, as the plain lookup does, instead of failing; a store
// placed by $HOME alone fails then with exactly the caller's text.
TEST(KnownHomeDirTest, EnvironmentThenPasswordDatabase) {
  TestEnv env;
  // HOME is removed first so that this lookup has to answer from the password database; the result
  // is what the two fallback rows expect.
  env.SetEnv("HOME", std::nullopt);
  const std::string from_db = HomeDir();
  ASSERT_FALSE(from_db.empty());
  struct Case {
    std::optional<std::string> home;
    std::string want;
    // Whether the lookup limited to the environment succeeds, which in these rows needs a HOME
    // that is set and not empty.
    bool env_only_found;
  } cases[] = {
      {env.home().string(), env.home().string(), true},
      {std::nullopt, from_db, false},
      {"", from_db, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    // nullopt removes the variable while "" sets it to nothing; both must count as having no home.
    env.SetEnv("HOME", c.home);
    auto home = KnownHomeDir("$HOME is not defined");
    ASSERT_TRUE(home.ok()) << home.error().Text();
    EXPECT_EQ(*home, c.want);
    auto env_only = KnownHomeDir("x: cannot resolve home dir: $HOME is not defined", core::HomeLookup::kEnvOnly);
    if (c.env_only_found) {
      ASSERT_TRUE(env_only.ok()) << env_only.error().Text();
      EXPECT_EQ(*env_only, c.want);
    } else {
      ASSERT_FALSE(env_only.ok());
      EXPECT_EQ(env_only.error().Text(), "x: cannot resolve home dir: $HOME is not defined");
    }
  }
}

TEST(EqualFoldTest, UnicodeCases) {
  EXPECT_TRUE(EqualFold("Project", "pROJECT"));
  // Ü and ü take two bytes each in UTF-8, so folding ASCII letters alone would fail here.
  EXPECT_TRUE(EqualFold("Überprüfung", "üBERPRÜFUNG"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  // A matching prefix is not enough when one string runs out first.
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

TEST(GetCanonicalPathTest, ResolvesLinksCaseAndMissingParts) {
  TestEnv env;
  fs::path real = env.root() / "Real";
  fs::create_directories(real / "Project" / "src");
  fs::create_symlink(real, env.root() / "link");
  WriteFile(real / "notes", "");
  // The expected values hang off the canonical root, since the temporary directory may itself lie
  // behind a link and would then resolve to another path.
  std::string root = *GetCanonicalPath(env.root().string());

  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // A link to a directory gives the target's path.
      {(env.root() / "link").string(), root + "/Real"},
      // Letter case is corrected component by component.
      {(env.root() / "real" / "project" / "src").string(), root + "/Real/Project/src"},
      // Missing components keep their spelling, no error.
      {(env.root() / "Real" / "Missing" / "Deeper").string(), root + "/Real/Missing/Deeper"},
      {(env.root() / "real" / "MiSSing").string(), root + "/Real/MiSSing"},
      // Below a file (a folder that cannot be opened) too.
      {(env.root() / "real" / "NOTES" / "Sub").string(), root + "/Real/notes/Sub"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto got = GetCanonicalPath(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  // The exact spelling wins over a case-folded one when both exist.
  fs::create_directories(real / "project");
  // The second folder must not exist before the table runs, where "project" is expected to fold to
  // "Project". Having both also needs a file system that tells letter case apart.
  EXPECT_EQ(*GetCanonicalPath((real / "project").string()), root + "/Real/project");
  EXPECT_EQ(*GetCanonicalPath((real / "Project").string()), root + "/Real/Project");

  // Relative and empty paths resolve against the current directory.
  ScopedCwd cwd(real);
  // cwd is declared after env and so destroyed first, which moves the process out of the tree
  // before env is torn down.
  EXPECT_EQ(*GetCanonicalPath("project/../Project/src"), root + "/Real/Project/src");
  EXPECT_EQ(*GetCanonicalPath(""), root + "/Real");
}

TEST(CanonicalizePathOrCleanTest, BlankAndFallbacks) {
  TestEnv env;
  std::string root = *GetCanonicalPath(env.root().string());
  // Blanks alone give an empty string, not the current directory that GetCanonicalPath makes of
  // "".
  EXPECT_EQ(CanonicalizePathOrClean("   \t"), "");
  // The blanks around the path go, "x/.." cancels although x does not exist, and the missing
  // "project" keeps its spelling below the canonical root.
  EXPECT_EQ(CanonicalizePathOrClean("  " + env.root().string() + "/x/../project  "), root + "/project");
}

TEST(ProjectOrWorkingDirTest, GivenElseWorkingDir) {
  // A given path comes back as written: a relative one is not made absolute.
  EXPECT_EQ(*ProjectOrWorkingDir("rel/p"), "rel/p");
  EXPECT_EQ(*ProjectOrWorkingDir(""), std::filesystem::current_path().string());
}

TEST(FileURIToPathTest, Table) {
  // The host decides how the path is read. For wsl.localhost (in either letter case) and wsl$ the
  // first component names the distribution and is dropped, so "/Ubuntu/home/u/p" becomes
  // "/home/u/p"; with nothing behind it the URI is refused. Another host, such as server, is
  // ignored and its path kept whole. Text without a scheme passes through unchanged.
  struct Case {
    const char* uri;
    const char* want;  // nullptr: an error whose text begins with err
    const char* err;
  } cases[] = {
      {"file:///home/u/my%20project", "/home/u/my project", nullptr},
      {"FILE:///home/u/p", "/home/u/p", nullptr},
      {"file://wsl.localhost/Ubuntu/home/u/p", "/home/u/p", nullptr},
      {"file://WSL.LOCALHOST/Ubuntu/home/u/p", "/home/u/p", nullptr},
      {"file://wsl$/Ubuntu/home/u/p", "/home/u/p", nullptr},
      {"file://server/share/x", "/share/x", nullptr},
      {"/plain/path", "/plain/path", nullptr},
      {"file://wsl.localhost/Ubuntu", nullptr, "malformed WSL URI path: file://wsl.localhost/Ubuntu"},
      {"http://example.com/x", nullptr, "unsupported URI scheme \"http\": http://example.com/x"},
      {"file:///bad%zzescape", nullptr, "failed to parse URI: parse \"file:///bad%zzescape\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto got = FileURIToPath(c.uri);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.uri;
    } else {
      ASSERT_FALSE(got.ok()) << c.uri;
      EXPECT_EQ(got.error().Text(), c.err) << c.uri;
    }
  }
}

TEST(ParseVSCodeRemoteURITest, KindsAndErrors) {
  vellumark::testing::RecordedLog rec;
  // The host joins a kind and a name with "+", which may arrive encoded as "%2B". The path is
  // percent-decoded, so "/srv/a%20b" becomes "/srv/a b".
  struct Case {
    const char* uri;
    const char* want;
    // On success the message that must be logged, on failure the text of the error; want tells
    // which.
    const char* log_or_err;
    bool basename_only;
  } cases[] = {
      {"vscode-remote://ssh-remote+box/home/u/p", "/home/u/p", "Converted vscode-remote SSH URI to path", true},
      {"vscode-remote://wsl+Ubuntu/home/u/p", "/home/u/p", "Converted vscode-remote WSL URI to path", false},
      {"vscode-remote://tunnel+t1/srv/a%20b", "/srv/a b", "Converted vscode-remote tunnel URI to path", true},
      {"vscode-remote://dev-container%2Bxyz/workspaces/p", "/workspaces/p",
       "Converted vscode-remote dev container URI to path", true},
      {"vscode-remote://codespaces+x/p", nullptr, "unsupported vscode-remote host \"codespaces+x\": vscode-remote://codespaces+x/p",
       false},
      {"vscode-remote://ssh-remote+box", nullptr, "malformed vscode-remote URI (no path): vscode-remote://ssh-remote+box",
       true},
      {"vscode-remote://wsl+U/a%zz", nullptr, "failed to decode vscode-remote URI path: invalid URL escape \"%zz\"", false},
  };
  for (const auto& c : cases) {
    // Dropping earlier messages makes the count of one below cover this URI alone.
    rec.Clear();
    auto got = ParseVSCodeRemoteURI(c.uri);
    EXPECT_EQ(IsRemoteURIRequiringBasenameMatch(c.uri), c.basename_only) << c.uri;
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(rec.Find(c.log_or_err).size(), 1u) << c.uri;
    } else {
      ASSERT_FALSE(got.ok()) << c.uri;
      EXPECT_EQ(got.error().Text(), c.log_or_err);
    }
  }
  EXPECT_FALSE(IsRemoteURIRequiringBasenameMatch("file:///x"));
}

TEST(WSLTest, DetectionAndAppDataSearch) {
  TestEnv env;
  fs::path proc = env.root() / "version";
  // The kernel's version text decides: this one carries the Microsoft mark, the Debian one below
  // does not, and a missing file counts as not WSL.
  WriteFile(proc, "Linux version 5.15.90.1-Microsoft-standard-WSL2\n");
  EXPECT_TRUE(IsWSL(proc.string()));
  WriteFile(proc, "Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)\n");
  EXPECT_FALSE(IsWSL(proc.string()));
  EXPECT_FALSE(IsWSL((env.root() / "missing").string()));

  fs::path users = env.root() / "Users";
  // Public gets the same folders as Alice and Bob, so picking it would show up as a wrong result.
  fs::create_directories(users / "Public" / "AppData" / "Roaming" / "Code" / "User");
  fs::create_directories(users / "Alice" / "AppData" / "Roaming" / "Code" / "User");
  fs::create_directories(users / "Bob" / "AppData" / "Roaming" / "Code" / "User");
  // A plain file among the user folders must not stop the search.
  WriteFile(users / "desktop.ini", "");
  EXPECT_EQ(FindWindowsAppDataPathFromWSL({"Code", "User"}, users.string()),
            (users / "Alice/AppData/Roaming/Code/User").string());
  // Public is never searched, even when only it has the path.
  fs::create_directories(users / "Public" / "AppData" / "Roaming" / "Only");
  EXPECT_EQ(FindWindowsAppDataPathFromWSL({"Only"}, users.string()), "");
  EXPECT_EQ(FindWindowsAppDataPathFromWSL({"Code"}, (env.root() / "nope").string()), "");
}

TEST(ResolveUserDataDirOverrideTest, Outcomes) {
  TestEnv env;
  vellumark::testing::RecordedLog rec;
  fs::create_directories(env.root() / "data" / "User");

  // The second value says whether the override is in force; false comes with an empty path.
  EXPECT_EQ(ResolveUserDataDirOverride("", "cursor", {"User"}), std::make_pair(std::string(), false));
  EXPECT_EQ(ResolveUserDataDirOverride((env.root() / "data").string(), "cursor", {"User"}),
            std::make_pair((env.root() / "data" / "User").string(), true));
  // The parts form one path below the override, here data/Missing/x, and its absence turns the
  // override off.
  EXPECT_EQ(ResolveUserDataDirOverride((env.root() / "data").string(), "cursor", {"Missing", "x"}),
            std::make_pair(std::string(), false));
  // One message over three calls: neither the empty override nor the one that resolved may log it.
  EXPECT_EQ(rec.Find("--user-data-dir override path missing; falling back to OS default").size(), 1u);
  // A path that exists but cannot be checked is still used (the caller's own
  // access reports the problem).
  WriteFile(env.root() / "file", "");
  // The override is a regular file here, so looking up "User" below it fails with ENOTDIR and not
  // ENOENT, which sets this case apart from a missing path.
  auto through_file = ResolveUserDataDirOverride((env.root() / "file").string(), "cursor", {"User"});
  EXPECT_TRUE(through_file.second);
  EXPECT_EQ(rec.Find("Cannot access --user-data-dir override").size(), 1u);
}

}  // namespace
}  // namespace vellumark::kit
