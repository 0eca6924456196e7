// The session browser's projects view and its search across all projects.
#include <algorithm>

#include "pkg/cmd/browser.h"
#include "pkg/cmd/browser_internal.h"
#include "pkg/cmd/helpers.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/match.h"

namespace vellumark::cmd {

using sessionindex::QueryReady;

// ---- Projects browser ----

void sessionTUI::enterBrowser() {
  if (!projectsLoaded) {
    auto p = store ? store->ListProjects() : core::Result<std::vector<ProjectSummary>>(std::vector<ProjectSummary>{});
    if (!p.ok()) log::Debug("session browser: failed to list projects", {{"error", p.error()}});
    else projects = *p;
    projectsLoaded = true;
  }
  applyProjectFilter();
  mode = modeBrowser;
}

void sessionTUI::gotoHome() {
  projectID = homeProjectID;
  projectName = homeProjectName;
  all = homeSessions;
  cloudAll.clear();
  inBrowser = false;
  agentFilter.clear();
  searchQuery.clear();
  search.SetValue("");
  cursor = top = 0;
  rebuildAgentCycle();
  applyFilter();
  mode = modeList;
}

void sessionTUI::drillInto(const ProjectSummary& p) {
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
  projectName = projectDisplayName(p);
  all = std::move(rows);
  cloudAll.clear();
  inBrowser = true;
  agentFilter.clear();
  searchQuery.clear();
  search.SetValue("");
  cursor = top = 0;
  rebuildAgentCycle();
  applyFilter();
  mode = modeList;
}

tui::Cmd sessionTUI::cloudFetchForActiveCmd() {
  if (!cloudEligible) return {};
  cloudPending = true;
  return cloudFetchCmd(projectID);
}

tui::Cmd sessionTUI::updateProjects(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  const ProjectSummary* sel =
      projCursor >= 0 && static_cast<size_t>(projCursor) < projFiltered.size() ? &projFiltered[static_cast<size_t>(projCursor)] : nullptr;
  if (n == "j" || n == "down") moveProjCursor(1);
  else if (n == "k" || n == "up") moveProjCursor(-1);
  else if (n == "pgdown") moveProjCursor(projectsBudget());
  else if (n == "pgup") moveProjCursor(-projectsBudget());
  else if (n == "g" || n == "home") projCursor = projTop = 0;
  else if (n == "G" || n == "end") {
    if (!projFiltered.empty()) {
      projCursor = static_cast<int>(projFiltered.size()) - 1;
      clampProjScroll();
    }
  } else if (n == "enter" || n == "space") {
    if (!sel) return {};
    ProjectSummary p = *sel;
    drillInto(p);
    return cloudFetchForActiveCmd();
  } else if (n == "d") {
    if (!sel) return {};
    pending = pendingDelete{deleteFromProject, "", "", sel->ProjectID, projectDisplayName(*sel), sel->Sessions, sel->IsCloud};
    if (!sel->IsCloud) {
      // A merged row counts cloud-only sessions too; a local delete removes
      // only the indexed ones.
      for (auto& lp : projects)
        if (lp.ProjectID == sel->ProjectID) pending.count = lp.Sessions;
    }
    confirmingDelete = true;
  } else if (n == "/") {
    globalActive = true;
    globalSearching = true;
    globalInput.SetValue(globalQuery);
    return globalInput.Focus();
  } else if (n == "p") {
    projSearching = true;
    projSearch.SetValue(projSearchQuery);
    return projSearch.Focus();
  } else if (n == "tab") {
    if (startedInBrowser) return {};
    gotoHome();
    return cloudFetchForActiveCmd();
  } else if (n == "esc") {
    if (startedInBrowser) return quitCancelled();
    gotoHome();
    return cloudFetchForActiveCmd();
  } else if (n == "q" || n == "ctrl+c") {
    return quitCancelled();
  }
  return {};
}

tui::Cmd sessionTUI::updateProjectSearch(const tui::KeyMsg& k) {
  if (k.name == "esc") {
    projSearching = false;
    projSearch.Blur();
    projSearchQuery.clear();
    applyProjectFilter();
    return {};
  }
  if (k.name == "enter") {
    projSearching = false;
    projSearch.Blur();
    return {};
  }
  projSearch.Update(k);
  projSearchQuery = projSearch.Value();
  applyProjectFilter();
  return {};
}

void sessionTUI::applyProjectFilter() {
  std::vector<ProjectSummary> list =
      cloudProjects.empty() ? projects : mergeCloudProjects(projects, cloudLocalKeys, cloudProjects, agentIDByName);
  std::string q = encoding::ToValidUTF8(TrimWS(projSearchQuery));
  auto lower = [](const std::string& s) { return tui::Lower(s); };
  q = lower(q);
  if (q.empty()) {
    projFiltered = std::move(list);
  } else {
    projFiltered.clear();
    for (auto& p : list)
      if (lower(projectDisplayName(p)).find(q) != std::string::npos) projFiltered.push_back(p);
  }
  projCursor = std::min(projCursor, static_cast<int>(projFiltered.size()) - 1);
  if (projCursor < 0) projCursor = 0;
  projTop = 0;
}

// Filters the projects again, keeping the cursor on the project it was on
// when that project is still listed, else on the first.
void sessionTUI::reapplyProjectFilterKeepingSelection() {
  std::string sel;
  if (projCursor >= 0 && static_cast<size_t>(projCursor) < projFiltered.size()) sel = projFiltered[static_cast<size_t>(projCursor)].ProjectID;
  applyProjectFilter();
  projCursor = 0;
  for (size_t i = 0; i < projFiltered.size(); ++i)
    if (!sel.empty() && projFiltered[i].ProjectID == sel) {
      projCursor = static_cast<int>(i);
      break;
    }
  clampProjScroll();
}

void sessionTUI::moveProjCursor(int n) {
  if (projFiltered.empty()) return;
  projCursor = std::clamp(projCursor + n, 0, static_cast<int>(projFiltered.size()) - 1);
  clampProjScroll();
}

void sessionTUI::clampProjScroll() {
  if (projCursor < projTop) projTop = projCursor;
  while (projTop < projCursor && projLines(projTop, projCursor + 1) > projectsBudget()) ++projTop;
}

int sessionTUI::projLines(int first, int end) const {
  int lines = 0;
  std::string prev;
  for (int i = first; i < end && static_cast<size_t>(i) < projFiltered.size(); ++i) {
    std::string b = dateBucket(projFiltered[static_cast<size_t>(i)].LastActivity);
    if (i == first || b != prev) ++lines;
    prev = b;
    ++lines;
  }
  return lines;
}

// ---- Global search ----

tui::Cmd sessionTUI::updateGlobalSearch(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "up" || n == "down" || n == "pgup" || n == "pgdown") {
    globalSearching = false;
    globalInput.Blur();
    return updateGlobalResults(k);
  }
  if (n == "enter") {
    globalSearching = false;
    globalInput.Blur();
    return {};
  }
  if (n == "tab") return toggleGlobalScope();
  if (n == "esc") {
    if (startedInSearch) return quitCancelled();
    exitGlobal();
    return {};
  }
  globalInput.Update(k);
  globalQuery = globalInput.Value();
  return restartGlobalSearch();
}

// Drops what the last query found and, for a query long enough, searches
// again (locally and, where eligible, in the cloud) after the debounce.
tui::Cmd sessionTUI::restartGlobalSearch() {
  ++searchSeq;
  ++cloudSearchSeq;
  globalCloud.clear();
  globalCloudSnippets.clear();
  if (QueryReady(globalQuery)) {
    std::vector<tui::Cmd> cmds;
    cmds.push_back(searchDebounce(searchSeq, modeBrowser));
    if (cloudEligible) cmds.push_back(cloudSearchDebounce(cloudSearchSeq, modeBrowser));
    return tui::Batch(std::move(cmds));
  }
  globalResults.clear();
  globalSnippets.clear();
  globalLocal.clear();
  cloudSearchPending = false;
  ++snippetSeq;
  return {};
}

tui::Cmd sessionTUI::updateGlobalResults(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  const Session* sel = globalSelected();
  if (n == "j" || n == "down") moveGlobalCursor(1);
  else if (n == "k" || n == "up") moveGlobalCursor(-1);
  else if (n == "pgdown") moveGlobalCursor(std::max(1, globalHeight() / rowsPerSession()));
  else if (n == "pgup") moveGlobalCursor(-std::max(1, globalHeight() / rowsPerSession()));
  else if (n == "g" || n == "home") globalCursor = globalTop = 0;
  else if (n == "G" || n == "end") {
    globalCursor = std::max(0, static_cast<int>(globalResults.size()) - 1);
    clampGlobalScroll();
  } else if (n == "v") {
    toggleViewMode();
    clampScroll();
    clampGlobalScroll();
  } else if (n == "a") {
    return cycleAgent();
  } else if (n == "m") {
    return cycleMachine();
  } else if (n == "enter" || n == "space") {
    if (!sel) return {};
    Session row = *sel;
    return openPreview(row);
  } else if (n == "r") {
    if (!sel) return {};
    Session row = *sel;
    return beginResume(row);
  } else if (n == "d") {
    if (!sel) return {};
    pending = pendingDelete{deleteFromGlobal, sel->Agent, sel->SessionID, sel->ProjectID, sessionTitle(*sel), 0, sel->IsCloud};
    confirmingDelete = true;
    return {};
  } else if (n == "/") {
    globalSearching = true;
    globalInput.SetValue(globalQuery);
    return globalInput.Focus();
  } else if (n == "tab") {
    return toggleGlobalScope();
  } else if (n == "esc") {
    if (startedInSearch) return quitCancelled();
    exitGlobal();
    return {};
  } else if (n == "q" || n == "ctrl+c") {
    return quitCancelled();
  } else {
    return {};
  }
  return requestVisibleSnippets(modeBrowser);
}

tui::Cmd sessionTUI::toggleGlobalScope() {
  if (!globalScopeID.empty()) {
    globalScopeID.clear();
    globalScopeName.clear();
  } else if (const Session* sel = globalSelected()) {
    globalScopeID = sel->ProjectID;
    globalScopeName = sessionProject(*sel);
  } else {
    globalScopeID = homeProjectID;
    globalScopeName = homeProjectName;
  }
  globalCursor = globalTop = 0;
  return restartGlobalSearch();
}

void sessionTUI::exitGlobal() {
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

void sessionTUI::rebuildGlobalResults() {
  std::vector<Session> base = globalCloud.empty() ? globalLocal : mergeCloudRows(globalLocal, globalCloud);
  globalResults.clear();
  for (auto& s : base)
    if ((agentFilter.empty() || s.Agent == agentFilter) && passesMachine(s)) globalResults.push_back(s);
  rebuildMachineCycle();
}

void sessionTUI::moveGlobalCursor(int n) {
  if (globalResults.empty()) return;
  globalCursor = std::clamp(globalCursor + n, 0, static_cast<int>(globalResults.size()) - 1);
  clampGlobalScroll();
}

void sessionTUI::clampGlobalScroll() {
  int rows = std::max(1, globalHeight() / rowsPerSession());
  if (globalCursor < globalTop) globalTop = globalCursor;
  if (globalCursor >= globalTop + rows) globalTop = globalCursor - rows + 1;
  if (globalTop < 0) globalTop = 0;
}

const Session* sessionTUI::globalSelected() const {
  if (globalCursor < 0 || static_cast<size_t>(globalCursor) >= globalResults.size()) return nullptr;
  return &globalResults[static_cast<size_t>(globalCursor)];
}

}  // namespace vellumark::cmd
