// `skills install` and `uninstall` killed at every file-changing call, in
// every scope: global, project A, project B, and an update of the library.
// After each kill the shared skill lock still parses with the other tool's
// entry and members, no entry names a skill that is not there, and no
// agent's link points nowhere; after one more complete run every skill that
// was complete before is still in place and nothing is left over.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "main/crashsweep_test.h"
#include "pkg/cloud/standinlogin_test.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
namespace sweep = testing::crashsweep;
using testing::TestEnv;

std::string Library(const std::string& content, const std::string& sha) {
  return R"([{"name": "Lint Fixer", "state": "ready", "trigger": "t", "skillMd": ")" + content +
         R"(", "contentSha": ")" + sha + R"(", "clusterKey": "ck1", "fingerprint": "fp1"}])";
}
const std::string kContent = "---\\nname: lint-fixer\\n---\\n# Lint fixer\\n";
const std::string kNewContent = "---\\nname: lint-fixer\\n---\\n# Lint fixer, second edition\\n";

// The lock as another skill tool left it: its own entry and a member of its own.
const char* kForeignLock =
    R"({"version": 3, "skills": {"pdf": {"source": "acme/skills", "sourceType": "github", "skillPath": "skills/pdf"}}, "lastSelectedAgents": ["codex"]})";
// A lock this tool cannot carry over: it is kept aside before it is replaced.
const char* kOldLock = R"({"version": 2, "skills": {"pdf": {"source": "acme/skills", "sourceType": "github"}}})";

// Faults the sweep finds that other changes mend; each scenario below names
// the one it waits for.
constexpr bool kPendingInstallKeepsEarlierInstallations = false;
constexpr bool kUpdateReplacesAnUntrackedCopyOfOurs = false;
constexpr bool kKilledLockBackupIsNotDoubled = false;
// An uninstall removes the files before the lock's entry, so that a killed
// run leaves the entry for the next one to finish with: meanwhile the entry
// names a folder that is gone. Checked strictly once the order changes.
constexpr bool kUninstallEntryNeverOutlivesItsFiles = false;

enum class Where { kA, kB };
// Whose files the command itself takes away.
enum class Removes { kNothing, kGlobal, kProjectB };

struct Step {
  Where cwd;
  std::vector<std::string> args;
};

struct SkillsCase {
  const char* name;
  std::vector<Step> before;  // run once, then the fixture is saved
  bool update_library = false;
  Step command;
  std::vector<Step> then;  // the complete run after a kill (default: the command)
  bool old_lock = false;
  const bool* fixed = nullptr;  // the fault this case waits for
  const char* fault = "";
  Removes removes = Removes::kNothing;
};

Step Install(Where w, const char* scope) { return {w, {"skills", "install", "Lint Fixer", scope}}; }
Step Uninstall(Where w) { return {w, {"skills", "uninstall", "Lint Fixer"}}; }

const SkillsCase kCases[] = {
    {"install global", {}, false, Install(Where::kA, "--global"), {}},
    {"install in project A over a global install", {Install(Where::kA, "--global")}, false,
     Install(Where::kA, "--project"), {}},
    {"reinstall in project B after A, then install global",
     {Install(Where::kB, "--project"), Install(Where::kA, "--project")}, false, Install(Where::kB, "--project"),
     {Install(Where::kA, "--global")}, false, &kPendingInstallKeepsEarlierInstallations,
     "a pending install's recovery deletes B's complete earlier installation"},
    {"library update installed global after project A", {Install(Where::kA, "--global"), Install(Where::kA, "--project")},
     true, Install(Where::kA, "--global"), {}, false, &kUpdateReplacesAnUntrackedCopyOfOurs,
     "the update is refused: the untracked global copy is ours"},
    {"uninstall global", {Install(Where::kA, "--global")}, false, Uninstall(Where::kA),
     {Install(Where::kA, "--global"), Uninstall(Where::kA)}, false, nullptr, "", Removes::kGlobal},
    {"uninstall in project B after A", {Install(Where::kA, "--project"), Install(Where::kB, "--project")}, false,
     Uninstall(Where::kB), {Install(Where::kB, "--project"), Uninstall(Where::kB)}, false, nullptr, "",
     Removes::kProjectB},
    {"install global over a lock it cannot carry over", {}, false, Install(Where::kA, "--global"), {}, true,
     &kKilledLockBackupIsNotDoubled, "a kill between the lock's backup and the lock leaves a second backup"},
};

// Test names and failures show the case, not the row's bytes.
void PrintTo(const SkillsCase& c, std::ostream* os) { *os << c.name; }

class SkillsSweep : public ::testing::TestWithParam<SkillsCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.Start());
    env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
    cloud.SetSkills(Library(kContent, "sha-1"));
    cloud::WriteStandinLogin(cloud, env.home());
    for (const fs::path& p : {env.home() / ".claude", env.home() / ".codex", env.project() / ".claude", B() / ".claude"})
      fs::create_directories(p);
    // Another tool's skill beside ours.
    testing::WriteFile(env.home() / ".claude/skills/pdf/SKILL.md", "pdf skill");
  }

  fs::path B() { return env.root() / "project-b"; }
  fs::path Dir(Where w) { return w == Where::kA ? fs::canonical(env.project()) : fs::canonical(B()); }
  fs::path LockDir() { return env.home() / ".local/state/skills"; }
  fs::path Lock() { return LockDir() / ".skill-lock.json"; }
  sweep::Command Cmd(const Step& s) { return {testing::CLIArgv(s.args), Dir(s.cwd), 60}; }

  // The folders whose skills are checked and searched for leftovers.
  std::vector<fs::path> SkillDirs() {
    std::vector<fs::path> out;
    for (const fs::path& base : {env.home(), Dir(Where::kA), Dir(Where::kB)})
      for (const char* d : {".agents/skills", ".claude/skills", ".codex/skills"}) out.push_back(base / d);
    return out;
  }

  // Every SKILL.md there is, by path, with its content.
  std::map<std::string, std::string> SkillFiles() {
    std::map<std::string, std::string> out;
    for (const fs::path& d : SkillDirs()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec)) {
        const fs::path f = e.path() / "SKILL.md";
        if (e.path().filename().string()[0] != '.' && fs::is_regular_file(f)) out[f.string()] = testing::ReadFile(f);
      }
    }
    return out;
  }

  bool RemovedByCommand(const SkillsCase& c, const std::string& path) {
    if (path.find("/pdf/") != std::string::npos) return false;  // another tool's
    const fs::path home = env.home();
    switch (c.removes) {
      case Removes::kNothing: return false;
      case Removes::kGlobal: return path.rfind(home.string() + "/.", 0) == 0;
      case Removes::kProjectB: return path.rfind(Dir(Where::kB).string() + "/", 0) == 0;
    }
    return false;
  }

  std::vector<std::string> Invariants(bool after_rerun, const SkillsCase& c) {
    std::vector<std::string> bad;
    if (!fs::exists(Lock())) {
      bad.push_back("the skill lock is gone");
      return bad;
    }
    auto lock = sweep::ParseJSON(testing::ReadFile(Lock()), "the skill lock", bad);
    if (!lock) return bad;
    if (c.old_lock) {
      // The old lock's text is kept aside before it is replaced.
      const fs::path bak = LockDir() / ".skill-lock.json.bak";
      if (testing::ReadFile(Lock()) != kOldLock && !(fs::exists(bak) && testing::ReadFile(bak) == kOldLock))
        bad.push_back("the old lock's text is neither in the lock nor in its backup");
    } else {
      const encoding::Value* skills = lock->Find("skills");
      if (!skills || !skills->Find("pdf")) bad.push_back("the lock lost the other tool's entry \"pdf\"");
      if (!lock->Find("lastSelectedAgents")) bad.push_back("the lock lost the other tool's member \"lastSelectedAgents\"");
    }
    const fs::path pending = LockDir() / ".skill-lock.json.pending";
    if (fs::exists(pending)) sweep::ParseJSON(testing::ReadFile(pending), "the pending install record", bad);
    // A killed run may leave its own skill half done under a pending
    // record; the next run finishes it.
    const bool settling = !after_rerun && fs::exists(pending);
    const bool uninstalling =
        !after_rerun && c.removes != Removes::kNothing && sweep::Waits(kUninstallEntryNeverOutlivesItsFiles);
    if (const encoding::Value* skills = lock->Find("skills");
        skills && skills->IsObject() && !settling && !uninstalling) {
      for (const auto& [name, e] : skills->AsObject()) {
        if (e.GetString("sourceType") != "vellumark-cloud") continue;
        const fs::path dir = e.GetString("vellumarkCanonicalPath");
        if (!fs::is_regular_file(dir / "SKILL.md"))
          bad.push_back("the lock's entry \"" + name + "\" names " + dir.string() + ", which holds no SKILL.md");
      }
    }
    for (const fs::path& d : SkillDirs()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec)) {
        if (e.path().filename().string()[0] == '.') continue;
        if (e.is_symlink() && !fs::exists(e.path()) && !settling)
          bad.push_back("the agent's link " + e.path().string() + " points nowhere");
      }
    }
    if (after_rerun) {
      // Complete before the run, complete after it, wherever the run went.
      for (const auto& [path, text] : before_) {
        if (RemovedByCommand(c, path)) continue;
        if (!fs::exists(path))
          bad.push_back(path + " was complete before the run and is gone");
        else if (testing::ReadFile(path) != text && !c.update_library)
          bad.push_back(path + " changed");
      }
    }
    return bad;
  }

  void Run(const SkillsCase& c) {
    if (c.fixed && sweep::Waits(*c.fixed)) GTEST_SKIP() << "known fault, mended elsewhere: " << c.fault;
    fs::create_directories(LockDir());
    testing::WriteFile(Lock(), c.old_lock ? kOldLock : kForeignLock);
    for (const Step& s : c.before) {
      auto r = testing::RunProcess(Cmd(s).argv, "", Dir(s.cwd), 60);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (c.update_library) cloud.SetSkills(Library(kNewContent, "sha-2"));
    before_ = SkillFiles();
    sweep::SavedTrees trees({env.home(), Dir(Where::kA), Dir(Where::kB)}, env.root() / "saved");
    trees.Save();

    sweep::Scenario s;
    s.name = std::string("skills: ") + c.name;
    s.root = env.root();
    s.prepare = [&] { trees.Restore(); };
    s.command = Cmd(c.command);
    for (const Step& t : c.then) s.then.push_back(Cmd(t));
    s.after_kill = [&] { return Invariants(false, c); };
    s.after_rerun = [&] { return Invariants(true, c); };
    s.debris = [&] {
      std::vector<fs::path> dirs = SkillDirs();
      dirs.push_back(LockDir());
      return sweep::FindDebris(dirs);
    };
    // A few dozen calls each: every one is swept.
    sweep::ExpectSweepHolds(s, 1);
  }

  TestEnv env;
  cloudstandin::Server cloud;
  std::map<std::string, std::string> before_;
};

TEST_P(SkillsSweep, EveryKillLeavesTheLockAndTheSkillsSound) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scopes, SkillsSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SkillsCase>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
}  // namespace vellumark
