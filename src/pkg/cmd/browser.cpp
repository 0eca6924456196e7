// The session browser's model: start-up, message dispatch, one project's list
// with its local search, soft delete, preview and the resume target picker.
#include "pkg/cmd/browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "pkg/analytics/analytics.h"
#include "pkg/cmd/browser_internal.h"
#include "pkg/core/strings.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/state.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"
#include "pkg/session/markdown.h"
#include "pkg/sessionindex/match.h"
#include "pkg/spi/schema/schema.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::cmd {

using namespace std::chrono_literals;
using sessionindex::FtsQuery;
using sessionindex::QueryReady;

namespace {

// A search starts only after typing has paused this long. Each keystroke takes a new number from
// `searchSeq`, so three keys within 50 ms set off three ticks, and Update() lets only the last one
// through.
constexpr auto kSearchDebounce = 50ms;
// The file is set aside once the browser closes it, and the next start
// rebuilds the index.
constexpr const char* kDamagedIndexStatus =
    "Search failed: the session index is damaged. It is set aside on exit and rebuilt on the next start.";

// Brings an index back into 0..n-1 after rows were removed: index 4 with 4 rows becomes 3. The
// empty case is handled apart, because std::clamp is undefined when its upper bound, here -1, lies
// below the lower one.
template <typename T>
void ClampIndex(T& v, size_t n) {
  if (n == 0) {
    v = 0;
    return;
  }
  v = std::clamp<T>(v, 0, static_cast<T>(n) - 1);
}

}  // namespace

// Takes over the options, builds the first list and then picks the opening view. A preselected
// session wins over a start in search, which wins over the project browser for a home project
// without sessions; otherwise the home list opens.
SessionTUI::SessionTUI(SessionTUIOptions o) : ctx_(o.ctx) {
  store = std::move(o.store);
  registry = o.registry;
  title = std::move(o.title);
  projectID = homeProjectID = o.homeProjectID;
  projectName = homeProjectName = o.homeProjectName;
  agents = std::move(o.agents);
  for (auto& [id, meta] : agents) agentColW = std::max(agentColW, static_cast<int>(encoding::RuneCount(id)));
  installed = std::move(o.installed);
  checkAgents = std::move(o.checkAgents);
  // With no agents to check, `installed` is already final, and Init() starts no check.
  agentsChecked = checkAgents.empty();
  presetTo = std::move(o.presetTo);
  lastAgent = std::move(o.lastAgent);
  // Copied here and moved on the next line. In the other order `homeSessions` would be empty, and
  // the start-up choice below would open the project browser.
  homeSessions = o.homeSessions;
  all = std::move(o.homeSessions);
  // Any value other than "sparse" means dense, so the two-way toggle always starts from a known
  // value.
  viewMode = o.viewMode == "sparse" ? "sparse" : "dense";
  noRedactSecrets = o.noRedactSecrets;
  indexPath = std::move(o.indexPath);
  for (auto& [id, meta] : agents) agentIDByName[meta.name] = id;
  deviceID = cloud::DeviceID();

  RebuildAgentCycle();
  ApplyFilter();

  if (o.preselected) {
    EnterTargetPicker(*o.preselected);
  } else if (o.startInSearch) {
    startedInSearch = true;
    EnterBrowser();
    globalActive = true;
    globalSearching = true;
    globalQuery = o.initialQuery;
    globalInput.SetValue(o.initialQuery);
    // Read back from the input, so that the query searched is the text the input really holds.
    globalQuery = globalInput.Value();
    globalInput.Focus();
    if (QueryReady(globalQuery)) searchSeq = 1;
  } else if (homeSessions.empty()) {
    startedInBrowser = true;
    EnterBrowser();
  } else {
    mode = modeList;
  }
}

// Starts the background work that the constructor cannot start, since it has no way to return a
// command: the login check, the first search and the check for installed agents. Their answers
// come back to Update() as messages.
tui::Cmd SessionTUI::Init() {
  std::vector<tui::Cmd> cmds;
  cmds.push_back(tui::RunDetached([] {
    CloudEligibilityMsg m;
    m.loggedIn = cloud::IsAuthenticated();
    if (m.loggedIn) {
      m.viewerEmail = cloud::AuthenticatedAs().Email;
      if (m.viewerEmail.empty()) log::Debug("cloud resume: no viewer email; owner attribution disabled");
    }
    return tui::Msg(m);
  }));
  // Runs the query given at start-up. It carries the current `searchSeq`, which Update() compares
  // when the tick arrives.
  if (globalSearching && QueryReady(globalQuery)) cmds.push_back(SearchDebounce(searchSeq, modeBrowser));
  if (!agentsChecked) {
    // Joined, not detached: a check still running when the process exits
    // would use what exit is tearing down. Quitting cancels ctx, which ends
    // the probes and the web request, so the join is short.
    cmds.push_back(tui::Run([candidates = checkAgents, ctx = ctx_] {
      return tui::Msg(AgentChecksMsg{CheckInstalledAgents(candidates, ctx)});
    }));
  }
  return tui::Batch(std::move(cmds));
}

// Ends the browser with no session, no target and the last field set, which tells this ending
// apart from a chosen session.
tui::Cmd SessionTUI::QuitCancelled() {
  result = SessionTUIResult{std::nullopt, "", true};
  return tui::Quit();
}

// Single entry point for keys, window sizes and the results of background commands. Search,
// snippet and cloud preview results carry a number taken when they were requested, and one that is
// no longer current is dropped, so a slow answer cannot overwrite a newer view.
tui::Cmd SessionTUI::Update(const tui::Msg& msg) {
  if (auto* k = std::any_cast<tui::KeyMsg>(&msg)) {
    // A status message lasts until the next key, whatever that key does.
    statusMsg.clear();
    // The order matters: the delete prompt and the preview lie on top of a mode that stays set
    // below them, so they must see the key before the mode does.
    if (confirmingDelete) return UpdateDeleteConfirm(*k);
    if (previewing) return UpdatePreview(*k);
    if (mode == modeTarget) return UpdateTarget(*k);
    if (mode == modeBrowser) {
      if (globalSearching) return UpdateGlobalSearch(*k);
      if (globalActive) return UpdateGlobalResults(*k);
      if (projSearching) return UpdateProjectSearch(*k);
      return UpdateProjects(*k);
    }
    if (searching) return UpdateSearch(*k);
    return UpdateList(*k);
  }
  if (auto* w = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width = w->width;
    height = w->height;
    reader.SetSize(width, std::max(1, height - 4));
    return {};
  }
  if (auto* m = std::any_cast<SearchDebounceMsg>(&msg)) {
    if (m->seq != searchSeq) return {};
    // The search and the snippets under way belong to an earlier query, so both are cancelled
    // before the new search gets a context of its own.
    if (searchCancel) searchCancel->Cancel();
    if (snippetCancel_) snippetCancel_->Cancel();
    searchCancel = ctx_.WithCancel();
    return RunSearch(m->seq, m->kind, *searchCancel);
  }
  if (auto* m = std::any_cast<SearchResultMsg>(&msg)) {
    if (m->seq != searchSeq) return {};
    if (m->damaged) statusMsg = kDamagedIndexStatus;
    // Rows come first, since the snippets are requested for the rows that are visible after the
    // new results are in place.
    ApplySearchResults(m->kind, m->sessions);
    return RequestVisibleSnippets(m->kind);
  }
  if (auto* m = std::any_cast<SnippetResultMsg>(&msg)) {
    // Snippets have a counter of their own, because scrolling requests new ones without starting a
    // new search.
    if (m->seq != snippetSeq) return {};
    SnippetMap& dst = m->kind == modeBrowser ? globalSnippets : filteredSnippets;
    // Merged, not replaced, so rows scrolled past earlier keep the snippets they already have.
    for (auto& [k, v] : m->snippets) dst[k] = v;
    return {};
  }
  if (std::any_cast<IndexWarmedMsg>(&msg)) return RefreshAfterWarm();
  if (auto* m = std::any_cast<CloudEligibilityMsg>(&msg)) return ApplyCloudEligibility(*m);
  if (auto* m = std::any_cast<CloudSessionsMsg>(&msg)) return ApplyCloudSessions(*m);
  if (auto* m = std::any_cast<CloudProjectsMsg>(&msg)) {
    ApplyCloudProjects(*m);
    return {};
  }
  if (auto* m = std::any_cast<CloudSearchDebounceMsg>(&msg)) return ApplyCloudSearchDebounce(*m);
  if (auto* m = std::any_cast<CloudSearchResultMsg>(&msg)) {
    ApplyCloudSearchResult(*m);
    return {};
  }
  if (auto* m = std::any_cast<CloudPreviewMsg>(&msg)) {
    ApplyCloudPreview(m->seq, m->markdown);
    return {};
  }
  if (auto* m = std::any_cast<CloudDeleteResultMsg>(&msg)) return ApplyCloudDeleteResult(*m);
  if (auto* m = std::any_cast<AgentChecksMsg>(&msg)) {
    ApplyAgentChecks(m->installed);
    return {};
  }
  return {};
}

// Brings the views up to date once the index has been warmed. The home rows are reread in any
// case; what happens on screen depends on the mode, and a view that is neither the home list nor
// finished global results is left as it is.
tui::Cmd SessionTUI::RefreshAfterWarm() {
  auto rows = store->ListByProject(homeProjectID);
  if (!rows.ok()) {
    log::Debug("resume: refresh after warm failed", {{"error", rows.error()}});
    return {};
  }
  homeSessions = *rows;
  if (mode == modeList && !inBrowser && projectID == homeProjectID) {
    std::string sel;
    // The selection is remembered by session ID, because new rows can shift every position.
    // ApplyFilter() would keep the number of the row, not the session.
    if (cursor >= 0 && static_cast<size_t>(cursor) < filtered.size()) sel = filtered[static_cast<size_t>(cursor)].SessionID;
    all = *rows;
    RebuildAgentCycle();
    ApplyFilter();
    cursor = FindSession(filtered, sel);
    ClampScroll();
    return ListSnippets();
  }
  if (mode == modeBrowser && globalActive && !globalSearching && QueryReady(globalQuery)) {
    // Global results cannot be refreshed from the home rows, so the same query runs again under a
    // new number, which also makes any older search stale.
    ++searchSeq;
    return SearchDebounce(searchSeq, modeBrowser);
  }
  return {};
}

// ---- Sizes ----

int SessionTUI::ListHeight() const { return std::max(1, height - 5); }
// A sparse row takes two terminal lines and a dense one takes one, so a page holds half as many
// sessions in sparse view.
int SessionTUI::RowsPerSession() const { return viewMode == "sparse" ? 2 : 1; }
// Sessions per page: a height of 25 leaves 20 lines, which is 10 sessions in sparse view and 20 in
// dense. The lower bound of 1 keeps paging and scrolling working in a tiny window.
int SessionTUI::Page() const { return std::max(1, ListHeight() / RowsPerSession()); }
int SessionTUI::GlobalHeight() const { return std::max(1, height - 6); }
int SessionTUI::ProjectsBudget() const { return std::max(2, height - 5); }
// A width below 20, zero included, is replaced by 80, so that layout has a usable width to work
// with.
int SessionTUI::LineWidth() const { return width < 20 ? 80 : width; }

// ---- List mode ----

tui::Cmd SessionTUI::UpdateList(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  // Null when the list is empty. It points into `filtered`, which is rebuilt by a filter or
  // refresh, so the branches below copy the row before handing it on.
  const Session* sel = cursor >= 0 && static_cast<size_t>(cursor) < filtered.size() ? &filtered[static_cast<size_t>(cursor)] : nullptr;
  if (n == "j" || n == "down") {
    MoveCursor(1);
    return ListSnippets();
  }
  if (n == "k" || n == "up") {
    MoveCursor(-1);
    return ListSnippets();
  }
  if (n == "pgdown") {
    MoveCursor(Page());
    return ListSnippets();
  }
  if (n == "pgup") {
    MoveCursor(-Page());
    return ListSnippets();
  }
  if (n == "g" || n == "home") {
    cursor = top = 0;
    return ListSnippets();
  }
  if (n == "G" || n == "end") {
    cursor = static_cast<int>(filtered.size()) - 1;
    // An empty list gives -1 above, and the cursor must not be negative.
    if (cursor < 0) cursor = 0;
    ClampScroll();
    return ListSnippets();
  }
  if (n == "enter" || n == "space") {
    if (!sel) return {};
    Session row = *sel;
    return OpenPreview(row);
  }
  if (n == "r") {
    if (!sel) return {};
    Session row = *sel;
    return BeginResume(row);
  }
  if (n == "d") {
    if (!sel) return {};
    // Holds the keys and the label by value, so the prompt still means the same session if a
    // background refresh rebuilds the list before the answer.
    pending = PendingDelete{deleteFromList, sel->Agent, sel->SessionID, sel->ProjectID, SessionTitle(*sel), 0, sel->IsCloud};
    confirmingDelete = true;
    return {};
  }
  if (n == "/") {
    searching = true;
    // The input opens with the current query, so it can be edited instead of typed again.
    search.SetValue(searchQuery);
    return search.Focus();
  }
  if (n == "a") return CycleAgent();
  if (n == "m") return CycleMachine();
  if (n == "v") {
    ToggleViewMode();
    ClampScroll();
    return ListSnippets();
  }
  if (n == "tab") {
    EnterBrowser();
    return {};
  }
  if (n == "esc") {
    // A list opened from the project browser goes back there; from the home list, esc quits.
    if (inBrowser) {
      EnterBrowser();
      return {};
    }
    return QuitCancelled();
  }
  if (n == "q" || n == "ctrl+c") return QuitCancelled();
  return {};
}

// Cuts the list off from its previous query: the two new numbers make pending ticks and results
// stale, and the old cloud rows are dropped so that they are not merged with the next local
// results.
void SessionTUI::ResetListSearch() {
  ++searchSeq;
  ++cloudSearchSeq;
  listCloud.clear();
  listCloudSnippets.clear();
}

// Handles keys while the list's search input has focus. Esc drops the query, enter keeps it and
// its results, and any other key edits the text and restarts the search.
tui::Cmd SessionTUI::UpdateSearch(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "esc") {
    searching = false;
    search.Blur();
    searchQuery.clear();
    ResetListSearch();
    // Makes snippets still on their way stale; otherwise they would be added to the map that
    // ApplyFilter() empties.
    ++snippetSeq;
    ApplyFilter();
    return {};
  }
  if (n == "enter") {
    searching = false;
    search.Blur();
    return {};
  }
  if (n == "up" || n == "down" || n == "pgup" || n == "pgdown") {
    searching = false;
    search.Blur();
    // Passes the same key on, so the first arrow press both leaves the input and moves the cursor.
    return UpdateList(k);
  }
  search.Update(k);
  searchQuery = search.Value();
  ResetListSearch();
  // While a usable query is being typed, the earlier rows stay on screen until the new results
  // arrive, which avoids an empty list between keystrokes.
  if (QueryReady(searchQuery)) {
    std::vector<tui::Cmd> cmds;
    cmds.push_back(SearchDebounce(searchSeq, modeList));
    if (cloudEligible) cmds.push_back(CloudSearchDebounce(cloudSearchSeq, modeList));
    return tui::Batch(std::move(cmds));
  }
  cloudSearchPending = false;
  // The text is too little to search for, so the full list comes back at once and late snippets
  // are refused.
  ++snippetSeq;
  ApplyFilter();
  return {};
}

void SessionTUI::MoveCursor(int delta) {
  if (filtered.empty()) return;
  // With 3 rows and the cursor on 2, a page down of 10 stays on 2. The empty list has returned
  // above, so the upper bound is never negative.
  cursor = std::clamp(cursor + delta, 0, static_cast<int>(filtered.size()) - 1);
  ClampScroll();
}

// Moves `top` just far enough to show the cursor. With a page of 10, `top` 0 and the cursor on 14,
// `top` becomes 5 and rows 5 to 14 are visible.
void SessionTUI::ClampScroll() {
  int pg = Page();
  if (cursor < top) top = cursor;
  if (cursor >= top + pg) top = cursor - pg + 1;
  if (top < 0) top = 0;
}

void SessionTUI::ToggleViewMode() { viewMode = viewMode == "sparse" ? "dense" : "sparse"; }

// Collects the agents found in the local and the cloud rows, sorted and without duplicates by way
// of the set. The empty first entry stands for all agents. It has to run whenever `all` or
// `cloudAll` changes, and it brings the machine cycle along.
void SessionTUI::RebuildAgentCycle() {
  std::set<std::string> ids;
  for (auto& s : all) ids.insert(s.Agent);
  for (auto& s : cloudAll) ids.insert(s.Agent);
  agentCycle.assign(1, "");
  agentCycle.insert(agentCycle.end(), ids.begin(), ids.end());
  RebuildMachineCycle();
}

// Global results can come from any project, so this cycle is built from the known agents and not
// from the current list's rows.
std::vector<std::string> SessionTUI::AllAgentCycle() const {
  std::vector<std::string> c{""};
  for (auto& [id, meta] : agents) c.push_back(id);
  return c;
}

tui::Cmd SessionTUI::CycleAgent() {
  bool global = mode == modeBrowser && globalActive;
  std::vector<std::string> cycle = global ? AllAgentCycle() : agentCycle;
  // Stays 0 when the current filter is not in the cycle, so the next step then goes to the entry
  // after "all agents".
  size_t pos = 0;
  for (size_t i = 0; i < cycle.size(); ++i)
    if (cycle[i] == agentFilter) {
      pos = i;
      break;
    }
  // Wraps around: with "", "a" and "b", the filter "b" at position 2 gives (2 + 1) % 3 = 0, which
  // is all agents again.
  agentFilter = cycle[(pos + 1) % cycle.size()];
  // In global results an agent change starts a new search; the project list only filters the rows
  // it already has.
  if (global) {
    ++searchSeq;
    return SearchDebounce(searchSeq, modeBrowser);
  }
  RefilterCurrentAgent();
  return ListSnippets();
}

// Builds the choices for the machine filter from the cloud rows. Local rows and rows of this
// device are left out, since "local only" covers them.
void SessionTUI::RebuildMachineCycle() {
  std::map<std::string, std::string> labels;
  auto add = [&](const std::vector<Session>& rows) {
    for (auto& r : rows) {
      if (!r.IsCloud || r.DeviceID.empty() || r.DeviceID == deviceID) continue;
      // A machine name replaces a short ID stored by an earlier row, but a short ID does not
      // replace a name. The text is sanitized because it comes from cloud data and is drawn on the
      // terminal.
      if (!r.MachineName.empty()) labels[r.DeviceID] = tui::Sanitize(r.MachineName);
      else if (!labels.count(r.DeviceID)) labels[r.DeviceID] = tui::Sanitize(ShortID(r.DeviceID));
    }
  };
  add(cloudAll);
  add(globalCloud);
  machineCycle.assign(1, MachineEntry{"", "all machines"});
  // With no other machine, the cycle has one entry and CycleMachine() does nothing, so a filter
  // left set here could not be switched off by the user.
  if (labels.empty()) {
    machineFilter.clear();
    return;
  }
  machineCycle.push_back({"local", "local only"});
  std::map<std::string, int> shared, seen;
  // Tells apart devices that share a label: two called "laptop" become "laptop (1)" and "laptop
  // (2)", numbered in the order of their device IDs because the map is sorted by them.
  for (auto& [id, label] : labels) shared[label]++;
  for (auto& [id, label] : labels) {
    std::string l = label;
    if (shared[label] > 1) l = fmt::format("{} ({})", label, ++seen[label]);
    machineCycle.push_back({id, l});
  }
  // A filter for a machine that has dropped out of the rows would hide everything but its own
  // absent rows, so it falls back to all machines.
  bool found = false;
  for (auto& e : machineCycle) found = found || e.key == machineFilter;
  if (!found) machineFilter.clear();
}

tui::Cmd SessionTUI::CycleMachine() {
  if (machineCycle.size() < 2) return {};
  size_t pos = 0;
  for (size_t i = 0; i < machineCycle.size(); ++i)
    if (machineCycle[i].key == machineFilter) {
      pos = i;
      break;
    }
  machineFilter = machineCycle[(pos + 1) % machineCycle.size()].key;
  // Unlike an agent change, a machine change in global results needs no new search; the results
  // are rebuilt from the rows in memory.
  if (mode == modeBrowser && globalActive) {
    RebuildGlobalResults();
    ClampIndex(globalCursor, globalResults.size());
    ClampGlobalScroll();
    return RequestVisibleSnippets(modeBrowser);
  }
  RefilterCurrentAgent();
  return ListSnippets();
}

bool SessionTUI::PassesMachine(const Session& s) const {
  if (machineFilter.empty()) return true;
  // A cloud row uploaded from this device counts as local too, which matches its being left out of
  // the machine cycle.
  if (machineFilter == "local") return !s.IsCloud || s.DeviceID == deviceID;
  return s.IsCloud && s.DeviceID == machineFilter;
}

// Runs the local search on the spot, without the debounce, and then filters. Used where the rows
// must be right on return, as after a delete or a refresh; typing a usable query goes through
// SearchDebounce() and RunSearch() instead.
void SessionTUI::ApplyFilter() {
  if (QueryReady(searchQuery)) {
    auto rows = store ? store->Search(FtsQuery(searchQuery), projectID) : core::Result<std::vector<Session>>(std::vector<Session>{});
    searchRaw = rows.ok() ? *rows : std::vector<Session>{};
    // `store` is not touched here when it is null, because the empty result used in that case is
    // ok and ends the test early.
    if (!rows.ok() && store->Damaged()) statusMsg = kDamagedIndexStatus;
  } else {
    searchRaw.clear();
  }
  RefilterCurrentAgent();
}

// Rebuilds `filtered` from rows already in memory, without a search. A usable query takes the
// search results as its base and any other text the full list; cloud rows are merged in before the
// agent and machine filters apply.
void SessionTUI::RefilterCurrentAgent() {
  bool ready = QueryReady(searchQuery);
  std::vector<Session> base;
  if (ready) base = listCloud.empty() ? searchRaw : MergeCloudRows(searchRaw, listCloud);
  else base = cloudAll.empty() ? all : MergeCloudRows(all, cloudAll);
  filtered.clear();
  for (auto& s : base)
    if ((agentFilter.empty() || s.Agent == agentFilter) && PassesMachine(s)) filtered.push_back(s);
  if (!ready) filteredSnippets.clear();
  // Keeps the position, not the session: cursor 9 with 4 rows left becomes 3. With no rows this
  // gives -1, which the next line turns into 0.
  cursor = std::min(cursor, static_cast<int>(filtered.size()) - 1);
  if (cursor < 0) cursor = 0;
  top = 0;
  ClampScroll();
}

// ---- Local search ----

tui::Cmd SessionTUI::SearchDebounce(int64_t seq, TuiMode kind) {
  // Carries the number but not the query. RunSearch() reads the query when the tick is let
  // through.
  return tui::Tick(kSearchDebounce, [seq, kind] { return tui::Msg(SearchDebounceMsg{seq, kind}); });
}

// Copies everything the search needs before the command is built, so the work touches no member of
// the model while keys go on changing it. Browser mode searches `globalScopeID`, list mode the
// current project.
tui::Cmd SessionTUI::RunSearch(int64_t seq, TuiMode kind, core::Context ctx) {
  std::string query = kind == modeBrowser ? globalQuery : searchQuery;
  std::string project = kind == modeBrowser ? globalScopeID : projectID;
  std::string match = FtsQuery(query);
  bool ready = QueryReady(query);
  auto st = store;
  return tui::Run([st, seq, kind, ctx, match, project, ready] {
    SearchResultMsg m{seq, kind, {}};
    // A query that is not usable or a null store still sends a message, with no rows, so the view
    // is emptied.
    if (ready && st) {
      auto rows = st->SearchContext(ctx, match, project);
      if (rows.ok()) m.sessions = std::move(*rows);
      m.damaged = !rows.ok() && st->Damaged();
    }
    return tui::Msg(std::move(m));
  });
}

void SessionTUI::ApplySearchResults(TuiMode kind, std::vector<Session> rows) {
  if (kind == modeBrowser) {
    // The old snippets were cut for the previous query and must not appear beside the new rows.
    globalSnippets.clear();
    globalLocal = std::move(rows);
    RebuildGlobalResults();
    globalCursor = std::min(globalCursor, static_cast<int>(globalResults.size()) - 1);
    if (globalCursor < 0) globalCursor = 0;
    globalTop = 0;
    return;
  }
  searchRaw = std::move(rows);
  RefilterCurrentAgent();
}

// Requests snippets for the visible rows alone, so the cost does not grow with the number of
// results. It has to be called again after whatever moves the visible range.
tui::Cmd SessionTUI::RequestVisibleSnippets(TuiMode kind) {
  bool global = kind == modeBrowser;
  const std::string& query = global ? globalQuery : searchQuery;
  const std::vector<Session>& rows = global ? globalResults : filtered;
  int first = global ? globalTop : top;
  int lines = global ? GlobalHeight() : ListHeight();
  if (!QueryReady(query) || rows.empty()) return {};
  int count = std::max(1, lines / RowsPerSession());
  if (first < 0 || static_cast<size_t>(first) >= rows.size()) return {};
  // The last page may be short: with 23 rows, `first` 20 and a count of 10, the range is rows 20
  // to 22.
  size_t end = std::min(rows.size(), static_cast<size_t>(first + count));
  std::vector<Session> range(rows.begin() + first, rows.begin() + static_cast<long>(end));
  std::string match = FtsQuery(query);
  int64_t seq = ++snippetSeq;
  auto st = store;
  // Cancelling saves the work of the earlier request; the new number covers the case where its
  // answer is already on the way.
  if (snippetCancel_) snippetCancel_->Cancel();
  snippetCancel_ = ctx_.WithCancel();
  core::Context ctx = *snippetCancel_;
  bool redact = !noRedactSecrets;
  return tui::Run([st, range = std::move(range), match, seq, kind, ctx, redact] {
    SnippetResultMsg m{seq, kind, {}};
    if (!st) return tui::Msg(std::move(m));
    auto res = st->SnippetsContext(ctx, match, range);
    if (res.ok()) {
      for (auto& [k, v] : *res) {
        std::string text = v;
        if (redact) {
          // A secret split by the highlight marks would escape detection,
          // so the marks come out first; a snippet that held a secret is
          // shown redacted without highlights.
          std::string plain;
          for (char c : text)
            if (c != '\x02' && c != '\x03') plain += c;
          auto r = redact::RedactContent(plain);
          // Without a finding the text keeps its highlight marks; the stripped copy served only
          // for detection.
          if (r.count > 0) text = r.text;
        }
        m.snippets[k] = std::move(text);
      }
    }
    return tui::Msg(std::move(m));
  });
}

// ---- Delete ----

tui::Cmd SessionTUI::UpdateDeleteConfirm(const tui::KeyMsg& k) {
  // Only y or Y deletes. Ctrl+c quits the browser, and every other key closes the prompt and
  // leaves the session in place.
  if (k.name == "y" || k.name == "Y") return PerformDelete();
  if (k.name == "ctrl+c") return QuitCancelled();
  confirmingDelete = false;
  return {};
}

tui::Cmd SessionTUI::PerformDelete() {
  // The prompt closes before the outcome is known. A local delete then finishes here, while a
  // cloud delete runs in the background and ends in ApplyCloudDeleteResult().
  confirmingDelete = false;
  bool project = pending.source == deleteFromProject;
  if (pending.isCloud) {
    // The command gets its own copy, since `pending` may describe another delete by the time the
    // request is made or answered.
    PendingDelete pd = pending;
    return tui::RunDetached([pd] {
      // The IDs become part of a request, so they are checked first. A project delete does not use
      // the session ID, and that check is skipped for it.
      if (!CloudPathSafe(pd.projectID) || (pd.source != deleteFromProject && !CloudPathSafe(pd.sessionID)))
        return tui::Msg(CloudDeleteResultMsg{pd, core::Error::New("invalid cloud session or project ID")});
      core::Error err = pd.source == deleteFromProject ? cloud::DeleteCloudProject(pd.projectID)
                                                       : cloud::DeleteCloudSession(pd.projectID, pd.sessionID);
      return tui::Msg(CloudDeleteResultMsg{pd, err});
    });
  }
  auto n = SoftDeletePending();
  if (!n.ok()) {
    log::Debug("resume: soft delete failed", {{"error", n.error()}});
    statusMsg = "Delete failed — " + pending.label + " left in place";
    return {};
  }
  analytics::TrackEvent("ext_session_deleted",
                        {{"scope", project ? "project" : "session"}, {"agent", project ? "" : pending.agent}, {"affected", *n}});
  return RefreshAfterDelete();
}

// Opens a store of its own for this one delete instead of using `store`, and closes it before
// returning. An error in finding the path or opening the store is returned before anything is
// deleted.
core::Result<int64_t> SessionTUI::SoftDeletePending() {
  std::string path = indexPath;
  if (path.empty()) {
    auto p = sessionindex::DefaultPath();
    if (!p.ok()) return p.error();
    path = *p;
  }
  auto st = sessionindex::Store::Open(path);
  if (!st.ok()) return st.error();
  core::Result<int64_t> n = pending.source == deleteFromProject
                                ? (*st)->SoftDeleteProject(pending.projectID)
                                : (*st)->SoftDeleteSession(pending.agent, pending.sessionID);
  (*st)->Close();
  return n;
}

namespace {
// A row is identified by agent and session ID together, so an equal ID under another agent stays.
void RemoveRows(std::vector<Session>& rows, const std::string& agent, const std::string& id) {
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const Session& s) { return s.Agent == agent && s.SessionID == id; }),
             rows.end());
}
// Cloud rows of the project stay, because a local delete does not touch the cloud copies.
void RemoveProjectRows(std::vector<Session>& rows, const std::string& project) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Session& s) { return !s.IsCloud && s.ProjectID == project; }),
             rows.end());
}
}  // namespace

// Brings the view the delete came from up to date. The list rereads its project from the store,
// while the two browser views take the rows out of the lists in memory.
tui::Cmd SessionTUI::RefreshAfterDelete() {
  switch (pending.source) {
    case deleteFromList: {
      auto rows = store->ListByProject(projectID);
      if (!rows.ok()) {
        log::Debug("resume: refresh after delete failed", {{"error", rows.error()}});
        return {};
      }
      if (projectID == homeProjectID) homeSessions = *rows;
      all = *rows;
      RebuildAgentCycle();
      ApplyFilter();
      ClampIndex(cursor, filtered.size());
      ClampScroll();
      return ListSnippets();
    }
    case deleteFromGlobal: {
      RemoveRows(globalLocal, pending.agent, pending.sessionID);
      RemoveRows(globalResults, pending.agent, pending.sessionID);
      globalSnippets.erase(sessionindex::FingerprintKey(pending.agent, pending.sessionID));
      // The row must not come back when the user goes home or opens its project.
      RemoveRows(homeSessions, pending.agent, pending.sessionID);
      RemoveRows(all, pending.agent, pending.sessionID);
      ClampIndex(globalCursor, globalResults.size());
      ClampGlobalScroll();
      return RequestVisibleSnippets(modeBrowser);
    }
    case deleteFromProject: {
      RemoveProjectRows(homeSessions, pending.projectID);
      if (projectID == pending.projectID) RemoveProjectRows(all, pending.projectID);
      RemoveProjectRows(globalLocal, pending.projectID);
      RemoveProjectRows(globalResults, pending.projectID);
      // Cleared before EnterBrowser(), so that the project list in memory does not pass for
      // current.
      projectsLoaded = false;
      EnterBrowser();
      ClampIndex(projCursor, projFiltered.size());
      ClampProjScroll();
      return {};
    }
  }
  return {};
}

// Rows leave the views only now, when the request has succeeded; on an error they stay and the
// status line names what was kept.
tui::Cmd SessionTUI::ApplyCloudDeleteResult(const CloudDeleteResultMsg& m) {
  const PendingDelete& pd = m.pd;
  if (m.err) {
    log::Debug("cloud resume: cloud delete failed", {{"error", m.err}});
    statusMsg = "Cloud delete failed — " + pd.label + " left in place";
    return {};
  }
  bool project = pd.source == deleteFromProject;
  analytics::TrackEvent("ext_session_deleted",
                        {{"scope", project ? "project" : "session"}, {"agent", pd.agent}, {"source", "cloud"}});
  if (project) {
    cloudProjects.erase(std::remove_if(cloudProjects.begin(), cloudProjects.end(),
                                       [&](const cloud::CloudProject& p) { return p.ID == pd.projectID; }),
                        cloudProjects.end());
    ReapplyProjectFilterKeepingSelection();
    return {};
  }
  // The same cloud session can be in the project list, the global results and the list search at
  // once, so it is taken out of all three, whichever view is then redrawn.
  RemoveRows(cloudAll, pd.agent, pd.sessionID);
  RemoveRows(globalCloud, pd.agent, pd.sessionID);
  RemoveRows(listCloud, pd.agent, pd.sessionID);
  if (pd.source == deleteFromGlobal) {
    RebuildGlobalResults();
    ClampIndex(globalCursor, globalResults.size());
    ClampGlobalScroll();
    return RequestVisibleSnippets(modeBrowser);
  }
  // The deleted row may have been the last one of its agent or machine, so the cycles are rebuilt
  // before filtering.
  RebuildAgentCycle();
  ApplyFilter();
  ClampIndex(cursor, filtered.size());
  ClampScroll();
  return ListSnippets();
}

// ---- Preview ----

tui::Cmd SessionTUI::OpenPreview(const Session& row) {
  // Kept for the preview's resume key, which needs the whole row after the list below may have
  // changed.
  readerSession = row;
  reader.SetSize(width, std::max(1, height - 4));
  reader.GotoTop();
  previewing = true;
  // Ties a cloud answer to this opening of the preview; see ApplyCloudPreview().
  int64_t seq = ++previewSeq;
  if (row.IsCloud) {
    // Stands in the reader until the CloudPreviewMsg arrives.
    reader.SetContent(RenderTerminalMarkdown("_Loading from Vellumark Cloud…_", width));
    Session copy = row;
    bool redact = !noRedactSecrets;
    return tui::RunDetached([copy, seq, redact] {
      // Fetching, decoding and rendering each turn a failure into a short text in the same
      // message, so the loading line is replaced in any of these cases. The IDs are checked before
      // they go into the request.
      auto body = CloudPathSafe(copy.ProjectID) && CloudPathSafe(copy.SessionID)
                      ? cloud::FetchSessionData(copy.ProjectID, copy.SessionID)
                      : core::Result<std::string>(core::Error::New("invalid cloud session or project ID"));
      if (!body.ok()) {
        log::Debug("cloud preview: fetch failed", {{"sessionId", copy.SessionID}, {"error", body.error()}});
        return tui::Msg(CloudPreviewMsg{seq, "_(couldn't load this session from Vellumark Cloud)_"});
      }
      auto data = spi::schema::DecodeSessionData(*body);
      if (!data.ok()) {
        log::Debug("cloud preview: parse failed", {{"sessionId", copy.SessionID}, {"error", data.error()}});
        return tui::Msg(CloudPreviewMsg{seq, "_(couldn't read this session's data)_"});
      }
      auto md = session::GenerateMarkdownFromAgentSession(&*data, true);
      if (!md.ok()) {
        log::Debug("cloud preview: render failed", {{"sessionId", copy.SessionID}, {"error", md.error()}});
        return tui::Msg(CloudPreviewMsg{seq, "_(couldn't render this session)_"});
      }
      std::string text = redact ? redact::RedactContent(std::move(*md)).text : *md;
      return tui::Msg(CloudPreviewMsg{seq, std::move(text)});
    });
  }
  reader.SetContent(RenderTerminalMarkdown(SessionMarkdown(row), width));
  return {};
}

// Tries the agent's own store first, through its provider, and then the text kept in the index. A
// failure at any step leaves `md` empty and so leads on to the next source, with a fixed notice at
// the end.
std::string SessionTUI::SessionMarkdown(const Session& row) {
  std::string md;
  if (!row.OriginCwd.empty() && registry) {
    auto p = registry->Get(row.Agent);
    // The ID names a file inside the agent's store; only a plain safe name
    // may reach the provider.
    bool safe = !row.SessionID.empty() && row.SessionID.find_first_of("/\\") == std::string::npos &&
                row.SessionID.find("..") == std::string::npos && row.SessionID[0] != '-' &&
                row.SessionID.find('\0') == std::string::npos;
    if (p.ok() && safe) {
      auto s = (*p)->GetAgentChatSession(row.OriginCwd, row.SessionID, false);
      // Three separate conditions: the call can succeed and still return no session, and a session
      // can come without data.
      if (s.ok() && *s && (*s)->SessionData) {
        auto r = session::GenerateMarkdownFromAgentSession((*s)->SessionData.get(), true);
        if (r.ok()) md = std::move(*r);
      }
    }
  }
  if (md.empty() && store) {
    auto body = store->SessionBody(row.Agent, row.SessionID);
    std::string text = body.ok() ? *body : std::string();
    // Indexed text is shown as a code block, so that its characters are not read as Markdown. Text
    // made up of white space alone counts as no content.
    if (!core::TrimSpace(text).empty()) md = kit::CodeFence("", text);
  }
  if (md.empty()) return "_(no readable content for this session)_";
  // Placed after both sources, so that neither path skips redaction.
  if (!noRedactSecrets) md = redact::RedactContent(std::move(md)).text;
  return md;
}

tui::Cmd SessionTUI::UpdatePreview(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "space" || n == "esc" || n == "q") {
    previewing = false;
    readerSession.reset();
    return {};
  }
  if (n == "r") {
    previewing = false;
    // The row is moved out first, because BeginResume() takes a reference and `readerSession` is
    // cleared before the call.
    std::optional<Session> row = std::move(readerSession);
    readerSession.reset();
    if (row) return BeginResume(*row);
    return {};
  }
  reader.Update(k);
  return {};
}

void SessionTUI::ApplyCloudPreview(int64_t seq, const std::string& markdown) {
  // Refuses an answer that comes late: if session A was opened as number 4, closed, and B opened
  // as 5, A's text no longer matches and B stays on screen.
  if (!previewing || seq != previewSeq) return;
  reader.SetContent(RenderTerminalMarkdown(markdown, width));
  reader.GotoTop();
}

// ---- Target picker ----

tui::Cmd SessionTUI::BeginResume(const Session& row) {
  chosen = row;
  // With the target given in advance there is nothing to pick, so the browser ends at once with
  // this session.
  if (!presetTo.empty()) {
    result = SessionTUIResult{row, presetTo, false};
    return tui::Quit();
  }
  EnterTargetPicker(row);
  return {};
}

// Can open before the agent checks are done, possibly with too few targets or none;
// ApplyAgentChecks() then calls it again for the same session.
void SessionTUI::EnterTargetPicker(const Session& row) {
  mode = modeTarget;
  chosen = row;
  targets = EligibleTargets(&row);
  targetCursor = DefaultTargetIndex();
}

// Replaces the list of installed agents. An open picker is rebuilt from it, which also puts its
// cursor back on the default target.
void SessionTUI::ApplyAgentChecks(std::vector<AgentChoice> found) {
  installed = std::move(found);
  agentsChecked = true;
  // A picker already open was waiting for these.
  if (mode == modeTarget && chosen) EnterTargetPicker(*chosen);
}

std::vector<AgentChoice> SessionTUI::EligibleTargets(const Session* row) const {
  std::vector<AgentChoice> out;
  for (auto& c : installed) {
    // An agent can continue its own local session as it is, so it qualifies without support for
    // reconstruction. A cloud row gets no such exception, even for the same agent.
    bool native = row && !row->IsCloud && c.id == row->Agent;
    if (native || (c.provider && c.provider->SupportsReconstruction())) out.push_back(c);
  }
  return out;
}

// Prefers the last agent used, and the session's own agent only when there is no last one. If the
// preferred agent is not among the targets, the first entry is taken.
int SessionTUI::DefaultTargetIndex() const {
  std::string pref = !lastAgent.empty() ? lastAgent : (chosen ? chosen->Agent : "");
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i].id == pref) return static_cast<int>(i);
  return 0;
}

tui::Cmd SessionTUI::UpdateTarget(const tui::KeyMsg& k) {
  const std::string& n = k.name;
  if (n == "j" || n == "down") {
    if (targetCursor + 1 < static_cast<int>(targets.size())) ++targetCursor;
  } else if (n == "k" || n == "up") {
    if (targetCursor > 0) --targetCursor;
  } else if (n == "enter") {
    // Enter does nothing while there is no target, for example before the agent checks have come
    // in. This also gives the clamp below a valid range.
    if (targets.empty() || !chosen) return {};
    result = SessionTUIResult{chosen, targets[static_cast<size_t>(std::clamp(targetCursor, 0, static_cast<int>(targets.size()) - 1))].id, false};
    return tui::Quit();
  } else if (n == "q" || n == "esc") {
    mode = modeList;
    chosen.reset();
  } else if (n == "ctrl+c") {
    return QuitCancelled();
  }
  return {};
}

}  // namespace vellumark::cmd
