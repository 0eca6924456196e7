// `vellumark skills` end to end: the real binary against the cloud stand-in,
// in a private HOME holding agents' config directories and a lock file as
// other skill tools write it.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/standinlogin_test.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TestEnv;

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
    fs::create_directories(env.home() / ".claude");
    fs::create_directories(env.home() / ".codex");
  }

  testing::RunResult Vm(std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::VellumarkBinary().string(), "--no-version-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, "", env.project(), 120);
  }

  void LogIn() {
    access = cloud::WriteStandinLogin(cloud, env.home()).access;
  }

  size_t LoreRequests() { return cloud.Requests("", "/api/v1/lore").size() + cloud.Requests("GET", "/api/v1/lore").size(); }

  fs::path Lock() { return env.home() / ".local/state/skills/.skill-lock.json"; }

  TestEnv env;
  cloudstandin::Server cloud;
  std::string access;
};

TEST_F(SkillsCommand, LoginGateAndLocalSubcommands) {
  for (std::vector<std::string> args : {std::vector<std::string>{"skills"},
                                        {"skills", "list"},
                                        {"skills", "show", "x"},
                                        {"skills", "install", "x"},
                                        {"skills", "uninstall", "x"},
                                        {"skills", "approve", "x"},
                                        {"skills", "reject", "x"},
                                        {"skills", "run"},
                                        {"skills", "runs", "--json"}}) {
    auto r = Vm(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err.find("skills require a Vellumark Cloud login. Run 'vellumark login' first."), std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(cloud.Requests("GET").empty() && cloud.Requests("PATCH").empty() && cloud.Requests("POST").empty());

  // Argument counts are the parser's, before the login test.
  auto extra = Vm({"skills", "list", "a"});
  EXPECT_NE(extra.err.find("unknown command \"a\" for \"vellumark skills list\""), std::string::npos) << extra.err;
  auto missing = Vm({"skills", "show"});
  EXPECT_NE(missing.err.find("accepts 1 arg(s), received 0"), std::string::npos);

  auto agents = Vm({"skills", "agents"});
  ASSERT_EQ(agents.status, 0) << agents.err;
  EXPECT_EQ(agents.out.rfind("  Amp\n  Antigravity\n✓ Claude Code\n  Cline\n✓ Codex\n", 0), 0u) << agents.out;
  auto aj = Vm({"skills", "agents", "--json"});
  EXPECT_NE(aj.out.find("{\n    \"name\": \"claude-code\",\n    \"displayName\": \"Claude Code\",\n    \"detected\": true\n  }"),
            std::string::npos);
  auto st = Vm({"skills", "status"});
  EXPECT_EQ(st.out, "No Vellumark Cloud skills installed.\n");
  EXPECT_EQ(Vm({"skills", "status", "--json"}).out, "[]\n");
}

TEST_F(SkillsCommand, ListAndShow) {
  LogIn();
  auto list = Vm({"skills", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "  installed done                           ok\n"
            "  ready     Lint Fixer                     when lint fails on CI and the fix is mechanical, apply the …\n"
            "  review    pending-review-skill-with-a-l… t\n");
  auto json = Vm({"skills", "list", "--json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"dossierId\": \"\",\n    \"evidenceRefs\": [],\n    \"createdAt\": \"\",\n    \"kind\": \"workflow\",\n"
                          "    \"locallyInstalled\": false,\n    \"drift\": false\n  }"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"evidenceRefs\": null"), std::string::npos);
  EXPECT_NE(json.out.find("\\u001b]0;evil\\u0007ok"), std::string::npos);  // --json stays exact
  EXPECT_NE(json.out.find("\"evidenceRefs\": [\n      \"s1\"\n    ]"), std::string::npos);

  auto show = Vm({"skills", "show", "Lint Fixer"});
  ASSERT_EQ(show.status, 0);
  EXPECT_EQ(show.out, "Lint Fixer  (ready)\n\n---\nname: lint-fixer\n---\n# Lint fixer\nÜber ✓\n\n");
  auto missing = Vm({"skills", "show", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("skill \"nope\" not found in your cloud library"), std::string::npos);

  // Names the cloud's paths cannot carry are refused before any request.
  cloud.ClearRequests();
  for (const char* bad : {"..", ".", ""}) {
    auto r = Vm({"skills", "install", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("invalid skill name"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(cloud.Requests("GET", "/api/v1/lore").empty());
  EXPECT_TRUE(cloud.Requests("PATCH").empty());

  // A failing cloud fails the command with the client's message.
  cloud.Script("GET", "/api/v1/lore/skills/library", cloudstandin::ScriptedResponse(500, R"({"success":false,"error":"db down"})"));
  auto down = Vm({"skills", "list", "--json"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_NE(down.err.find("db down"), std::string::npos) << down.err;
}

TEST_F(SkillsCommand, InstallStatusUninstall) {
  LogIn();
  testing::WriteFile(Lock(), R"({"version": 3, "skills": {"pdf": {"source": "acme/skills", "sourceType": "github", "skillPath": "skills/pdf"}}, "lastSelectedAgents": ["codex"]})");

  auto both = Vm({"skills", "install", "Lint Fixer", "--global", "--project"});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("choose one of --global or --project, not both"), std::string::npos);
  auto unknown = Vm({"skills", "install", "Lint Fixer", "--agents", "vim"});
  EXPECT_NE(unknown.err.find("unknown agent \"vim\" (known: amp, antigravity,"), std::string::npos);

  auto r = Vm({"skills", "install", "Lint Fixer"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path home = env.home();
  EXPECT_EQ(r.out, "Installed Lint Fixer (global) for: claude-code, codex\n  " +
                       (home / ".agents/skills/lint-fixer").string() + "\n");
  EXPECT_EQ(fs::read_symlink(home / ".claude/skills/lint-fixer").string(), "../../.agents/skills/lint-fixer");
  auto patches = cloud.Requests("PATCH", "/api/v1/lore/skills/");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/api/v1/lore/skills/Lint%20Fixer");
  EXPECT_EQ(patches[0].body, R"({"install_state":"installed"})");
  EXPECT_EQ(patches[0].Header("Authorization"), "Bearer " + access);

  std::string lock = ReadFile(Lock());
  EXPECT_NE(lock.find("\"skillPath\": \"skills/pdf\""), std::string::npos);
  EXPECT_NE(lock.find("\"lastSelectedAgents\": [\n    \"codex\"\n  ]"), std::string::npos);
  EXPECT_NE(lock.find("\"sourceUrl\": \"" + cloud.URL() + "/api/v1/lore/skills/Lint Fixer\""), std::string::npos);
  EXPECT_EQ(lock.back(), '}');

  auto st = Vm({"skills", "status"});
  EXPECT_EQ(st.out, "Lint Fixer                     global   claude-code, codex\n");

  // Reinstall into the project with an empty agent list keeps the recorded agents.
  fs::create_directories(env.project() / ".claude");
  auto proj = Vm({"skills", "install", "Lint Fixer", "--project", "--agents", "", "--json"});
  ASSERT_EQ(proj.status, 0) << proj.err;
  std::string pdir = fs::canonical(env.project()).string();
  EXPECT_EQ(proj.out, "{\n  \"name\": \"Lint Fixer\",\n  \"scope\": \"project\",\n  \"canonicalPath\": \"" + pdir +
                          "/.agents/skills/lint-fixer\",\n  \"agents\": [\n    \"claude-code\",\n    \"codex\"\n  ]\n}\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/skills/lint-fixer")));  // the global copy went away
  EXPECT_FALSE(fs::exists(home / ".agents/skills/lint-fixer"));
  EXPECT_NE(ReadFile(home / ".vellumark/cli/config.toml").find("default_location = \"project\""), std::string::npos);

  auto un = Vm({"skills", "uninstall", "Lint Fixer"});
  ASSERT_EQ(un.status, 0) << un.err;
  EXPECT_EQ(un.out, "Uninstalled Lint Fixer.\n");
  EXPECT_FALSE(fs::exists(env.project() / ".agents/skills/lint-fixer"));
  EXPECT_EQ(cloud.Requests("PATCH", "/api/v1/lore/skills/").back().body, R"({"install_state":"available"})");
  EXPECT_NE(ReadFile(Lock()).find("\"pdf\""), std::string::npos);

  // The cloud refusing the state change does not fail the install.
  cloud.Script("PATCH", "/api/v1/lore/skills/", cloudstandin::ScriptedResponse(200, R"({"success":false,"error":"locked"})"));
  auto again = Vm({"skills", "install", "Lint Fixer", "--agents", "codex"});
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("  (cloud state not updated: setting install state to \"installed\" failed: locked)\n"),
            std::string::npos)
      << again.out;
}

TEST_F(SkillsCommand, ReviewAndRuns) {
  LogIn();
  auto wrong = Vm({"skills", "approve", "Lint Fixer"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("only skills awaiting review can be approved; \"Lint Fixer\" is ready"), std::string::npos);
  EXPECT_TRUE(cloud.Requests("PATCH").empty());

  auto rej = Vm({"skills", "reject", "pending-review-skill-with-a-long-name", "--note", "too vague", "--json"});
  ASSERT_EQ(rej.status, 0) << rej.err;
  EXPECT_EQ(rej.out, "{\n  \"name\": \"pending-review-skill-with-a-long-name\",\n  \"rejected\": true\n}\n");
  auto p = cloud.Requests("PATCH", "/api/v1/lore/dossiers/");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].path, "/api/v1/lore/dossiers/d-1");
  EXPECT_EQ(p[0].body, R"({"action":"decline","note":"too vague"})");

  EXPECT_EQ(Vm({"skills", "runs"}).out, "No runs yet. Start one with 'vellumark skills run'.\n");
  auto run = Vm({"skills", "run"});
  EXPECT_EQ(run.out, "Started run run_1. Track it with 'vellumark skills runs'.\n");
  cloud.SetRuns(R"([{"id": "abcdefghijklm", "status": "done", "sessionsMined": 12, "dossierTotal": 3, "createdAt": "2026-01-02T03:04:05Z"},
                    {"id": "abcdefghijklmn", "status": "weird\u001b[2J", "sessionsMined": 1234, "createdAt": "bad time"}])");
  auto runs = Vm({"skills", "runs"});
  EXPECT_EQ(runs.out,
            "done       abcdefghijklm  12 sessions    3 skills  2026-01-02T03:04:05Z\n"
            "weird      abcde...jklmn 1234 sessions    0 skills  bad time\n");
  cloud.Script("GET", "/api/v1/lore/runs", cloudstandin::ScriptedResponse(200, R"({"success":true})"));
  EXPECT_EQ(Vm({"skills", "runs", "--json"}).out, "null\n");
  cloud.ClearScripts();
  cloud.Script("GET", "/api/v1/lore/runs", cloudstandin::ScriptedResponse(401, "{}"));
  auto unauth = Vm({"skills", "runs"});
  EXPECT_EQ(unauth.status, 1);
  EXPECT_NE(unauth.err.find("not authenticated"), std::string::npos) << unauth.err;

  // The hidden --cloud-url of any subcommand points the client there.
  env.SetEnv("VELLUMARK_CLOUD_URL", std::nullopt);
  cloud.ClearScripts();
  auto viaflag = Vm({"skills", "runs", "--json", "--cloud-url", cloud.URL()});
  EXPECT_EQ(viaflag.status, 0) << viaflag.err;
  EXPECT_NE(viaflag.out.find("\"id\": \"abcdefghijklm\""), std::string::npos);
}

}  // namespace
}  // namespace vellumark
