/*
 * Builds the `watch` command and carries out its action. Setup runs in a fixed order (options,
 * output paths, project identity, login check, provenance, providers) and returns at the first
 * step that reports an error. Each session a provider then reports goes to the autosave callback,
 * whose OnSaved hook prints one line to stdout, as JSON or as text. Both line formats take their
 * counts from the same helper, so they agree on what a prompt is.
 */
#include "pkg/cmd/watch.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/saving.h"
#include "pkg/cmd/sidechannels.h"
#include "pkg/cmd/state.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/session/flags.h"
#include "pkg/session/pipeline.h"
#include "pkg/kit/debugdump.h"
#include "pkg/registry/registry.h"
#include "pkg/kit/toolmd.h"
#include "pkg/utils/identity.h"
#include "pkg/utils/output.h"
#include "pkg/utils/watch.h"

namespace vellumark::cmd {
namespace {

// Holds only the flags that `watch` adds itself; `output-dir`, `debug-dir` and the other session
// flags are looked up by name when the action runs.
struct WatchValues {
  bool json = false;
  std::string config_dir;
  std::vector<std::string> providers;
  std::vector<std::string> user_data_dirs;
};

// Adds one example line per registered provider, and leaves that section out when none is
// registered.
std::string WatchExample(registry::Registry& reg) {
  std::string ex = "\n# Watch all registered agent providers for activity\nvellumark watch";
  auto ids = reg.ListIDs();
  if (!ids.empty()) {
    ex += "\n\n# Watch for activity from a specific agent";
    for (const auto& id : ids) ex += "\nvellumark watch " + id;
  }
  ex += "\n\n# Watch with custom output directory\nvellumark watch --output-dir ~/my-sessions";
  return ex;
}

// Sets both counts to zero first, so a session without data or exchanges yields 0 and 0. Any role
// other than exactly "user" counts as activity: the roles user, agent, tool give 1 prompt and 2
// activities.
void CountMessages(const spi::AgentChatSession& s, int64_t& prompts, int64_t& activity) {
  prompts = activity = 0;
  if (!s.SessionData || !s.SessionData->Exchanges) return;
  for (const auto& ex : *s.SessionData->Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) (m.Role == "user" ? prompts : activity)++;
  }
}

void WriteOut(const std::string& text) {
  // One write per line so that lines of concurrent providers never mix.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output to a pipe or file is normally held in a buffer; without the flush a program reading the
  // lines would get them late and in batches.
  std::fflush(stdout);
}

// Reads the current value through the flag's own pointer. A name that isn't registered, or a flag
// that holds no bool, reads as false.
bool BoolFlag(cli::Command& c, const char* name) {
  cli::Flag* f = c.LookupFlag(name);
  return f && f->b && *f->b;
}

// An empty result stands both for a flag left empty and for one that isn't there.
std::string TextFlag(cli::Command& c, const char* name) {
  cli::Flag* f = c.LookupFlag(name);
  return f && f->s ? *f->s : std::string();
}

core::Error WatchAction(cli::Command& c, const cli::Args& args, const WatchValues& v) {
  auto& st = State();
  config::EnsureDefaultProjectConfig(v.config_dir);
  log::Info("Running in watch mode");
  session::ProcessingOptions opts = session::ResolveProcessingOptions(c, true, false);
  const bool json = v.json;
  const std::string output_dir = TextFlag(c, "output-dir");
  const std::string debug_dir = TextFlag(c, "debug-dir");
  const bool no_cloud_sync = BoolFlag(c, "no-cloud-sync");
  const bool provenance_on = BoolFlag(c, "provenance");
  if (!debug_dir.empty()) kit::SetDebugBaseDir(debug_dir);
  registry::ApplyUserDataDirOverrides(v.user_data_dirs);

  auto prepared = PrepareOutputPaths(output_dir, debug_dir);
  if (!prepared.ok()) return prepared.error();
  std::shared_ptr<utils::OutputPathConfig> paths = *prepared;

  auto wd = WorkingDir();
  if (!wd.ok()) return wd.error();
  const std::string cwd = *wd;
  std::string project_path = utils::ResolveProjectPath(st.project_path, cwd);
  {
    // Needs the prepared output paths, since the identity manager works in their Vellumark
    // directory; it is needed for this one step and goes away with the block.
    auto mgr = utils::NewProjectIdentityManagerWithOverrides(cwd, paths->GetVellumarkDir(), st.project_path,
                                                             st.git_origin);
    EnsureProjectIdentity(mgr);
  }
  // Comes before the provenance engine and the watchers start, so a refused login returns with
  // none of them running.
  if (auto e = CheckCloudSyncLogin(no_cloud_sync, st.sw.only_cloud_sync)) return e;

  // Declared ahead of the autosave callback that is built from it, so it is destroyed after that
  // callback.
  ProvenanceScope provenance;
  if (auto e = provenance.StartEngine(provenance_on)) return e;

  auto& reg = registry::GetRegistry();
  if (reg.ListIDs().empty()) return core::Error::New("no providers registered");
  auto ids = ResolveProviderIDs(reg, args, v.providers);
  if (!ids.ok()) return ids.error();
  // With no provider named, by argument or by flag, all registered ones are watched.
  std::vector<std::string> watch_ids = ids->empty() ? reg.ListIDs() : *ids;
  // Keyed by ID, so a provider named twice is watched once, and the names below come out in ID
  // order: b, a, b gives a, b.
  std::map<std::string, std::shared_ptr<spi::Provider>> selected;
  for (const auto& id : watch_ids) {
    auto p = reg.Get(id);
    if (!p.ok()) return core::Error::New("no provider " + id + " found");
    selected[id] = *p;
  }
  std::vector<std::string> names;
  for (const auto& [id, p] : selected) names.push_back(p->Name());
  analytics::SetAgentProviders(names);
  analytics::TrackEvent("ext_watch_activated");

  // The filesystem watcher, the autosave dependencies and the provider watch share this one
  // context, so cancelling it reaches all three.
  core::Context ctx = SignalCancelledContext();
  if (auto e = provenance.StartFSWatcher(ctx, cwd)) return e;

  // The banner is left out with `--json`, so that a reader of stdout isn't handed a line that is
  // not JSON.
  if (!st.sw.silent && !json) {
    std::string joined;
    for (size_t i = 0; i < names.size(); i++) joined += (i ? ", " : "") + names[i];
    WriteOut(fmt::format("\n👀 Watching for activity from {}: {}\n   Press Ctrl+C to stop watching\n\n",
                         names.size() == 1 ? "agent" : "agents", joined));
  }

  LiveIndexScope live_index(cwd, cwd);
  session::AutosaveDeps deps = NewAutosaveDeps(ctx, paths, opts, live_index, provenance);
  const std::string history_dir = paths->GetHistoryDir();
  // Captures copies, because the hook is moved away with `deps` and called later. It must be set
  // before that move, further down.
  deps.OnSaved = [json, opts, history_dir](const std::string& provider_id, const spi::AgentChatSession& s,
                                           bool existed, int64_t bytes) {
    if (State().sw.silent) return;
    const auto now = std::chrono::system_clock::now();
    if (json) {
      // In a cloud-only run the path stays empty, and WatchJSONLine then drops the `markdown_file`
      // key.
      std::string file = opts.OnlyCloudSync ? std::string()
                                            : session::ResolveSessionFilePath(s, history_dir, opts.UseUTC,
                                                                              opts.RedactSecrets);
      WriteOut(WatchJSONLine(encoding::FormatRFC3339(now, false), provider_id, s, existed, bytes, file));
    } else {
      WriteOut(WatchTextLine(encoding::FormatTime(now, encoding::Zone::kLocal, "%H:%M:%S"), provider_id, s, existed));
    }
  };
  session::AutosaveCallback save = session::NewAutosaveCallback(std::move(deps));
  return utils::WatchProviders(ctx, project_path, selected, opts.DebugRaw,
                               [save](const std::string& id, const spi::AgentChatSession& s) { save(id, &s); });
}

}  // namespace

std::string WatchJSONLine(const std::string& timestamp, const std::string& provider_id,
                          const spi::AgentChatSession& session, bool existed, int64_t markdown_bytes,
                          const std::string& markdown_file) {
  int64_t prompts = 0, activity = 0;
  CountMessages(session, prompts, activity);
  // A session without data or without an update time ends, for this line, when it was created.
  std::string end = session.SessionData && !session.SessionData->UpdatedAt.empty() ? session.SessionData->UpdatedAt
                                                                                   : session.CreatedAt;
  encoding::Value o = encoding::Value::NewObject();
  o.Set("timestamp", timestamp);
  o.Set("action", existed ? "updated" : "created");
  o.Set("session_id", session.SessionID);
  o.Set("start_time", session.CreatedAt);
  o.Set("end_time", end);
  o.Set("provider", provider_id);
  o.Set("markdown_size", markdown_bytes);
  o.Set("total_user_prompts", prompts);
  o.Set("agent_activity", activity);
  if (!markdown_file.empty()) o.Set("markdown_file", markdown_file);
  encoding::EncodeOptions eo;
  // Keys are written in sorted order, not in the order set above: `action` comes first,
  // `timestamp` near the end.
  eo.sort_keys = true;
  return encoding::Encode(o, eo) + "\n";
}

// Singular wording is used for exactly 1: counts of 1 and 0 print "1 prompt · 0 agent activities".
std::string WatchTextLine(const std::string& clock, const std::string& provider_id,
                          const spi::AgentChatSession& session, bool existed) {
  int64_t prompts = 0, activity = 0;
  CountMessages(session, prompts, activity);
  return fmt::format("  {}  {}  {} · {} · {} {} · {} agent {}\n", clock, existed ? "♻️" : "✨", provider_id,
                     ShortID(TerminalSafe(session.SessionID)), prompts, prompts == 1 ? "prompt" : "prompts", activity,
                     activity == 1 ? "activity" : "activities");
}

// The help text and examples list the providers registered at the time of this call, so
// registration has to come first; the action asks the registry again when it runs.
std::unique_ptr<cli::Command> CreateWatchCommand(std::string* cloud_url, bool local_time_zone,
                                                 const std::string& output_dir, const std::string& debug_dir,
                                                 bool no_telemetry_prompts, bool no_redact_secrets) {
  auto& reg = registry::GetRegistry();
  auto c = std::make_unique<cli::Command>("watch [provider-id]", "Watch for coding agent activity with auto-save");
  c->aliases = {"w"};
  c->args = cli::MaximumNArgs(1);
  c->long_help =
      "Watch for coding agent activity in the current directory and auto-save markdown files.\n\nUnlike 'run', this "
      "command does not launch a coding agent - it only monitors for agent activity.\n\nUse this when you want to "
      "run the agent separately, but still want auto-saved markdown files.\n\nBy default, 'watch' is for activity "
      "from all registered agent providers. Specify a specific agent ID to watch for activity from only that agent.";
  std::string list = reg.GetProviderList();
  // GetProviderList answers with this fixed text when there is nothing to list; the comparison
  // keeps it out of the help.
  if (list != registry::kNoProvidersRegistered) c->long_help += "\n\nAvailable provider IDs: " + list + ".";
  c->example = WatchExample(reg);

  AddSessionFlags(*c, cloud_url, local_time_zone, output_dir, debug_dir, no_telemetry_prompts, no_redact_secrets);

  // The flags write through pointers into this object after this function has returned. The `run`
  // closure shares ownership, which keeps the object alive as long as the command can be run.
  auto v = std::make_shared<WatchValues>();
  c->Flags().Bool("json", 0, &v->json, false, "output session updates as JSON lines (one JSON object per line)");
  c->Flags().String("config-dir", 0, &v->config_dir, "",
                    "custom directory for the project-level config.toml (default: ./.vellumark/cli)");
  AddProvidersFlag(*c, &v->providers);
  AddUserDataDirFlag(*c, &v->user_data_dirs);
  c->run = [v](cli::Command& cmdref, const cli::Args& args) { return WatchAction(cmdref, args, *v); };
  return c;
}

}  // namespace vellumark::cmd
