// The session browser's cloud rows: eligibility, listing, search, preview
// and delete results arriving from the cloud.
#include <chrono>

#include "pkg/cmd/browser.h"
#include "pkg/cmd/browser_internal.h"
#include "pkg/cmd/helpers.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/match.h"

namespace vellumark::cmd {

using namespace std::chrono_literals;
using sessionindex::QueryReady;

namespace {

constexpr auto kCloudSearchDebounce = 600ms;

}  // namespace

// ---- Cloud ----

tui::Cmd sessionTUI::applyCloudEligibility(const cloudEligibilityMsg& m) {
  cloudEligible = m.loggedIn;
  viewerEmail = m.viewerEmail;
  if (!m.loggedIn) {
    cloudNudge = "Log into Vellumark Cloud to search & resume sessions from your other machines";
    return {};
  }
  cloudNudge.clear();
  cloudPending = true;
  std::vector<tui::Cmd> cmds;
  cmds.push_back(cloudFetchCmd(projectID));
  cmds.push_back(cloudProjectsFetchCmd());
  if (globalActive && QueryReady(globalQuery)) {
    ++cloudSearchSeq;
    cloudSearchPending = true;
    cmds.push_back(cloudSearchCmd(globalQuery, globalScopeID, cloudSearchSeq, modeBrowser));
  }
  return tui::Batch(std::move(cmds));
}

tui::Cmd sessionTUI::cloudFetchCmd(const std::string& project) {
  AgentIDByName names = agentIDByName;
  return tui::RunDetached([project, names] {
    cloudSessionsMsg m;
    m.projectID = project;
    if (!CloudPathSafe(project)) {
      m.err = core::Error::New("invalid cloud project ID");
      return tui::Msg(std::move(m));
    }
    auto rows = cloud::ListCloudSessions(project);
    if (!rows.ok()) m.err = rows.error();
    else m.sessions = cloudToSessions(*rows, names);
    return tui::Msg(std::move(m));
  });
}

tui::Cmd sessionTUI::applyCloudSessions(const cloudSessionsMsg& m) {
  cloudPending = false;
  if (m.err) {
    log::Debug("cloud resume: fetch failed, showing local only", {{"project", m.projectID}, {"error", m.err}});
    return {};
  }
  if (m.projectID != projectID) return {};
  std::string sel;
  if (cursor >= 0 && static_cast<size_t>(cursor) < filtered.size()) sel = filtered[static_cast<size_t>(cursor)].SessionID;
  cloudAll = m.sessions;
  rebuildAgentCycle();
  applyFilter();
  cursor = FindSession(filtered, sel);
  clampScroll();
  return listSnippets();
}

tui::Cmd sessionTUI::cloudProjectsFetchCmd() {
  auto st = store;
  return tui::RunDetached([st] {
    cloudProjectsMsg m;
    auto projects = cloud::ListCloudProjects();
    if (!projects.ok()) {
      m.err = projects.error();
      return tui::Msg(std::move(m));
    }
    m.projects = std::move(*projects);
    if (st) {
      auto keys = st->ListAllSessionKeysByProject();
      if (!keys.ok()) {
        log::Debug("cloud resume: local session-key fetch failed, cloud counts may over-count overlaps",
                   {{"error", keys.error()}});
      } else {
        m.localKeys = std::move(*keys);
      }
    }
    return tui::Msg(std::move(m));
  });
}

void sessionTUI::applyCloudProjects(const cloudProjectsMsg& m) {
  if (m.err) {
    log::Debug("cloud resume: list projects failed, showing local only", {{"error", m.err}});
    return;
  }
  cloudProjects = m.projects;
  cloudLocalKeys = m.localKeys;
  if (mode == modeBrowser) {
    reapplyProjectFilterKeepingSelection();
  }
}

tui::Cmd sessionTUI::cloudSearchDebounce(int64_t seq, tuiMode kind) {
  return tui::Tick(kCloudSearchDebounce, [seq, kind] { return tui::Msg(cloudSearchDebounceMsg{seq, kind}); });
}

tui::Cmd sessionTUI::applyCloudSearchDebounce(const cloudSearchDebounceMsg& m) {
  if (m.seq != cloudSearchSeq || !cloudEligible) return {};
  if (m.kind == modeBrowser) {
    if (!QueryReady(globalQuery)) return {};
    cloudSearchPending = true;
    return cloudSearchCmd(globalQuery, globalScopeID, m.seq, modeBrowser);
  }
  if (!QueryReady(searchQuery)) return {};
  cloudSearchPending = true;
  return cloudSearchCmd(searchQuery, projectID, m.seq, modeList);
}

tui::Cmd sessionTUI::cloudSearchCmd(const std::string& query, const std::string& project, int64_t seq, tuiMode kind) {
  AgentIDByName names = agentIDByName;
  return tui::RunDetached([query, project, seq, kind, names] {
    cloudSearchResultMsg m{seq, kind, {}, {}, {}};
    auto hits = cloud::SearchCloudSessions(query, project);
    if (!hits.ok()) {
      m.err = hits.error();
    } else {
      auto [rows, snippets] = cloudSearchHitsToSessions(*hits, names);
      m.sessions = std::move(rows);
      m.snippets = std::move(snippets);
    }
    return tui::Msg(std::move(m));
  });
}

void sessionTUI::applyCloudSearchResult(const cloudSearchResultMsg& m) {
  if (m.seq != cloudSearchSeq) return;
  cloudSearchPending = false;
  if (m.err) {
    log::Debug("cloud search failed, showing local only", {{"error", m.err}});
    return;
  }
  if (m.kind == modeBrowser) {
    const Session* s = globalSelected();
    std::string sel = s ? s->SessionID : "";
    globalCloud = m.sessions;
    globalCloudSnippets = m.snippets;
    rebuildGlobalResults();
    globalCursor = FindSession(globalResults, sel);
    clampGlobalScroll();
    return;
  }
  std::string sel;
  if (cursor >= 0 && static_cast<size_t>(cursor) < filtered.size()) sel = filtered[static_cast<size_t>(cursor)].SessionID;
  listCloud = m.sessions;
  listCloudSnippets = m.snippets;
  refilterCurrentAgent();
  cursor = FindSession(filtered, sel);
  clampScroll();
}

}  // namespace vellumark::cmd
