// The skills package on real files in a private HOME: the agent table, the
// shared lock file as other tools write it, the on-disk store and the engine.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "pkg/encoding/text.h"
#include "pkg/skills/agents.h"
#include "pkg/skills/engine.h"
#include "pkg/skills/lock.h"
#include "pkg/skills/store.h"
#include "testing/testenv.h"

namespace vellumark::skills {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TestEnv;
using testing::WriteFile;

// A lock as another skill tool writes it: its own entries with members we do
// not model, and a top-level member of its own.
const char* kForeignLock = R"({
  "version": 3,
  "skills": {
    "pdf": {
      "source": "acme/skills",
      "sourceType": "github",
      "sourceUrl": "https://github.com/acme/skills.git",
      "skillPath": "skills/pdf/SKILL.md",
      "skillFolderHash": "abc123",
      "installedAt": "2025-11-02T10:00:00.000Z",
      "updatedAt": "2025-11-02T10:00:00.000Z"
    }
  },
  "dismissed": {"findSkillsPrompt": true}
})";

// Holds the lock clock at one moment for the length of a scope, so the times written to the lock
// can be compared exactly. The destructor goes back to the default clock, not to an earlier Fixed,
// so two of them must not be nested.
struct Fixed {
  Fixed(const char* t) {
    encoding::SysTime tp;
    encoding::ParseRFC3339(t, tp);
    // The time is captured by value: the lambda is called long after the constructor and its local
    // variable are gone.
    SetLockClockForTest([tp] { return tp; });
  }
  ~Fixed() { SetLockClockForTest(nullptr); }
};

// Asks for the path on each call, so it follows the environment the test has set by then.
std::string LockText() { return ReadFile(LockPath()); }

TEST(SkillAgents, RootsAndDetection) {
  TestEnv env;
  fs::path h = env.home();
  // Pins the size of the agent table; adding an agent means changing this number, and the count of
  // universal ones at the end of the test if it is one of them.
  EXPECT_EQ(Registry().size(), 17u);
  EXPECT_TRUE(DetectedAgents().empty());

  // A value of nothing but blanks counts as unset, so the path falls back to .config under the
  // home directory.
  env.SetEnv("XDG_CONFIG_HOME", "  \t");
  EXPECT_EQ(FindAgent("amp").first.ConfigDir, (h / ".config/amp").string());
  // CODEX_HOME moves both the place that is looked at for detection and the skills directory. It
  // lies outside the home directory here, so a hit cannot come from ~/.codex.
  env.SetEnv("CODEX_HOME", (env.root() / "cx").string());
  fs::create_directories(env.root() / "cx");
  auto codex = FindAgent("codex").first;
  EXPECT_EQ(codex.GlobalDir, (env.root() / "cx/skills").string());
  EXPECT_TRUE(Detected(codex));

  fs::create_directories(h / ".deepseek");
  // Detection wants a real directory: neither this file nor the dangling link below may count as
  // an agent.
  WriteFile(h / ".cursor", "not a directory");
  fs::create_symlink(h / "missing", h / ".factory");  // dangling
  std::vector<std::string> detected;
  for (auto& a : DetectedAgents()) detected.push_back(a.Name);
  EXPECT_EQ(detected, (std::vector<std::string>{"codex", "deepseek"}));

  // Lookup ignores case and surrounding blanks, but an inner space is not taken for the hyphen, so
  // the next lookup finds nothing.
  EXPECT_EQ(FindAgent(" Claude-Code ").first.Name, "claude-code");
  EXPECT_FALSE(FindAgent("Claude Code").second);
  int universal = 0;
  for (auto& a : Registry()) universal += Universal(a);
  EXPECT_EQ(universal, 8);
}

// The rules by example: letters become lower case, runs of other characters become one hyphen, and
// hyphens and dots at the ends go, so "../etc" gives "etc". Inner dots and underscores stay. A
// name with nothing left becomes "unnamed-skill", and 300 letters are cut to 255. The Kelvin sign
// lowers to a plain k; its literal is split in two because the "e" that follows would otherwise be
// read as part of the hex escape.
TEST(SkillStore, SanitizeName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Skill!", "my-skill"},         {"../etc", "etc"},         {"Über Cool", "ber-cool"},
      {"...", "unnamed-skill"},          {"", "unnamed-skill"},     {std::string(300, 'A'), std::string(255, 'a')},
      {"日本語", "unnamed-skill"},       {"a/b\\c", "a-b-c"},       {"\xE2\x84\xAA" "elvin", "kelvin"},
      {"x__y..z", "x__y..z"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
}

// Pins the exact bytes of a new lock file, then what a second upsert of the same name keeps,
// changes and drops.
TEST(SkillLock, NewFileBytesAndUpserts) {
  TestEnv env;
  // The blanks around the value must be trimmed, or the path would start with two spaces and no
  // longer be absolute.
  env.SetEnv("XDG_STATE_HOME", "  " + (env.root() / "state").string() + " ");
  EXPECT_EQ(LockPath(), (env.root() / "state/skills/.skill-lock.json").string());
  // ProjectPath, ClusterKey and Fingerprint stay empty and must not appear in the file. The two
  // times are left empty as well, but the upsert fills them from the clock.
  LockEntry e;
  e.Source = e.SourceType = kSourceType;
  e.SourceURL = "https://cloud.example/api/v1/lore/skills/lint <fix>";
  e.SkillFolderHash = "sha1";
  e.Scope = "global";
  e.CanonicalPath = "/h/.agents/skills/lint";
  e.Agents = {"claude-code", "codex"};
  e.ContentSha = "sha1";
  {
    // The fraction is cut, not rounded: 05.9 is written as 05.
    Fixed t("2026-01-02T03:04:05.9Z");
    // UpsertLockEntry returns an error that tests true when set, so ASSERT_FALSE means that the
    // write succeeded.
    ASSERT_FALSE(UpsertLockEntry("lint", e));
  }
  const std::string want = R"({
  "skills": {
    "lint": {
      "source": "vellumark-cloud",
      "sourceType": "vellumark-cloud",
      "sourceUrl": "https://cloud.example/api/v1/lore/skills/lint \u003cfix\u003e",
      "skillFolderHash": "sha1",
      "installedAt": "2026-01-02T03:04:05Z",
      "updatedAt": "2026-01-02T03:04:05Z",
      "vellumarkScope": "global",
      "vellumarkCanonicalPath": "/h/.agents/skills/lint",
      "vellumarkAgents": [
        "claude-code",
        "codex"
      ],
      "vellumarkContentSha": "sha1"
    }
  },
  "version": 3
})";
  EXPECT_EQ(LockText(), want);
  struct stat st {};
  ASSERT_EQ(stat(LockPath().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second write keeps installedAt, moves updatedAt, drops what the new entry leaves empty.
  e.Agents.clear();
  {
    // The entry passed in still has no InstalledAt, so the January time expected below can only
    // come from the entry already in the file.
    Fixed t("2026-02-03T00:00:00Z");
    ASSERT_FALSE(UpsertLockEntry("lint", e));
  }
  auto got = GetLockEntry("lint");
  // Two levels: the result says whether the lock could be read, the optional inside it whether the
  // name is recorded. Both must hold before the double dereference below.
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->InstalledAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ((*got)->UpdatedAt, "2026-02-03T00:00:00Z");
  // An empty list is left out altogether, not written as [].
  EXPECT_EQ(LockText().find("vellumarkAgents"), std::string::npos);
  // Nothing but the lock, its guard and no temporary file in the directory.
  std::vector<std::string> names;
  for (auto& de : fs::directory_iterator(fs::path(LockPath()).parent_path())) names.push_back(de.path().filename());
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".skill-lock.json", ".skill-lock.json.lock"}));
}

// Adds an entry of ours to another tool's lock and removes it again. Both steps rewrite the file,
// and the other tool's values must come through with their spelling unchanged.
TEST(SkillLock, OtherToolsContentSurvives) {
  TestEnv env;
  // Another tool's values that a decode and encode would change: big
  // integers, exponents, trailing zeros, escapes and HTML characters.
  std::string foreign = kForeignLock;
  // Replacing zero characters inserts the text in front of "dismissed", so "stats" stands before
  // it in the input, while the expected output has it after.
  foreign.replace(foreign.find("\"dismissed\""), 0,
                  R"("stats": {"n": 123456789012345678901234567890, "e": 1E+2, "f": 1.0, "s": "caf\u00e9 \/ <x>"},)"
                  "\n  ");
  // Inserted ahead of skillPath, so that the expected text also shows that members inside an entry
  // keep their own order and are not sorted.
  foreign.replace(foreign.find("\"skillPath\""), 0, R"("weight": 2.50, "note": "a\u0026b \ud83d\ude00",)" "\n      ");
  WriteFile(LockPath(), foreign);
  auto mine = VellumarkLockEntries();
  ASSERT_TRUE(mine.ok());
  // A lock that holds just another tool's entries lists as empty, not as an error.
  EXPECT_TRUE(mine->empty());
  LockEntry e;
  e.Source = e.SourceType = kSourceType;
  ASSERT_FALSE(UpsertLockEntry("zeta", e));
  // Thirty digits fit neither a 64-bit integer nor a double, so they survive only if the number is
  // carried as text.
  EXPECT_NE(LockText().find(R"("n": 123456789012345678901234567890)"), std::string::npos) << LockText();
  auto removed = RemoveLockEntry("zeta");
  ASSERT_TRUE(removed.ok());
  // The value tells whether there was an entry to remove; the second removal below succeeds too,
  // but gives false.
  EXPECT_TRUE(*removed);
  // Byte for byte what the other tool had, in our layout: top-level keys in
  // byte order, two-space indent.
  const std::string want = R"({
  "dismissed": {
    "findSkillsPrompt": true
  },
  "skills": {
    "pdf": {
      "source": "acme/skills",
      "sourceType": "github",
      "sourceUrl": "https://github.com/acme/skills.git",
      "weight": 2.50,
      "note": "a\u0026b \ud83d\ude00",
      "skillPath": "skills/pdf/SKILL.md",
      "skillFolderHash": "abc123",
      "installedAt": "2025-11-02T10:00:00.000Z",
      "updatedAt": "2025-11-02T10:00:00.000Z"
    }
  },
  "stats": {
    "n": 123456789012345678901234567890,
    "e": 1E+2,
    "f": 1.0,
    "s": "caf\u00e9 \/ <x>"
  },
  "version": 3
})";
  // "dismissed" moved ahead of "skills" and "version" to the end, yet 1E+2, 2.50, the \/ escape
  // and the bare <x> stand as they were written.
  EXPECT_EQ(LockText(), want);
  auto again = RemoveLockEntry("zeta");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(SkillLock, UnusableContentIsKeptAside) {
  // "backup" says whether the old content must be found in a .bak file after the write, "version"
  // what the lock must then hold.
  struct Case {
    const char* name;
    std::string content;
    bool backup;
    int64_t version;
  } cases[] = {
      {"not json", "{oops", true, 3},
      {"an array", "[1,2]", true, 3},
      {"old version", R"({"version": 2, "skills": {"a": {}}})", true, 3},
      {"skills null", R"({"version": 3, "skills": null})", true, 3},
      {"skills a list", R"({"version": 3, "skills": []})", true, 3},
      {"empty", "", false, 3},
      {"no version", R"({"skills": {"b": {"sourceType": "github"}}})", false, 3},
      {"newer version", R"({"version": 7, "skills": {}})", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    WriteFile(LockPath(), c.content);
    auto lock = ReadLock();
    // Unusable content is not a read error: it must not stop a later write.
    ASSERT_TRUE(lock.ok());
    LockEntry e;
    e.SourceType = kSourceType;
    ASSERT_FALSE(UpsertLockEntry("new", e));
    std::string bak = LockPath() + ".bak";
    // Empty content holds nothing worth keeping, and a lock without a version or with a newer one
    // is usable as it is, so these three leave no copy.
    EXPECT_EQ(fs::exists(bak), c.backup);
    if (c.backup) { EXPECT_EQ(ReadFile(bak), c.content); }
    auto after = ReadLock();
    ASSERT_TRUE(after.ok());
    // A lock that is started afresh gets version 3, but a newer one keeps its own: 7 stays 7.
    EXPECT_EQ(after->Version, c.version);
    EXPECT_TRUE(after->Skills.count("new"));
    // A missing version is taken as usable, so the entry that was there must survive beside the
    // new one.
    if (std::string(c.name) == "no version") { EXPECT_TRUE(after->Skills.count("b")); }
  }

  // A run killed between its copy and the lock left the copy: the next run
  // keeps that one, not a second; a different older copy stays as it is.
  TestEnv env;
  const std::string lock = LockPath();
  WriteFile(lock + ".bak", "{older");
  WriteFile(lock + ".bak1", "{oops");
  // The lock now equals .bak1 but not .bak. The upsert must pass over .bak, find its content
  // already kept in .bak1 and write no .bak2.
  WriteFile(lock, "{oops");
  LockEntry e;
  e.SourceType = kSourceType;
  ASSERT_FALSE(UpsertLockEntry("new", e));
  EXPECT_EQ(ReadFile(lock + ".bak"), "{older");
  EXPECT_EQ(ReadFile(lock + ".bak1"), "{oops");
  EXPECT_FALSE(fs::exists(lock + ".bak2"));
  // This content matches neither copy, so it goes to the next free name, .bak2.
  WriteFile(lock, "{again");
  ASSERT_FALSE(UpsertLockEntry("new", e));
  EXPECT_EQ(ReadFile(lock + ".bak2"), "{again");
}

TEST(SkillLock, UnreadableAndConcurrent) {
  TestEnv env;
  // The path exists but cannot be read as a file. That must give an error, unlike a missing or
  // unusable lock, where a write just starts afresh.
  fs::create_directories(LockPath());  // a directory where the file belongs
  EXPECT_FALSE(ReadLock().ok());
  LockEntry e;
  EXPECT_TRUE(UpsertLockEntry("x", e));
  EXPECT_FALSE(VellumarkLockEntries().ok());
  // fs::remove takes only an empty directory, so this also shows that the failed upsert left
  // nothing inside. The path must be free before the threads start.
  fs::remove(LockPath());

  // Changes from many tasks at once lose nothing.
  std::vector<std::thread> ts;
  // Six threads write eight names each, all different, so 48 entries must remain. Each upsert
  // rewrites the whole file; if two overlapped, one would drop the other's entry. Errors are
  // ignored in the threads because a failed write also shows in the count.
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 8; ++i) {
        LockEntry x;
        x.SourceType = kSourceType;
        (void)UpsertLockEntry("s" + std::to_string(t) + "-" + std::to_string(i), x);
      }
    });
  for (auto& t : ts) t.join();
  auto all = VellumarkLockEntries();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 48u);
}

// ---- the store and the engine ----

cloud::SkillRow Row(const std::string& name, const std::string& state, const std::string& md = "---\nname: x\n---\nBody ✓\n",
                    const std::string& sha = "sha-1") {
  cloud::SkillRow r;
  r.Name = name;
  r.State = state;
  r.SkillMd = md;
  r.ContentSha = sha;
  // A dossier goes with the state: Row("b", "review") gets "d-b", Row("a", "ready") gets an empty
  // one.
  r.DossierID = state == "review" ? "d-" + name : "";
  return r;
}

// Stands in for the cloud. The engine fetches its rows from here and reports state changes here; a
// test edits rows between calls and sets fail_state to make the state call fail.
struct Lib {
  std::vector<cloud::SkillRow> rows;
  std::vector<std::pair<std::string, std::string>> states;
  std::string fail_state;
  // Both callbacks hold a pointer to this Lib, so it must outlive the engine and stay where it is.
  // In return, later changes to rows and fail_state reach an engine that is already made.
  Engine Make(const fs::path& project) {
    return Engine(
        project.string(), [this]() -> core::Result<std::vector<cloud::SkillRow>> { return rows; },
        [this](const std::string& n, const std::string& s) -> core::Error {
          // Recorded before the failure check, so a refused call is in the list too.
          states.emplace_back(n, s);
          if (!fail_state.empty()) return core::Error::New(fail_state);
          return {};
        });
  }
};

// symlink_status does not follow the link, so a link whose target is gone still counts as one.
bool IsLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Checks how cloud rows and local lock entries are joined: the order by state, the installed mark
// and the drift mark.
TEST(SkillEngine, ListOrderAndDrift) {
  TestEnv env;
  Lib lib;
  lib.rows = {Row("b", "review"), Row("a", "ready", "x", "new"), Row("c", "installed"), Row("d", "archived"),
              Row("a", "ready", "second a", "")};
  LockEntry mine;
  mine.SourceType = kSourceType;
  mine.Scope = "global";
  // The lock says "old" and the first row named "a" says "new", which makes the drift; the second
  // row has an empty SHA.
  mine.ContentSha = "old";
  ASSERT_FALSE(UpsertLockEntry("a", mine));
  LockEntry other;
  other.SourceType = "github";
  ASSERT_FALSE(UpsertLockEntry("c", other));
  auto views = lib.Make(env.project()).List();
  ASSERT_TRUE(views.ok());
  std::vector<std::string> order;
  // The first letter of the body tells the two rows named "a" apart. "a:x" before "a:s" shows that
  // they keep the order in which the cloud gave them.
  for (auto& v : *views) order.push_back(v.Row.Name + ":" + v.Row.SkillMd.substr(0, 1));
  EXPECT_EQ(order, (std::vector<std::string>{"c:-", "a:x", "a:s", "b:-", "d:-"}));
  EXPECT_TRUE((*views)[1].LocallyInstalled);
  EXPECT_TRUE((*views)[1].Drift);
  EXPECT_FALSE((*views)[2].Drift);  // no content SHA in the row: no drift
  EXPECT_FALSE((*views)[0].LocallyInstalled);  // another tool's entry is not ours
}

TEST(SkillEngine, GlobalInstallLinksAndReport) {
  TestEnv env;
  fs::path h = env.home();
  // These directories are what makes the four agents count as detected; the install below names no
  // agents and takes those.
  for (auto d : {".claude", ".codex", ".cline", ".roo"}) fs::create_directories(h / d);
  Lib lib;
  // The large body with non-ASCII text at its end would show a write that is cut short or changes
  // the bytes.
  lib.rows = {Row("Lint Fixer", "ready", std::string(1 << 20, 'x') + "\nÜber ✓\n"), Row("pending", "review")};
  Engine eng = lib.Make(env.project());

  auto rep = eng.Install("Lint Fixer", {});
  ASSERT_TRUE(rep.ok()) << rep.error().Text();
  EXPECT_EQ(rep->Agents, (std::vector<std::string>{"claude-code", "cline", "codex", "roo"}));
  fs::path store = h / ".agents/skills/lint-fixer";
  EXPECT_EQ(rep->CanonicalPath, store.string());
  EXPECT_EQ(ReadFile(store / "SKILL.md"), lib.rows[0].SkillMd);
  ASSERT_TRUE(IsLink(h / ".claude/skills/lint-fixer"));
  // The link is relative to the directory it stands in: two steps up from .claude/skills is the
  // home directory, then down into the store.
  EXPECT_EQ(fs::read_symlink(h / ".claude/skills/lint-fixer").string(), "../../.agents/skills/lint-fixer");
  EXPECT_TRUE(IsLink(h / ".codex/skills/lint-fixer"));
  EXPECT_TRUE(IsLink(h / ".roo/skills/lint-fixer"));
  // The cloud is told the skill's own name, not the directory name "lint-fixer"; the lock below is
  // keyed by that name too.
  EXPECT_EQ(lib.states, (std::vector<std::pair<std::string, std::string>>{{"Lint Fixer", "installed"}}));
  auto entry = GetLockEntry("Lint Fixer");
  ASSERT_TRUE(entry.ok() && entry->has_value());
  EXPECT_EQ((*entry)->Agents, rep->Agents);
  EXPECT_EQ((*entry)->SourceURL, cloud::GetAPIBaseURL() + "/api/v1/lore/skills/Lint Fixer");

  // Review skills are refused before anything is written.
  auto pending = eng.Install("pending", {});
  EXPECT_EQ(pending.error().Text(), "\"pending\" is still awaiting review — approve it before installing");
  EXPECT_FALSE(fs::exists(h / ".agents/skills/pending"));
  // Unknown agent names the known ones.
  InstallOptions bad;
  bad.Agents = std::vector<std::string>{"vim"};
  // rfind from position 0 compared with 0 tests for a prefix, so the rest of the list of known
  // agents is left open.
  EXPECT_EQ(eng.Install("Lint Fixer", bad).error().Text().rfind("unknown agent \"vim\" (known: amp, antigravity, claude-code,", 0), 0u);
  // An explicitly empty list writes the store only.
  InstallOptions none;
  // An empty list is not the same as no list: without one, the detected agents would be used.
  none.Agents = std::vector<std::string>{};
  auto only = eng.Install("Lint Fixer", none);
  ASSERT_TRUE(only.ok());
  EXPECT_TRUE(only->Agents.empty());

  // Uninstall with a cloud that refuses still removes everything of ours.
  lib.fail_state = "locked";
  // fail_state is already set, so the install succeeds although the cloud refuses the state
  // change.
  ASSERT_TRUE(eng.Install("Lint Fixer", {}).ok());
  auto un = eng.Uninstall("Lint Fixer");
  ASSERT_TRUE(un.ok());
  EXPECT_EQ(un->CloudSyncError, "locked");
  // Looks at the link itself. A plain exists() would follow it and say no as soon as the store is
  // gone, even if the link had been left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h / ".claude/skills/lint-fixer")));
  EXPECT_FALSE(fs::exists(store));
  // The agent's skills directory stays; just the link in it goes.
  EXPECT_TRUE(fs::exists(h / ".claude/skills"));
  EXPECT_EQ(eng.Uninstall("Lint Fixer").error().Text(), "\"Lint Fixer\" is not installed from Vellumark Cloud");
}

// Follows one skill from project scope to global scope, then checks that project scope without a
// usable directory is refused.
TEST(SkillEngine, ProjectScopeAndScopeSwitch) {
  TestEnv env;
  fs::path h = env.home(), p = env.project();
  fs::create_directories(h / ".claude");
  fs::create_directories(h / ".codex");
  fs::create_directories(h / ".cursor");
  Lib lib;
  lib.rows = {Row("lint", "ready")};
  Engine eng = lib.Make(p);
  InstallOptions proj;
  proj.Global = false;
  auto rep = eng.Install("lint", proj);
  ASSERT_TRUE(rep.ok()) << rep.error().Text();
  EXPECT_EQ(rep->Agents, (std::vector<std::string>{"codex", "cursor"}));
  // All three agents are detected in the home directory, but the project has no .claude. That
  // agent is reported as skipped and its directory is not created.
  EXPECT_EQ(rep->Skipped, (std::vector<std::string>{"claude-code"}));
  EXPECT_FALSE(fs::exists(p / ".claude"));
  EXPECT_TRUE(fs::exists(p / ".agents/skills/lint/SKILL.md"));

  // Reinstall without a scope keeps project; with --global it moves, and the
  // project copy stays, no longer recorded.
  ASSERT_TRUE(eng.Reinstall("lint", {}, false).ok());
  EXPECT_EQ((*GetLockEntry("lint"))->Scope, "project");
  // The last argument says whether the scope in the options was asked for. The options are the
  // defaults in both calls, so it alone decides between keeping "project" and moving to "global".
  auto moved = eng.Reinstall("lint", {}, true);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Scope, "global");
  // claude-code has its directory in the home and could be linked now, but a reinstall goes by the
  // agents in the lock, not by a new detection.
  EXPECT_EQ(moved->Agents, (std::vector<std::string>{"codex", "cursor"}));  // the recorded agents
  EXPECT_TRUE(fs::exists(p / ".agents/skills/lint/SKILL.md"));
  // The report names the copy left in the project, since the lock holds one place per skill and
  // now points to the global one.
  EXPECT_EQ(moved->Untracked, (p / ".agents/skills/lint").string());
  EXPECT_TRUE(IsLink(h / ".codex/skills/lint"));

  // Project scope needs an absolute directory; uninstall refuses an entry without one.
  Engine rel = lib.Make("");
  EXPECT_FALSE(rel.Install("lint", proj).ok());
  // Written straight into the lock, because an install without a project directory is refused and
  // could not produce it.
  LockEntry odd;
  odd.SourceType = kSourceType;
  odd.Scope = "project";
  odd.ProjectPath = "";
  odd.Agents = {"claude-code"};
  ASSERT_FALSE(UpsertLockEntry("odd", odd));
  // This engine has a valid project directory of its own, but it must not stand in for the one
  // missing from the entry.
  auto un = eng.Uninstall("odd");
  ASSERT_FALSE(un.ok());
  EXPECT_NE(un.error().Text().find("no absolute project directory"), std::string::npos);
  // A removal that fails keeps the entry, and leaves no record to finish.
  EXPECT_TRUE(GetLockEntry("odd")->has_value());
  EXPECT_FALSE(fs::exists(PendingPath()));
}

// Every file and link under the skill's directories, with what it holds.
std::map<std::string, std::string> Tree(const std::vector<fs::path>& roots) {
  std::map<std::string, std::string> out;
  for (const auto& r : roots) {
    for (const auto& p : {r / ".agents/skills/lint", r / ".claude/skills/lint", r / ".codex/skills/lint"}) {
      // A link is stored with its target and the text read through it, so a link that became a
      // copy, or that points elsewhere, differs from before even when the text is the same.
      if (IsLink(p)) out[p.string()] = "-> " + fs::read_symlink(p).string() + ": " + ReadFile(p / "SKILL.md");
      else if (fs::exists(p / "SKILL.md")) out[p.string()] = ReadFile(p / "SKILL.md");
    }
  }
  return out;
}

// Installs a skill in one place and then in another, or twice in the same, and compares the files
// around each step. The lock records only the latest place, so the earlier installation must
// survive both the second install and the uninstall.
TEST(SkillEngine, AnInstallNeverDeletesAnotherInstallation) {
  enum Where { kGlobal, kProjectA, kProjectB };
  struct Case {
    Where first, second;
  } cases[] = {
      {kGlobal, kProjectA}, {kProjectA, kGlobal}, {kProjectA, kProjectB}, {kProjectA, kProjectA}, {kGlobal, kGlobal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " -> " << c.second);
    TestEnv env;
    fs::path h = env.home(), a = env.project(), b = env.root() / "other";
    for (const auto& d : {h / ".claude", h / ".codex", a / ".claude", b / ".claude"}) fs::create_directories(d);
    Lib lib;
    lib.rows = {Row("lint", "ready", "first\n")};
    // The project comes from the engine, the scope from the options; for a global install the
    // project passed in is the first one. A failed install gives an empty report, so the checks
    // that follow fail without reading a missing value.
    auto install = [&](Where w) {
      InstallOptions o;
      o.Global = w == kGlobal;
      o.Agents = std::vector<std::string>{"claude-code", "codex"};
      auto r = lib.Make(w == kProjectB ? b : a).Install("lint", o);
      EXPECT_TRUE(r.ok()) << r.error().Text();
      return r.ok() ? *r : InstallReport{};
    };
    auto first = install(c.first);
    auto before = Tree({h, a, b});
    ASSERT_FALSE(before.empty());
    // A new body tells the two installs apart: what the first one wrote still reads "first" unless
    // it was overwritten.
    lib.rows[0].SkillMd = "second\n";
    auto second = install(c.second);

    auto after = Tree({h, a, b});
    if (c.first != c.second) {
      // Every file of the first install is still there, as it was.
      for (const auto& [path, held] : before) EXPECT_EQ(after[path], held) << path;
      EXPECT_EQ(second.Untracked, first.CanonicalPath);
    } else {
      // In the same place, the second install must replace: no path more or fewer, and each one
      // with the new text.
      EXPECT_EQ(after.size(), before.size());
      for (const auto& [path, held] : after) EXPECT_NE(held.find("second\n"), std::string::npos) << path;
      EXPECT_EQ(second.Untracked, "");
    }
    EXPECT_EQ((*GetLockEntry("lint"))->CanonicalPath, second.CanonicalPath);
    // Uninstalling takes what the lock records and nothing else.
    ASSERT_TRUE(lib.Make(a).Uninstall("lint").ok());
    EXPECT_FALSE(fs::exists(second.CanonicalPath));
    if (c.first != c.second) {
      for (const auto& [path, held] : before) EXPECT_EQ(Tree({h, a, b})[path], held) << path;
    }
    EXPECT_FALSE(fs::exists(PendingPath()));

    // The first installation, older now and recorded nowhere (when it was
    // not the second's place), is still ours to update.
    lib.rows[0].SkillMd = "third\n";
    // The lock has no entry for the skill at this point, and in the cases with two places the
    // first files are still on disk. The install must accept them as ours and not refuse them as
    // someone else's.
    install(c.first);
    auto third = Tree({h, a, b});
    for (const auto& [path, held] : before) EXPECT_NE(third[path].find("third\n"), std::string::npos) << path;
  }
}

// An install must refuse a directory it did not make, and must do so before it writes anything,
// yet may replace its own files freely.
TEST(SkillEngine, NeverReplacesWhatIsNotOurs) {
  TestEnv env;
  fs::path h = env.home();
  fs::create_directories(h / ".claude/skills/lint");
  WriteFile(h / ".claude/skills/lint/SKILL.md", "hand written");
  fs::create_directories(h / ".codex");
  Lib lib;
  // Two cloud skills whose names differ only by case share the directory name "lint".
  lib.rows = {Row("lint", "ready"), Row("Lint", "ready")};
  Engine eng = lib.Make(env.project());
  auto r = eng.Install("lint", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find((h / ".claude/skills/lint").string()), std::string::npos);
  EXPECT_EQ(ReadFile(h / ".claude/skills/lint/SKILL.md"), "hand written");
  // Neither the store nor the lock exists, so the conflict was found before the first write and
  // not undone afterwards.
  EXPECT_FALSE(fs::exists(h / ".agents/skills/lint"));
  EXPECT_FALSE(fs::exists(LockPath()));

  // Another cloud skill whose name sanitises the same is not ours to replace.
  fs::remove_all(h / ".claude/skills/lint");
  ASSERT_TRUE(eng.Install("lint", {}).ok());
  auto twin = eng.Install("Lint", {});
  ASSERT_FALSE(twin.ok());
  EXPECT_NE(twin.error().Text().find("not installed by vellumark"), std::string::npos);
  // Reinstalling our own replaces its files, whatever they became.
  fs::remove(h / ".codex/skills/lint");
  // Our link has just been removed and a real directory takes its place. The lock records this
  // agent for the skill, so the install may put the link back.
  fs::create_directories(h / ".codex/skills/lint");
  // A file the skill does not contain: it must be gone after the install, which shows that the
  // store directory is replaced and not merged.
  WriteFile(h / ".agents/skills/lint/stale.txt", "old");
  ASSERT_TRUE(eng.Install("lint", {}).ok());
  EXPECT_TRUE(IsLink(h / ".codex/skills/lint"));
  EXPECT_FALSE(fs::exists(h / ".agents/skills/lint/stale.txt"));
}

TEST(SkillEngine, CopyFallbackAndRollback) {
  TestEnv env;
  fs::path h = env.home();
  fs::create_directories(h / ".claude");
  fs::create_directories(h / ".gemini");
  Lib lib;
  lib.rows = {Row("lint", "ready")};
  Engine eng = lib.Make(env.project());
  // Fails as symlink() does, with -1 and errno set, so the engine has to copy the files instead.
  SetSymlinkForTest([](const char*, const char*) {
    errno = EPERM;
    return -1;
  });
  auto r = eng.Install("lint", {});
  // Reset before the first assertion, because a failing ASSERT leaves the test at once and the
  // replacement would stay for later tests.
  SetSymlinkForTest(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(IsLink(h / ".claude/skills/lint"));
  EXPECT_EQ(ReadFile(h / ".claude/skills/lint/SKILL.md"), lib.rows[0].SkillMd);
  ASSERT_TRUE(eng.Uninstall("lint").ok());

  // An agent directory that is a file: the install fails and removes what it wrote.
  fs::remove_all(h / ".gemini/skills");
  // A file where the agent's skills directory belongs makes the install fail at this agent, after
  // the store has been written.
  WriteFile(h / ".gemini/skills", "a file");
  auto bad = eng.Install("lint", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("installing for Gemini CLI: ", 0), 0u) << bad.error().Text();
  EXPECT_FALSE(fs::exists(h / ".agents/skills/lint"));
  // Checks the link itself, since a dangling one left by an incomplete rollback would pass a plain
  // exists().
  EXPECT_FALSE(fs::exists(fs::symlink_status(h / ".claude/skills/lint")));
  // Rolling back removes what this install wrote; the file that was in the way is not part of
  // that.
  EXPECT_EQ(ReadFile(h / ".gemini/skills"), "a file");
}

// Escape sequences go as a whole: the window title between ESC ] and BEL vanishes with them, while
// "red" between two colour codes stays. The flag decides about line breaks and tabs: with false
// they are dropped, so "b" and "c" join; with true they are kept. The last bytes of the first text
// are U+009B, a control character that can open a sequence without ESC.
TEST(SkillEngine, TerminalSafe) {
  EXPECT_EQ(TerminalSafe("a\x1b[31mred\x1b[0m\x1b]0;title\x07 b\r\n\tc\xc2\x9b", false), "ared bc");
  EXPECT_EQ(TerminalSafe("line1\nline2\t\x1b]8;;http://x\x1b\\link", true), "line1\nline2\tlink");
}

}  // namespace
}  // namespace vellumark::skills
