// `vellumark skills` end to end: the real binary against the cloud stand-in,
// in a private HOME holding agents' config directories and a lock file as
// other skill tools write it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/standinlogin_test.h"
#include "pkg/encoding/json.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using testing::ReadFile;
using testing::TestEnv;

// The skills stand in ready, review, installed order, while the list prints installed, ready,
// review, so the expected output proves the sort. evidenceRefs is empty on the first, absent on
// the second and filled on the third, which the JSON checks tell apart. The long name and long
// trigger are there to be cut, and the escape sequences to be stripped from plain output.
const char* kLibrary = R"([
  {"name": "Lint Fixer", "state": "ready", "trigger": "when lint fails on CI and the fix is mechanical, apply the usual fixes", "skillMd": "---\nname: lint-fixer\n---\n# Lint \u001b[31mfixer\u001b[0m\nÜber ✓\n", "contentSha": "sha-new", "clusterKey": "ck1", "fingerprint": "fp1", "evidenceRefs": [], "kind": "workflow"},
  {"name": "pending-review-skill-with-a-long-name", "state": "review", "trigger": "t", "skillMd": "x", "dossierId": "d-1"},
  {"name": "done", "state": "installed", "trigger": "\u001b]0;evil\u0007ok", "skillMd": "y", "evidenceRefs": ["s1"]}
])";

class SkillsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.Start());
    env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
    cloud.SetSkills(kLibrary);
    // These two directories are what makes Claude Code and Codex count as detected. An install
    // without --agents goes to both, so removing one changes the expected output of many tests
    // here.
    fs::create_directories(env.home() / ".claude");
    fs::create_directories(env.home() / ".codex");
  }

  void LogIn() {
    access = cloud::WriteStandinLogin(cloud, env.home()).access;
  }

  size_t LoreRequests() { return cloud.Requests("", "/api/v1/lore").size() + cloud.Requests("GET", "/api/v1/lore").size(); }

  fs::path Lock() { return env.home() / ".local/state/skills/.skill-lock.json"; }

  TestEnv env;
  cloudstandin::Server cloud;
  // Empty until LogIn() has run.
  std::string access;
};

TEST_F(SkillsCommand, LoginGateAndLocalSubcommands) {
  // RunCLI gives these commands an environment with no login. Each must stop with status 1, print
  // nothing on standard output, even with --json, and name the login command on standard error.
  for (std::vector<std::string> args : {std::vector<std::string>{"skills"},
                                        {"skills", "list"},
                                        {"skills", "show", "x"},
                                        {"skills", "install", "x"},
                                        {"skills", "uninstall", "x"},
                                        {"skills", "approve", "x"},
                                        {"skills", "reject", "x"},
                                        {"skills", "run"},
                                        {"skills", "runs", "--json"}}) {
    auto r = RunCLI(env, args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err.find("skills require a Vellumark Cloud login. Run 'vellumark login' first."), std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(cloud.Requests("GET").empty() && cloud.Requests("PATCH").empty() && cloud.Requests("POST").empty());

  // Argument counts are the parser's, before the login test.
  auto extra = RunCLI(env, {"skills", "list", "a"});
  EXPECT_NE(extra.err.find("unknown command \"a\" for \"vellumark skills list\""), std::string::npos) << extra.err;
  auto missing = RunCLI(env, {"skills", "show"});
  EXPECT_NE(missing.err.find("accepts 1 arg(s), received 0"), std::string::npos);

  auto agents = RunCLI(env, {"skills", "agents"});
  ASSERT_EQ(agents.status, 0) << agents.err;
  // rfind with position 0 can match only at the start, so this tests a prefix: agents added
  // further down the list do not break it. Detected agents carry the check mark, the others two
  // spaces.
  EXPECT_EQ(agents.out.rfind("  Amp\n  Antigravity\n✓ Claude Code\n  Cline\n✓ Codex\n", 0), 0u) << agents.out;
  auto aj = RunCLI(env, {"skills", "agents", "--json"});
  EXPECT_NE(aj.out.find("{\n    \"name\": \"claude-code\",\n    \"displayName\": \"Claude Code\",\n    \"detected\": true\n  }"),
            std::string::npos);
  auto st = RunCLI(env, {"skills", "status"});
  // Like agents, status works without a login; having nothing installed is an ordinary answer and
  // not an error.
  EXPECT_EQ(st.out, "No Vellumark Cloud skills installed.\n");
  EXPECT_EQ(RunCLI(env, {"skills", "status", "--json"}).out, "[]\n");
}

TEST_F(SkillsCommand, ListAndShow) {
  LogIn();
  auto list = RunCLI(env, {"skills", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Names are cut to 30 columns and triggers to 60, the ellipsis included: 29 characters of the
  // long name are left, and 59 of the first trigger, counting the space before its ellipsis. The
  // title sequence in the trigger of "done" is gone, leaving "ok".
  EXPECT_EQ(list.out,
            "  installed done                           ok\n"
            "  ready     Lint Fixer                     when lint fails on CI and the fix is mechanical, apply the …\n"
            "  review    pending-review-skill-with-a-l… t\n");
  auto json = RunCLI(env, {"skills", "list", "--json"});
  ASSERT_EQ(json.status, 0);
  // Fields the library left out, such as dossierId and createdAt, appear as empty strings. An
  // evidenceRefs given as [] stays [].
  EXPECT_NE(json.out.find("\"dossierId\": \"\",\n    \"evidenceRefs\": [],\n    \"createdAt\": \"\",\n    \"kind\": \"workflow\",\n"
                          "    \"locallyInstalled\": false,\n    \"drift\": false\n  }"),
            std::string::npos)
      << json.out;
  // The review skill has no evidenceRefs at all, which is printed as null and so stays distinct
  // from the empty list above.
  EXPECT_NE(json.out.find("\"evidenceRefs\": null"), std::string::npos);
  EXPECT_NE(json.out.find("\\u001b]0;evil\\u0007ok"), std::string::npos);  // --json stays exact
  EXPECT_NE(json.out.find("\"evidenceRefs\": [\n      \"s1\"\n    ]"), std::string::npos);

  auto show = RunCLI(env, {"skills", "show", "Lint Fixer"});
  ASSERT_EQ(show.status, 0);
  // The colour sequences are removed but the UTF-8 letters and the front matter stay. The text
  // ends in one newline of its own and the command adds another, hence the blank line at the end.
  EXPECT_EQ(show.out, "Lint Fixer  (ready)\n\n---\nname: lint-fixer\n---\n# Lint fixer\nÜber ✓\n\n");
  auto missing = RunCLI(env, {"skills", "show", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("skill \"nope\" not found in your cloud library"), std::string::npos);

  // Names the cloud's paths cannot carry are refused before any request.
  cloud.ClearRequests();
  for (const char* bad : {"..", ".", ""}) {
    auto r = RunCLI(env, {"skills", "install", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("invalid skill name"), std::string::npos) << r.err;
  }
  // This holds only because the requests were cleared before the loop; the list and show commands
  // above had already sent GETs.
  EXPECT_TRUE(cloud.Requests("GET", "/api/v1/lore").empty());
  EXPECT_TRUE(cloud.Requests("PATCH").empty());

  // A failing cloud fails the command with the client's message.
  cloud.Script("GET", "/api/v1/lore/skills/library", cloudstandin::ScriptedResponse(500, R"({"success":false,"error":"db down"})"));
  auto down = RunCLI(env, {"skills", "list", "--json"});
  EXPECT_EQ(down.status, 1);
  // Even with --json a failure leaves standard output empty, so a program reading it never gets an
  // error in place of the data.
  EXPECT_EQ(down.out, "");
  EXPECT_NE(down.err.find("db down"), std::string::npos) << down.err;
}

TEST_F(SkillsCommand, InstallStatusUninstall) {
  LogIn();
  // An entry and a top-level member belonging to another tool, looked for again after the install
  // and the uninstall. The lastSelectedAgents value also shows that the member does not narrow the
  // default: the install below still goes to both detected agents.
  testing::WriteFile(Lock(), R"({"version": 3, "skills": {"pdf": {"source": "acme/skills", "sourceType": "github", "skillPath": "skills/pdf"}}, "lastSelectedAgents": ["codex"]})");

  auto both = RunCLI(env, {"skills", "install", "Lint Fixer", "--global", "--project"});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("choose one of --global or --project, not both"), std::string::npos);
  auto unknown = RunCLI(env, {"skills", "install", "Lint Fixer", "--agents", "vim"});
  EXPECT_NE(unknown.err.find("unknown agent \"vim\" (known: amp, antigravity,"), std::string::npos);

  auto r = RunCLI(env, {"skills", "install", "Lint Fixer"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path home = env.home();
  // With no flags the scope is global and the agents are the detected ones. The directory is named
  // lint-fixer, while messages, the lock and the cloud keep "Lint Fixer".
  EXPECT_EQ(r.out, "Installed Lint Fixer (global) for: claude-code, codex\n  " +
                       (home / ".agents/skills/lint-fixer").string() + "\n");
  // The link is relative to the directory that holds it: two levels up from .claude/skills is the
  // home directory, and .agents/skills/lint-fixer follows from there.
  EXPECT_EQ(fs::read_symlink(home / ".claude/skills/lint-fixer").string(), "../../.agents/skills/lint-fixer");
  auto patches = cloud.Requests("PATCH", "/api/v1/lore/skills/");
  // Exactly one, so the two refused installs above told the cloud nothing.
  ASSERT_EQ(patches.size(), 1u);
  // The space is percent-encoded in the request path, whereas the sourceUrl recorded in the lock,
  // checked below, keeps it as it is.
  EXPECT_EQ(patches[0].path, "/api/v1/lore/skills/Lint%20Fixer");
  EXPECT_EQ(patches[0].body, R"({"install_state":"installed"})");
  EXPECT_EQ(patches[0].Header("Authorization"), "Bearer " + access);

  std::string lock = ReadFile(Lock());
  EXPECT_NE(lock.find("\"skillPath\": \"skills/pdf\""), std::string::npos);
  EXPECT_NE(lock.find("\"lastSelectedAgents\": [\n    \"codex\"\n  ]"), std::string::npos);
  EXPECT_NE(lock.find("\"sourceUrl\": \"" + cloud.URL() + "/api/v1/lore/skills/Lint Fixer\""), std::string::npos);
  // The lock is written without a final newline. The byte comparison in
  // OtherToolsMembersKeepTheirText depends on the same layout.
  EXPECT_EQ(lock.back(), '}');

  auto st = RunCLI(env, {"skills", "status"});
  EXPECT_EQ(st.out, "Lint Fixer                     global   claude-code, codex\n");

  // Reinstall into the project with an empty agent list keeps the recorded agents.
  fs::create_directories(env.project() / ".claude");
  auto proj = RunCLI(env, {"skills", "install", "Lint Fixer", "--project", "--agents", "", "--json"});
  ASSERT_EQ(proj.status, 0) << proj.err;
  // The command prints the resolved path, so links inside the temporary directory's own path must
  // be resolved here too before comparing.
  std::string pdir = fs::canonical(env.project()).string();
  EXPECT_EQ(proj.out, "{\n  \"name\": \"Lint Fixer\",\n  \"scope\": \"project\",\n  \"canonicalPath\": \"" + pdir +
                          "/.agents/skills/lint-fixer\",\n  \"agents\": [\n    \"claude-code\",\n    \"codex\"\n  ]\n}\n");
  // The global installation stays, no longer recorded; the JSON stays clean
  // and the note goes to standard error.
  EXPECT_EQ(ReadFile(home / ".claude/skills/lint-fixer/SKILL.md"), ReadFile(home / ".agents/skills/lint-fixer/SKILL.md"));
  EXPECT_NE(proj.err.find("the earlier installation at " + (home / ".agents/skills/lint-fixer").string() +
                          " is no longer tracked; its files were left in place\n"),
            std::string::npos)
      << proj.err;
  // The lock holds one installation per skill name, so going back to global drops the project one
  // in turn. Without --json the note is part of standard output.
  auto back = RunCLI(env, {"skills", "install", "Lint Fixer", "--global"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "Installed Lint Fixer (global) for: claude-code, codex\n  " +
                          (home / ".agents/skills/lint-fixer").string() + "\n  the earlier installation at " + pdir +
                          "/.agents/skills/lint-fixer is no longer tracked; its files were left in place\n");
  // Moves the record to the project once more. The uninstall below takes no scope and goes by the
  // record, which is why the project's copy is the one expected to disappear.
  ASSERT_EQ(RunCLI(env, {"skills", "install", "Lint Fixer", "--project"}).status, 0);
  EXPECT_NE(ReadFile(home / ".vellumark/cli/config.toml").find("default_location = \"project\""), std::string::npos);

  auto un = RunCLI(env, {"skills", "uninstall", "Lint Fixer"});
  ASSERT_EQ(un.status, 0) << un.err;
  EXPECT_EQ(un.out, "Uninstalled Lint Fixer.\n");
  EXPECT_FALSE(fs::exists(env.project() / ".agents/skills/lint-fixer"));
  // back() picks the latest PATCH, since the installs before it sent their own.
  EXPECT_EQ(cloud.Requests("PATCH", "/api/v1/lore/skills/").back().body, R"({"install_state":"available"})");
  EXPECT_NE(ReadFile(Lock()).find("\"pdf\""), std::string::npos);

  // The cloud refusing the state change does not fail the install.
  cloud.Script("PATCH", "/api/v1/lore/skills/", cloudstandin::ScriptedResponse(200, R"({"success":false,"error":"locked"})"));
  // The scripted answer has HTTP status 200 and refuses only in its body, so the client must read
  // the success member. The files are in place by then; the command still exits 0 and reports the
  // cloud's part in a note.
  auto again = RunCLI(env, {"skills", "install", "Lint Fixer", "--agents", "codex"});
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("  (cloud state not updated: setting install state to \"installed\" failed: locked)\n"),
            std::string::npos)
      << again.out;
}

// Another tool's lock, written in our layout: every member it holds comes
// back from an install with its bytes, and the uninstall that follows gives
// back the very file.
TEST_F(SkillsCommand, OtherToolsMembersKeepTheirText) {
  LogIn();
  const struct {
    const char* what;
    const char* text;
  } kept[] = {
      {"top-level member of an escaped key", R"("caf\u00e9\/prefs": {
    "k\u00e9y": 1.50
  })"},
      {"skill key with an escaped slash", R"("a\/b": {
      "source": "acme/skills",
      "sourceType": "github"
    })"},
      {"skill key with a \\u escape", R"("caf\u00e9-skill": {
      "source": "acme/skills",
      "sourceType": "github",
      "n": 123456789012345678901234567890
    })"},
      {"version of 30 digits", R"("version": 123456789012345678901234567890)"},
  };
  // Puts kept[0] and kept[3] at the top level and kept[1] and kept[2] inside "skills", with
  // version last, so the order of members is tested as well. Two-space steps and no final newline
  // match the lock's own layout; anything else would make the final comparison fail.
  const std::string before = std::string("{\n  ") + kept[0].text + ",\n  \"skills\": {\n    " + kept[1].text + ",\n    " +
                             kept[2].text + "\n  },\n  " + kept[3].text + "\n}";
  testing::WriteFile(Lock(), before);
  auto in = RunCLI(env, {"skills", "install", "Lint Fixer"});
  ASSERT_EQ(in.status, 0) << in.err;
  const std::string installed = ReadFile(Lock());
  EXPECT_NE(installed.find("\"Lint Fixer\": {"), std::string::npos) << installed;
  for (const auto& k : kept) EXPECT_NE(installed.find(k.text), std::string::npos) << k.what << "\n" << installed;
  auto un = RunCLI(env, {"skills", "uninstall", "Lint Fixer"});
  ASSERT_EQ(un.status, 0) << un.err;
  // Equality to the byte means that taking the entry out leaves no stray comma, blank line or
  // reordered member behind.
  EXPECT_EQ(ReadFile(Lock()), before);
}

// What a kill at each step of an install or an uninstall leaves, built by
// hand: the next install finishes the work, the next uninstall takes it all
// away, and neither leaves a temporary file behind.
TEST_F(SkillsCommand, RecoversFromAKillAtAnyStep) {
  LogIn();
  fs::path home = env.home(), store = home / ".agents/skills", dir = store / "lint-fixer";
  fs::path claude = home / ".claude/skills/lint-fixer", codex = home / ".codex/skills/lint-fixer";
  fs::path lock_dir = Lock().parent_path(), pending = lock_dir / ".skill-lock.json.pending";
  // The unusual spelling 1E+2 is deliberate test data: it is looked for after the uninstall, where
  // a rewritten 100 would be noticed.
  const std::string before = R"({"version": 3, "skills": {"pdf": {"sourceType": "github", "n": 1E+2}}})";
  // Removes what an install creates but keeps .claude and .codex themselves, without which the
  // agents would no longer be detected. The lock then holds only the other tool's entry.
  auto reset = [&] {
    for (const auto& p : {home / ".agents", home / ".claude/skills", home / ".codex/skills", lock_dir}) fs::remove_all(p);
    testing::WriteFile(Lock(), before);
  };
  // The lock of a finished install, and its files.
  reset();
  // A real install supplies the finished lock and SKILL.md. The cases below write them whole or
  // cut short, and the checks compare against them.
  ASSERT_EQ(RunCLI(env, {"skills", "install", "Lint Fixer"}).status, 0);
  const std::string installed = ReadFile(Lock());
  const std::string content = ReadFile(dir / "SKILL.md");
  // The record an install makes before its first file: its entry, and what
  // it is about to create.
  auto list = [](std::initializer_list<fs::path> paths) {
    // Builds JSON array text: paths a and b give ["a", "b"]. The opening bracket comes with the
    // first path, so the list must not be empty.
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "[\"" : ", \"") + p.string() + "\"";
    return out + "]";
  };
  // It names all three places and their parent directories whichever of them a case goes on to
  // create, so recovery has to cope with recorded paths that do not exist.
  const std::string record = R"({"version": 3, "skills": {"Lint Fixer": {"source": "vellumark-cloud", )"
                             R"("sourceType": "vellumark-cloud", "vellumarkScope": "global", "vellumarkCanonicalPath": ")" +
                             dir.string() + R"(", "vellumarkAgents": ["claude-code", "codex"], "vellumarkCreated": )" +
                             list({dir, claude, codex}) + R"(, "vellumarkCreatedDirs": )" +
                             list({home / ".agents", store, claude.parent_path(), codex.parent_path()}) + "}}}";
  // The link may be made before its target exists; only the parent directory has to be there.
  auto link = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink("../../.agents/skills/lint-fixer", at);
  };
  auto stage = [&](const std::string& name, const std::string& text) {
    testing::WriteFile(store / name / "SKILL.md", text);
  };

  // leave runs twice for each case, before the install and before the uninstall, each time after
  // reset(), so it must build its whole state from nothing.
  struct Case {
    const char* step;
    std::function<void()> leave;
  } cases[] = {
      {"install: record written, SKILL.md half written aside",
       [&] {
         // Nothing has been moved into place yet: the lock is still the one reset() wrote, and the
         // skill is known only from the pending record. The staged copy and the temporary lock
         // must both be gone afterwards.
         testing::WriteFile(pending, record);
         stage(".vellumark-staging-Ab12Cd", content.substr(0, 9));
         testing::WriteFile(lock_dir / ".skill-lock.json.tmp-Zz9Yx8", installed.substr(0, 40));
       }},
      {"install: skill in place, one agent linked",
       [&] {
         testing::WriteFile(pending, record);
         testing::WriteFile(dir / "SKILL.md", content);
         link(claude);
       }},
      {"install: an agent's copy half written",
       [&] {
         testing::WriteFile(pending, record);
         testing::WriteFile(dir / "SKILL.md", content);
         // Here the agent has a real directory with a file in it, not a link, as when the skill is
         // copied.
         testing::WriteFile(claude / "SKILL.md", content.substr(0, 5));
       }},
      {"install: lock written, record not yet dropped",
       [&] {
         testing::WriteFile(Lock(), installed);
         testing::WriteFile(pending, record);
         testing::WriteFile(dir / "SKILL.md", content);
         link(claude);
         link(codex);
       }},
      {"reinstall: new copy swapped in, old one not yet removed",
       [&] {
         testing::WriteFile(Lock(), installed);
         testing::WriteFile(pending, record);
         testing::WriteFile(dir / "SKILL.md", content);
         // The staging directory now holds the old text while the new one is already in place.
         // Recovery must throw it away; moving it back would fail the content check.
         stage(".vellumark-staging-Qw3Er4", "old content");
         link(claude);
         link(codex);
       }},
      {"uninstall: links removed, skill not yet",
       [&] {
         // No pending record here: an interrupted uninstall is recognised by a lock that still
         // names the skill. An install must link the agents again, an uninstall must finish the
         // removal.
         testing::WriteFile(Lock(), installed);
         testing::WriteFile(dir / "SKILL.md", content);
       }},
      {"uninstall: files removed, lock being written",
       [&] {
         testing::WriteFile(Lock(), installed);
         testing::WriteFile(lock_dir / ".skill-lock.json.tmp-Kk1Ll2", "{\"vers");
       }},
  };
  // The error_code overload makes a missing directory give an empty set instead of throwing, which
  // matters after an uninstall that removed the store itself.
  auto names = [](const fs::path& d) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) out.insert(e.path().filename().string());
    return out;
  };
  // The .lock file may stay behind. The pending record and the .tmp- files may not, and comparing
  // the whole set catches either.
  const std::set<std::string> lock_files = {".skill-lock.json", ".skill-lock.json.lock"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    reset();
    c.leave();
    auto in = RunCLI(env, {"skills", "install", "Lint Fixer"});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(ReadFile(dir / "SKILL.md"), content);
    // Reads the text rather than the link, because in the half-written copy case this path starts
    // as a directory; the check holds for a link and for a copy.
    EXPECT_EQ(ReadFile(claude / "SKILL.md"), content);
    EXPECT_EQ(fs::read_symlink(codex).string(), "../../.agents/skills/lint-fixer");
    EXPECT_EQ(names(store), std::set<std::string>{"lint-fixer"});
    EXPECT_EQ(names(lock_dir), lock_files);
    EXPECT_NE(ReadFile(Lock()).find("\"vellumarkCanonicalPath\": \"" + dir.string() + "\""), std::string::npos);

    // Back to the same leftovers, so the uninstall meets the interrupted state and not the one the
    // install has just repaired.
    reset();
    c.leave();
    auto un = RunCLI(env, {"skills", "uninstall", "Lint Fixer"});
    // In the first three cases the lock has no entry for the skill, so success here means that the
    // uninstall also works from the pending record.
    ASSERT_EQ(un.status, 0) << un.err;
    EXPECT_EQ(un.out, "Uninstalled Lint Fixer.\n");
    EXPECT_TRUE(names(store).empty());
    // symlink_status does not follow the link. Plain exists() would report a dangling link as
    // absent and miss one left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(claude)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(codex)));
    EXPECT_EQ(names(lock_dir), lock_files);
    EXPECT_NE(ReadFile(Lock()).find("\"n\": 1E+2"), std::string::npos);
    EXPECT_EQ(ReadFile(Lock()).find("Lint Fixer"), std::string::npos);
  }
}

TEST_F(SkillsCommand, ReviewAndRuns) {
  LogIn();
  // The state is checked before anything is sent, so the wrong one costs no PATCH.
  auto wrong = RunCLI(env, {"skills", "approve", "Lint Fixer"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("only skills awaiting review can be approved; \"Lint Fixer\" is ready"), std::string::npos);
  EXPECT_TRUE(cloud.Requests("PATCH").empty());

  auto rej = RunCLI(env, {"skills", "reject", "pending-review-skill-with-a-long-name", "--note", "too vague", "--json"});
  ASSERT_EQ(rej.status, 0) << rej.err;
  EXPECT_EQ(rej.out, "{\n  \"name\": \"pending-review-skill-with-a-long-name\",\n  \"rejected\": true\n}\n");
  auto p = cloud.Requests("PATCH", "/api/v1/lore/dossiers/");
  ASSERT_EQ(p.size(), 1u);
  // The skill is given by name, but the request goes to its dossierId from the library, and
  // "reject" on the command line is "decline" in the body.
  EXPECT_EQ(p[0].path, "/api/v1/lore/dossiers/d-1");
  EXPECT_EQ(p[0].body, R"({"action":"decline","note":"too vague"})");

  EXPECT_EQ(RunCLI(env, {"skills", "runs"}).out, "No runs yet. Start one with 'vellumark skills run'.\n");
  auto run = RunCLI(env, {"skills", "run"});
  EXPECT_EQ(run.out, "Started run run_1. Track it with 'vellumark skills runs'.\n");
  // The ids have 13 and 14 characters, either side of the limit: 13 are printed whole, while 14
  // become the first five, three dots and the last five, which is 13 columns again.
  cloud.SetRuns(R"([{"id": "abcdefghijklm", "status": "done", "sessionsMined": 12, "dossierTotal": 3, "createdAt": "2026-01-02T03:04:05Z"},
                    {"id": "abcdefghijklmn", "status": "weird\u001b[2J", "sessionsMined": 1234, "createdAt": "bad time"}])");
  auto runs = RunCLI(env, {"skills", "runs"});
  // The session count is padded to three columns, so 1234 pushes the rest of its line along by one
  // instead of being cut. A missing dossierTotal counts as 0, and a time that cannot be parsed is
  // printed as received.
  EXPECT_EQ(runs.out,
            "done       abcdefghijklm  12 sessions    3 skills  2026-01-02T03:04:05Z\n"
            "weird      abcde...jklmn 1234 sessions    0 skills  bad time\n");
  cloud.Script("GET", "/api/v1/lore/runs", cloudstandin::ScriptedResponse(200, R"({"success":true})"));
  // A successful answer without a list of runs prints null, not [].
  EXPECT_EQ(RunCLI(env, {"skills", "runs", "--json"}).out, "null\n");
  cloud.ClearScripts();
  cloud.Script("GET", "/api/v1/lore/runs", cloudstandin::ScriptedResponse(401, "{}"));
  auto unauth = RunCLI(env, {"skills", "runs"});
  EXPECT_EQ(unauth.status, 1);
  EXPECT_NE(unauth.err.find("not authenticated"), std::string::npos) << unauth.err;

  // The hidden --cloud-url of any subcommand points the client there.
  env.SetEnv("VELLUMARK_CLOUD_URL", std::nullopt);
  cloud.ClearScripts();
  auto viaflag = RunCLI(env, {"skills", "runs", "--json", "--cloud-url", cloud.URL()});
  EXPECT_EQ(viaflag.status, 0) << viaflag.err;
  EXPECT_NE(viaflag.out.find("\"id\": \"abcdefghijklm\""), std::string::npos);
}

// The stand-in as a person runs it: a port another stand-in holds is
// refused, and a skills library comes from a file.
TEST(CloudStandin, RefusesABusyPortAndServesALibraryFile) {
  TestEnv env;
  const fs::path standin = testing::VellumarkBinary().parent_path() / "vellumark-cloud-standin";
  cloudstandin::Server first;
  ASSERT_TRUE(first.Start());
  cloudstandin::Options same;
  // first keeps listening until the test ends, so its port is certainly taken, both for a second
  // server in this process and for the separate binary below.
  same.port = first.port();
  cloudstandin::Server second(same);
  EXPECT_FALSE(second.Start());
  auto busy = testing::RunProcess({standin.string(), "--port", std::to_string(first.port())}, "", {}, 30);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos) << busy.err;

  const fs::path lib = env.root() / "library.json";
  struct Bad {
    const char* content;
    // A null content means the file is not written. That case must come first, because the later
    // ones create the file and "cannot read" could no longer occur. A bad library exits with 2, a
    // busy port with 1.
    const char* says;
  } bad[] = {{nullptr, "cannot read"}, {"[{\"name\": ", "not valid JSON"}, {"{\"skills\": []}", "not a JSON array"},
             {"[1]", "every skill must be a JSON object"}};
  for (const auto& b : bad) {
    if (b.content) testing::WriteFile(lib, b.content);
    auto r = testing::RunProcess({standin.string(), "--port", "0", "--skills", lib.string()}, "", {}, 30);
    EXPECT_EQ(r.status, 2) << b.says;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }

  testing::WriteFile(lib, R"([{"name": "From File", "state": "ready", "trigger": "by hand", "skillMd": "x"}])");
  const fs::path out = env.root() / "standin.out";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    testing::ExecInChild({standin.string(), "--port", "0", "--skills", lib.string(), "--device-code", "ABC123"}, {});
  }
  std::string url;
  // Waits at most about 30 seconds, 3000 turns of 10 ms.
  for (int i = 0; i < 3000 && url.empty(); ++i) {
    std::string text = fs::exists(out) ? ReadFile(out) : "";
    // The newline must be there as well, or a line caught half written would give a shortened
    // address. 13 is the length of "listening on ".
    if (auto at = text.find("listening on "); at != std::string::npos && text.find('\n', at) != std::string::npos)
      url = text.substr(at + 13, text.find('\n', at) - at - 13);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(url.empty());
  env.SetEnv("VELLUMARK_CLOUD_URL", url);
  // A do-nothing xdg-open, first in PATH, is found before a real one, so the login opens no
  // browser on the machine running the tests.
  testing::WriteScript(env.root() / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
  env.SetEnv("PATH", (env.root() / "bin").string() + ":" + std::getenv("PATH"));
  auto login = testing::RunProcess({testing::VellumarkBinary().string(), "--no-version-check", "login"}, "ABC123\n",
                                   env.project(), 60);
  // EXPECT rather than ASSERT, so that a failed login still reaches the kill and waitpid below and
  // the child does not outlive the test.
  EXPECT_EQ(login.status, 0) << login.err;
  auto list = testing::RunProcess({testing::VellumarkBinary().string(), "--no-version-check", "skills", "list"}, "",
                                  env.project(), 60);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(list.out, "  ready     From File                      by hand\n") << list.err;
}

}  // namespace
}  // namespace vellumark
