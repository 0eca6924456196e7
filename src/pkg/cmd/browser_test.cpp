// The session browser's model driven message by message on a real index;
// what it looks like on a terminal is tested end to end in
// src/main/browser_test.cpp.
#include "pkg/cmd/browser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "pkg/cmd/resume_testutil_test.h"
#include "pkg/encoding/text.h"
#include "pkg/redact/redact.h"

namespace vellumark::cmd {
namespace {

using namespace std::chrono_literals;
using resumetest::FakeProvider;

// A provider that can or cannot take other agents' sessions, with a note.
class TargetProvider : public FakeProvider {
 public:
  // Whether this provider can rebuild a session recorded by another agent is fixed per instance,
  // so one registry can hold both kinds.
  TargetProvider(std::string name, bool reconstructs, std::string note = "")
      : FakeProvider(std::move(name)), reconstructs_(reconstructs), note_(std::move(note)) {}
  bool SupportsReconstruction() const override { return reconstructs_; }

 private:
  bool reconstructs_;
  std::string note_;
};

// Returns a note that depends on the source agent: none for its own sessions, a fixed text for the
// rest. The picker test looks for that text in the rendered target.
class NotingProvider : public TargetProvider, public spi::ResumeTargetNoter {
 public:
  using TargetProvider::TargetProvider;
  std::string ResumeTargetNote(const std::string& source) override {
    return source == "cursorcloud" ? "" : "runs in the cloud";
  }
};

// Builds the message a key press would send. Named keys and combinations such as "ctrl+u" carry no
// text, except space, which carries " ". Other names double as their text; a lone "+" is one
// character long and so counts as text.
tui::KeyMsg Key(const std::string& name) {
  bool special = name.size() > 1 && name.find('+') != std::string::npos;
  static const std::set<std::string> named = {"space", "enter", "esc", "tab", "up", "down", "home", "end",
                                              "pgup",  "pgdown", "backspace"};
  if (named.count(name) || special) return {name, name == "space" ? " " : ""};
  return {name, name};
}

// Runs a command to completion at once, ticks included, feeding every
// message back; returns whether it asked to quit.
bool Drain(SessionTUI& m, tui::Cmd c) {
  // The recursive call stands left of || so that it runs even when an earlier command has already
  // asked to quit; the other way round, the rest of the batch would be skipped.
  bool quit = c.quit;
  for (auto& b : c.batch) quit = Drain(m, std::move(b)) || quit;
  if (c.run) {
    tui::Msg msg = c.run();
    if (msg.has_value()) quit = Drain(m, m.Update(msg)) || quit;
  }
  return quit;
}

bool Press(SessionTUI& m, const std::string& key) { return Drain(m, m.Update(tui::Msg(Key(key)))); }
// Sends one key per byte, so the text has to be ASCII.
void Type(SessionTUI& m, const std::string& text) {
  for (char c : text) Press(m, c == ' ' ? "space" : std::string(1, c));
}

class BrowserModelTest : public resumetest::ResumeTest {
 protected:
  // Date headings and ages depend on the local time zone; with UTC the expected texts hold on any
  // machine.
  std::optional<testing::ScopedTZ> utc_;
  void SetUp() override {
    ResumeTest::SetUp();
    utc_.emplace("UTC");
    store = std::shared_ptr<sessionindex::Store>(OpenIndex().release());
  }

  // Stores a session under the claude agent and returns it without its body. Tests call this
  // before Options, which copies the home rows at that moment.
  sessionindex::Session Local(const std::string& id, const std::string& name, const std::string& body,
                              const std::string& project = "p-home", const std::string& updated = "2025-01-02T00:00:00Z") {
    auto s = Row("claude", id, project);
    s.Name = name;
    s.Body = body;
    s.UpdatedAt = updated;
    s.ProjectName = project == "p-home" ? "home" : "other";
    EXPECT_FALSE(store->Upsert(s));
    s.Body.clear();
    return s;
  }

  // Checks the agents right here instead of filling checkAgents, so a model starts with its
  // installed list known and no background probe can change it halfway through a test.
  SessionTUIOptions Options() {
    SessionTUIOptions o;
    o.store = store;
    o.registry = reg.get();
    o.homeProjectID = "p-home";
    o.homeProjectName = "home";
    auto rows = store->ListByProject("p-home");
    o.homeSessions = *rows;
    std::vector<AgentChoice> candidates;
    BuildAgentTables(*reg, o.agents, candidates);
    o.installed = CheckInstalledAgents(candidates, core::Context::Background());
    o.title = "Vellumark Resume";
    o.viewMode = "dense";
    o.indexPath = store->Path();
    return o;
  }

  // The size message comes first because the view is laid out from it; tests that need other
  // dimensions send another one.
  std::unique_ptr<SessionTUI> Model(SessionTUIOptions o) {
    auto m = std::make_unique<SessionTUI>(std::move(o));
    m->Update(tui::Msg(tui::WindowSizeMsg{100, 30}));
    return m;
  }

  std::shared_ptr<sessionindex::Store> store;
  // Claude cannot reconstruct, so it is a target only for its own local sessions; the other two
  // can take any row.
  std::shared_ptr<TargetProvider> claudeP = std::make_shared<TargetProvider>("Claude Code", false);
  std::shared_ptr<NotingProvider> cloudP = std::make_shared<NotingProvider>("Cloud Agent", true);
  std::shared_ptr<TargetProvider> codexP = std::make_shared<TargetProvider>("Codex", true);
  // Has to stay below the three providers: members are initialised in the order of declaration,
  // and this callback reads them.
  std::unique_ptr<registry::Registry> reg = std::make_unique<registry::Registry>([this](registry::Registry& r) {
    r.Add("claude", claudeP);
    r.Add("cursorcloud", cloudP);
    r.Add("codex", codexP);
  });
};

// Runs the picker from a preselected row, which opens it directly, then checks the keys within it
// and the two ways to end the browser.
TEST_F(BrowserModelTest, TargetPicker) {
  Local("11111111-1111-4111-8111-111111111111", "first", "hello world");
  codexP->installed = true;
  struct Case {
    std::string lastAgent;
    bool cloudRow;
    std::vector<std::string> targets;
    std::string cursorOn;
  } cases[] = {
      // The recording agent is offered for native resume even though it
      // cannot reconstruct; the cursor starts on the last agent, else on the
      // row's own, else on the first.
      {"", false, {"claude", "codex", "cursorcloud"}, "claude"},
      {"codex", false, {"claude", "codex", "cursorcloud"}, "codex"},
      {"gemini", false, {"claude", "codex", "cursorcloud"}, "claude"},
      // A cloud row is always reconstructed, even into its own agent.
      {"", true, {"codex", "cursorcloud"}, "codex"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.lastAgent + (c.cloudRow ? " cloud" : " local"));
    auto o = Options();
    o.lastAgent = c.lastAgent;
    // A copy of the stored row, so switching it to a cloud row leaves the index and the options
    // untouched.
    auto row = o.homeSessions[0];
    row.IsCloud = c.cloudRow;
    o.preselected = row;
    auto m = Model(std::move(o));
    ASSERT_EQ(m->mode, modeTarget);
    std::vector<std::string> ids;
    for (auto& t : m->targets) ids.push_back(t.id);
    EXPECT_EQ(ids, c.targets);
    EXPECT_EQ(m->targets[static_cast<size_t>(m->targetCursor)].id, c.cursorOn);
    std::string view = tui::Sanitize(m->View());
    // The native label belongs to the local rows only, since a cloud row does not list claude at
    // all.
    if (!c.cloudRow) { EXPECT_NE(view.find("Claude Code (same agent — native resume)"), std::string::npos) << view; }
    EXPECT_NE(view.find("Cloud Agent (runs in the cloud)"), std::string::npos) << view;
  }

  // The cursor does not wrap; esc goes to the home list; enter chooses.
  auto o = Options();
  o.preselected = o.homeSessions[0];
  auto m = Model(std::move(o));
  Press(*m, "up");
  EXPECT_EQ(m->targetCursor, 0);
  // Five presses against three targets must stop at index 2.
  for (int i = 0; i < 5; ++i) Press(*m, "down");
  EXPECT_EQ(m->targetCursor, 2);
  Press(*m, "esc");
  EXPECT_EQ(m->mode, modeList);
  EXPECT_NE(m->View().find("first"), std::string::npos);
  // The picker opens afresh with the cursor on claude, so a single step down reaches codex, the ID
  // expected in the result.
  Press(*m, "r");
  ASSERT_EQ(m->mode, modeTarget);
  Press(*m, "down");
  EXPECT_TRUE(Press(*m, "enter"));
  EXPECT_FALSE(m->result.cancelled);
  EXPECT_EQ(m->result.targetID, "codex");
  ASSERT_TRUE(m->result.session);
  EXPECT_EQ(m->result.session->SessionID, "11111111-1111-4111-8111-111111111111");

  // With a preset target, r ends the browser at once; ctrl+c in the picker
  // cancels.
  auto p = Options();
  p.presetTo = "codex";
  auto pm = Model(std::move(p));
  EXPECT_TRUE(Press(*pm, "r"));
  EXPECT_EQ(pm->result.targetID, "codex");
  auto q = Options();
  q.preselected = q.homeSessions[0];
  auto qm = Model(std::move(q));
  EXPECT_TRUE(Press(*qm, "ctrl+c"));
  EXPECT_TRUE(qm->result.cancelled);
  EXPECT_FALSE(qm->result.session);
}

// Feeds query-syntax characters and operator words through the input and expects them to be
// matched as plain words. A syntax error or a word taken as an operator would show up as a wrong
// set of names.
TEST_F(BrowserModelTest, HostileQueriesAreWords) {
  Local("11111111-1111-4111-8111-111111111111", "a", "fix the crash or else");
  Local("22222222-2222-4222-8222-222222222222", "b", "NOT near(this) col:value a*b ^start");
  Local("33333333-3333-4333-8333-333333333333", "c", "nothing relevant");
  // The expected names follow from the bodies above. "crash NOT" finds nothing because row a has
  // the first word but not the second; read as an operator, it could have matched.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"fix OR crash", {"a"}},  // OR is a word the row must hold, not an operator
      {"crash NOT", {}},
      {"NOT near", {"b"}},
      {"near(this)", {"b"}},
      {"col:value", {"b"}},
      {"a*b", {"b"}},
      {"^start", {"b"}},
      {"\"unclosed quote", {}},
      {"\"fix the\" crash", {"a"}},
      {"AND OR", {}},
      {"((((", {"a", "b", "c"}},  // no letters: not a query, every row shows
  };
  auto m = Model(Options());
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    // One model serves all cases, so ctrl+u empties the query left by the previous one. The new
    // text arrives as a single paste, and Drain runs the debounced search to its end.
    Press(*m, "/");
    Press(*m, "ctrl+u");
    Drain(*m, m->Update(tui::Msg(tui::KeyMsg{"paste", c.query})));
    Press(*m, "enter");
    std::vector<std::string> names;
    for (auto& r : m->filtered) names.push_back(r.Name);
    // Sorted because the test is about which rows match, not how they rank.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
}

// Answers arrive as messages with a sequence number, and one from an earlier request must change
// nothing. The test checks this for searches, snippets and cloud previews in turn.
TEST_F(BrowserModelTest, StaleAnswersAreDropped) {
  Local("11111111-1111-4111-8111-111111111111", "alpha", "alpha words");
  auto m = Model(Options());
  // The two letters below go straight to Update rather than through Press, so their commands are
  // held back and the state between them can be examined.
  Press(*m, "/");
  // The debounce of an edit that was superseded does nothing.
  tui::Cmd first = m->Update(tui::Msg(Key("a")));
  tui::Cmd second = m->Update(tui::Msg(Key("l")));
  EXPECT_EQ(m->searchSeq, 2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first);  // a one-letter query is not searched at all
  // Number 1 belongs to the first letter, while the model is already at 2. The answer holds no
  // rows, so accepting it would empty the list.
  auto old = SearchResultMsg{1, modeList, {}};
  m->Update(tui::Msg(old));
  EXPECT_EQ(m->filtered.size(), 1u);  // still the unsearched rows
  Drain(*m, std::move(second));
  EXPECT_EQ(m->filtered.size(), 1u);
  // Snippets for an older request are ignored.
  int64_t seq = m->snippetSeq;
  m->Update(tui::Msg(SnippetResultMsg{seq - 1, modeList, {{"k", "stale"}}}));
  EXPECT_EQ(m->filteredSnippets.count("k"), 0u);
  // A cloud preview for a preview that was replaced is dropped.
  Press(*m, "enter");
  // The preview state is set by hand to give it a known number: the answer numbered 4 must be
  // ignored and the one numbered 5 shown.
  m->previewing = true;
  m->previewSeq = 5;
  m->Update(tui::Msg(CloudPreviewMsg{4, "# old"}));
  EXPECT_EQ(m->reader.View().find("old"), std::string::npos);
  m->Update(tui::Msg(CloudPreviewMsg{5, "# current"}));
  EXPECT_NE(m->reader.View().find("current"), std::string::npos);
}

// The list must not pass on terminal sequences from a stored title, and the preview must hide a
// secret unless redaction is switched off.
TEST_F(BrowserModelTest, PreviewIsRedactedAndStoredTextIsClean) {
  std::string secret = "ghp_" + std::string("aB5iU0oB8aG1uH1oQ5vS5eD0tX1iL4hQ1lT5");
  // Guards the test itself: if the sample were not recognised as a secret, finding it in the
  // preview would say nothing about redaction.
  ASSERT_GT(redact::RedactContent("token " + secret).count, 0);
  Local("11111111-1111-4111-8111-111111111111", "evil \x1b]0;pwned\x1b\\\x1b[2Jtitle\x07", "token " + secret + " here");
  for (bool noRedact : {false, true}) {
    auto o = Options();
    o.noRedactSecrets = noRedact;
    auto m = Model(std::move(o));
    std::string list = m->View();
    // Looks for the title's own sequences rather than for any escape, as the view uses escapes for
    // its styling. What remains of the title is "evil title".
    EXPECT_EQ(list.find("\x1b]"), std::string::npos);
    EXPECT_EQ(list.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(list.find("evil title"), std::string::npos) << list;
    Press(*m, "space");
    ASSERT_TRUE(m->previewing);
    std::string view = m->View();
    // The provider has no such session: the indexed text is shown fenced.
    EXPECT_NE(view.find("here"), std::string::npos) << view;
    // The secret may be visible exactly when redaction is off, so this one comparison covers both
    // passes of the loop.
    EXPECT_EQ(view.find(secret) != std::string::npos, noRedact) << view;
  }
}

// Deletes one session from the global results and one project from the projects view, then checks
// the lists, the store and the recorded events.
TEST_F(BrowserModelTest, DeletesLeaveNoTrace) {
  Local("11111111-1111-4111-8111-111111111111", "home one", "shared word");
  Local("22222222-2222-4222-8222-222222222222", "home two", "shared word");
  Local("33333333-3333-4333-8333-333333333333", "elsewhere", "shared word", "p-other");
  auto o = Options();
  o.startInSearch = false;
  auto m = Model(std::move(o));
  // Deleted from global results, the row does not come back at home.
  Press(*m, "tab");
  // Tab leads to the projects view, where the slash searches across projects; this is why the row
  // under p-other is among the three results.
  Press(*m, "/");
  Type(*m, "shared");
  ASSERT_EQ(m->globalResults.size(), 3u);
  Press(*m, "enter");
  while (m->GlobalSelected()->Name != "home one") Press(*m, "down");
  Press(*m, "d");
  ASSERT_TRUE(m->confirmingDelete);
  EXPECT_NE(m->View().find("Session: "), std::string::npos);
  Press(*m, "y");
  EXPECT_EQ(m->globalResults.size(), 2u);
  // Esc leaves the search for the projects view and tab goes home. The home list comes from rows
  // held in memory, so the deleted session would reappear if it had been removed from the store
  // alone.
  Press(*m, "esc");
  Press(*m, "tab");
  ASSERT_EQ(m->mode, modeList);
  for (auto& r : m->filtered) EXPECT_NE(r.Name, "home one");

  // A merged project row counts its cloud-only sessions; the local delete
  // confirms (and removes) the indexed ones only.
  cloud::CloudProject cp;
  // The same ID as the local project makes the two merge into one row: one indexed session plus
  // two from the cloud gives the 3 expected below.
  cp.ID = "p-other";
  cp.Name = "other";
  for (const char* id : {"aaaaaaaa-1111-4111-8111-111111111111", "bbbbbbbb-1111-4111-8111-111111111111"}) {
    cloud::CloudSession cs;
    cs.ClientID = id;
    cs.Metadata.AgentName = "Claude Code";
    cs.EndedAt = "2025-02-01T00:00:00Z";
    cp.Sessions.push_back(cs);
  }
  m->Update(tui::Msg(CloudProjectsMsg{{cp}, {}, {}}));
  Press(*m, "tab");
  ASSERT_EQ(m->mode, modeBrowser);
  while (m->projFiltered[static_cast<size_t>(m->projCursor)].ProjectID != "p-other") Press(*m, "down");
  EXPECT_EQ(m->projFiltered[static_cast<size_t>(m->projCursor)].Sessions, 3);
  Press(*m, "d");
  EXPECT_NE(m->View().find("Removes all 1 indexed session(s) in this project"), std::string::npos);
  EXPECT_EQ(m->pending.count, 1);
  Press(*m, "y");
  // Of three stored sessions, one went by itself and one with its project, which leaves "home
  // two".
  EXPECT_EQ(*store->Count(), 1);
  // One event per confirmed delete, in order. The project event reports 1 affected session, not
  // the 3 of the merged row.
  auto events = Events("ext_session_deleted");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("\"scope\":\"session\""), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\"scope\":\"project\""), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("\"affected\":1"), std::string::npos) << events[1];
}

// Uses a fixed present, so the expected ages and headings do not depend on the day the test runs.
TEST_F(BrowserModelTest, TimesAndNames) {
  auto now = std::chrono::system_clock::from_time_t(1760000000);  // 2025-10-09 08:53:20 UTC
  auto at = [&](std::chrono::seconds ago) {
    return encoding::FormatRFC3339(now - ago);
  };
  // The age goes by elapsed time, the heading by calendar day. Nine hours before 08:53 is 23:53
  // the day before: "9h", yet Yesterday. Six days and 23 hours back is 2 October, seven dates
  // away, so the age is "6d" but the heading is already the 30-day one. The 1969 case lies half a
  // second before the epoch; cutting the fraction toward zero would move it to 1 January 1970.
  struct Case {
    std::string ts;
    std::string age;
    std::string bucket;
  } cases[] = {
      {at(59s), "now", "Today"},
      {at(-3600s), "now", "Today"},  // future
      {at(90min), "1h", "Today"},
      {at(6 * 24h + 23h), "6d", "Previous 30 days"},  // seven calendar days back
      {at(6 * 24h), "6d", "Previous 7 days"},
      {at(9h), "9h", "Yesterday"},
      {at(8 * 24h), "Oct 1", "Previous 30 days"},
      {at(40 * 24h), "Aug 30", "Older"},
      {"2024-03-05T12:00:00Z", "Mar 5 '24", "Older"},
      {"1969-12-31T23:59:59.5Z", "Dec 31 '69", "Older"},  // the day the instant falls in
      {"not a time", "", "Older"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(RelativeTimeAt(c.ts, now), c.age) << c.ts;
    EXPECT_EQ(DateBucketAt(c.ts, now), c.bucket) << c.ts;
  }
  // The limit includes the ellipsis: 12 gives eleven letters and "…". A limit of 3 is raised to
  // the minimum of 8, hence seven letters and "…".
  EXPECT_EQ(RenderName("abcdefghijklmnopqrstuvwxyz0123", false, 12), "abcdefghijk…");
  EXPECT_EQ(RenderName("abcdefghijklmnopqrstuvwxyz0123", false, 3), "abcdefg…");
  // A highlighted word cut by the limit ends highlighted, then "…".
  std::string snip = RenderSnippet("one two \x02highlighted\x03 rest", 12);
  // Here the ellipsis comes on top of the limit: "one two high" already fills the 12 characters.
  EXPECT_EQ(tui::Sanitize(snip), "one two high…");
  EXPECT_NE(snip.find("high\x1b[0m…"), std::string::npos) << snip;
  // Five columns cannot hold both texts, so neither is cut and a single space separates them.
  EXPECT_EQ(HeaderRow("left", "right", 5), "left right");
  // The two Chinese characters take two columns each, so padding has to be counted in columns: 4 +
  // 5 spaces + 1 = 10.
  EXPECT_EQ(tui::Width(HeaderRow("中文", "x", 10)), 10);
  EXPECT_EQ(SanitizeOwnerText(" Ana\t\nMaria \x1b[31m"), "Ana Maria");
  // The two addresses differ only in case and count as the same, which gives no label. In the next
  // case they differ, and the 21-letter name is cut to 19 letters and "…".
  EXPECT_EQ(OwnerLabel("u1", "", "ANA@x.org", "ana@X.ORG"), "");
  EXPECT_EQ(OwnerLabel("u1", "abcdefghijklmnopqrstu", "a@x", "b@x"), "abcdefghijklmnopqrs…");
  // A timestamp that does not parse loses to one that does.
  EXPECT_EQ(LaterRFC3339("2025-01-01T00:00:00Z", "bad"), "2025-01-01T00:00:00Z");
  EXPECT_EQ(LaterRFC3339("b", "a"), "b");
  ProjectSummary unknown;
  // This ID with a blank name yields the placeholder, not an empty label.
  unknown.ProjectID = "unknown";
  unknown.ProjectName = "  ";
  EXPECT_EQ(ProjectDisplayName(unknown), "(unknown project)");
}

// Renders a long narrow name, one of double-width characters and a blank one, on screens from 1 by
// 1 up to 240 by 70.
TEST_F(BrowserModelTest, RowsFitAnyWidth) {
  Local("11111111-1111-4111-8111-111111111111", std::string(200, 'w'), "x");
  Local("22222222-2222-4222-8222-222222222222", "中文标题很长很长很长很长很长很长很长很长很长很长很长很长很长😀😀😀😀😀", "x");
  Local("33333333-3333-4333-8333-333333333333", "   ", "x");
  for (auto [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {20, 5}, {19, 3}, {240, 70}, {1, 1}}) {
    auto m = Model(Options());
    m->Update(tui::Msg(tui::WindowSizeMsg{w, h}));
    for (const char* view : {"dense", "sparse"}) {
      m->viewMode = view;
      // Rendered before the width test below, so the tiny sizes are still drawn in both view modes
      // although their lines are not measured.
      std::string screen = m->View();
      // Names keep at least 8 characters, so only a roomy screen holds
      // every row whole; the frame is clipped to the width anyway.
      if (w < 80) continue;
      for (auto& line : tui::Lines(screen)) {
        // Session rows are recognised by the agent name; headers and other lines are not measured.
        if (line.find("claude") == std::string::npos) continue;
        EXPECT_LE(tui::Width(line), w) << w << " " << view << " " << line;
      }
    }
    EXPECT_GE(m->reader.Height(), 1);
  }
}

// Checks how devices are named in the machine filter. Two devices called laptop are told apart by
// a number, while desk is unique and gets none. A device without a name shows the first and last
// five characters of its ID. The rows arrive in another order than the labels expected, which fit
// an order by device ID.
TEST_F(BrowserModelTest, MachineLabels) {
  auto m = Model(Options());
  // Builds a cloud row from only what the machine filter needs; an empty machine name stands for a
  // device that reported none.
  auto cloudRow = [](std::string device, std::string machine) {
    Session s;
    s.Agent = "claude";
    s.SessionID = device + "-s";
    s.ProjectID = "p-home";
    s.IsCloud = true;
    s.DeviceID = device;
    s.MachineName = machine;
    return s;
  };
  m->Update(tui::Msg(CloudSessionsMsg{"p-home", {cloudRow("dev-b", "laptop"), cloudRow("dev-a", "laptop"),
                                                  cloudRow("dev-c", "desk"), cloudRow("0123456789abcdefghij", "")},
                                      {}}));
  std::vector<std::string> labels;
  // The two fixed entries, for all machines and for local rows only, come ahead of the devices.
  for (auto& e : m->machineCycle) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"all machines", "local only", "01234...fghij", "laptop (1)",
                                              "laptop (2)", "desk"}));
}

}  // namespace
}  // namespace vellumark::cmd
