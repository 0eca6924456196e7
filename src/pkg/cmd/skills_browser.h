// The two-tab skills browser behind bare `skills`: the Library (the cloud's
// skills merged with what is installed here, with preview, review decisions
// and installs) and Run Activity (the cloud's mining runs, polled while one
// is unfinished). It is a tui::Model; engine and cloud calls run in
// commands off the UI task and come back as the messages below.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/skills/agents.h"
#include "pkg/skills/engine.h"
#include "pkg/tui/tui.h"

namespace vellumark::cmd {

enum SkillsTab { tabLibrary = 0, tabRunActivity = 1 };
enum SkillsMode { skillsModeList = 0, skillsModeInstall = 1, skillsModeConfirm = 2 };

// ---- Messages ----
struct SkillsLoadedMsg {
  std::vector<skills::SkillView> views;
  core::Error err;
};
struct ActionResultMsg {
  std::string status;
  core::Error err;
  bool reload = false;
  std::string scope;
};
struct RunTriggeredMsg {
  std::string runID;
  core::Error err;
};
struct RunsFetchedMsg {
  std::vector<cloud::Run> runs;
  core::Error err;
};
struct RunsPollTickMsg {};
struct SkillsSpinnerTickMsg {};

struct SkillsTUIOptions {
  std::shared_ptr<const skills::Engine> engine;
  std::string viewMode = "dense";
  std::string defaultLocation = "global";
  // The run list is fetched again this long after a fetch that found an
  // unfinished run.
  core::Duration runsPollInterval = std::chrono::seconds(4);
  core::Duration spinnerInterval = std::chrono::milliseconds(1000 / 12);
};

class SkillsTUI : public tui::Model {
 public:
  explicit SkillsTUI(SkillsTUIOptions o);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  // ---- State (public for tests; changed only by Update) ----
  std::shared_ptr<const skills::Engine> engine;
  std::vector<skills::SkillView> all;
  // The rows of `all` that pass the filter (pointers into `all`, so that
  // filtering a large library copies nothing).
  std::vector<const skills::SkillView*> filtered;
  int cursor = 0, top = 0;
  std::vector<std::string> filterCycle{"", "review", "ready", "installed"};
  std::string filter;
  std::string viewMode;
  std::string defaultLocation;
  bool previewing = false;
  tui::Viewport reader;
  std::optional<skills::SkillView> readerSkill;
  SkillsMode mode = skillsModeList;
  std::optional<skills::SkillView> pendingInstall;
  bool installGlobal = true;
  std::vector<skills::Agent> detected;
  std::vector<bool> agentSel;
  int installCursor = 0;
  std::string confirmMsg;
  tui::Cmd pendingActionCmd;
  bool loading = true;
  bool busy = false;
  bool spinning = true;
  tui::Spinner spinner;
  SkillsTab tab = tabLibrary;
  bool loadedOnce = false;
  std::vector<cloud::Run> runs;
  bool runsLoaded = false, runsLoading = false, runsPolling = false, runsInProgress = false;
  int runsCursor = 0, runsTop = 0;
  std::string runID;
  bool runDetailing = false;
  std::string detailRunID;
  std::string status;
  int width = 0, height = 0;
  core::Duration runsPollInterval;
  core::Duration spinnerInterval;
  // One poll timer at a time: a refresh that also finds an unfinished run
  // does not start a second chain of fetches.
  bool pollPending = false;

  // ---- Derived sizes and values ----
  int LineWidth() const;
  int ListHeight() const;
  int PreviewHeight() const;
  int RowsPerPage() const;
  int RunsListHeight() const { return ListHeight(); }
  const skills::SkillView* SelectedSkill() const;
  const cloud::Run* SelectedRun() const;
  bool AnyRunInProgress() const;

  // ---- Operations (public for tests) ----
  tui::Cmd LoadCmd() const;
  tui::Cmd RunsFetchCmd() const;
  tui::Cmd RunsPollCmd();
  tui::Cmd SpinnerTick() const;
  tui::Cmd EnsureSpinner();
  tui::Cmd StartAction(tui::Cmd action);
  tui::Cmd SwitchTab(SkillsTab t);

  tui::Cmd UpdateList(const tui::KeyMsg& k);
  tui::Cmd UpdateInstall(const tui::KeyMsg& k);
  tui::Cmd UpdateConfirm(const tui::KeyMsg& k);
  tui::Cmd UpdatePreview(const tui::KeyMsg& k);
  tui::Cmd UpdateRuns(const tui::KeyMsg& k);
  tui::Cmd UpdateRunDetail(const tui::KeyMsg& k);

  void ApplyFilter();
  void MoveSkillCursor(int step);
  void ClampSkillScroll();
  void MoveRunsCursor(int step);
  void ClampRunsScroll();

  void StartApprove();
  void StartReject();
  void StartUninstall();
  void StartReinstall();
  void StartInstall();
  void StartRun();
  tui::Cmd RunInstall();

  void OpenSkillPreview(const skills::SkillView& v);
  std::string SkillPreviewContent(const skills::SkillView& v) const;
  void OpenRunDetail(const cloud::Run& r);

  tui::Cmd ApplySkillsLoaded(const SkillsLoadedMsg& m);
  tui::Cmd ApplyActionResult(const ActionResultMsg& m);
  tui::Cmd ApplyRunTriggered(const RunTriggeredMsg& m);
  tui::Cmd ApplyRunsFetched(const RunsFetchedMsg& m);
  tui::Cmd ApplyWindowSize(const tui::WindowSizeMsg& m);

  // ---- Views ----
  std::string RenderTabBar() const;
  std::string RenderSkillList() const;
  std::string RenderSkillRows() const;
  std::string RenderSkillRow(const skills::SkillView& v, bool selected) const;
  std::string RenderInstallPanel() const;
  std::string RenderConfirm() const;
  std::string RenderSkillPreview() const;
  std::string RenderRunsList() const;
  std::string RenderRunRows() const;
  std::string RunRow(const cloud::Run& r, bool selected) const;
  std::string RenderRunDetail() const;
  std::string RenderStatusLine(bool spin) const;
};

// ---- Helpers (exposed for tests) ----
std::string SkillStateBadge(const std::string& state);
std::string InstallInfoBlock(const skills::SkillView& v);
std::string RunStatusBadge(const std::string& status);
std::string FmtRunDuration(const cloud::Run& r, std::chrono::system_clock::time_point now);
std::string RunScopeLabel(const std::string& projectID, const std::vector<std::string>& projectIDs);
std::string RenderRunDetailBody(const cloud::Run& r, std::chrono::system_clock::time_point now);

// Runs the browser on the terminal until the user quits, then saves the
// view mode and the install location last shown.
core::Error RunSkillsTUI(std::shared_ptr<const skills::Engine> engine, const std::string& viewMode,
                         const std::string& defaultLocation);

}  // namespace vellumark::cmd
