// Running the session browser for `resume` and `search`, and handing the
// choice back as a resume plan.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <iostream>

#include <fmt/format.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cmd/browser.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/saving.h"
#include "pkg/config/config.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/warm.h"
#include "pkg/kit/launch.h"

namespace vellumark::cmd {

// Sorts the IDs so the candidates come out in a fixed order, which CheckInstalledAgents keeps. An
// ID that does not resolve is left out of both tables. Entries are appended, so callers pass empty
// containers.
void BuildAgentTables(registry::Registry& reg, std::map<std::string, AgentMeta>& agents,
                      std::vector<AgentChoice>& candidates) {
  std::vector<std::string> ids = reg.ListIDs();
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto p = reg.Get(id);
    if (!p.ok()) continue;
    agents[id] = AgentMeta{(*p)->Name(), ColorForAgent(id)};
    candidates.push_back(AgentChoice{id, *p});
  }
}

std::vector<AgentChoice> CheckInstalledAgents(const std::vector<AgentChoice>& candidates, const core::Context& ctx) {
  // One version probe after another took seconds; each waits on its own
  // process, so they overlap.
  std::vector<char> ok(candidates.size(), 0);
  // Every thread writes only its own element of ok. That is why it holds char: vector<bool> packs
  // several flags into one byte, and neighbouring writes would race.
  std::vector<std::thread> threads;
  threads.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest can be
    // captured by reference, as the threads are joined before those objects go away.
    threads.emplace_back([&, i] {
      kit::ProbeCancelScope scope(ctx);
      // An exception leaving a thread function would end the whole process. Caught here, it leaves
      // the slot at 0, and the agent counts as not installed.
      try {
        auto checked = candidates[i].provider ? spi::CheckResumeTarget(*candidates[i].provider)
                                              : core::Result<spi::CheckResult>(spi::CheckResult{});
        if (!checked.ok()) log::Warn("agent install check failed", {{"agent", candidates[i].id}, {"error", checked.error()}});
        ok[i] = checked.ok() && checked->Success;
      } catch (const std::exception& e) {
        log::Debug("agent install check failed", {{"agent", candidates[i].id}, {"error", e.what()}});
      } catch (...) {
        log::Debug("agent install check failed", {{"agent", candidates[i].id}});
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<AgentChoice> installed;
  // A cancelled check returns nothing, since probes that were cut short say nothing about their
  // agents. An empty result under a cancelled context therefore does not mean that none is
  // installed.
  if (ctx.Done()) return installed;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (ok[i]) installed.push_back(candidates[i]);
  return installed;
}

// Runs the model until it ends; the outcome is left in model.result for the caller. The model gets
// the program's context before Run starts, and the index is warmed meanwhile, but only when both
// input and output are terminals.
core::Error RunBrowserProgram(SessionTUI& model, const std::string& projectID, bool justRebuilt,
                              registry::Registry* reg) {
  tui::ProgramOptions opts;
  // Interrupt, terminate and hang-up end the browser through the shared
  // signal thread; the terminal is restored on the way out of Run.
  opts.ctx = SignalCancelledContext();
  tui::Program program(model, opts);
  model.SetContext(program.Context());
  // The callback below holds its own copy of post, and through it tells the running model that the
  // index has been warmed.
  auto post = program.Poster();
  std::unique_ptr<sessionindex::WarmHandle> warm;
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    warm = sessionindex::StartIndexWarm([post] { post(tui::Msg(IndexWarmedMsg{})); }, projectID, justRebuilt, reg);
  }
  core::Error err = program.Run();
  // The warm-up is cancelled and its handle dropped while program still exists, because its
  // callback posts to that program.
  if (warm) warm->Cancel();
  warm.reset();
  return err;
}

namespace {

constexpr const char* kNoInstalledAgents = "\nNo installed agents found to resume into.\n";

// The initial values are what the browser uses when the config cannot be loaded.
struct BrowserSettings {
  std::string viewMode = "dense";
  std::string lastAgent;
};

BrowserSettings LoadBrowserSettings() {
  BrowserSettings s;
  auto loaded = config::Load();
  if (!loaded.error) {
    s.viewMode = loaded.config.GetResumeViewMode();
    s.lastAgent = loaded.config.GetResumeLastAgent();
  }
  return s;
}

// Turns the chosen row and target into a plan. Both agents are resolved before the preferences are
// saved, so a choice that cannot be carried out is not remembered as the last agent. A failed save
// is only logged. The store has to be open still, as the source details are looked up through it.
core::Result<ResumePlan> PlanFromChoice(registry::Registry& reg, sessionindex::Store& store, const Session& row,
                                        const std::string& targetID, const std::string& viewMode,
                                        const char* prefsLog) {
  auto from = reg.Get(row.Agent);
  if (!from.ok()) return from.error().Wrap(fmt::format("unknown source agent {}", encoding::Quote(row.Agent)));
  auto to = reg.Get(targetID);
  if (!to.ok()) return to.error().Wrap(fmt::format("unknown target agent {}", encoding::Quote(targetID)));
  if (auto e = config::SaveResumePrefs(viewMode, targetID)) log::Debug(prefsLog, {{"error", e}});
  ResumeSource src = ResumeSourceForSession(store, row);
  ResumePlan plan;
  plan.from = *from;
  plan.fromID = row.Agent;
  plan.sessionID = row.SessionID;
  plan.fromCwd = src.cwd;
  plan.fromNativePath = src.nativePath;
  plan.fromCloud = src.fromCloud;
  plan.to = *to;
  plan.toID = targetID;
  plan.projectID = row.ProjectID;
  return plan;
}

}  // namespace

// Has three outcomes: a plan, an empty optional when nothing was chosen or there is nothing to
// choose from, and an error.
core::Result<std::optional<ResumePlan>> SelectResumeViaTUI(registry::Registry& reg,
                                                           std::shared_ptr<sessionindex::Store> store,
                                                           const std::string& projectID,
                                                           const std::string& projectName,
                                                           const std::string& presetTo, bool justRebuilt,
                                                           const std::optional<Session>& preselected,
                                                           bool noRedactSecrets) {
  auto rows = store->ListByProject(projectID);
  if (!rows.ok()) return rows.error().Wrap("loading sessions");
  // The count covers the whole index, so a project without sessions still opens the browser. A
  // preselected row makes the question pointless, and a failed count is not taken for an empty
  // index.
  if (!preselected) {
    auto count = store->Count();
    if (count.ok() && *count == 0) {
      std::cerr << "\nNo agent sessions indexed yet. Run an agent here, then try again (or `vellumark reindex`).\n";
      return std::optional<ResumePlan>{};
    }
  }
  SessionTUIOptions o;
  std::vector<AgentChoice> candidates;
  BuildAgentTables(reg, o.agents, candidates);
  // Without a preset the candidates go to the model unchecked, so the browser can open before the
  // probes have answered.
  if (presetTo.empty()) {
    o.checkAgents = std::move(candidates);
  } else {
    // Only the preset can be the target, so its check alone decides before
    // the browser opens; the others are asked only when it fails, to tell
    // "nothing installed" from "not this one".
    std::string want = tui::Lower(presetTo);
    // Compared without regard to case, but presetTo later receives the registered ID: asking for
    // "CODEX" stores "codex".
    auto preset = std::find_if(candidates.begin(), candidates.end(),
                               [&](const AgentChoice& c) { return tui::Lower(c.id) == want; });
    const core::Context bg = core::Context::Background();
    if (preset != candidates.end()) {
      o.installed = CheckInstalledAgents({*preset}, bg);
      if (!o.installed.empty()) o.presetTo = preset->id;
    }
    if (o.presetTo.empty()) {
      // The preset has just failed its check, so it is not probed a second time. The iterator must
      // not be used after this erase.
      if (preset != candidates.end()) candidates.erase(preset);
      if (CheckInstalledAgents(candidates, bg).empty()) {
        std::cerr << kNoInstalledAgents;
        return std::optional<ResumePlan>{};
      }
      return core::NewValidationError(
          fmt::format("agent {} is not installed, so it can't be a resume target.", encoding::Quote(presetTo)));
    }
  }
  BrowserSettings settings = LoadBrowserSettings();
  o.store = store;
  // The model keeps only a pointer, so the registry has to outlive it.
  o.registry = &reg;
  o.homeProjectID = projectID;
  o.homeProjectName = projectName;
  o.homeSessions = std::move(*rows);
  o.title = "Vellumark Resume";
  o.lastAgent = settings.lastAgent;
  o.viewMode = settings.viewMode;
  o.preselected = preselected;
  o.noRedactSecrets = noRedactSecrets;
  SessionTUI model(std::move(o));
  if (auto e = RunBrowserProgram(model, projectID, justRebuilt, &reg)) return e.Wrap("resume picker failed");
  const SessionTUIResult& r = model.result;
  if (r.cancelled || !r.session) {
    // The checks answer after the first frame now; what they found is still
    // said on the way out.
    if (model.agentsChecked && model.installed.empty()) std::cerr << kNoInstalledAgents;
    return std::optional<ResumePlan>{};
  }
  // The view mode is taken from the model, not from the loaded settings, because it can be toggled
  // while browsing.
  auto plan = PlanFromChoice(reg, *store, *r.session, r.targetID, model.viewMode, "resume: could not save prefs");
  if (!plan.ok()) return plan.error();
  return std::optional<ResumePlan>(std::move(*plan));
}

namespace {

// Joins the arguments into one query, trimming each and skipping blank ones: "  max ", "" and
// "cpu" become "max cpu". Space inside an argument is kept.
core::Error SearchAction(cli::Command& c, const cli::Args& args) {
  auto& reg = registry::GetRegistry();
  std::string query;
  for (auto& a : args) {
    std::string t = a;
    size_t b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    t = t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
    if (!query.empty()) query += ' ';
    query += t;
  }
  ResumeLaunchOpts opts = ReadResumeLaunchOpts(c);
  auto cwd = WorkingDir();
  if (!cwd.ok()) return cwd.error();
  auto [projectID, projectName] = ProjectOfDir(*cwd);
  auto index = OpenOrBuildResumeIndex(projectID);
  if (!index.ok()) return index.error();
  std::shared_ptr<sessionindex::Store> store(std::move(index->store));
  // Closes the store on every return below. Declared after store and before the model, it runs
  // once the model is gone and while the store pointer is still valid.
  struct Closer {
    std::shared_ptr<sessionindex::Store>& s;
    ~Closer() { (void)s->Close(); }
  } closer{store};
  auto count = store->Count();
  if (count.ok() && *count == 0) {
    std::cerr << "\nNo agent sessions indexed yet. Run an agent, then try again (or `vellumark reindex`).\n";
    return {};
  }
  SessionTUIOptions o;
  // Unlike in SelectResumeViaTUI, a failed listing is no reason to stop: it only leaves the home
  // list empty, and the search runs on the index.
  if (auto rows = store->ListByProject(projectID); rows.ok()) o.homeSessions = std::move(*rows);
  BuildAgentTables(reg, o.agents, o.checkAgents);
  BrowserSettings settings = LoadBrowserSettings();
  analytics::TrackEvent("ext_search_activated",
                        {{"had_initial_query", !query.empty()}, {"indexed_sessions", count.ok() ? *count : 0}});
  o.store = store;
  o.registry = &reg;
  o.homeProjectID = projectID;
  o.homeProjectName = projectName;
  o.title = "Vellumark Search";
  o.lastAgent = settings.lastAgent;
  o.viewMode = settings.viewMode;
  o.initialQuery = query;
  o.startInSearch = true;
  o.noRedactSecrets = !opts.processing.RedactSecrets;
  SessionTUI model(std::move(o));
  if (auto e = RunBrowserProgram(model, projectID, index->rebuilt, &reg)) return e.Wrap("search failed");
  const SessionTUIResult& r = model.result;
  // Leaving without a choice is a normal end, so the command succeeds.
  if (r.cancelled || !r.session) return {};
  auto plan = PlanFromChoice(reg, *store, *r.session, r.targetID, model.viewMode, "search: failed to persist resume prefs");
  if (!plan.ok()) return plan.error();
  return LaunchResume(*plan, *cwd, opts);
}

}  // namespace

// Extra arguments are accepted freely so that a query needs no quotes. The session flags are
// registered on the command, and SearchAction reads them back through ReadResumeLaunchOpts when it
// runs.
std::unique_ptr<cli::Command> CreateSearchCommand(std::string* cloud_url, bool local_time_zone,
                                                  const std::string& output_dir, const std::string& debug_dir,
                                                  bool no_telemetry_prompts, bool no_redact_secrets) {
  auto c = std::make_unique<cli::Command>("search [query…]", "Search and read your past coding-agent sessions");
  c->args = cli::ArbitraryArgs();
  c->long_help =
      "Full-text search across every session Vellumark has indexed, then read the match.\n\n"
      "'search' opens an interactive search of your session history. Type to search, press space to preview a "
      "session (rendered for the terminal), and press 'r' to resume it in an agent. Anything after the command "
      "pre-seeds the query, e.g. 'vellumark search max cpu'.";
  AddSessionFlags(*c, cloud_url, local_time_zone, output_dir, debug_dir, no_telemetry_prompts, no_redact_secrets);
  c->run = [](cli::Command& cmdref, const cli::Args& args) { return SearchAction(cmdref, args); };
  return c;
}

}  // namespace vellumark::cmd
