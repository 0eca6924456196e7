// The session browser of `resume` and `search` as the user sees it: the
// real binary on a pseudo-terminal, its screen read through a terminal
// emulator, a fake `claude` on a temporary PATH and the cloud stand-in.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/standinlogin_test.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/ptyterm.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using namespace std::chrono_literals;
using testing::PtyTerm;
using testing::TestEnv;

using testing::Contains;
const std::string kShortID = "55604662-cf2a-4331-851a-ec234028f8ca";  // marot_spotter__short.jsonl

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.Start());
    env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
    env.SetEnv("TZ", "UTC");
    InstallAgent();
  }

  std::string Project() { return fs::canonical(env.project()).string(); }
  fs::path StoreFolder(const std::string& project) {
    return env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(project);
  }

  // Every main fixture transcript, as sessions of the test's project.
  void LayOutStore() {
    fs::path folder = StoreFolder(Project());
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(testing::FixturesDir() / "claude-code")) {
      std::string name = e.path().filename().string();
      if (e.path().extension() != ".jsonl" || Contains(name, "__subagents__")) continue;
      std::string orig = name.substr(name.rfind("__") + 2);
      fs::path dst = folder / orig;
      if (fs::exists(dst)) dst = folder / name;
      fs::copy_file(e.path(), dst);
    }
  }

  // A fake `claude`: answers the version probe; otherwise records its
  // arguments and whether it found a cooked terminal, then exits.
  void InstallAgent() {
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    testing::WriteScript(bin / "claude",
                         "#!/bin/sh\n"
                         "case \"$1\" in --version|-v|version) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                         "echo \"$@\" >> '" + (env.root() / "agent-args").string() + "'\n"
                         "stty -a > '" + (env.root() / "agent-stty").string() + "' 2>&1\n"
                         "exit 0\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }

  void Reindex() {
    auto r = RunCLI(env, {"reindex"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::unique_ptr<PtyTerm> Start(std::vector<std::string> args, int w = 120, int h = 30) {
    return std::make_unique<PtyTerm>(testing::CLIArgv(args), env.project(), w, h);
  }

  // Three fixture sessions recorded in the test's own project.
  void HomeSessions() {
    fs::path folder = StoreFolder(Project());
    fs::create_directories(folder);
    for (const char* name : {"marot_spotter__short.jsonl", "marot_spotter__tool_heavy.jsonl", "marot_spotter__subagent.jsonl"}) {
      std::string text = testing::ReadFile(testing::FixturesDir() / "claude-code" / name);
      const std::string from = "/home/marco/projects/spotter";
      for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += Project().size())
        text.replace(at, from.size(), Project());
      std::string orig = std::string(name).substr(std::string(name).rfind("__") + 2);
      testing::WriteFile(folder / orig, text);
    }
  }

  void LogIn() {
    cloud::WriteStandinLogin(cloud, env.home());
  }

  std::string AgentArgs() {
    fs::path p = env.root() / "agent-args";
    return fs::exists(p) ? testing::ReadFile(p) : "";
  }

  TestEnv env;
  cloudstandin::Server cloud;
};

TEST_F(BrowserTest, ListSearchPreviewPickAndHandOff) {
  LayOutStore();
  HomeSessions();
  Reindex();
  auto t = Start({"resume", "--no-cloud-sync"});
  ASSERT_TRUE(t->WaitFor("q quit")) << t->Screen();
  EXPECT_TRUE(t->AltScreen());
  EXPECT_FALSE(t->CursorVisible());
  // Dense rows of the home project, newest first, the first one selected.
  auto rows = t->Rows();
  EXPECT_TRUE(Contains(rows[0], "Vellumark Resume · project: project  ·  all agents")) << rows[0];
  EXPECT_TRUE(Contains(rows[2], "▸    claude      Feb 10  start phoenix in background     7")) << rows[2];
  EXPECT_TRUE(Contains(rows[3], "create the beads")) << rows[3];
  EXPECT_TRUE(Contains(rows[4], "mix phx.server doesnt seem to start")) << rows[4];
  EXPECT_EQ(rows[5].substr(0, 3), "─");
  EXPECT_TRUE(Contains(rows[6], "tab all-projects · v dense · q quit")) << rows[6];
  auto marker = t->Attrs(2, 0);
  EXPECT_TRUE(marker.bold);
  EXPECT_EQ(marker.fgIndex, 213);

  // Sparse view: two lines per session.
  t->Key("v");
  ASSERT_TRUE(t->WaitFor("7 prompts")) << t->Screen();
  EXPECT_TRUE(Contains(t->Row(3), "Feb 10 ago · d6e0b...68d8f")) << t->Screen();

  // Full-text search in the list: the header names the query and the rows
  // show snippets with the matched word highlighted.
  t->Key("/");
  t->Send("phoenix");
  ASSERT_TRUE(t->WaitFor("/ phoenix")) << t->Screen();
  t->Key("enter");
  ASSERT_TRUE(t->WaitFor("search: phoenix")) << t->Screen();
  ASSERT_TRUE(t->WaitFor("3 matches")) << t->Screen();
  ASSERT_TRUE(t->WaitFor("Start Phoenix server")) << t->Screen();
  auto [hr, hc] = t->Find("Phoenix server");
  ASSERT_GE(hc, 0);
  auto hl = t->Attrs(hr, hc);
  EXPECT_TRUE(hl.bold);
  EXPECT_EQ(hl.bgIndex, 221);

  // The preview reads as the history file does.
  t->Key("space");
  ASSERT_TRUE(t->WaitFor("Preview · claude")) << t->Screen();
  EXPECT_TRUE(t->WaitFor("Phoenix server is starting in the background.")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "↑↓ scroll · pgup/pgdn page · r resume · space/esc close"));
  // ctrl+c does not end the browser while the preview is open.
  t->Key("ctrl+c");
  t->Key("esc");
  ASSERT_TRUE(t->WaitFor("search: phoenix")) << t->Screen();

  // The picker offers the recording agent for native resume; the agent then
  // starts on the session in a cooked terminal.
  t->Key("r");
  ASSERT_TRUE(t->WaitFor("Resume into which agent?   start phoenix in background")) << t->Screen();
  EXPECT_TRUE(t->WaitFor(" ▸ Claude Code (same agent — native resume)")) << t->Screen();
  t->Key("enter");
  EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
  EXPECT_EQ(AgentArgs(), "--resume d6e0bada-1959-4eec-a9d2-0bfade768d8f\n");
  std::string stty = testing::ReadFile(env.root() / "agent-stty");
  EXPECT_TRUE(Contains(stty, " icanon ") && Contains(stty, " echo ") && Contains(stty, "\nisig ")) << stty;
  EXPECT_FALSE(t->AltScreen());
  EXPECT_TRUE(t->CursorVisible());
  // The choice is remembered for the next browser.
  std::string cfg = testing::ReadFile(env.home() / ".vellumark/cli/config.toml");
  EXPECT_TRUE(Contains(cfg, "view_mode = \"sparse\"") && Contains(cfg, "last_agent = \"claude\"")) << cfg;
}

TEST_F(BrowserTest, ProjectsBrowserAndGlobalSearch) {
  LayOutStore();
  Reindex();

  // No session of the current project: the browser opens on all projects.
  auto t = Start({"resume", "--no-cloud-sync"});
  ASSERT_TRUE(t->WaitFor("11 projects")) << t->Screen();
  auto rows = t->Rows();
  EXPECT_TRUE(Contains(rows[0], "Vellumark Resume · all projects")) << rows[0];
  EXPECT_TRUE(Contains(rows[2], "  ── Older")) << t->Screen();
  EXPECT_TRUE(Contains(rows[3], "▸    workspace")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "spotter  claude 3"));
  // Started here, the footer offers no way home.
  EXPECT_FALSE(Contains(t->Screen(), "tab this project"));

  // The filter box narrows by name, case and blanks aside.
  t->Key("p");
  t->Send(" SPOT");
  ASSERT_TRUE(t->WaitFor("3 projects")) << t->Screen();
  t->Key("enter");
  // Opening a project shows its sessions; esc returns.
  t->Key("down");
  t->Key("down");
  t->Key("enter");
  ASSERT_TRUE(t->WaitFor("project: spotter  ·")) << t->Screen();
  EXPECT_TRUE(t->WaitFor("mix phx.server doesnt seem to start")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "tab/esc back"));
  t->Key("esc");
  ASSERT_TRUE(t->WaitFor("3 projects")) << t->Screen();

  // Global search over every project, with the project column.
  t->Key("/");
  ASSERT_TRUE(t->WaitFor("Type to search sessions across all projects.")) << t->Screen();
  t->Send("phoenix");
  ASSERT_TRUE(t->WaitFor("1 matches")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "▸    claude      Feb 10  spotter             start phoenix in background")) << t->Screen();
  t->Key("down");  // focus to the list
  ASSERT_TRUE(t->WaitFor("/ edit search")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "search: phoenix"));
  // Operator words are plain words: "phoenix OR nothingmatches" finds nothing.
  t->Key("/");
  t->Send(" OR nothingmatcheshere");
  ASSERT_TRUE(t->WaitFor("No matches.")) << t->Screen();
  for (int i = 0; i < 23; ++i) t->Key("backspace");
  ASSERT_TRUE(t->WaitFor("1 matches")) << t->Screen();
  t->Key("enter");
  // Narrowed to the selected row's project, then back to all.
  t->Key("tab");
  ASSERT_TRUE(t->WaitFor("project: spotter")) << t->Screen();
  t->Key("tab");
  ASSERT_TRUE(t->WaitFor("Vellumark Resume · all projects  ·")) << t->Screen();
  // esc leaves global search for the projects view, cleared.
  t->Key("esc");
  ASSERT_TRUE(t->WaitFor("p filter projects")) << t->Screen();
  t->Key("q");
  EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
  EXPECT_EQ(AgentArgs(), "");
}

TEST_F(BrowserTest, SearchCommand) {
  LayOutStore();
  Reindex();
  // The words seed the query; a word from a fixture is found with a
  // highlighted snippet, and its preview shows its first prompt.
  auto t = Start({"search", "  go.mod ", " toolchain "});
  ASSERT_TRUE(t->WaitFor("Vellumark Search · all projects")) << t->Screen();
  ASSERT_TRUE(t->WaitFor("1 matches")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "/ go.mod toolchain")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "esc quit · tab this project · enter browse results")) << t->Screen();
  t->Key("enter");
  ASSERT_TRUE(t->WaitFor("esc quit · q quit")) << t->Screen();
  auto [r, c] = t->Find("claude-code ");
  EXPECT_GE(r, 0) << t->Screen();
  t->Key("space");
  ASSERT_TRUE(t->WaitFor("Preview")) << t->Screen();
  EXPECT_TRUE(t->WaitFor("go.mod")) << t->Screen();
  t->Key("q");
  ASSERT_TRUE(t->WaitFor("esc quit · q quit")) << t->Screen();
  t->Key("esc");
  EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
  EXPECT_FALSE(t->AltScreen());
  EXPECT_EQ(AgentArgs(), "");

  // Picked from search, the session resumes as through `resume`.
  auto u = Start({"search", "phoenix", "--no-cloud-sync"});
  ASSERT_TRUE(u->WaitFor("1 matches")) << u->Screen();
  u->Key("down");
  u->Key("r");
  ASSERT_TRUE(u->WaitFor("Resume into which agent?")) << u->Screen();
  ASSERT_TRUE(u->WaitFor(" ▸ Claude Code")) << u->Screen();
  u->Key("enter");
  EXPECT_EQ(u->WaitExit(), 0) << u->Screen();
  EXPECT_TRUE(Contains(AgentArgs(), "--resume ")) << AgentArgs();

  // Without a terminal the browser cannot start.
  auto r2 = RunCLI(env, {"search", "phoenix"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_TRUE(Contains(r2.err, "search failed: standard input is not a terminal")) << r2.err;
}

TEST_F(BrowserTest, DeleteConfirmations) {
  LayOutStore();
  HomeSessions();
  Reindex();
  auto t = Start({"resume", "--no-cloud-sync"});
  ASSERT_TRUE(t->WaitFor("create the beads")) << t->Screen();
  t->Key("down");
  t->Key("d");
  ASSERT_TRUE(t->WaitFor("Remove from the index?")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "Session: create the beads"));
  EXPECT_TRUE(Contains(t->Screen(), "Removes this session from resume and search."));
  EXPECT_TRUE(Contains(t->Screen(), "Delete?  y / N"));
  t->Key("n");
  ASSERT_TRUE(t->WaitFor("q quit")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "create the beads"));
  t->Key("d");
  ASSERT_TRUE(t->WaitFor("Delete?  y / N")) << t->Screen();
  t->Key("y");
  ASSERT_TRUE(t->WaitGone("create the beads")) << t->Screen();
  // The cursor moved to the row that took its place.
  EXPECT_TRUE(Contains(t->Screen(), "▸    claude      Feb 10  mix phx.server")) << t->Screen();

  // A project delete counts the project's indexed sessions.
  t->Key("tab");
  ASSERT_TRUE(t->WaitFor("p filter projects")) << t->Screen();
  auto [r, c] = t->Find("project  claude 2");
  ASSERT_GE(r, 0) << t->Screen();
  // One key per row, each move awaited: keys sent faster than the redraws
  // would run past the row.
  for (int step = 0; step < 40 && !Contains(t->Row(r), "▸"); ++step) {
    auto [from, fc] = t->Find("▸");
    ASSERT_GE(from, 0) << t->Screen();
    ASSERT_LT(from, r) << "the cursor passed the project row\n" << t->Screen();
    t->Key("down");
    auto cursor_row = [](const std::string& screen) {
      auto at = screen.find("▸");
      return at == std::string::npos ? -1 : static_cast<int>(std::count(screen.begin(), screen.begin() + at, '\n'));
    };
    ASSERT_TRUE(t->WaitUntil([&](const std::string& screen) { return cursor_row(screen) > from; }))
        << "the cursor did not move down from row " << from << "\n" << t->Screen();
  }
  ASSERT_TRUE(Contains(t->Row(r), "▸")) << t->Screen();
  t->Key("d");
  ASSERT_TRUE(t->WaitFor("Removes all 2 indexed session(s) in this project from resume and search.")) << t->Screen();
  t->Key("y");
  ASSERT_TRUE(t->WaitFor("10 projects")) << t->Screen();
  EXPECT_FALSE(Contains(t->Screen(), "project  claude"));
  // Going home shows none of the deleted rows.
  t->Key("tab");
  ASSERT_TRUE(t->WaitFor("No sessions match.")) << t->Screen();
  t->Key("q");
  EXPECT_EQ(t->WaitExit(), 0);
  auto st = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*(*st)->Count(), 14 - 3);
}

TEST_F(BrowserTest, SignalsAndResizes) {
  LayOutStore();
  HomeSessions();
  Reindex();
  for (int sig : {SIGTERM, SIGHUP}) {
    auto t = Start({"resume"});
    ASSERT_TRUE(t->WaitFor("q quit")) << t->Screen();
    // Small and tiny sizes keep every line within the width.
    for (auto [w, h] : std::vector<std::pair<int, int>>{{40, 10}, {15, 3}, {200, 60}, {19, 5}, {60, 20}}) {
      t->Resize(w, h);
    }
    ASSERT_TRUE(t->WaitFor("Vellumark Resume")) << t->Screen();
    for (const auto& row : t->Rows()) EXPECT_LE(row.size(), 60u * 3) << row;
    t->Signal(sig);
    t->WaitExit();
    EXPECT_TRUE(t->Exited()) << sig;
    EXPECT_FALSE(t->AltScreen()) << sig;
    EXPECT_TRUE(t->CursorVisible()) << sig;
    EXPECT_TRUE(Contains(t->Raw(), "\x1b[?1049l")) << sig;
  }
}

TEST_F(BrowserTest, CloudRowsBesideLocalOnes) {
  HomeSessions();
  Reindex();
  auto st = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(st.ok());
  auto home = (*st)->GetSession("claude", kShortID);
  ASSERT_TRUE(home.ok() && home->has_value());
  const std::string project = (**home).ProjectID;
  (*st)->Close();
  auto source = providers::claudecode::NewProvider()->GetAgentChatSession(Project(), "d6e0bada-1959-4eec-a9d2-0bfade768d8f", false);
  ASSERT_TRUE(source.ok() && *source);

  auto put = [&](std::string id, std::string sid, std::string proj, std::string agent, std::string title,
                 std::string owner, std::string device, std::string machine, std::string when) {
    cloudstandin::StoredSession c;
    c.id = id;
    c.project_id = proj;
    c.session_id = sid;
    c.project_name = proj == project ? "project" : "cloudproj";
    c.agent_name = agent;
    c.title = title;
    c.owner_email = owner;
    c.device_id = device;
    c.machine_name = machine;
    c.session_data = (*source)->SessionDataJSON();
    c.markdown = "notes about zebracloud migrations";
    c.created_at = when;
    c.updated_at = when;
    cloud.PutSession(c);
  };
  const std::string other = "c10d0000-4a5b-4c6d-8e7f-0123456789ab";
  // Another machine of another user, the same session as a local row, an
  // agent nobody registered, and a project only the cloud knows.
  put("srv-1", other, project, "Claude Code", "cloud only \x1b[31msession", "ana@example.com", "dev-other", "laptop",
      "2026-12-01T10:00:00Z");
  put("srv-2", kShortID, project, "Claude Code", "duplicate of a local row", "dev@example.com", "dev-mine", "desk",
      "2026-12-02T10:00:00Z");
  put("srv-3", "d0d0d0d0-4a5b-4c6d-8e7f-0123456789ab", project, "Mystery Agent", "unknown agent row", "dev@example.com",
      "dev-other", "laptop", "2026-12-03T10:00:00Z");
  put("srv-4", "e0e0e0e0-4a5b-4c6d-8e7f-0123456789ab", "cloudproj-id", "Claude Code", "far away", "ana@example.com",
      "dev-other", "laptop", "2026-12-04T10:00:00Z");
  LogIn();

  auto t = Start({"resume", "--no-cloud-sync"});
  ASSERT_TRUE(t->WaitFor("cloud only session")) << t->Screen();
  std::string screen = t->Screen();
  EXPECT_FALSE(Contains(screen, "duplicate of a local row")) << screen;
  EXPECT_FALSE(Contains(screen, "unknown agent row")) << screen;
  EXPECT_FALSE(Contains(screen, "Log into Vellumark Cloud")) << screen;
  EXPECT_TRUE(Contains(screen, "  ☁  claude      Dec 1  cloud only session  · ana")) << screen;
  EXPECT_TRUE(Contains(screen, "cloud only session  · ana")) << screen;
  EXPECT_TRUE(Contains(screen, "m machine")) << screen;
  auto [cr, cc] = t->Find("☁");
  ASSERT_GE(cr, 0);
  EXPECT_EQ(t->Attrs(cr, cc).fgIndex, 39);

  // The machine filter: all, this machine, then the others by device ID
  // (the desk uploaded the duplicate of a local row).
  t->Key("m");
  ASSERT_TRUE(t->WaitFor("machine: local only")) << t->Screen();
  EXPECT_FALSE(Contains(t->Screen(), "cloud only session"));
  t->Key("m");
  ASSERT_TRUE(t->WaitFor("machine: desk")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "No sessions match."));
  t->Key("m");
  ASSERT_TRUE(t->WaitFor("machine: laptop")) << t->Screen();
  EXPECT_FALSE(Contains(t->Screen(), "mix phx.server"));
  EXPECT_TRUE(Contains(t->Screen(), "cloud only session"));

  // The cloud row's preview is fetched and rendered.
  t->Key("space");
  ASSERT_TRUE(t->WaitFor("Phoenix server is starting in the background.")) << t->Screen();
  EXPECT_TRUE(Contains(t->Row(0), "Preview · claude      · cloud only session")) << t->Row(0);
  t->Key("esc");
  ASSERT_TRUE(t->WaitFor("m machine")) << t->Screen();

  // Cloud delete: its own confirmation, then the row is gone here and there.
  t->Key("d");
  ASSERT_TRUE(t->WaitFor("Delete from Vellumark Cloud?")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "Cloud session: cloud only session"));
  EXPECT_TRUE(Contains(t->Screen(), "Deletes this session from Vellumark Cloud."));
  t->Key("y");
  ASSERT_TRUE(t->WaitGone("cloud only session")) << t->Screen();
  EXPECT_FALSE(cloud.GetSession(project, other).has_value());

  // The cloud-only project is listed beside the local one.
  t->Key("tab");
  ASSERT_TRUE(t->WaitFor("cloudproj")) << t->Screen();
  auto [pr, pc] = t->Find("cloudproj");
  ASSERT_GE(pr, 0) << t->Screen();
  EXPECT_TRUE(Contains(t->Row(pr), "☁")) << t->Row(pr);
  EXPECT_TRUE(Contains(t->Row(pr), "claude 1")) << t->Row(pr);

  // Global search asks the cloud too.
  t->Key("/");
  t->Send("zebracloud");
  ASSERT_TRUE(t->WaitFor("2 matches")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "▸ ☁  claude      Dec 4  cloudproj           notes about zebracloud migrations  · ana"))
      << t->Screen();
  t->Key("enter");
  ASSERT_TRUE(t->WaitFor("/ edit search")) << t->Screen();
  t->Key("q");
  EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
}

TEST_F(BrowserTest, CloudFailuresKeepLocalRows) {
  HomeSessions();
  Reindex();
  LogIn();
  for (int status : {401, 500}) {
    cloud.ClearScripts();
    cloud.Script("GET", "/api/v1/projects", cloudstandin::ScriptedResponse(status, "{\"success\":false}"));
    cloud.Script("POST", "/api/v1/search", cloudstandin::ScriptedResponse(200, "not json"));
    auto t = Start({"resume", "--no-cloud-sync"});
    ASSERT_TRUE(t->WaitFor("mix phx.server doesnt seem to start")) << t->Screen();
    t->Key("/");
    t->Send("phoenix");
    t->Key("enter");
    ASSERT_TRUE(t->WaitFor("search: phoenix")) << t->Screen();
    ASSERT_TRUE(t->WaitFor("3 matches")) << t->Screen();
    t->Key("q");
    EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
  }
  // A cloud call that hangs never holds up quitting.
  cloud.ClearScripts();
  cloud.HoldRequests("GET", "/api/v1/projects");
  auto t = Start({"resume", "--no-cloud-sync"});
  ASSERT_TRUE(t->WaitFor("mix phx.server doesnt seem to start")) << t->Screen();
  ASSERT_TRUE(cloud.WaitForInFlight(1, 10s));
  t->Key("j");
  t->Key("q");
  EXPECT_EQ(t->WaitExit(3s), 0) << t->Screen();
  cloud.ReleaseRequests();
}

TEST_F(BrowserTest, SessionWithoutAgentOpensThePicker) {
  HomeSessions();
  Reindex();
  auto t = Start({"resume", "--session", kShortID, "--no-cloud-sync"});
  ASSERT_TRUE(t->WaitFor("Resume into which agent?   mix phx.server doesnt seem to start")) << t->Screen();
  // Back from the picker is the home list.
  t->Key("esc");
  ASSERT_TRUE(t->WaitFor("tab all-projects")) << t->Screen();
  t->Key("q");
  EXPECT_EQ(t->WaitExit(), 0);
  EXPECT_EQ(AgentArgs(), "");

  // With the agent given, `r` resumes at once without the picker.
  auto u = Start({"resume", "claude", "--no-cloud-sync"});
  ASSERT_TRUE(u->WaitFor("tab all-projects")) << u->Screen();
  u->Key("G");
  u->Key("r");
  EXPECT_EQ(u->WaitExit(), 0) << u->Screen();
  EXPECT_EQ(AgentArgs(), "--resume " + kShortID + "\n");
}

// The agents' install checks run behind the first frame: a `--version` that
// has not answered holds up neither the list nor quitting (the probe ends
// with the browser), and only the target picker waits for it. Nor does
// Cursor Cloud's check, a web request, hold up quitting.
TEST_F(BrowserTest, InstallChecksRunBehindTheFirstFrame) {
  HomeSessions();
  Reindex();
  const fs::path release = env.root() / "release", started = env.root() / "probe-started";
  testing::WriteScript(env.root() / "bin/claude",
                       "#!/bin/sh\n"
                       "case \"$1\" in --version|-v|version)\n"
                       "  echo $$ > '" + started.string() + "'\n"
                       "  while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
                       "  echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                       "echo \"$@\" >> '" + (env.root() / "agent-args").string() + "'\n");
  auto probing = [&] {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (fs::exists(started) && !testing::ReadFile(started).empty()) return std::stoi(testing::ReadFile(started));
      usleep(20000);
    }
    return -1;
  };
  // Gone, or a zombie waiting for a reaper: either way no longer running.
  auto ended = [](int pid) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
      std::string text = fs::exists(stat) ? testing::ReadFile(stat) : "";
      if (text.empty() || text.find(") Z ") != std::string::npos) return true;
      usleep(20000);
    }
    return false;
  };

  auto t = Start({"resume", "--no-cloud-sync"});
  ASSERT_GT(probing(), 0) << "the check never started";
  ASSERT_TRUE(t->WaitFor("q quit")) << t->Screen();
  EXPECT_TRUE(Contains(t->Screen(), "mix phx.server doesnt seem to start")) << t->Screen();
  t->Key("r");
  ASSERT_TRUE(t->WaitFor("Checking which agents are installed…")) << t->Screen();
  t->Key("enter");  // nothing to choose yet
  testing::WriteFile(release, "");
  ASSERT_TRUE(t->WaitFor(" ▸ Claude Code (same agent — native resume)")) << t->Screen();
  EXPECT_FALSE(Contains(t->Screen(), "Checking which agents")) << t->Screen();
  t->Key("enter");
  EXPECT_EQ(t->WaitExit(), 0) << t->Screen();
  EXPECT_EQ(AgentArgs(), "--resume d6e0bada-1959-4eec-a9d2-0bfade768d8f\n");

  fs::remove(release);
  fs::remove(started);
  env.SetEnv("CURSOR_API_KEY", "key-for-the-stand-in");
  env.SetEnv("VELLUMARK_CURSOR_API_URL", cloud.URL());
  cloud.HoldRequests("GET", "/v1/me");
  auto u = Start({"search", "--no-cloud-sync"});
  int pid = probing();
  ASSERT_GT(pid, 0) << "the check never started";
  ASSERT_TRUE(u->WaitFor("Vellumark Search")) << u->Screen();
  ASSERT_TRUE(cloud.WaitForInFlight(1, 10s)) << "the Cursor Cloud check never asked";
  u->Key("esc");
  EXPECT_EQ(u->WaitExit(), 0) << u->Screen();
  EXPECT_TRUE(ended(pid)) << "the unanswered probe outlived the browser";
  cloud.ReleaseRequests();
}

}  // namespace
}  // namespace vellumark
