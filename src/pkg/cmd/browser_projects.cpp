// The session browser's projects view and its search across all projects.
#include <algorithm>

#include "pkg/cmd/browser.h"
#include "pkg/cmd/browser_internal.h"
#include "pkg/cmd/helpers.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/match.h"

namespace vellumark::cmd {

using sessionindex::QueryReady;

// ---- Projects browser ----

void SessionTUI::EnterBrowser() {
  // Fills projects from the store on first entry, then derives projFiltered through
  // ApplyProjectFilter, so a filter typed earlier still applies. Without a store the result is an
  // empty list rather than an error.
  if (!projectsLoaded) {
    auto p = store ? store->ListProjects() : core::Result<std::vector<ProjectSummary>>(std::vector<ProjectSummary>{});
    if (!p.ok()) log::Debug("session browser: failed to list projects", {{"error", p.error()}});
    else projects = *p;
    // Set even when the listing failed, so re-entering the view does not query the store again;
    // the list then stays as it was.
    projectsLoaded = true;
  }
  ApplyProjectFilter();
  mode = modeBrowser;
}

// Restores the home project from homeSessions, a copy held in memory, without asking the store. A
// row deleted elsewhere must therefore leave homeSessions too, or it would come back here. Cloud
// rows belong to the project being left and are dropped; callers follow with
// CloudFetchForActiveCmd, which reads the projectID set here.
void SessionTUI::GotoHome() {
  projectID = homeProjectID;
  projectName = homeProjectName;
  all = homeSessions;
  cloudAll.clear();
  inBrowser = false;
  agentFilter.clear();
  searchQuery.clear();
  search.SetValue("");
  cursor = top = 0;
  RebuildAgentCycle();
  ApplyFilter();
  mode = modeList;
}

// Reads the rows before it changes any state, so a failed listing returns with the current view,
// filters and cursor as they were.
void SessionTUI::DrillInto(const ProjectSummary& p) {
  std::vector<Session> rows;
  if (store) {
    auto r = store->ListByProject(p.ProjectID);
    if (!r.ok()) {
      log::Debug("session browser: failed to list project sessions", {{"project", p.ProjectID}, {"error", r.error()}});
      return;
    }
    rows = std::move(*r);
  }
  projectID = p.ProjectID;
  projectName = ProjectDisplayName(p);
  all = std::move(rows);
  cloudAll.clear();
  inBrowser = true;
  agentFilter.clear();
  searchQuery.clear();
  search.SetValue("");
  cursor = top = 0;
  RebuildAgentCycle();
  ApplyFilter();
  mode = modeList;
}

// Fetches for whatever projectID holds now, so it has to be called after a project switch, not
// before. An ineligible session gets an empty command and cloudPending stays untouched.
tui::Cmd SessionTUI::CloudFetchForActiveCmd() {
  if (!cloudEligible) return {};
  cloudPending = true;
  return CloudFetchCmd(projectID);
}

tui::Cmd SessionTUI::UpdateProjects(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  // Points into projFiltered, or is null when the list is empty or the cursor lies outside it. It
  // is good only until the list is rebuilt.
  const ProjectSummary* sel =
      projCursor >= 0 && static_cast<size_t>(projCursor) < projFiltered.size() ? &projFiltered[static_cast<size_t>(projCursor)] : nullptr;
  if (n == "j" || n == "down") MoveProjCursor(1);
  else if (n == "k" || n == "up") MoveProjCursor(-1);
  else if (n == "pgdown") MoveProjCursor(ProjectsBudget());
  else if (n == "pgup") MoveProjCursor(-ProjectsBudget());
  else if (n == "g" || n == "home") projCursor = projTop = 0;
  else if (n == "G" || n == "end") {
    // On an empty list the last index would be -1, so the cursor is left alone.
    if (!projFiltered.empty()) {
      projCursor = static_cast<int>(projFiltered.size()) - 1;
      ClampProjScroll();
    }
  } else if (n == "enter" || n == "space") {
    if (!sel) return {};
    // Copied because sel points into projFiltered; the copy stays valid whatever happens to that
    // list while the project is opened.
    ProjectSummary p = *sel;
    DrillInto(p);
    return CloudFetchForActiveCmd();
  } else if (n == "d") {
    if (!sel) return {};
    // Agent and session ID stay empty because the target is a whole project. Nothing is deleted
    // here; the request waits in pending until it is confirmed.
    pending = PendingDelete{deleteFromProject, "", "", sel->ProjectID, ProjectDisplayName(*sel), sel->Sessions, sel->IsCloud};
    if (!sel->IsCloud) {
      // A merged row counts cloud-only sessions too; a local delete removes
      // only the indexed ones.
      for (auto& lp : projects)
        if (lp.ProjectID == sel->ProjectID) pending.count = lp.Sessions;
    }
    confirmingDelete = true;
  } else if (n == "/") {
    // globalActive shows the global view, while globalSearching says that its input has the keys.
    // The last query is put back so it can be edited.
    globalActive = true;
    globalSearching = true;
    globalInput.SetValue(globalQuery);
    return globalInput.Focus();
  } else if (n == "p") {
    projSearching = true;
    projSearch.SetValue(projSearchQuery);
    return projSearch.Focus();
  } else if (n == "tab") {
    // A browser that began in this view has no home list to return to: tab does nothing and esc
    // quits.
    if (startedInBrowser) return {};
    GotoHome();
    return CloudFetchForActiveCmd();
  } else if (n == "esc") {
    if (startedInBrowser) return QuitCancelled();
    GotoHome();
    return CloudFetchForActiveCmd();
  } else if (n == "q" || n == "ctrl+c") {
    return QuitCancelled();
  }
  return {};
}

// Filters on every keystroke, so enter has nothing left to compute and only gives up the input,
// keeping the filter. Esc also clears the query and brings the full list back.
tui::Cmd SessionTUI::UpdateProjectSearch(const tui::KeyMsg& k) {
  if (k.name == "esc") {
    projSearching = false;
    projSearch.Blur();
    projSearchQuery.clear();
    ApplyProjectFilter();
    return {};
  }
  if (k.name == "enter") {
    projSearching = false;
    projSearch.Blur();
    return {};
  }
  projSearch.Update(k);
  projSearchQuery = projSearch.Value();
  ApplyProjectFilter();
  return {};
}

// Rebuilds projFiltered from the unfiltered sources, so a shortened query can bring rows back. The
// match is a case-insensitive substring of the display name.
void SessionTUI::ApplyProjectFilter() {
  std::vector<ProjectSummary> list =
      cloudProjects.empty() ? projects : MergeCloudProjects(projects, cloudLocalKeys, cloudProjects, agentIDByName);
  std::string q = encoding::ToValidUTF8(core::TrimSpace(projSearchQuery));
  auto lower = [](const std::string& s) { return tui::Lower(s); };
  q = lower(q);
  if (q.empty()) {
    projFiltered = std::move(list);
  } else {
    projFiltered.clear();
    for (auto& p : list)
      if (lower(ProjectDisplayName(p)).find(q) != std::string::npos) projFiltered.push_back(p);
  }
  // With no rows left the minimum is -1, which the next line lifts to 0. Cursor 5 on a list cut to
  // 3 rows becomes 2.
  projCursor = std::min(projCursor, static_cast<int>(projFiltered.size()) - 1);
  if (projCursor < 0) projCursor = 0;
  projTop = 0;
}

// Filters the projects again, keeping the cursor on the project it was on
// when that project is still listed, else on the first.
void SessionTUI::ReapplyProjectFilterKeepingSelection() {
  // The ID is copied first, because ApplyProjectFilter replaces the list and an old index may then
  // mean another project.
  std::string sel;
  if (projCursor >= 0 && static_cast<size_t>(projCursor) < projFiltered.size()) sel = projFiltered[static_cast<size_t>(projCursor)].ProjectID;
  ApplyProjectFilter();
  projCursor = 0;
  for (size_t i = 0; i < projFiltered.size(); ++i)
    if (!sel.empty() && projFiltered[i].ProjectID == sel) {
      projCursor = static_cast<int>(i);
      break;
    }
  ClampProjScroll();
}

// The early return is needed: on an empty list the upper bound would be -1, below the lower one,
// which std::clamp does not allow.
void SessionTUI::MoveProjCursor(int n) {
  if (projFiltered.empty()) return;
  projCursor = std::clamp(projCursor + n, 0, static_cast<int>(projFiltered.size()) - 1);
  ClampProjScroll();
}

// Rows differ in height because of the date headings, so the top moves down one row at a time
// until everything from it through the cursor fits. It stops at the cursor, even if that single
// row exceeds the budget.
void SessionTUI::ClampProjScroll() {
  if (projCursor < projTop) projTop = projCursor;
  while (projTop < projCursor && ProjLines(projTop, projCursor + 1) > ProjectsBudget()) ++projTop;
}

// Counts screen lines for rows first up to but not including end: one per row, plus a heading
// where the date bucket changes. The first row gets a heading in any case, so Today, Today,
// Yesterday takes 5 lines, and 4 when started from the second row.
int SessionTUI::ProjLines(int first, int end) const {
  int lines = 0;
  std::string prev;
  for (int i = first; i < end && static_cast<size_t>(i) < projFiltered.size(); ++i) {
    std::string b = DateBucket(projFiltered[static_cast<size_t>(i)].LastActivity);
    if (i == first || b != prev) ++lines;
    prev = b;
    ++lines;
  }
  return lines;
}

// ---- Global search ----

tui::Cmd SessionTUI::UpdateGlobalSearch(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  // Moving keys leave the input and act on the results in the same press. Letters such as j and k
  // stay text here.
  if (n == "up" || n == "down" || n == "pgup" || n == "pgdown") {
    globalSearching = false;
    globalInput.Blur();
    return UpdateGlobalResults(k);
  }
  if (n == "enter") {
    globalSearching = false;
    globalInput.Blur();
    return {};
  }
  if (n == "tab") return ToggleGlobalScope();
  if (n == "esc") {
    if (startedInSearch) return QuitCancelled();
    ExitGlobal();
    return {};
  }
  globalInput.Update(k);
  globalQuery = globalInput.Value();
  return RestartGlobalSearch();
}

// Drops what the last query found and, for a query long enough, searches
// again (locally and, where eligible, in the cloud) after the debounce.
tui::Cmd SessionTUI::RestartGlobalSearch() {
  // Both numbers rise before the debounces are made, so these carry the new values and answers to
  // an earlier query can be told apart.
  ++searchSeq;
  ++cloudSearchSeq;
  globalCloud.clear();
  globalCloudSnippets.clear();
  // Earlier local results stay on screen until the new ones replace them; only the cloud part has
  // been dropped already.
  if (QueryReady(globalQuery)) {
    std::vector<tui::Cmd> cmds;
    cmds.push_back(SearchDebounce(searchSeq, modeBrowser));
    if (cloudEligible) cmds.push_back(CloudSearchDebounce(cloudSearchSeq, modeBrowser));
    return tui::Batch(std::move(cmds));
  }
  globalResults.clear();
  globalSnippets.clear();
  globalLocal.clear();
  cloudSearchPending = false;
  ++snippetSeq;
  return {};
}

// Branches that move the cursor or change the layout fall through to the end, where snippets are
// requested for the rows now visible. The others return their own command.
tui::Cmd SessionTUI::UpdateGlobalResults(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  const Session* sel = GlobalSelected();
  if (n == "j" || n == "down") MoveGlobalCursor(1);
  else if (n == "k" || n == "up") MoveGlobalCursor(-1);
  else if (n == "pgdown") MoveGlobalCursor(std::max(1, GlobalHeight() / RowsPerSession()));
  else if (n == "pgup") MoveGlobalCursor(-std::max(1, GlobalHeight() / RowsPerSession()));
  else if (n == "g" || n == "home") globalCursor = globalTop = 0;
  else if (n == "G" || n == "end") {
    globalCursor = std::max(0, static_cast<int>(globalResults.size()) - 1);
    ClampGlobalScroll();
  } else if (n == "v") {
    ToggleViewMode();
    // Both lists are clamped, since the row height they scroll by changes with the view mode.
    ClampScroll();
    ClampGlobalScroll();
  } else if (n == "a") {
    return CycleAgent();
  } else if (n == "m") {
    return CycleMachine();
  } else if (n == "enter" || n == "space") {
    if (!sel) return {};
    Session row = *sel;
    return OpenPreview(row);
  } else if (n == "r") {
    if (!sel) return {};
    Session row = *sel;
    return BeginResume(row);
  } else if (n == "d") {
    if (!sel) return {};
    pending = PendingDelete{deleteFromGlobal, sel->Agent, sel->SessionID, sel->ProjectID, SessionTitle(*sel), 0, sel->IsCloud};
    confirmingDelete = true;
    return {};
  } else if (n == "/") {
    globalSearching = true;
    globalInput.SetValue(globalQuery);
    return globalInput.Focus();
  } else if (n == "tab") {
    return ToggleGlobalScope();
  } else if (n == "esc") {
    if (startedInSearch) return QuitCancelled();
    ExitGlobal();
    return {};
  } else if (n == "q" || n == "ctrl+c") {
    return QuitCancelled();
  } else {
    return {};
  }
  return RequestVisibleSnippets(modeBrowser);
}

// Clears a scope that is set; otherwise narrows to the selected result's project, or to the home
// project when nothing is selected. The search must run again because the results held were found
// under the other scope.
tui::Cmd SessionTUI::ToggleGlobalScope() {
  if (!globalScopeID.empty()) {
    globalScopeID.clear();
    globalScopeName.clear();
  } else if (const Session* sel = GlobalSelected()) {
    globalScopeID = sel->ProjectID;
    globalScopeName = SessionProject(*sel);
  } else {
    globalScopeID = homeProjectID;
    globalScopeName = homeProjectName;
  }
  globalCursor = globalTop = 0;
  return RestartGlobalSearch();
}

// Besides clearing the lists, raises the three sequence numbers, so that answers still under way
// count as old and do not refill them.
void SessionTUI::ExitGlobal() {
  globalActive = globalSearching = false;
  globalInput.Blur();
  globalInput.SetValue("");
  globalQuery.clear();
  globalScopeID.clear();
  globalScopeName.clear();
  globalResults.clear();
  globalSnippets.clear();
  globalLocal.clear();
  globalCloud.clear();
  globalCloudSnippets.clear();
  ++searchSeq;
  ++cloudSearchSeq;
  ++snippetSeq;
  cloudSearchPending = false;
  globalCursor = globalTop = 0;
}

// Filters from globalLocal and globalCloud, which stay whole, so a change of agent or machine
// needs no new search.
void SessionTUI::RebuildGlobalResults() {
  std::vector<Session> base = globalCloud.empty() ? globalLocal : MergeCloudRows(globalLocal, globalCloud);
  globalResults.clear();
  for (auto& s : base)
    if ((agentFilter.empty() || s.Agent == agentFilter) && PassesMachine(s)) globalResults.push_back(s);
  RebuildMachineCycle();
}

void SessionTUI::MoveGlobalCursor(int n) {
  if (globalResults.empty()) return;
  globalCursor = std::clamp(globalCursor + n, 0, static_cast<int>(globalResults.size()) - 1);
  ClampGlobalScroll();
}

// Keeps the cursor within the rows that fit, counting at least one. With 5 rows, top 0 and cursor
// 7, the top becomes 3 and rows 3 to 7 show.
void SessionTUI::ClampGlobalScroll() {
  int rows = std::max(1, GlobalHeight() / RowsPerSession());
  if (globalCursor < globalTop) globalTop = globalCursor;
  if (globalCursor >= globalTop + rows) globalTop = globalCursor - rows + 1;
  if (globalTop < 0) globalTop = 0;
}

// Null when the cursor is past the results, as it can be after they shrink. The pointer is good
// only until globalResults changes.
const Session* SessionTUI::GlobalSelected() const {
  if (globalCursor < 0 || static_cast<size_t>(globalCursor) >= globalResults.size()) return nullptr;
  return &globalResults[static_cast<size_t>(globalCursor)];
}

}  // namespace vellumark::cmd
