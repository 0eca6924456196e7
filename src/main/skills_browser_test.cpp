// The skills browser as the user sees it: the real binary on a
// pseudo-terminal, its screen read through a terminal emulator, against the
// cloud stand-in, in a private HOME holding agents' config directories.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/standinlogin_test.h"
#include "testing/ptyterm.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PtyTerm;
using testing::TestEnv;

using testing::Contains;
// A ready skill whose texts carry terminal sequences, one awaiting review,
// one installed here (see Lock) whose library copy changed since, and one
// with a blank SKILL.md.
const char* kLibrary = R"([
  {"name": "Lint Fixer", "state": "ready", "trigger": "when lint fails \u001b]0;evil\u0007on CI", "skillMd": "# Lint \u001b[31mfixer\u001b[0m\n\nRun the **usual** fixes.\n", "contentSha": "sha-1", "createdAt": "2020-01-02T03:04:05Z"},
  {"name": "pending", "state": "review", "trigger": "when reviewing", "skillMd": "p", "dossierId": "d-1"},
  {"name": "drifted", "state": "installed", "trigger": "when drifting", "skillMd": "new text", "contentSha": "sha-new"},
  {"name": "blank", "state": "ready", "trigger": "never", "skillMd": "  \n\t"}
])";

class SkillsBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.Start());
    env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
    env.SetEnv("TZ", "UTC");
    cloud.SetSkills(kLibrary);
    fs::create_directories(env.home() / ".claude");
    fs::create_directories(env.home() / ".codex");
    LogIn();
  }

  void LogIn() {
    cloud::WriteStandinLogin(cloud, env.home());
  }

  // "drifted" installed globally for Claude Code from an older library copy.
  void Lock() {
    testing::WriteFile(env.home() / ".local/state/skills/.skill-lock.json",
                       R"({"version": 3, "skills": {"drifted": {"source": "vellumark-cloud", "sourceType": "vellumark-cloud", "sourceUrl": "", "skillFolderHash": "", "installedAt": "2026-01-02T03:04:05Z", "updatedAt": "2026-01-02T03:04:05Z", "vellumarkScope": "global", "vellumarkAgents": ["claude-code"], "vellumarkContentSha": "sha-old"}}})");
  }

  std::unique_ptr<PtyTerm> Start(int w = 120, int h = 30) {
    return std::make_unique<PtyTerm>(testing::CLIArgv({"skills"}), env.project(), w, h);
  }

  std::string Config() {
    fs::path p = env.home() / ".vellumark/cli/config.toml";
    return fs::exists(p) ? testing::ReadFile(p) : "";
  }

  TestEnv env;
  cloudstandin::Server cloud;
};

TEST_F(SkillsBrowser, LibraryFilterLayoutPreviewAndInstall) {
  Lock();
  auto t = Start();
  ASSERT_TRUE(t->WaitFor("when reviewing")) << t->Screen();
  EXPECT_TRUE(t->AltScreen());
  auto rows = t->Rows();
  EXPECT_TRUE(Contains(rows[0], "● Library   ○ Run Activity")) << rows[0];
  EXPECT_TRUE(Contains(rows[0], "tab to switch"));
  EXPECT_TRUE(Contains(rows[1], "filter: all")) << rows[1];
  EXPECT_TRUE(Contains(rows[1], "4 skills")) << rows[1];
  // Installed first, then ready, then review; the cursor on the first row;
  // the drift mark; cloud text stripped of its sequences.
  EXPECT_EQ(rows[3].substr(0, std::string("▸ ↑ installed drifted").size()), "▸ ↑ installed drifted") << rows[3];
  EXPECT_TRUE(Contains(rows[4], "    ready     Lint Fixer                         Jan 2 '20  when lint fails on CI")) << rows[4];
  EXPECT_FALSE(Contains(t->Screen(), "evil"));
  auto [dr, dc] = t->Find("↑ installed");
  EXPECT_EQ(t->Attrs(dr, dc).fgIndex, 214);
  EXPECT_TRUE(Contains(t->Screen(), "↑↓ move · space preview · a filter · i install · k keep · x dismiss · u uninstall · tab runs · q quit"));

  // The filter steps through review, ready, installed and back to all.
  struct Step {
    const char* header;
    const char* count;
    const char* row;
  };
  for (const Step& s : {Step{"filter: review", "1 skills", "review    pending"}, Step{"filter: ready", "2 skills", "ready     Lint Fixer"},
                        Step{"filter: installed", "1 skills", "installed drifted"}, Step{"filter: all", "4 skills", "review    pending"}}) {
    t->Key("a");
    ASSERT_TRUE(t->WaitFor(s.header)) << t->Screen();
    EXPECT_TRUE(Contains(t->Row(1), s.count)) << t->Screen();
    EXPECT_TRUE(Contains(t->Screen(), s.row)) << t->Screen();
  }

  // The sparse layout puts the trigger on a line of its own.
  t->Key("v");
  ASSERT_TRUE(t->WaitUntil([](const std::string& s) { return Contains(s, "\n      when drifting"); })) << t->Screen();

  // Refusals explain themselves on the status line.
  t->Key("k");
  ASSERT_TRUE(t->WaitFor("Only skills awaiting review can be approved.")) << t->Screen();

  // Preview of the installed skill: the install block with its drift line.
  t->Key("space");
  ASSERT_TRUE(t->WaitFor("Preview · installed · drifted")) << t->Screen();
  EXPECT_TRUE(Contains(t->Row(2), "● installed  global · claude-code")) << t->Screen();
  EXPECT_TRUE(Contains(t->Row(3), "↑ update available — close this preview and press i to reinstall")) << t->Screen();
  EXPECT_EQ(t->Attrs(3, 0).fgIndex, 214);
  EXPECT_TRUE(Contains(t->Row(5), "new text")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "↑↓ scroll · space/esc close"));
  t->Key("ctrl+c");  // does nothing in the preview
  t->Key("esc");
  ASSERT_TRUE(t->WaitFor("tab runs · q quit")) << t->Screen();

  // A blank SKILL.md shows "(no content)" in italics.
  t->Key("home");
  t->Key("down");
  t->Key("down");
  t->Key("space");
  ASSERT_TRUE(t->WaitFor("Preview · ready     · blank")) << t->Screen();
  ASSERT_TRUE(t->WaitFor("(no content)")) << t->Screen();
  auto [nr, nc] = t->Find("no content");
  EXPECT_TRUE(t->Attrs(nr, nc).italic);
  t->Key("q");

  // Install "Lint Fixer" into the project for Claude Code only.
  fs::create_directories(env.project() / ".claude");
  t->Key("home");
  t->Key("down");
  t->Key("i");
  ASSERT_TRUE(t->WaitFor("Install Lint Fixer")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), " ▸ location: global  (~/.agents/skills)  (space to toggle)")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "   [x] Claude Code")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "   [x] Codex")) << t->Screen();
  for (int i = 0; i < 5; ++i) t->Key("down");  // stops on the last agent
  t->Key("space");
  ASSERT_TRUE(t->WaitFor(" ▸ [ ] Codex")) << t->Screen();
  t->Key("up");
  t->Key("up");
  t->Key("space");
  ASSERT_TRUE(t->WaitFor("location: project (./.agents/skills)")) << t->Screen();
  t->Key("enter");
  ASSERT_TRUE(t->WaitFor("Installed Lint Fixer (project) for claude-code.")) << t->Screen();
  fs::path project = fs::canonical(env.project());
  EXPECT_TRUE(fs::exists(project / ".agents/skills/lint-fixer/SKILL.md"));
  EXPECT_TRUE(fs::is_symlink(project / ".claude/skills/lint-fixer"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / ".codex/skills/lint-fixer")));
  auto patches = cloud.Requests("PATCH", "/api/v1/lore/skills/");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"install_state":"installed"})");
  // The list reloads with the selection kept on the same skill.
  ASSERT_TRUE(t->WaitUntil([](const std::string& s) { return Contains(s, "▸ ✓ ready     Lint Fixer"); })) << t->Screen();

  // Quitting saves the layout in use and the location last shown.
  t->Key("q");
  EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
  EXPECT_FALSE(t->AltScreen());
  std::string cfg = Config();
  EXPECT_TRUE(Contains(cfg, "view_mode = \"sparse\"") && Contains(cfg, "default_location = \"project\"")) << cfg;
}

TEST_F(SkillsBrowser, ReviewThroughTheConfirmation) {
  auto t = Start();
  ASSERT_TRUE(t->WaitFor("when reviewing")) << t->Screen();
  // "pending" is the last row.
  t->Key("end");
  t->Key("i");
  ASSERT_TRUE(t->WaitFor("Approve this skill before installing it.")) << t->Screen();
  t->Key("u");
  ASSERT_TRUE(t->WaitFor("This skill isn't installed locally.")) << t->Screen();

  t->Key("k");
  ASSERT_TRUE(t->WaitFor("Confirm")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "  Approve \"pending\"? It will be forged into your library and become installable."));
  EXPECT_TRUE(Contains(t->Screen(), "y confirm · n cancel"));
  t->Key("N");
  ASSERT_TRUE(t->WaitFor("Cancelled.")) << t->Screen();
  EXPECT_TRUE(cloud.Requests("PATCH").empty());

  // A failing decision leaves the list as it was.
  cloud.Script("PATCH", "/api/v1/lore/dossiers/", cloudstandin::ScriptedResponse(500, R"({"success":false,"error":"db down"})"), 1);
  t->Key("x");
  ASSERT_TRUE(t->WaitFor("Reject \"pending\"? It will be dismissed from your review queue.")) << t->Screen();
  t->Key("y");
  ASSERT_TRUE(t->WaitFor("reject failed: db down")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "review    pending"));

  t->Key("k");
  t->Key("enter");
  ASSERT_TRUE(t->WaitFor("Approved pending.")) << t->Screen();
  auto p = cloud.Requests("PATCH", "/api/v1/lore/dossiers/");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].path, "/api/v1/lore/dossiers/d-1");
  EXPECT_EQ(p[1].body, R"({"action":"approve"})");
  // The reload shows the stand-in's new state for it.
  ASSERT_TRUE(t->WaitFor("approved  pending")) << t->Screen();
  t->Key("q");
  EXPECT_EQ(t->WaitExit(), 0);
}

TEST_F(SkillsBrowser, EmptyLibraryOpensRunActivity) {
  cloud.SetSkills("[]");
  cloud.SetRuns(R"([
    {"id": "run-a", "status": "done", "trigger": "manual", "shardCount": 2, "shardsDone": 2, "sessionsMined": 12, "dossierTotal": 1,
     "createdAt": "2020-01-02T03:04:05Z", "startedAt": "2020-01-02T03:04:05Z", "endedAt": "2020-01-02T03:06:10Z",
     "dossiers": [{"name": "lint-fixer", "verdict": "approved", "confidence": "high", "hasSkill": true}, {"name": "odd", "verdict": "rejected", "hasSkill": false}],
     "shards": [{"status": "done", "scope": {"project_id": "p-1"}, "sessionCount": 5, "sandboxId": "sb-9"},
                {"status": "failed", "scope": {"project_ids": ["a", "b", "c"]}, "sessionCount": 7, "error": "boom\u001b[2J"},
                {"status": "done", "scope": {}, "sessionCount": 0}]},
    {"id": "run-b", "status": "failed", "trigger": "manual", "error": "quota", "createdAt": "bad time"}
  ])");
  auto t = Start();
  ASSERT_TRUE(t->WaitFor("r refresh · tab library · q quit")) << t->Screen();
  ASSERT_TRUE(t->WaitFor("2 runs")) << t->Screen();
  auto rows = t->Rows();
  EXPECT_TRUE(Contains(rows[0], "○ Library   ● Run Activity")) << rows[0];
  EXPECT_FALSE(Contains(rows[0], "live"));
  EXPECT_TRUE(Contains(rows[1], "background runs that mine + forge skills")) << rows[1];
  EXPECT_TRUE(Contains(rows[3], "▸ done      Jan 2 '20  12 sessions · 2/2 shards · 1 skills  2m 5s")) << rows[3];
  EXPECT_TRUE(Contains(rows[4], "  failed           0 sessions · 0/0 shards · 0 skills  —")) << rows[4];
  EXPECT_EQ(cloud.Requests("GET", "/api/v1/lore/runs").size(), 1u);

  t->Key("enter");
  ASSERT_TRUE(t->WaitFor("Run detail · done")) << t->Screen();
  std::string s = t->Screen();
  for (const char* line : {"done   manual", "Jan 2 '20 · 2m 5s · 12 sessions mined · 2/2 shards · 1 skills", "Skills produced",
                           "  approved     lint-fixer  confidence high", "  rejected     odd  · no skill authored", "Shards",
                           "  done       p-1  5 sessions  sb-9", "  failed     3 projects  7 sessions  ⚠ boom",
                           "  done       all projects  0 sessions", "run run-a", "↑↓ scroll · esc close"})
    EXPECT_TRUE(Contains(s, line)) << line << "\n" << s;
  t->Key("esc");
  t->Key("down");
  t->Key("space");
  ASSERT_TRUE(t->WaitFor("Run detail · failed")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "bad time · — · 0 sessions mined")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "error: quota"));
  t->Key("q");

  // Back on the library, which is empty; switching again fetches nothing.
  t->Key("tab");
  ASSERT_TRUE(t->WaitFor("  No generated skills yet. Skills will appear here once generated.")) << t->Screen();
  t->Key("tab");
  ASSERT_TRUE(t->WaitFor("2 runs")) << t->Screen();
  EXPECT_EQ(cloud.Requests("GET", "/api/v1/lore/runs").size(), 1u);

  // A new run from the confirmation: the list is fetched again, the new
  // run selected and the tab marked live.
  t->Key("m");
  ASSERT_TRUE(t->WaitFor("Start a new run? It mines your synced sessions for new skills (this can take a few minutes).")) << t->Screen();
  t->Key("y");
  ASSERT_TRUE(t->WaitFor("Run started — mining your sessions…")) << t->Screen();
  ASSERT_TRUE(t->WaitFor("3 runs")) << t->Screen();
  EXPECT_TRUE(Contains(t->Row(0), "● Run Activity ● live")) << t->Row(0);
  EXPECT_TRUE(Contains(t->Screen(), "▸ queued")) << t->Screen();
  EXPECT_EQ(cloud.Requests("POST", "/api/v1/lore/run").size(), 1u);
  // While a run is unfinished another cannot be asked for.
  t->Key("m");
  ASSERT_TRUE(t->WaitFor("A run is already in progress.")) << t->Screen();
  t->Key("q");
  EXPECT_EQ(t->WaitExit(), 0);
}

TEST_F(SkillsBrowser, FailuresAndQuittingWhileBusy) {
  // A failed first load says why and shows the runs.
  cloud.Script("GET", "/api/v1/lore/skills/library", cloudstandin::ScriptedResponse(500, R"({"success":false,"error":"db down"})"), 1);
  auto t = Start();
  ASSERT_TRUE(t->WaitFor("Failed to load skills: ")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "db down")) << t->Screen();
  EXPECT_TRUE(Contains(t->Row(0), "● Run Activity"));
  t->Key("q");
  EXPECT_EQ(t->WaitExit(), 0);

  // While the first load hangs only ctrl+c does anything, and it quits at once.
  cloud.HoldRequests("GET", "/api/v1/lore/skills/library");
  t = Start();
  ASSERT_TRUE(t->WaitFor("Loading skills…")) << t->Screen();
  t->Key("q");
  t->Key("tab");
  EXPECT_FALSE(t->WaitGone("Loading skills…", 300ms)) << t->Screen();
  t->Key("ctrl+c");
  EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
  EXPECT_TRUE(t->CursorVisible());
  cloud.ReleaseRequests();

  // The same while an action runs.
  t = Start();
  ASSERT_TRUE(t->WaitFor("when reviewing")) << t->Screen();
  cloud.HoldRequests("PATCH", "/api/v1/lore/dossiers/");
  t->Key("end");
  t->Key("k");
  t->Key("y");
  ASSERT_TRUE(t->WaitFor("Working…")) << t->Screen();
  t->Key("q");
  EXPECT_FALSE(t->WaitFor("Approved", 300ms));
  t->Key("ctrl+c");
  EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
  cloud.ReleaseRequests();

  // Without a login nothing is asked of the cloud. A stand-in of its own, so
  // that the held requests released above, which may still be finishing,
  // are not counted.
  fs::remove(env.home() / ".vellumark/cli/auth.json");
  cloudstandin::Server fresh;
  ASSERT_TRUE(fresh.Start());
  env.SetEnv("VELLUMARK_CLOUD_URL", fresh.URL());
  auto r = testing::RunCLI(env, {"skills"}, 60);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "skills require a Vellumark Cloud login. Run 'vellumark login' first.")) << r.err;
  EXPECT_TRUE(fresh.Requests().empty());
}

}  // namespace
}  // namespace vellumark
