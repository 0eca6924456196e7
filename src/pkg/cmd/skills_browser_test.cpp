// The skills browser's model driven message by message: the run polling
// rule, cursors over lists that change under them, layouts at odd sizes.
// What it looks like on a terminal is tested end to end in
// src/main/skills_browser_test.cpp.
#include "pkg/cmd/skills_browser.h"

#include <gtest/gtest.h>

#include "pkg/encoding/text.h"
#include "testing/testenv.h"

namespace vellumark::cmd {
namespace {

using namespace std::chrono_literals;
using testing::TestEnv;

// Every leaf of a command batch.
void Flatten(const tui::Cmd& c, std::vector<const tui::Cmd*>& out) {
  for (const auto& b : c.batch) Flatten(b, out);
  if (c.run || c.quit) out.push_back(&c);
}

struct Counts {
  int polls = 0;    // 4 s run poll timers
  int work = 0;     // commands run off the UI task (fetches, loads, actions)
  int spinner = 0;  // spinner ticks
};

Counts Count(const tui::Cmd& c) {
  std::vector<const tui::Cmd*> leaves;
  Flatten(c, leaves);
  Counts n;
  for (const auto* l : leaves) {
    if (l->tick && l->delay == std::chrono::seconds(4)) n.polls++;
    else if (l->tick) n.spinner++;
    else if (l->run) n.work++;
  }
  return n;
}

cloud::Run MakeRun(std::string id, std::string status) {
  cloud::Run r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  return r;
}

skills::SkillView View(std::string name, std::string state, std::string md = "text") {
  skills::SkillView v;
  v.Row.Name = std::move(name);
  v.Row.State = std::move(state);
  v.Row.SkillMd = std::move(md);
  v.Row.Trigger = std::string(100, 't');
  return v;
}

class SkillsModel : public ::testing::Test {
 protected:
  std::unique_ptr<SkillsTUI> Model(int w = 80, int h = 24) {
    SkillsTUIOptions o;
    o.engine = std::make_shared<const skills::Engine>(
        env.project().string(), [] { return core::Result<std::vector<cloud::SkillRow>>(std::vector<cloud::SkillRow>{}); },
        [](const std::string&, const std::string&) { return core::Error(); });
    auto m = std::make_unique<SkillsTUI>(std::move(o));
    m->Update(tui::WindowSizeMsg{w, h});
    return m;
  }
  tui::Cmd Key(SkillsTUI& m, const std::string& name) { return m.Update(tui::KeyMsg{name, ""}); }

  TestEnv env;
};

TEST_F(SkillsModel, OnePollChainWhileARunIsUnfinished) {
  auto m = Model();
  // An empty first load opens Run Activity and fetches the runs once.
  Counts first = Count(m->Update(SkillsLoadedMsg{}));
  EXPECT_EQ(m->tab, tabRunActivity);
  EXPECT_TRUE(m->runsLoading);
  EXPECT_EQ(first.work, 1);

  std::vector<cloud::Run> running = {MakeRun("a", "running")};
  Counts c = Count(m->Update(RunsFetchedMsg{running, {}}));
  EXPECT_EQ(c.polls, 1);
  EXPECT_TRUE(m->runsPolling);
  EXPECT_EQ(m->status, "");

  // Refreshes while a poll is pending fetch at once but add no timer.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Count(Key(*m, "r")).work, 1);
    EXPECT_EQ(Count(m->Update(RunsFetchedMsg{running, {}})).polls, 0);
  }
  // The tick fetches; a failed poll (401 included) is retried by one timer
  // and says nothing.
  EXPECT_EQ(Count(m->Update(RunsPollTickMsg{})).work, 1);
  Counts failed = Count(m->Update(RunsFetchedMsg{{}, core::Error::New("not authenticated to Vellumark Cloud")}));
  EXPECT_EQ(failed.polls, 1);
  EXPECT_EQ(m->status, "");
  EXPECT_EQ(m->runs.size(), 1u);
  EXPECT_EQ(Count(m->Update(RunsPollTickMsg{})).work, 1);

  // Every run final: the library reloads and polling stops.
  Counts done = Count(m->Update(RunsFetchedMsg{{MakeRun("a", "done")}, {}}));
  EXPECT_EQ(done.polls, 0);
  EXPECT_EQ(done.work, 1);
  EXPECT_EQ(m->status, "Run complete — refreshing your library…");
  EXPECT_FALSE(m->runsPolling);
  // A tick that arrives after that starts nothing.
  EXPECT_EQ(Count(m->Update(RunsPollTickMsg{})).work, 0);
  // A failed explicit fetch reports and never polls.
  Key(*m, "r");
  Counts explicitFail = Count(m->Update(RunsFetchedMsg{{}, core::Error::New("boom")}));
  EXPECT_EQ(explicitFail.polls, 0);
  EXPECT_EQ(m->status, "Failed to load runs: boom");
}

TEST_F(SkillsModel, RunsListShrinkingUnderTheCursor) {
  auto m = Model(80, 10);
  m->Update(SkillsLoadedMsg{});
  std::vector<cloud::Run> many;
  for (int i = 0; i < 9; ++i) many.push_back(MakeRun("r" + std::to_string(i), "done"));
  m->Update(RunsFetchedMsg{many, {}});
  Key(*m, "end");
  EXPECT_EQ(m->runsCursor, 8);
  EXPECT_EQ(m->runsTop, 6);  // three rows fit in ten lines
  m->Update(RunsFetchedMsg{{MakeRun("x", "done"), MakeRun("y", "weird")}, {}});
  ASSERT_NE(m->SelectedRun(), nullptr);
  EXPECT_EQ(m->SelectedRun()->ID, "y");
  std::string view = m->View();
  EXPECT_NE(view.find("▸ "), std::string::npos);
  // An unknown status counts as unfinished and marks the tab live.
  EXPECT_TRUE(m->AnyRunInProgress());
  EXPECT_NE(m->RenderTabBar().find(" ● live"), std::string::npos);
  EXPECT_NE(RunStatusBadge("weird").find("\x1b[38;5;240m"), std::string::npos);
  // The detail of a run that has left the list keeps its body, without a badge.
  Key(*m, "enter");
  m->Update(RunsFetchedMsg{{MakeRun("x", "done")}, {}});
  EXPECT_EQ(m->RenderRunDetail().rfind("\x1b[1mRun detail\x1b[0m\n", 0), 0u);
}

TEST_F(SkillsModel, LibraryCursorFilterAndPreviewSnapshot) {
  auto m = Model();
  std::vector<skills::SkillView> views = {View("alpha", "ready", "old body"), View("beta", "review"), View("gamma", "ready")};
  m->Update(SkillsLoadedMsg{views, {}});
  EXPECT_EQ(m->tab, tabLibrary);
  Key(*m, "down");
  Key(*m, "down");
  // A filter with no rows; the cursor follows the list it shows.
  for (const char* f : {"review", "ready", "installed"}) {
    Key(*m, "a");
    EXPECT_EQ(m->filter, f);
  }
  EXPECT_TRUE(m->filtered.empty());
  EXPECT_NE(m->View().find("  No skills match this filter."), std::string::npos);
  EXPECT_NE(m->View().find("0 skills"), std::string::npos);
  Key(*m, "u");
  EXPECT_EQ(m->status, "This skill isn't installed locally.");
  Key(*m, "a");
  EXPECT_EQ(m->filter, "");

  // A reload keeps the selection on its name and does not touch an open preview.
  Key(*m, "home");
  Key(*m, "space");
  ASSERT_TRUE(m->previewing);
  std::vector<skills::SkillView> reloaded = {View("zeta", "ready"), View("alpha", "ready", "new body")};
  m->Update(SkillsLoadedMsg{reloaded, {}});
  EXPECT_NE(m->View().find("old body"), std::string::npos);
  EXPECT_EQ(m->View().find("new body"), std::string::npos);
  EXPECT_EQ(m->SelectedSkill()->Row.Name, "alpha");
  // Code wider than the window scrolls sideways.
  Key(*m, "esc");
  Key(*m, "up");
  m->Update(SkillsLoadedMsg{{View("wide", "ready", "```\n" + std::string(200, 'w') + "\n```\n")}, {}});
  Key(*m, "space");
  Key(*m, "l");
  EXPECT_EQ(m->reader.XOffset(), 6);
  // A later empty load does not switch tabs.
  Key(*m, "esc");
  m->Update(SkillsLoadedMsg{});
  EXPECT_EQ(m->tab, tabLibrary);
  EXPECT_NE(m->View().find("No generated skills yet."), std::string::npos);
}

TEST_F(SkillsModel, RowsAndSizes) {
  struct Case {
    int width;
    std::string viewMode;
    std::string name;
    std::string wantName;
    size_t wantTrigger;  // characters of the trigger shown, "…" included
  };
  std::string n34(34, 'n'), n35(35, 'n');
  for (const Case& c : {Case{80, "sparse", n34, n34, 72}, Case{80, "sparse", n35, std::string(33, 'n') + "…", 72},
                        Case{61, "dense", "s", "s" + std::string(33, ' '), 0}, Case{62, "dense", "s", "s", 1},
                        Case{10, "dense", "s", "s", 19}}) {
    auto m = Model(c.width, 24);
    m->viewMode = c.viewMode;
    std::string row = m->RenderSkillRow(View(c.name, "ready"), false);
    EXPECT_NE(row.find(c.wantName), std::string::npos) << c.width << " " << c.name;
    size_t ts = row.find("ttt");
    size_t shown = 0;
    if (ts != std::string::npos) {
      std::string tail = row.substr(ts);
      shown = encoding::RuneCount(tail.substr(0, tail.find('\x1b')));
    }
    if (c.wantTrigger == 1) {
      EXPECT_NE(row.find("…"), std::string::npos);  // one character: just the ellipsis
    } else {
      EXPECT_EQ(shown, c.wantTrigger) << c.width << " " << c.viewMode;
    }
  }
  // Narrow windows lay the frame out at 80 columns; short ones keep a
  // viewport of one line.
  auto m = Model(10, 3);
  EXPECT_EQ(m->LineWidth(), 80);
  EXPECT_EQ(m->reader.Height(), 1);
  EXPECT_EQ(m->ListHeight(), 1);
}

TEST(SkillsRunText, DurationsAndScopes) {
  auto at = [](const char* s) {
    encoding::SysTime t;
    EXPECT_TRUE(encoding::ParseRFC3339(s, t));
    return t;
  };
  auto now = at("2026-01-02T04:00:00Z");
  struct Case {
    std::string status, started, ended, updated, want;
  };
  for (const Case& c : {Case{"running", "", "", "", "—"},
                        Case{"running", "garbage", "", "", "—"},
                        Case{"done", "2026-01-02T03:00:00Z", "2026-01-02T03:00:59.9Z", "", "59s"},
                        Case{"done", "2026-01-02T03:00:00Z", "2026-01-02T03:01:00Z", "", "1m 0s"},
                        Case{"done", "2026-01-02T03:00:00Z", "2026-01-02T02:00:00Z", "", "0s"},
                        Case{"running", "2026-01-02T03:57:55Z", "", "2026-01-02T03:58:00Z", "2m 5s"},
                        Case{"failed", "2026-01-02T03:00:00Z", "", "2026-01-02T04:02:05Z", "62m 5s"}}) {
    cloud::Run r = MakeRun("id", c.status);
    r.StartedAt = c.started;
    r.EndedAt = c.ended;
    r.UpdatedAt = c.updated;
    EXPECT_EQ(FmtRunDuration(r, now), c.want) << c.status << " " << c.started;
  }
  EXPECT_EQ(RunScopeLabel("p-1", {"a"}), "p-1");
  EXPECT_EQ(RunScopeLabel("", {}), "all projects");
  EXPECT_EQ(RunScopeLabel("", {"a", "b", "c"}), "3 projects");
}

}  // namespace
}  // namespace vellumark::cmd
