// The skills browser's model: start, key and message handling, and the
// commands that call the engine off the UI task.
#include "pkg/cmd/skills_browser.h"

#include <fmt/core.h>

#include <algorithm>

#include "pkg/analytics/analytics.h"
#include "pkg/cmd/saving.h"
#include "pkg/cmd/skills.h"
#include "pkg/config/config.h"
#include "pkg/encoding/text.h"

namespace vellumark::cmd {
namespace {

using skills::SkillView;
using EnginePtr = std::shared_ptr<const skills::Engine>;

bool IsSpace(const tui::KeyMsg& k) { return k.name == " " || k.name == "space"; }

std::string JoinNames(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// Builds the failure form of a result message: `T` needs an `err` field, and its other fields keep
// their defaults. For ActionResultMsg that means `reload` stays false and `scope` stays empty, so
// a failed action neither reloads the library nor changes the default install location.
template <typename T>
tui::Msg Failed(const core::Error& e, const char* what) {
  T m;
  m.err = e.Wrap(what);
  return tui::Msg(std::move(m));
}

// Review decisions only talk to the cloud: they may be left behind when the
// user quits. Disk changes (install, reinstall, uninstall) are waited for, so
// that quitting never leaves one half done.
tui::Cmd ApproveCmd(EnginePtr eng, std::string name) {
  return tui::RunDetached([eng, name]() -> tui::Msg {
    // Only the name is captured, so the skill is looked up again when the command runs. The row it
    // was chosen from may be gone by then, because a reload replaces the vector behind `filtered`.
    auto v = eng->Get(name);
    if (!v.ok()) return Failed<ActionResultMsg>(v.error(), "approve failed");
    if (auto e = eng->Approve(*v)) return Failed<ActionResultMsg>(e, "approve failed");
    analytics::TrackEvent("ext_skills_approved");
    // The `true` asks ApplyActionResult for a library reload, so that the row shows its new state;
    // the empty scope leaves `defaultLocation` alone.
    return ActionResultMsg{fmt::format("Approved {}.", name), {}, true, ""};
  });
}

tui::Cmd RejectCmd(EnginePtr eng, std::string name) {
  return tui::RunDetached([eng, name]() -> tui::Msg {
    auto v = eng->Get(name);
    if (!v.ok()) return Failed<ActionResultMsg>(v.error(), "reject failed");
    if (auto e = eng->Decline(*v, "")) return Failed<ActionResultMsg>(e, "reject failed");
    analytics::TrackEvent("ext_skills_rejected");
    return ActionResultMsg{fmt::format("Rejected {}.", name), {}, true, ""};
  });
}

tui::Cmd UninstallCmd(EnginePtr eng, std::string name) {
  return tui::Run([eng, name]() -> tui::Msg {
    auto rep = eng->Uninstall(name);
    if (!rep.ok()) return Failed<ActionResultMsg>(rep.error(), "uninstall failed");
    analytics::TrackEvent("ext_skills_uninstalled");
    // A cloud sync error inside a successful report does not turn the uninstall into a failure:
    // the status mentions it, and the list still reloads.
    std::string status = rep->CloudSyncError.empty() ? fmt::format("Uninstalled {}.", name)
                                                     : fmt::format("Uninstalled {} (cloud state not updated).", name);
    return ActionResultMsg{status, {}, true, ""};
  });
}

tui::Cmd ReinstallCmd(EnginePtr eng, std::string name) {
  return tui::Run([eng, name]() -> tui::Msg {
    skills::InstallOptions opts;
    opts.Global = false;
    opts.Agents.reset();  // the agents recorded for the skill
    auto rep = eng->Reinstall(name, opts, false);
    if (!rep.ok()) return Failed<ActionResultMsg>(rep.error(), "reinstall failed");
    analytics::TrackEvent("ext_skills_installed", {{"scope", encoding::Value(rep->Scope)}, {"reinstall", encoding::Value(true)}});
    return ActionResultMsg{fmt::format("Reinstalled {}.", name), {}, true, ""};
  });
}

tui::Cmd InstallCmd(EnginePtr eng, std::string name, bool global, std::vector<std::string> agents) {
  // Everything the install needs is captured by value, so the command never reads the panel's
  // state, which RunInstall has already reset by the time this runs.
  return tui::Run([eng, name, global, agents]() -> tui::Msg {
    skills::InstallOptions opts;
    opts.Global = global;
    opts.Agents = agents;  // present even when empty: the canonical store only
    auto rep = eng->Install(name, opts);
    if (!rep.ok()) return Failed<ActionResultMsg>(rep.error(), "install failed");
    analytics::TrackEvent("ext_skills_installed",
                          {{"scope", encoding::Value(rep->Scope)},
                           {"agents", encoding::Value(static_cast<int64_t>(rep->Agents.size()))}});
    // The names come from the report, not from the requested `agents`, so the status tells what
    // the engine says it did. Two agents read as "a, b"; none reads as "the canonical store".
    std::string who = rep->Agents.empty() ? "the canonical store" : JoinNames(rep->Agents);
    std::string status = fmt::format("Installed {} ({}) for {}.", name, rep->Scope, who);
    if (!rep->Untracked.empty()) status += " " + UntrackedLine(*rep) + ".";
    // This is the one action that returns a scope. ApplyActionResult keeps it as
    // `defaultLocation`, which sets the location first offered by the next install panel.
    return ActionResultMsg{status, {}, true, rep->Scope};
  });
}

// Answers with RunTriggeredMsg instead of ActionResultMsg because the handler needs the new run's
// ID to select it in the list. Both handlers clear `busy`, so an action command must end in one of
// the two or the keyboard stays locked.
tui::Cmd RunStartCmd(EnginePtr eng) {
  return tui::RunDetached([eng]() -> tui::Msg {
    auto id = eng->TriggerRun();
    if (!id.ok()) return RunTriggeredMsg{"", id.error()};
    analytics::TrackEvent("ext_skills_run_triggered");
    return RunTriggeredMsg{*id, {}};
  });
}

}  // namespace

SkillsTUI::SkillsTUI(SkillsTUIOptions o)
    : engine(std::move(o.engine)),
      viewMode(std::move(o.viewMode)),
      defaultLocation(std::move(o.defaultLocation)),
      runsPollInterval(o.runsPollInterval),
      spinnerInterval(o.spinnerInterval) {
  // Any value other than "project" counts as global, an empty or unknown one included.
  installGlobal = defaultLocation != "project";
  detected = skills::DetectedAgents();
  // Code blocks are not wrapped: the overlays scroll sideways.
  reader.SetHorizontalStep(6);
  ApplyFilter();
}

// ---- Derived values ----

int SkillsTUI::LineWidth() const { return width < 20 ? 80 : width; }
// The frame around the list takes seven lines: a window of 24 leaves 17 rows and one of 10 leaves
// 3. The floor of 1 covers the time before the first size message, when `height` is 0, and keeps
// page steps from becoming zero.
int SkillsTUI::ListHeight() const { return std::max(1, height - 7); }
int SkillsTUI::PreviewHeight() const { return std::max(1, height - 4); }
// A sparse row takes two lines, so 17 lines hold 8 sparse rows or 17 dense ones. The outer max
// matters when a single line is left, since 1 / 2 is 0.
int SkillsTUI::RowsPerPage() const { return std::max(1, ListHeight() / (viewMode == "sparse" ? 2 : 1)); }

// Returns null when no row is selected, which is the case for an empty list even though `cursor`
// is then 0. The pointer leads into `all` and is valid only until the next load replaces that
// vector; copy the view to keep it longer.
const SkillView* SkillsTUI::SelectedSkill() const {
  if (cursor < 0 || cursor >= static_cast<int>(filtered.size())) return nullptr;
  return filtered[static_cast<size_t>(cursor)];
}

const cloud::Run* SkillsTUI::SelectedRun() const {
  if (runsCursor < 0 || runsCursor >= static_cast<int>(runs.size())) return nullptr;
  return &runs[static_cast<size_t>(runsCursor)];
}

bool SkillsTUI::AnyRunInProgress() const {
  return std::any_of(runs.begin(), runs.end(), [](const cloud::Run& r) { return cloud::RunInProgress(r.Status); });
}

// ---- Commands ----

tui::Cmd SkillsTUI::LoadCmd() const {
  // The command captures its own share of the engine and not `this`: it runs off the UI task,
  // where model fields must not be read, and the share keeps the engine alive until the call
  // returns.
  EnginePtr eng = engine;
  return tui::RunDetached([eng]() -> tui::Msg {
    SkillsLoadedMsg m;
    auto r = eng->List();
    if (r.ok()) {
      m.views = std::move(*r);
    } else {
      m.err = r.error();
    }
    return m;
  });
}

// Serves both explicit fetches and background polls. The message does not say which it was;
// ApplyRunsFetched tells them apart by `runsLoading`, so a caller that wants errors shown must set
// that flag first.
tui::Cmd SkillsTUI::RunsFetchCmd() const {
  EnginePtr eng = engine;
  return tui::RunDetached([eng]() -> tui::Msg {
    RunsFetchedMsg m;
    auto r = eng->ListRuns();
    if (r.ok()) {
      m.runs = std::move(*r);
    } else {
      m.err = r.error();
    }
    return m;
  });
}

// Arms the poll timer unless one is already waiting. `pollPending` is cleared only when the tick
// reaches Update, so several refreshes within one interval still lead to a single timed fetch.
tui::Cmd SkillsTUI::RunsPollCmd() {
  if (pollPending) return {};
  pollPending = true;
  return tui::Tick(runsPollInterval, [] { return tui::Msg(RunsPollTickMsg{}); });
}

tui::Cmd SkillsTUI::SpinnerTick() const {
  return tui::Tick(spinnerInterval, [] { return tui::Msg(SkillsSpinnerTickMsg{}); });
}

// Starts the spinner's tick chain only if none is running. A second chain would advance the
// animation twice per interval. `spinning` begins as true because Init issues the first tick
// itself.
tui::Cmd SkillsTUI::EnsureSpinner() {
  if (spinning) return {};
  spinning = true;
  return SpinnerTick();
}

// Marks the model busy before the action is handed out, so that Update drops keys until the result
// arrives and two actions cannot overlap. The spinner tick is added only when no chain is alive.
tui::Cmd SkillsTUI::StartAction(tui::Cmd action) {
  busy = true;
  if (!spinning) {
    spinning = true;
    return tui::Batch({SpinnerTick(), std::move(action)});
  }
  return action;
}

// Run Activity is fetched the first time it is opened. Later visits show the runs already held,
// and a fetch still on its way is not doubled.
tui::Cmd SkillsTUI::SwitchTab(SkillsTab t) {
  if (t == tab) return {};
  tab = t;
  if (t == tabRunActivity && !runsLoaded && !runsLoading) {
    runsLoading = true;
    return tui::Batch({EnsureSpinner(), RunsFetchCmd()});
  }
  return {};
}

// ---- Start and dispatch ----

tui::Cmd SkillsTUI::Init() { return tui::Batch({SpinnerTick(), LoadCmd()}); }

// Keys go to the topmost layer first: an open preview or run detail, then the confirm or install
// prompt, then the current tab. While loading or busy every key but ctrl+c is dropped. Other
// messages are handled whatever is on screen, so the lists can change under an open overlay.
tui::Cmd SkillsTUI::Update(const tui::Msg& msg) {
  if (const auto* k = std::any_cast<tui::KeyMsg>(&msg)) {
    if (loading || busy) return k->name == "ctrl+c" ? tui::Quit() : tui::Cmd{};
    if (previewing) return UpdatePreview(*k);
    if (runDetailing) return UpdateRunDetail(*k);
    if (mode == skillsModeConfirm) return UpdateConfirm(*k);
    if (mode == skillsModeInstall) return UpdateInstall(*k);
    if (tab == tabRunActivity) return UpdateRuns(*k);
    return UpdateList(*k);
  }
  if (std::any_cast<SkillsSpinnerTickMsg>(&msg)) {
    // Each tick schedules the next while something is being waited for. Otherwise the chain ends
    // and `spinning` is cleared, which is what lets EnsureSpinner or StartAction start a new one.
    if (loading || busy || runsLoading || runsPolling) {
      spinner.Next();
      return SpinnerTick();
    }
    spinning = false;
    return {};
  }
  if (const auto* m = std::any_cast<tui::WindowSizeMsg>(&msg)) return ApplyWindowSize(*m);
  if (const auto* m = std::any_cast<RunTriggeredMsg>(&msg)) return ApplyRunTriggered(*m);
  if (std::any_cast<RunsPollTickMsg>(&msg)) {
    // Cleared before the fetch is issued, because the fetch's result arms the next timer and would
    // be refused otherwise. A tick that arrives after polling has stopped fetches nothing.
    pollPending = false;
    if (runsPolling && AnyRunInProgress()) return RunsFetchCmd();
    return {};
  }
  if (const auto* m = std::any_cast<ActionResultMsg>(&msg)) return ApplyActionResult(*m);
  if (const auto* m = std::any_cast<SkillsLoadedMsg>(&msg)) return ApplySkillsLoaded(*m);
  if (const auto* m = std::any_cast<RunsFetchedMsg>(&msg)) return ApplyRunsFetched(*m);
  return {};
}

tui::Cmd SkillsTUI::ApplyWindowSize(const tui::WindowSizeMsg& m) {
  width = m.width;
  height = m.height;
  reader.SetSize(width, PreviewHeight());
  if (previewing && readerSkill) {
    reader.SetContent(SkillPreviewContent(*readerSkill));
  } else if (runDetailing) {
    // The run is looked up by ID, since `runs` may have been replaced since the detail was opened.
    // If it has left the list, nothing matches and the reader keeps its present body.
    for (const auto& r : runs) {
      if (r.ID == detailRunID) {
        reader.SetContent(RenderRunDetailBody(r, std::chrono::system_clock::now()));
        break;
      }
    }
  }
  return {};
}

tui::Cmd SkillsTUI::ApplyActionResult(const ActionResultMsg& m) {
  busy = false;
  if (m.err) {
    status = m.err.Text();
    return {};
  }
  status = m.status;
  // Only an install sends a scope, so after an approval or uninstall the remembered location stays
  // as it was.
  if (!m.scope.empty()) defaultLocation = m.scope;
  if (m.reload) return LoadCmd();
  return {};
}

tui::Cmd SkillsTUI::ApplySkillsLoaded(const SkillsLoadedMsg& m) {
  loading = false;
  if (m.err) {
    status = "Failed to load skills: " + m.err.Text();
  } else {
    std::string keep;
    // The name must be taken before `all` is assigned: `filtered` points into the old vector, and
    // those pointers are unusable afterwards until ApplyFilter rebuilds them.
    if (const SkillView* s = SelectedSkill()) keep = s->Row.Name;
    all = m.views;
    ApplyFilter();
    if (!keep.empty()) {
      // Selection follows the name, not the index: with "alpha" selected at 0 and a reload giving
      // "zeta", "alpha", the cursor moves to 1. If the name is gone or filtered out, the cursor
      // stays at its index as clamped by ApplyFilter.
      for (size_t i = 0; i < filtered.size(); ++i) {
        if (filtered[i]->Row.Name == keep) {
          cursor = static_cast<int>(i);
          ClampSkillScroll();
          break;
        }
      }
    }
  }
  // Runs once, after the first load whether it succeeded or failed: an empty library opens Run
  // Activity instead. Later empty loads leave the user on the current tab.
  if (!loadedOnce) {
    loadedOnce = true;
    if (tab == tabLibrary && all.empty()) return SwitchTab(tabRunActivity);
  }
  return {};
}

// ---- Library list ----

void SkillsTUI::ApplyFilter() {
  // Must be called after every change to `all` or `filter`, since the pointers in `filtered` are
  // otherwise stale or belong to the wrong selection.
  filtered.clear();
  for (const auto& v : all)
    if (filter.empty() || v.Row.State == filter) filtered.push_back(&v);
  // The size is cast before the subtraction because an unsigned 0 - 1 would wrap. An empty list
  // gives -1 here, and the next line lifts it to 0.
  if (cursor > static_cast<int>(filtered.size()) - 1) cursor = static_cast<int>(filtered.size()) - 1;
  if (cursor < 0) cursor = 0;
  top = 0;
  ClampSkillScroll();
}

void SkillsTUI::ClampSkillScroll() {
  // Moves the window by the least amount that shows the cursor. With a page of 8 and `top` 0,
  // cursor 8 gives `top` 1; moving back up scrolls only once the cursor passes the first visible
  // row.
  int page = RowsPerPage();
  if (cursor < top) top = cursor;
  if (cursor >= top + page) top = cursor - page + 1;
  if (top < 0) top = 0;
}

void SkillsTUI::MoveSkillCursor(int step) {
  // Without this return an empty list would call std::clamp with an upper bound of -1 below its
  // lower bound of 0, which is undefined.
  if (filtered.empty()) return;
  cursor = std::clamp(cursor + step, 0, static_cast<int>(filtered.size()) - 1);
  ClampSkillScroll();
}

tui::Cmd SkillsTUI::UpdateList(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "q" || n == "esc" || n == "ctrl+c") return tui::Quit();
  if (n == "tab" || n == "right" || n == "l") return SwitchTab(tabRunActivity);
  if (n == "up") {
    MoveSkillCursor(-1);
  } else if (n == "down") {
    MoveSkillCursor(1);
  } else if (n == "pgup") {
    MoveSkillCursor(-RowsPerPage());
  } else if (n == "pgdown") {
    MoveSkillCursor(RowsPerPage());
  } else if (n == "home" || n == "g") {
    cursor = 0;
    top = 0;
  } else if (n == "end" || n == "G") {
    cursor = std::max(0, static_cast<int>(filtered.size()) - 1);
    ClampSkillScroll();
  } else if (IsSpace(k)) {
    if (const SkillView* s = SelectedSkill()) OpenSkillPreview(*s);
  } else if (n == "a") {
    auto it = std::find(filterCycle.begin(), filterCycle.end(), filter);
    // A filter missing from the cycle counts as position 0. The modulo wraps the last entry,
    // "installed", back to the empty filter, which lets all rows through.
    size_t pos = it == filterCycle.end() ? 0 : static_cast<size_t>(it - filterCycle.begin());
    filter = filterCycle[(pos + 1) % filterCycle.size()];
    ApplyFilter();
  } else if (n == "v") {
    viewMode = viewMode == "sparse" ? "dense" : "sparse";
  } else if (n == "m") {
    StartRun();
  } else if (n == "i") {
    StartInstall();
  } else if (n == "k") {
    StartApprove();
  } else if (n == "x") {
    StartReject();
  } else if (n == "u") {
    StartUninstall();
  }
  return {};
}

void SkillsTUI::StartApprove() {
  const SkillView* s = SelectedSkill();
  if (!s || s->Row.State != "review") {
    status = "Only skills awaiting review can be approved.";
    return;
  }
  confirmMsg = fmt::format("Approve {}? It will be forged into your library and become installable.",
                           encoding::Quote(s->Row.Name));
  // The command is built now but run only by UpdateConfirm. It holds the name shown in the prompt,
  // so a reload that moves the cursor meanwhile cannot redirect the decision to another skill.
  pendingActionCmd = ApproveCmd(engine, s->Row.Name);
  mode = skillsModeConfirm;
}

void SkillsTUI::StartReject() {
  const SkillView* s = SelectedSkill();
  if (!s || s->Row.State != "review") {
    status = "Only skills awaiting review can be rejected.";
    return;
  }
  confirmMsg = fmt::format("Reject {}? It will be dismissed from your review queue.", encoding::Quote(s->Row.Name));
  pendingActionCmd = RejectCmd(engine, s->Row.Name);
  mode = skillsModeConfirm;
}

void SkillsTUI::StartUninstall() {
  const SkillView* s = SelectedSkill();
  if (!s || !s->LocallyInstalled) {
    status = "This skill isn't installed locally.";
    return;
  }
  confirmMsg = fmt::format("Uninstall {}? Its files and agent links will be removed.", encoding::Quote(s->Row.Name));
  pendingActionCmd = UninstallCmd(engine, s->Row.Name);
  mode = skillsModeConfirm;
}

void SkillsTUI::StartReinstall() {
  const SkillView* s = SelectedSkill();
  if (!s || !s->LocallyInstalled) {
    status = "This skill isn't installed locally.";
    return;
  }
  confirmMsg = fmt::format("Reinstall {}? It will be refreshed to the current cloud version for the same agents.",
                           encoding::Quote(s->Row.Name));
  pendingActionCmd = ReinstallCmd(engine, s->Row.Name);
  mode = skillsModeConfirm;
}

void SkillsTUI::StartInstall() {
  const SkillView* s = SelectedSkill();
  if (!s) return;
  if (s->Row.State == "review") {
    status = "Approve this skill before installing it.";
    return;
  }
  // An installed skill skips the panel: the reinstall prompt keeps its recorded agents, so there
  // is nothing to choose.
  if (s->LocallyInstalled) return StartReinstall();
  // A copy, because the panel stays open across messages and a reload would invalidate the pointer
  // `s`.
  pendingInstall = *s;
  installGlobal = defaultLocation != "project";
  // Agents are detected afresh each time the panel opens. `agentSel` runs parallel to `detected`
  // and must be resized with it; all agents start selected.
  detected = skills::DetectedAgents();
  agentSel.assign(detected.size(), true);
  installCursor = 0;
  mode = skillsModeInstall;
}

void SkillsTUI::StartRun() {
  if (AnyRunInProgress()) {
    status = "A run is already in progress.";
    return;
  }
  confirmMsg = "Start a new run? It mines your synced sessions for new skills (this can take a few minutes).";
  pendingActionCmd = RunStartCmd(engine);
  mode = skillsModeConfirm;
}

tui::Cmd SkillsTUI::UpdateConfirm(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "y" || n == "Y" || n == "enter") {
    mode = skillsModeList;
    // The command is moved out and the field emptied before it starts, so a confirmed action
    // cannot be left behind for a later prompt.
    tui::Cmd action = std::move(pendingActionCmd);
    pendingActionCmd = {};
    if (!action) return {};
    status = "Working…";
    return StartAction(std::move(action));
  }
  if (n == "n" || n == "N" || n == "q" || n == "esc") {
    mode = skillsModeList;
    pendingActionCmd = {};
    status = "Cancelled.";
    return {};
  }
  if (n == "ctrl+c") return tui::Quit();
  return {};
}

tui::Cmd SkillsTUI::UpdateInstall(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "up") {
    installCursor = std::max(0, installCursor - 1);
  } else if (n == "down") {
    // Row 0 is the location and the agents follow from row 1, so the last row equals the number of
    // agents. With two agents the cursor runs from 0 to 2, and row 2 toggles `agentSel[1]`.
    installCursor = std::min(static_cast<int>(detected.size()), installCursor + 1);
  } else if (IsSpace(k)) {
    if (installCursor == 0) {
      installGlobal = !installGlobal;
    } else if (installCursor - 1 < static_cast<int>(agentSel.size())) {
      agentSel[static_cast<size_t>(installCursor - 1)] = !agentSel[static_cast<size_t>(installCursor - 1)];
    }
  } else if (n == "enter") {
    return RunInstall();
  } else if (n == "q" || n == "esc") {
    mode = skillsModeList;
    pendingInstall.reset();
  } else if (n == "ctrl+c") {
    return tui::Quit();
  }
  return {};
}

tui::Cmd SkillsTUI::RunInstall() {
  if (!pendingInstall) {
    mode = skillsModeList;
    return {};
  }
  std::vector<std::string> agents;
  for (size_t i = 0; i < detected.size() && i < agentSel.size(); ++i)
    if (agentSel[i]) agents.push_back(detected[i].Name);
  // Taken before `pendingInstall` is reset, which destroys the view holding it. Deselecting every
  // agent is allowed and passes an empty list on.
  std::string name = pendingInstall->Row.Name;
  mode = skillsModeList;
  pendingInstall.reset();
  status = "Installing…";
  return StartAction(InstallCmd(engine, name, installGlobal, std::move(agents)));
}

// ---- Preview ----

void SkillsTUI::OpenSkillPreview(const SkillView& v) {
  // The reader shows its own copy of the skill, so a reload neither changes the text being read
  // nor leaves a resize without a source to render from.
  readerSkill = v;
  reader.SetSize(width, PreviewHeight());
  reader.SetContent(SkillPreviewContent(v));
  reader.GotoTop();
  previewing = true;
}

tui::Cmd SkillsTUI::UpdatePreview(const tui::KeyMsg& k) {
  if (k.name == "q" || k.name == "esc" || IsSpace(k)) {
    previewing = false;
    readerSkill.reset();
    return {};
  }
  reader.Update(k);
  return {};
}

// ---- Run Activity ----

void SkillsTUI::ClampRunsScroll() {
  // The same rule as for the library: with 3 visible rows and 9 runs, jumping to the end puts the
  // cursor at 8 and `runsTop` at 6.
  int h = RunsListHeight();
  if (runsCursor < runsTop) runsTop = runsCursor;
  if (runsCursor >= runsTop + h) runsTop = runsCursor - h + 1;
  if (runsTop < 0) runsTop = 0;
}

void SkillsTUI::MoveRunsCursor(int step) {
  if (runs.empty()) return;
  runsCursor = std::clamp(runsCursor + step, 0, static_cast<int>(runs.size()) - 1);
  ClampRunsScroll();
}

tui::Cmd SkillsTUI::UpdateRuns(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "up") {
    MoveRunsCursor(-1);
  } else if (n == "down") {
    MoveRunsCursor(1);
  } else if (n == "pgup") {
    MoveRunsCursor(-RunsListHeight());
  } else if (n == "pgdown") {
    MoveRunsCursor(RunsListHeight());
  } else if (n == "home" || n == "g") {
    runsCursor = 0;
    runsTop = 0;
  } else if (n == "end" || n == "G") {
    runsCursor = std::max(0, static_cast<int>(runs.size()) - 1);
    ClampRunsScroll();
  } else if (n == "enter" || IsSpace(k)) {
    if (const cloud::Run* r = SelectedRun()) OpenRunDetail(*r);
  } else if (n == "m") {
    StartRun();
  } else if (n == "r") {
    // Marks the coming result as an explicit fetch, so that a failure is shown in the status line
    // and not silently retried like a failed poll.
    runsLoading = true;
    return tui::Batch({EnsureSpinner(), RunsFetchCmd()});
  } else if (n == "tab" || n == "left" || n == "h") {
    return SwitchTab(tabLibrary);
  } else if (n == "q" || n == "esc" || n == "ctrl+c") {
    return tui::Quit();
  }
  return {};
}

void SkillsTUI::OpenRunDetail(const cloud::Run& r) {
  // The ID is kept rather than a pointer because each successful fetch replaces `runs`. The body
  // is rendered here and again on a resize; a fetch does not redraw it.
  detailRunID = r.ID;
  reader.SetSize(width, PreviewHeight());
  reader.SetContent(RenderRunDetailBody(r, std::chrono::system_clock::now()));
  reader.GotoTop();
  runDetailing = true;
}

tui::Cmd SkillsTUI::UpdateRunDetail(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "q" || n == "esc" || n == "enter" || IsSpace(k)) {
    runDetailing = false;
    detailRunID.clear();
    return {};
  }
  if (n == "ctrl+c") return tui::Quit();
  reader.Update(k);
  return {};
}

tui::Cmd SkillsTUI::ApplyRunTriggered(const RunTriggeredMsg& m) {
  busy = false;
  if (m.err) {
    status = m.err.Text();
    return {};
  }
  runID = m.runID;
  // The tab is set directly and not through SwitchTab, which would skip the fetch if the runs had
  // been loaded before; the new run appears only after a fresh one.
  tab = tabRunActivity;
  runsLoading = true;
  status = "Run started — mining your sessions…";
  return tui::Batch({EnsureSpinner(), RunsFetchCmd()});
}

tui::Cmd SkillsTUI::ApplyRunsFetched(const RunsFetchedMsg& m) {
  // Read before the flag is cleared below, as it decides how an error is handled: an explicit
  // fetch reports it and arms no timer, while a poll keeps the old list and tries again after the
  // interval.
  bool explicitFetch = runsLoading;
  runsLoaded = true;
  runsLoading = false;
  if (m.err) {
    if (explicitFetch) {
      status = "Failed to load runs: " + m.err.Text();
      return {};
    }
    return RunsPollCmd();
  }
  runs = m.runs;
  if (!runID.empty()) {
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].ID == runID) {
        runsCursor = static_cast<int>(i);
        break;
      }
    }
  }
  // A shorter list must not leave the cursor past its end: nothing would be
  // selected and the rows on screen would vanish.
  if (runsCursor >= static_cast<int>(runs.size())) runsCursor = std::max(0, static_cast<int>(runs.size()) - 1);
  ClampRunsScroll();
  bool allFinal = !AnyRunInProgress();
  std::vector<tui::Cmd> cmds;
  // `runsInProgress` still holds the outcome of the previous successful fetch, so this fires only
  // on the change from unfinished to final. A first fetch that finds only finished runs does not
  // reload the library.
  if (runsInProgress && allFinal) {
    status = "Run complete — refreshing your library…";
    cmds.push_back(LoadCmd());
  }
  runsInProgress = !allFinal;
  if (allFinal) {
    runsPolling = false;
  } else {
    // The spinner is started once, on entering polling; after that `runsPolling` itself keeps its
    // ticks going. The timer is requested on every fetch that finds an unfinished run, and
    // RunsPollCmd drops the duplicates.
    if (!runsPolling) {
      runsPolling = true;
      cmds.push_back(EnsureSpinner());
    }
    cmds.push_back(RunsPollCmd());
  }
  return tui::Batch(std::move(cmds));
}

// ---- Running it ----

core::Error RunSkillsTUI(std::shared_ptr<const skills::Engine> engine, const std::string& viewMode,
                         const std::string& defaultLocation) {
  SkillsTUIOptions o;
  o.engine = std::move(engine);
  o.viewMode = viewMode;
  o.defaultLocation = defaultLocation;
  SkillsTUI model(std::move(o));
  tui::ProgramOptions opts;
  // Interrupt, terminate and hang-up end the browser; the terminal is
  // restored on the way out of Run.
  opts.ctx = SignalCancelledContext();
  tui::Program program(model, opts);
  // On failure the function returns before the preferences are saved, so the stored view mode and
  // location stay as they were. `model` is read after Run for the user's final choices and must
  // outlive `program`.
  if (auto e = program.Run()) return e.Wrap("skills browser failed");
  (void)config::SaveSkillsPrefs(model.viewMode, model.installGlobal ? "global" : "project");
  return {};
}

}  // namespace vellumark::cmd
