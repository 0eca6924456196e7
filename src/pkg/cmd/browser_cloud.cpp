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

// Waits between scheduling a cloud query and sending it. A tick whose seq no longer equals
// cloudSearchSeq by then sends nothing, so a query replaced within the 600 ms costs no request.
constexpr auto kCloudSearchDebounce = 600ms;

}  // namespace

// ---- Cloud ----

tui::Cmd SessionTUI::ApplyCloudEligibility(const CloudEligibilityMsg& m) {
  cloudEligible = m.loggedIn;
  viewerEmail = m.viewerEmail;
  if (!m.loggedIn) {
    cloudNudge = "Log into Vellumark Cloud to search & resume sessions from your other machines";
    return {};
  }
  cloudNudge.clear();
  cloudPending = true;
  std::vector<tui::Cmd> cmds;
  cmds.push_back(CloudFetchCmd(projectID));
  cmds.push_back(CloudProjectsFetchCmd());
  // A global query may have been entered before this answer came; its debounce tick did nothing
  // while cloudEligible was false. It is sent here at once, and the raised seq makes older ticks
  // and answers stale.
  if (globalActive && QueryReady(globalQuery)) {
    ++cloudSearchSeq;
    cloudSearchPending = true;
    cmds.push_back(CloudSearchCmd(globalQuery, globalScopeID, cloudSearchSeq, modeBrowser));
  }
  return tui::Batch(std::move(cmds));
}

tui::Cmd SessionTUI::CloudFetchCmd(const std::string& project) {
  // The task gets copies of the names and the project ID, so it never reads model fields while the
  // UI task changes them.
  AgentIDByName names = agentIDByName;
  return tui::RunDetached([project, names] {
    CloudSessionsMsg m;
    m.projectID = project;
    // The ID is checked before it reaches the cloud call; a refusal travels in the message like
    // any other fetch error.
    if (!CloudPathSafe(project)) {
      m.err = core::Error::New("invalid cloud project ID");
      return tui::Msg(std::move(m));
    }
    auto rows = cloud::ListCloudSessions(project);
    if (!rows.ok()) m.err = rows.error();
    else m.sessions = CloudToSessions(*rows, names);
    return tui::Msg(std::move(m));
  });
}

tui::Cmd SessionTUI::ApplyCloudSessions(const CloudSessionsMsg& m) {
  cloudPending = false;
  if (m.err) {
    log::Debug("cloud resume: fetch failed, showing local only", {{"project", m.projectID}, {"error", m.err}});
    return {};
  }
  // The user may have moved to another project while the fetch ran, and these rows must not land
  // in its list.
  if (m.projectID != projectID) return {};
  // The selection is kept by session ID, because merged rows can shift positions: a session at
  // index 2 sits at 4 once two cloud rows sort above it. It stays empty when no row is selected.
  std::string sel;
  if (cursor >= 0 && static_cast<size_t>(cursor) < filtered.size()) sel = filtered[static_cast<size_t>(cursor)].SessionID;
  cloudAll = m.sessions;
  RebuildAgentCycle();
  ApplyFilter();
  cursor = FindSession(filtered, sel);
  ClampScroll();
  return ListSnippets();
}

tui::Cmd SessionTUI::CloudProjectsFetchCmd() {
  // The copied shared_ptr keeps the store alive until the task ends.
  auto st = store;
  return tui::RunDetached([st] {
    CloudProjectsMsg m;
    auto projects = cloud::ListCloudProjects();
    if (!projects.ok()) {
      m.err = projects.error();
      return tui::Msg(std::move(m));
    }
    m.projects = std::move(*projects);
    if (st) {
      auto keys = st->ListAllSessionKeysByProject();
      if (!keys.ok()) {
        // m.err stays unset here, so ApplyCloudProjects still takes the projects, with no local
        // keys to match them against.
        log::Debug("cloud resume: local session-key fetch failed, cloud counts may over-count overlaps",
                   {{"error", keys.error()}});
      } else {
        m.localKeys = std::move(*keys);
      }
    }
    return tui::Msg(std::move(m));
  });
}

void SessionTUI::ApplyCloudProjects(const CloudProjectsMsg& m) {
  if (m.err) {
    log::Debug("cloud resume: list projects failed, showing local only", {{"error", m.err}});
    return;
  }
  cloudProjects = m.projects;
  cloudLocalKeys = m.localKeys;
  // In the other modes the data is only stored.
  if (mode == modeBrowser) {
    ReapplyProjectFilterKeepingSelection();
  }
}

tui::Cmd SessionTUI::CloudSearchDebounce(int64_t seq, TuiMode kind) {
  return tui::Tick(kCloudSearchDebounce, [seq, kind] { return tui::Msg(CloudSearchDebounceMsg{seq, kind}); });
}

tui::Cmd SessionTUI::ApplyCloudSearchDebounce(const CloudSearchDebounceMsg& m) {
  // With cloudSearchSeq at 5, a tick carrying 4 is dropped.
  if (m.seq != cloudSearchSeq || !cloudEligible) return {};
  if (m.kind == modeBrowser) {
    if (!QueryReady(globalQuery)) return {};
    cloudSearchPending = true;
    // The same seq goes on with the request, so ApplyCloudSearchResult can match the answer to it.
    return CloudSearchCmd(globalQuery, globalScopeID, m.seq, modeBrowser);
  }
  if (!QueryReady(searchQuery)) return {};
  cloudSearchPending = true;
  return CloudSearchCmd(searchQuery, projectID, m.seq, modeList);
}

tui::Cmd SessionTUI::CloudSearchCmd(const std::string& query, const std::string& project, int64_t seq, TuiMode kind) {
  AgentIDByName names = agentIDByName;
  return tui::RunDetached([query, project, seq, kind, names] {
    CloudSearchResultMsg m{seq, kind, {}, {}, {}};
    auto hits = cloud::SearchCloudSessions(query, project);
    if (!hits.ok()) {
      m.err = hits.error();
    } else {
      auto [rows, snippets] = CloudSearchHitsToSessions(*hits, names);
      m.sessions = std::move(rows);
      m.snippets = std::move(snippets);
    }
    return tui::Msg(std::move(m));
  });
}

void SessionTUI::ApplyCloudSearchResult(const CloudSearchResultMsg& m) {
  // A stale answer leaves cloudSearchPending alone, since the flag may stand for a newer request.
  if (m.seq != cloudSearchSeq) return;
  cloudSearchPending = false;
  if (m.err) {
    log::Debug("cloud search failed, showing local only", {{"error", m.err}});
    return;
  }
  if (m.kind == modeBrowser) {
    const Session* s = GlobalSelected();
    // The ID is copied out before the rebuild, which may invalidate the pointer.
    std::string sel = s ? s->SessionID : "";
    globalCloud = m.sessions;
    globalCloudSnippets = m.snippets;
    RebuildGlobalResults();
    globalCursor = FindSession(globalResults, sel);
    ClampGlobalScroll();
    return;
  }
  std::string sel;
  if (cursor >= 0 && static_cast<size_t>(cursor) < filtered.size()) sel = filtered[static_cast<size_t>(cursor)].SessionID;
  listCloud = m.sessions;
  // Cloud hits bring their own snippets, held apart from the local ones in filteredSnippets.
  listCloudSnippets = m.snippets;
  RefilterCurrentAgent();
  cursor = FindSession(filtered, sel);
  ClampScroll();
}

}  // namespace vellumark::cmd
