// `skills install` and `uninstall` killed at every file-changing call, in
// every scope: global, project A, project B, and an update of the library.
// After each kill the shared skill lock still parses with the other tool's
// entry and members, no entry names a skill or an agent's copy that is not
// there, no agent's link points nowhere, and every skill that was complete
// before is as it was or as the complete run leaves it, and the user's
// configuration file, where the install saves its location, is whole. After
// one more complete run the files are those of a run that never began or of
// one that ended, followed by the same complete run, and nothing is left
// over.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "main/crashsweep_test.h"
#include "pkg/config/config.h"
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

// The lock as the fixture begins it.
struct InitialLock {
  const char* text;
  bool others_kept;  // the other tool's entry and member stay in the lock
  bool backed_up;    // the text cannot be carried over: it is kept aside first
};
// As another skill tool left it: its own entry and a member of its own.
const InitialLock kForeignLock = {
    R"({"version": 3, "skills": {"pdf": {"source": "acme/skills", "sourceType": "github", "skillPath": "skills/pdf"}}, "lastSelectedAgents": ["codex"]})",
    true, false};
// An older version: replaced by a lock of ours.
const InitialLock kOldLock = {R"({"version": 2, "skills": {"pdf": {"source": "acme/skills", "sourceType": "github"}}})",
                              false, true};
// A version written as text: its entries are carried over, its text is
// kept aside.
const InitialLock kTextVersionLock = {
    R"({"version": "3", "skills": {"pdf": {"source": "acme/skills", "sourceType": "github", "skillPath": "skills/pdf"}}, "lastSelectedAgents": ["codex"]})",
    true, true};

// Faults the sweep finds that other changes mend; each scenario below names
// the one it waits for.
constexpr bool kPendingInstallKeepsEarlierInstallations = true;
constexpr bool kUpdateReplacesAnUntrackedCopyOfOurs = true;
constexpr bool kKilledLockBackupIsNotDoubled = true;
// An uninstall writes its record, removes the lock's entry, then the files:
// no entry outlives its files, and the next run finishes from the record.
constexpr bool kUninstallEntryNeverOutlivesItsFiles = true;

enum class Where { kA, kB };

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
  const InitialLock* lock = &kForeignLock;
  const bool* fixed = nullptr;  // the fault this case waits for
  const char* fault = "";
};

// scope: "--global", "--project", or none (where the skill is, else global).
Step Install(Where w, const char* scope) {
  Step s{w, {"skills", "install", "Lint Fixer"}};
  if (scope) s.args.push_back(scope);
  return s;
}
Step Uninstall(Where w) { return {w, {"skills", "uninstall", "Lint Fixer"}}; }

const SkillsCase kCases[] = {
    {"install global", {}, false, Install(Where::kA, "--global"), {}},
    {"install in project A over a global install", {Install(Where::kA, "--global")}, false,
     Install(Where::kA, "--project"), {}},
    {"reinstall in project B after A, then install global",
     {Install(Where::kB, "--project"), Install(Where::kA, "--project")}, false, Install(Where::kB, "--project"),
     {Install(Where::kA, "--global")}, &kForeignLock, &kPendingInstallKeepsEarlierInstallations,
     "a pending install's recovery deletes B's complete earlier installation"},
    {"reinstall in project B after A, then install in A",
     {Install(Where::kB, "--project"), Install(Where::kA, "--project")}, false, Install(Where::kB, "--project"),
     {Install(Where::kA, "--project")}, &kForeignLock, &kPendingInstallKeepsEarlierInstallations,
     "a pending install's recovery deletes B's complete earlier installation"},
    {"reinstall in project B after A, then uninstall", {Install(Where::kB, "--project"), Install(Where::kA, "--project")},
     false, Install(Where::kB, "--project"), {Uninstall(Where::kA)}, &kForeignLock,
     &kPendingInstallKeepsEarlierInstallations, "a pending install's recovery deletes B's complete earlier installation"},
    {"library update installed global after project A", {Install(Where::kA, "--global"), Install(Where::kA, "--project")},
     true, Install(Where::kA, "--global"), {}, &kForeignLock, &kUpdateReplacesAnUntrackedCopyOfOurs,
     "the update is refused: the untracked global copy is ours"},
    {"uninstall global", {Install(Where::kA, "--global")}, false, Uninstall(Where::kA),
     {Install(Where::kA, "--global"), Uninstall(Where::kA)}},
    {"uninstall global beside an untracked install in project B",
     {Install(Where::kB, "--project"), Install(Where::kA, "--global")}, false, Uninstall(Where::kA),
     {Install(Where::kA, "--global")}},
    {"uninstall in project B after A", {Install(Where::kA, "--project"), Install(Where::kB, "--project")}, false,
     Uninstall(Where::kB), {Install(Where::kB, "--project"), Uninstall(Where::kB)}},
    {"install global over a lock it cannot carry over", {}, false, Install(Where::kA, "--global"), {}, &kOldLock,
     &kKilledLockBackupIsNotDoubled, "a kill between the lock's backup and the lock leaves a second backup"},
    {"install where it is over a lock whose version is text", {}, false, Install(Where::kA, nullptr), {},
     &kTextVersionLock, &kKilledLockBackupIsNotDoubled,
     "a kill between the lock's backup and the lock leaves a second backup"},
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
  fs::path ConfigDir() { return env.home() / ".vellumark/cli"; }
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

  // What the skills' folders and the lock's hold: every path (a link with
  // its target) and every skill's SKILL.md; and the user's config.toml.
  struct Outcome {
    std::set<std::string> paths;
    std::map<std::string, std::string> files;
    std::string config;
    bool operator==(const Outcome&) const = default;
  };
  Outcome Observe() {
    Outcome o;
    for (const fs::path& root : {env.home() / ".agents", env.home() / ".claude", env.home() / ".codex", LockDir(),
                                 Dir(Where::kA), Dir(Where::kB)}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        std::string p = it->path().string();
        if (p.find("/.vellumark") != std::string::npos) continue;  // logs and settings
        if (it->is_symlink()) p += " -> " + fs::read_symlink(it->path()).string();
        o.paths.insert(p);
      }
    }
    o.files = SkillFiles();
    if (fs::exists(ConfigDir() / "config.toml")) o.config = testing::ReadFile(ConfigDir() / "config.toml");
    return o;
  }

  // The first few ways in which `now` is not `want`.
  static std::string Differences(const Outcome& now, const Outcome& want) {
    std::vector<std::string> d;
    for (const auto& p : want.paths)
      if (!now.paths.count(p)) d.push_back("no " + p);
    for (const auto& p : now.paths)
      if (!want.paths.count(p)) d.push_back("also " + p);
    for (const auto& [p, text] : want.files)
      if (now.files.count(p) && now.files.at(p) != text) d.push_back(p + " differs");
    if (now.config != want.config) d.push_back("config.toml differs");
    if (d.size() > 4) d.resize(4);
    std::string out;
    for (const auto& x : d) out += (out.empty() ? "" : "; ") + x;
    return out;
  }

  std::vector<std::string> Invariants(bool after_rerun, const SkillsCase& c) {
    std::vector<std::string> bad;
    if (!fs::exists(Lock())) {
      bad.push_back("the skill lock is gone");
      return bad;
    }
    auto lock = sweep::ParseJSON(testing::ReadFile(Lock()), "the skill lock", bad);
    if (!lock) return bad;
    const fs::path bak = LockDir() / ".skill-lock.json.bak";
    if (fs::exists(bak) && testing::ReadFile(bak) != c.lock->text) bad.push_back("the lock's backup is not the lock as it was");
    if (c.lock->backed_up && testing::ReadFile(Lock()) != c.lock->text && !fs::exists(bak))
      bad.push_back("the old lock's text is neither in the lock nor in its backup");
    if (c.lock->others_kept) {
      const encoding::Value* skills = lock->Find("skills");
      const encoding::Value* pdf = skills ? skills->Find("pdf") : nullptr;
      if (!pdf) bad.push_back("the lock lost the other tool's entry \"pdf\"");
      else if (pdf->GetString("skillPath") != "skills/pdf") bad.push_back("the other tool's entry lost its skillPath");
      if (!lock->Find("lastSelectedAgents")) bad.push_back("the lock lost the other tool's member \"lastSelectedAgents\"");
    }
    const fs::path pending = LockDir() / ".skill-lock.json.pending";
    if (fs::exists(pending)) sweep::ParseJSON(testing::ReadFile(pending), "the pending install record", bad);
    // A killed run may leave its own skill half done under a pending
    // record; the next run finishes it.
    const bool settling = !after_rerun && fs::exists(pending);
    const bool uninstalling = !after_rerun && sweep::Waits(kUninstallEntryNeverOutlivesItsFiles) &&
                              c.command.args[1] == "uninstall";
    if (const encoding::Value* skills = lock->Find("skills");
        skills && skills->IsObject() && !settling && !uninstalling) {
      for (const auto& [name, e] : skills->AsObject()) {
        if (e.GetString("sourceType") != "vellumark-cloud") continue;
        const fs::path dir = e.GetString("vellumarkCanonicalPath");
        if (!fs::is_regular_file(dir / "SKILL.md"))
          bad.push_back("the lock's entry \"" + name + "\" names " + dir.string() + ", which holds no SKILL.md");
        // The copies of the agents it names.
        const bool global = e.GetString("vellumarkScope") == "global";
        const fs::path root = global ? env.home() : fs::path(e.GetString("vellumarkProjectPath"));
        std::vector<fs::path> copies;
        const encoding::Value* agents = e.Find("vellumarkAgents");
        for (const auto& a : agents && agents->IsArray() ? agents->AsArray() : encoding::Array{}) {
          if (!a.IsString()) continue;
          if (a.AsString() == "claude-code") copies.push_back(root / ".claude/skills" / dir.filename() / "SKILL.md");
          if (a.AsString() == "codex" && global) copies.push_back(root / ".codex/skills" / dir.filename() / "SKILL.md");
        }
        for (const fs::path& f : copies)
          if (!fs::exists(f)) bad.push_back("the lock's entry \"" + name + "\" names an agent whose " + f.string() + " is missing");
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
    if (!after_rerun) {
      // The configuration file, created from the template at the first
      // start and given the install's location, is one of those texts or
      // absent.
      if (const fs::path config = ConfigDir() / "config.toml"; fs::exists(config)) {
        const std::string text = testing::ReadFile(config);
        if (text != config_before_.value_or("(none)") &&
            text != config::ProcessTemplate(config::ConfigTemplate(), "user") && text != reference_.config)
          bad.push_back("the user's config.toml is neither as it was, nor the template, nor as the complete run saves it");
      }
      // A skill complete before the run, and kept by it, is at every moment
      // as it was or as the complete run writes it.
      for (const auto& [path, text] : before_) {
        auto kept = reference_.files.find(path);
        if (kept == reference_.files.end()) continue;
        if (!fs::exists(path))
          bad.push_back(path + " was complete before the run and is gone");
        else if (const std::string now = testing::ReadFile(path); now != text && now != kept->second)
          bad.push_back(path + " is neither as it was nor as the complete run writes it");
      }
    } else if (runs_ > 1) {
      // Finished or undone: the complete run that follows leaves what it
      // leaves after the killed run never began or after it ended.
      const Outcome now = Observe();
      if (now != never_ && now != whole_)
        bad.push_back("the files are neither those of a run that never began nor of one that ended: " +
                      Differences(now, whole_));
    }
    return bad;
  }

  void Run(const SkillsCase& c) {
    if (c.fixed && sweep::Waits(*c.fixed)) GTEST_SKIP() << "known fault, mended elsewhere: " << c.fault;
    fs::create_directories(LockDir());
    testing::WriteFile(Lock(), c.lock->text);
    for (const Step& s : c.before) {
      auto r = testing::RunProcess(Cmd(s).argv, "", Dir(s.cwd), 60);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (c.update_library) cloud.SetSkills(Library(kNewContent, "sha-2"));
    before_ = SkillFiles();
    if (fs::exists(ConfigDir() / "config.toml")) config_before_ = testing::ReadFile(ConfigDir() / "config.toml");
    sweep::SavedTrees trees({env.home(), Dir(Where::kA), Dir(Where::kB)}, env.root() / "saved");
    trees.Save();

    // The two ends a killed run is held to: the complete run that follows
    // it, after the command never began and after it ended.
    const std::vector<Step> then = c.then.empty() ? std::vector<Step>{c.command} : c.then;
    auto outcome = [&](std::vector<Step> steps) {
      trees.Restore();
      steps.insert(steps.end(), then.begin(), then.end());
      for (const Step& s : steps) {
        auto r = testing::RunProcess(Cmd(s).argv, "", Dir(s.cwd), 60);
        EXPECT_EQ(r.status, 0) << r.err;
      }
      return Observe();
    };
    never_ = outcome({});
    whole_ = outcome({c.command});

    sweep::Scenario s;
    s.name = std::string("skills: ") + c.name;
    s.root = env.root();
    s.prepare = [&] {
      ++runs_;
      trees.Restore();
    };
    s.command = Cmd(c.command);
    for (const Step& t : c.then) s.then.push_back(Cmd(t));
    s.after_reference = [&] { reference_ = Observe(); };
    s.after_kill = [&] { return Invariants(false, c); };
    s.after_rerun = [&] { return Invariants(true, c); };
    s.debris = [&] {
      std::vector<fs::path> dirs = SkillDirs();
      dirs.push_back(LockDir());
      dirs.push_back(ConfigDir());
      return sweep::FindDebris(dirs);
    };
    // A few dozen calls each: every one is swept.
    sweep::ExpectSweepHolds(s, 1);
  }

  TestEnv env;
  cloudstandin::Server cloud;
  std::map<std::string, std::string> before_;  // every SKILL.md once the fixture is built
  std::optional<std::string> config_before_;  // the user's config.toml once the fixture is built
  Outcome reference_, never_, whole_;
  int runs_ = 0;  // runs prepared; the first is the reference, not followed by the complete run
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
