// The session browser behind `resume` and `search`: one project's sessions,
// all projects, full-text search with snippets, a Markdown preview, soft
// delete, cloud rows beside local ones, and the pick of a resume target.
// It is a tui::Model; everything here runs on the UI task, and background
// work reaches the model only through the messages below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/cmd/resume.h"
#include "pkg/cmd/sessionuri.h"
#include "pkg/core/context.h"
#include "pkg/sessionindex/store.h"
#include "pkg/registry/registry.h"
#include "pkg/tui/tui.h"

namespace vellumark::cmd {

using sessionindex::ProjectSummary;
using sessionindex::Session;
using SnippetMap = std::map<std::string, std::string>;

enum TuiMode { modeList = 0, modeTarget = 1, modeBrowser = 2 };

struct AgentMeta {
  std::string name;
  std::string accent;
};
struct AgentChoice {
  std::string id;
  std::shared_ptr<spi::Provider> provider;
};
struct MachineEntry {
  std::string key;
  std::string label;
};
enum DeleteSource { deleteFromList = 0, deleteFromGlobal = 1, deleteFromProject = 2 };
struct PendingDelete {
  DeleteSource source = deleteFromList;
  std::string agent, sessionID, projectID, label;
  int64_t count = 0;
  bool isCloud = false;
};
struct SessionTUIResult {
  std::optional<Session> session;
  std::string targetID;
  bool cancelled = false;
};

// ---- Messages ----
struct IndexWarmedMsg {};
struct SearchDebounceMsg {
  int64_t seq;
  TuiMode kind;
};
struct SearchResultMsg {
  int64_t seq;
  TuiMode kind;
  std::vector<Session> sessions;
  bool damaged = false;  // the search failed on a damaged index
};
struct SnippetResultMsg {
  int64_t seq;
  TuiMode kind;
  SnippetMap snippets;
};
struct CloudSearchDebounceMsg {
  int64_t seq;
  TuiMode kind;
};
struct CloudSearchResultMsg {
  int64_t seq;
  TuiMode kind;
  std::vector<Session> sessions;
  SnippetMap snippets;
  core::Error err;
};
struct CloudEligibilityMsg {
  bool loggedIn = false;
  std::string viewerEmail;
};
struct CloudSessionsMsg {
  std::string projectID;
  std::vector<Session> sessions;
  core::Error err;
};
struct CloudProjectsMsg {
  std::vector<cloud::CloudProject> projects;
  std::map<std::string, std::vector<sessionindex::ProjectSessionKey>> localKeys;
  core::Error err;
};
struct CloudPreviewMsg {
  int64_t seq;
  std::string markdown;
};
struct CloudDeleteResultMsg {
  PendingDelete pd;
  core::Error err;
};
// The install checks run from the browser's start have all ended.
struct AgentChecksMsg {
  std::vector<AgentChoice> installed;
};

// What the browser needs besides its rows.
struct SessionTUIOptions {
  std::shared_ptr<sessionindex::Store> store;
  registry::Registry* registry = nullptr;
  std::string homeProjectID, homeProjectName;
  std::vector<Session> homeSessions;
  std::map<std::string, AgentMeta> agents;
  std::vector<AgentChoice> installed;
  // Agents whose install checks run in the background once the browser has
  // started, so that its first frame waits for none of them; `installed`
  // then comes from their answers. Empty: `installed` is final.
  std::vector<AgentChoice> checkAgents;
  std::string title;
  std::string presetTo;
  std::string lastAgent;
  std::string viewMode;
  std::string initialQuery;
  bool startInSearch = false;
  std::optional<Session> preselected;
  // Preview text and local snippets are shown redacted unless this is set.
  bool noRedactSecrets = false;
  // Path of the index for the soft delete's own handle; DefaultPath when empty.
  std::string indexPath;
  // Parent of every background query; cancelled when the browser ends.
  core::Context ctx = core::Context::Background();
};

class SessionTUI : public tui::Model {
 public:
  explicit SessionTUI(SessionTUIOptions o);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }

  // ---- State (public for tests; changed only by Update) ----
  std::shared_ptr<sessionindex::Store> store;
  registry::Registry* registry = nullptr;
  std::string title, projectID, projectName;
  std::map<std::string, AgentMeta> agents;
  int agentColW = 8;
  std::vector<AgentChoice> installed, targets;
  std::vector<AgentChoice> checkAgents;
  // False until the background checks have answered; the target picker
  // says it is waiting meanwhile.
  bool agentsChecked = true;
  std::string presetTo, lastAgent;

  std::string homeProjectID, homeProjectName;
  std::vector<Session> homeSessions, all, searchRaw, filtered;
  SnippetMap filteredSnippets;
  int cursor = 0, top = 0;
  bool inBrowser = false;
  std::vector<std::string> agentCycle;
  std::string agentFilter;
  std::string viewMode;

  std::vector<ProjectSummary> projects, projFiltered;
  int projCursor = 0, projTop = 0;
  bool projectsLoaded = false, startedInBrowser = false, startedInSearch = false;
  bool projSearching = false;
  tui::TextInput projSearch{"p "};
  std::string projSearchQuery;

  bool globalActive = false, globalSearching = false;
  std::string globalScopeID, globalScopeName;
  tui::TextInput globalInput{"/ "};
  std::string globalQuery;
  std::vector<Session> globalResults;
  SnippetMap globalSnippets;
  int globalCursor = 0, globalTop = 0;

  bool searching = false;
  tui::TextInput search{"/ "};
  std::string searchQuery;
  int64_t searchSeq = 0, snippetSeq = 0;
  std::optional<core::Context> searchCancel;

  bool previewing = false;
  tui::Viewport reader;
  std::optional<Session> readerSession;
  int64_t previewSeq = 0;

  bool confirmingDelete = false;
  PendingDelete pending;

  std::string statusMsg;

  bool cloudEligible = false;
  std::string viewerEmail;
  bool cloudPending = false;
  std::string cloudNudge;
  std::vector<Session> cloudAll;
  std::vector<cloud::CloudProject> cloudProjects;
  std::map<std::string, std::vector<sessionindex::ProjectSessionKey>> cloudLocalKeys;
  AgentIDByName agentIDByName;
  std::string machineFilter;
  std::vector<MachineEntry> machineCycle;
  std::string deviceID;
  std::vector<Session> globalLocal, globalCloud;
  SnippetMap globalCloudSnippets;
  int64_t cloudSearchSeq = 0;
  bool cloudSearchPending = false;
  std::vector<Session> listCloud;
  SnippetMap listCloudSnippets;

  TuiMode mode = modeList;
  std::optional<Session> chosen;
  int targetCursor = 0;
  int width = 0, height = 0;
  SessionTUIResult result;

  bool noRedactSecrets = false;
  std::string indexPath;

  // ---- Operations (public for tests) ----
  int ListHeight() const;
  int RowsPerSession() const;
  int Page() const;
  int GlobalHeight() const;
  int ProjectsBudget() const;
  int LineWidth() const;

  tui::Cmd UpdateList(const tui::KeyMsg& k);
  tui::Cmd UpdateSearch(const tui::KeyMsg& k);
  void MoveCursor(int delta);
  void ClampScroll();
  void RebuildAgentCycle();
  tui::Cmd CycleAgent();
  std::vector<std::string> AllAgentCycle() const;
  void RebuildMachineCycle();
  tui::Cmd CycleMachine();
  void ApplyFilter();
  void RefilterCurrentAgent();
  bool PassesMachine(const Session& s) const;
  void ResetListSearch();
  void ToggleViewMode();

  tui::Cmd SearchDebounce(int64_t seq, TuiMode kind);
  tui::Cmd RunSearch(int64_t seq, TuiMode kind, core::Context ctx);
  void ApplySearchResults(TuiMode kind, std::vector<Session> rows);
  tui::Cmd RequestVisibleSnippets(TuiMode kind);
  tui::Cmd RefreshAfterWarm();

  tui::Cmd UpdateDeleteConfirm(const tui::KeyMsg& k);
  tui::Cmd PerformDelete();
  core::Result<int64_t> SoftDeletePending();
  tui::Cmd RefreshAfterDelete();
  tui::Cmd ApplyCloudDeleteResult(const CloudDeleteResultMsg& m);

  tui::Cmd OpenPreview(const Session& row);
  tui::Cmd UpdatePreview(const tui::KeyMsg& k);
  void ApplyCloudPreview(int64_t seq, const std::string& markdown);
  std::string SessionMarkdown(const Session& row);

  tui::Cmd BeginResume(const Session& row);
  void EnterTargetPicker(const Session& row);
  std::vector<AgentChoice> EligibleTargets(const Session* row) const;
  int DefaultTargetIndex() const;
  tui::Cmd UpdateTarget(const tui::KeyMsg& k);
  void ApplyAgentChecks(std::vector<AgentChoice> found);

  void EnterBrowser();
  void GotoHome();
  void DrillInto(const ProjectSummary& p);
  tui::Cmd CloudFetchForActiveCmd();
  tui::Cmd UpdateProjects(const tui::KeyMsg& k);
  tui::Cmd UpdateProjectSearch(const tui::KeyMsg& k);
  void ApplyProjectFilter();
  void ReapplyProjectFilterKeepingSelection();
  void MoveProjCursor(int n);
  void ClampProjScroll();
  int ProjLines(int first, int end) const;

  tui::Cmd UpdateGlobalSearch(const tui::KeyMsg& k);
  tui::Cmd UpdateGlobalResults(const tui::KeyMsg& k);
  tui::Cmd ToggleGlobalScope();
  tui::Cmd RestartGlobalSearch();
  void ExitGlobal();
  void RebuildGlobalResults();
  void MoveGlobalCursor(int n);
  void ClampGlobalScroll();
  const Session* GlobalSelected() const;

  tui::Cmd ApplyCloudEligibility(const CloudEligibilityMsg& m);
  tui::Cmd ApplyCloudSessions(const CloudSessionsMsg& m);
  void ApplyCloudProjects(const CloudProjectsMsg& m);
  tui::Cmd ApplyCloudSearchDebounce(const CloudSearchDebounceMsg& m);
  void ApplyCloudSearchResult(const CloudSearchResultMsg& m);
  tui::Cmd CloudFetchCmd(const std::string& project);
  tui::Cmd CloudProjectsFetchCmd();
  tui::Cmd CloudSearchDebounce(int64_t seq, TuiMode kind);
  tui::Cmd CloudSearchCmd(const std::string& query, const std::string& project, int64_t seq, TuiMode kind);

  std::string RenderListScreen() const;
  std::string RenderHeader() const;
  std::string RenderRows() const;
  std::string SessionRow(bool selected, const std::string& snippet, const Session& row) const;
  std::string RenderFooter() const;
  std::string RenderDeleteConfirm() const;
  std::string RenderPreview() const;
  std::string RenderTarget() const;
  std::string RenderProjects() const;
  std::string ProjectRow(bool selected, const ProjectSummary& p) const;
  std::string AgentCountChips(const std::map<std::string, int64_t>& counts) const;
  std::string RenderGlobalResults() const;
  std::string GlobalRow(bool selected, const std::string& snippet, const Session& row) const;
  std::string AgentTag(const std::string& agent) const;
  std::string AgentScope() const;
  std::string RowLabel(bool selected, const std::string& snippet, int nameW, int snipW, const Session& row) const;
  std::string SnippetFor(const Session& row, const SnippetMap& local, const SnippetMap& cloud) const;

 private:
  tui::Cmd QuitCancelled();
  tui::Cmd ListSnippets() { return RequestVisibleSnippets(modeList); }
  core::Context ctx_;
  // The snippet query now running; a newer request or a new search cancels
  // it, since its answer would be dropped anyway and it holds a connection.
  std::optional<core::Context> snippetCancel_;
};

// ---- Rendering helpers shared with the skills screens ----
std::string HeaderRow(const std::string& left, const std::string& right, int width);
// The age of an RFC 3339 time: "now", "5m", "3h", "2d", "Mar 5" or "Mar 5 '24".
std::string RelativeTime(const std::string& rfc3339);
std::string RelativeTimeAt(const std::string& rfc3339, std::chrono::system_clock::time_point now);
std::string Truncate(std::string_view s, int n);
std::string RowCursor(bool selected);
std::string RenderTerminalMarkdown(const std::string& markdown, int width);

// ---- Browser helpers (exposed for tests) ----
std::string SessionTitle(const Session& row);
std::string SessionProject(const Session& row);
std::string ProjectDisplayName(const ProjectSummary& p);
std::string RenderName(const std::string& title, bool selected, int width);
std::string RenderSnippet(const std::string& snippet, int width);
std::string DateBucket(const std::string& rfc3339);
std::string DateBucketAt(const std::string& rfc3339, std::chrono::system_clock::time_point now);
std::string ColorForAgent(const std::string& id);
std::string OwnerLabel(const std::string& ownerID, const std::string& ownerName, const std::string& ownerEmail,
                       const std::string& viewerEmail);
std::string ProjectOwnerLabel(const std::string& viewerEmail, const ProjectSummary& p);
std::string SanitizeOwnerText(const std::string& s);
std::string LaterRFC3339(const std::string& a, const std::string& b);
std::vector<Session> MergeCloudRows(const std::vector<Session>& local, const std::vector<Session>& cloudRows);
std::vector<ProjectSummary> MergeCloudProjects(
    const std::vector<ProjectSummary>& local,
    const std::map<std::string, std::vector<sessionindex::ProjectSessionKey>>& localKeys,
    const std::vector<cloud::CloudProject>& cloudProjects, const AgentIDByName& agentIDByName);
std::pair<std::vector<Session>, SnippetMap> CloudSearchHitsToSessions(const std::vector<cloud::CloudSearchHit>& hits,
                                                                      const AgentIDByName& agentIDByName);

// ---- The callers ----

// The agent tables of the browser: every registered agent, in ID order, as
// display data and as candidates for the install checks.
void BuildAgentTables(registry::Registry& reg, std::map<std::string, AgentMeta>& agents,
                      std::vector<AgentChoice>& candidates);

// The candidates whose install check succeeds, in their order. The checks
// run at once, one thread each; probes they start are ended when ctx is
// cancelled (nothing is then reported as installed).
std::vector<AgentChoice> CheckInstalledAgents(const std::vector<AgentChoice>& candidates, const core::Context& ctx);

// Runs the browser for `resume`; no plan when the user quit or there was
// nothing to choose from.
core::Result<std::optional<ResumePlan>> SelectResumeViaTUI(registry::Registry& reg,
                                                           std::shared_ptr<sessionindex::Store> store,
                                                           const std::string& projectID,
                                                           const std::string& projectName,
                                                           const std::string& presetTo, bool justRebuilt,
                                                           const std::optional<Session>& preselected,
                                                           bool noRedactSecrets);

// Runs a browser model on the terminal with the background warm pass, and
// returns once the terminal is restored and every command has finished.
core::Error RunBrowserProgram(SessionTUI& model, const std::string& projectID, bool justRebuilt,
                              registry::Registry* reg);

std::unique_ptr<cli::Command> CreateSearchCommand(std::string* cloud_url, bool local_time_zone,
                                                  const std::string& output_dir, const std::string& debug_dir,
                                                  bool no_telemetry_prompts, bool no_redact_secrets);

}  // namespace vellumark::cmd
