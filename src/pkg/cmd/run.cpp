/*
 * Defines the run command, which launches one agent and saves its sessions while it works. Flags
 * land either in the shared State() or in a RunValues object owned jointly by the command's
 * closures, and the pre-run step checks them before RunAction starts. RunAction resolves the
 * provider, output paths and project identity, starts the provenance and live-index helpers, then
 * hands control to the provider's ExecAgentAndWatch. Sessions come back through a callback that
 * notes the session ID for the exit link and passes the data to autosave. Whether the agent has a
 * terminal of its own decides how saves are announced and which directory the live index starts
 * from.
 */
#include "pkg/cmd/run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/root.h"
#include "pkg/cmd/saving.h"
#include "pkg/cmd/sidechannels.h"
#include "pkg/cmd/state.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/encoding/calendar.h"
#include "pkg/log/log.h"
#include "pkg/session/flags.h"
#include "pkg/session/pipeline.h"
#include "pkg/registry/registry.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/toolmd.h"
#include "pkg/utils/identity.h"
#include "pkg/utils/output.h"
#include "pkg/core/strings.h"

namespace vellumark::cmd {

namespace {

// The quotes are part of the text, so the path shows up quoted in both the help examples and the
// validation message.
const char* kCustomPath = "\"/custom/path/to/agent\"";

// Each later block brings its own leading blank line, so leaving one out when no IDs are
// registered does not upset the spacing.
std::string RunExample(registry::Registry& reg) {
  std::string ex = "\n# Run default agent with auto-saving\nvellumark run";
  auto ids = reg.ListIDs();
  if (!ids.empty()) {
    ex += "\n\n# Run specific agent";
    for (const auto& id : ids) ex += "\nvellumark run " + id;
    ex += "\n\n# Run with custom command\nvellumark run " + ids[0] + " -c " + kCustomPath;
  }
  ex += "\n\n# Resume a specific session\nvellumark run --resume 5c5c2876-febd-4c87-b80c-d0655f1cd3fd";
  ex += "\n\n# Run with custom output directory\nvellumark run --output-dir ~/my-sessions";
  return ex;
}

// "HH:MM:SS" of the local clock.
std::string LocalClock() {
  return encoding::FormatTime(std::chrono::system_clock::now(), encoding::Zone::kLocal, "%H:%M:%S");
}

// One line per saved session of an editor or cloud agent, which has no
// terminal of its own to show progress in.
void SavedSessionNotice(const std::string&, const spi::AgentChatSession& session, bool existed, int64_t) {
  if (log::IsSilent()) return;
  // A first save at five past two reads "14:05:00  ✨  " and then the slug; a repeat save shows the
  // other symbol. The line is built whole and written with one call so that it is not split up by
  // other output, then flushed to appear at once.
  std::string line = fmt::format("  {}  {}  {}\n", LocalClock(), existed ? "♻️" : "✨", cmd::TerminalSafe(session.Slug));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintUnknownProvider(registry::Registry& reg, const std::string& id) {
  std::cout << "❌ Provider '" << id << "' is not a valid provider implementation\n\n";
  auto ids = reg.ListIDs();
  if (!ids.empty()) {
    std::cout << "The registered providers are:\n";
    for (const auto& rid : ids) {
      auto p = reg.Get(rid);
      // Falls back to the ID as the name when a listed provider cannot be fetched.
      std::cout << "  • " << rid << " - " << (p.ok() ? (*p)->Name() : rid) << "\n";
    }
    std::cout << "\nExample: vellumark run " << ids[0] << "\n";
  }
  // Flushed so that the list is out before the caller goes on to return the lookup error.
  std::cout.flush();
}

// Values that belong to a single run command, as opposed to the switches and paths kept in
// State().
struct RunValues {
  std::string command;
  std::string resume;
  bool debug_raw = false;
};

// Setup failures return before the agent is launched. The provenance and live-index scopes are
// locals, so they stay alive for the whole of the ExecAgentAndWatch call and are destroyed on
// return, in reverse order of declaration.
core::Error RunAction(cli::Command& c, const cli::Args& args, const RunValues& v, const config::Config& config) {
  auto& st = cmd::State();
  config::EnsureDefaultProjectConfig(st.config_dir);
  log::Info("Running in interactive mode");

  auto& reg = registry::GetRegistry();
  std::string provider_id = args.empty() ? std::string(registry::kDefaultProviderID) : args[0];
  auto found = reg.Get(provider_id);
  if (!found.ok()) {
    PrintUnknownProvider(reg, provider_id);
    return found.error();
  }
  std::shared_ptr<spi::Provider> provider = *found;
  std::string custom_command = v.command;
  // A command given with -c wins over the configured one. If both are empty, the empty string goes
  // on to the provider.
  if (custom_command.empty()) custom_command = config.GetProviderCmd(provider_id);

  log::Info("Launching agent", {{"provider", provider->Name()}});
  analytics::SetAgentProviders({provider->Name()});

  auto prepared = cmd::PrepareOutputPaths(st.output_dir, st.debug_dir);
  if (!prepared.ok()) return prepared.error();
  std::shared_ptr<utils::OutputPathConfig> paths = *prepared;

  auto wd = cmd::WorkingDir("");
  if (!wd.ok()) return wd.error();
  const std::string cwd = *wd;
  // The project path may come from the override, while cwd stays the real working directory. Both
  // are kept because the identity manager and the file watcher take the two separately.
  std::string project_path = utils::ResolveProjectPath(st.project_path, cwd);
  {
    auto mgr = utils::NewProjectIdentityManagerWithOverrides(cwd, paths->GetVellumarkDir(), st.project_path,
                                                             st.git_origin);
    cmd::EnsureProjectIdentity(mgr);
  }

  // Created before its users: the file watcher and the autosave dependencies both receive this
  // context.
  core::Context ctx = cmd::SignalCancelledContext();

  cmd::ProvenanceScope provenance;
  // The engine is started before the watcher, and a failure in either ends the run before the
  // agent is launched.
  if (auto e = provenance.StartEngine(st.sw.provenance)) return e;
  if (auto e = provenance.StartFSWatcher(ctx, kit::AgentWorkingDir(project_path, cwd))) return e;

  cmd::CheckAndWarnAuthentication(st.sw.no_cloud_sync);
  analytics::TrackEvent("ext_activated");

  std::string resume_id;
  if (!v.resume.empty()) {
    // Trimming makes " abc " resume "abc". A value of blanks only becomes empty, which the
    // provider receives just as if the flag had not been given.
    resume_id = core::TrimSpace(v.resume);
    log::Info("Resuming session", {{"sessionId", resume_id}});
  }

  cmd::LiveIndexScope live_index(project_path, LiveIndexOrigin(provider_id, project_path));
  const bool terminal_agent = LaunchesTerminalAgent(provider_id);

  session::AutosaveDeps deps =
      cmd::NewAutosaveDeps(ctx, paths, session::ResolveProcessingOptions(c, true, false), live_index, provenance);
  // Set only for agents without a terminal of their own; notices printed during a terminal agent's
  // session would land in the middle of its screen.
  if (!terminal_agent) deps.OnSaved = SavedSessionNotice;
  // deps is moved from here, so further settings have to be made above this line.
  session::AutosaveCallback save = session::NewAutosaveCallback(std::move(deps));

  // The callback holds its own copies of the save function and provider ID, so it does not depend
  // on this function's locals for them.
  spi::SessionCallback deliver = [save, provider_id](const spi::AgentChatSession& s) {
    // A session is dropped only when it has neither an ID nor data; having either one is enough to
    // pass it on.
    if (s.SessionID.empty() && !s.SessionData) return;
    // PrintCloudSummaryAndLink later reads this ID to link to the session. It is recorded before
    // saving, so it does not depend on how the save turns out.
    cmd::State().SetLastDeliveredSession(s.SessionID);
    save(provider_id, &s);
  };

  log::Info("Starting agent execution and monitoring", {{"provider", provider->Name()}});
  core::Error err = provider->ExecAgentAndWatch(project_path, custom_command, resume_id, v.debug_raw, deliver);
  if (err) {
    log::Error("Agent execution failed", {{"provider", provider->Name()}, {"error", err}});
    // Returned unwrapped so that HandleErrorExit can still recognise an AgentExitError and exit
    // with the agent's own code.
    return err;
  }
  return {};
}

}  // namespace

// Two IDs are matched exactly and one family by prefix, so "copilotide-x" is also false. Any other
// ID, including one not registered, counts as a terminal agent, so a new editor or cloud provider
// has to be added here.
bool LaunchesTerminalAgent(const std::string& provider_id) {
  if (provider_id == "cursoride" || provider_id == "cursorcloud") return false;
  if (provider_id.starts_with("copilotide")) return false;
  return true;
}

std::string LiveIndexOrigin(const std::string& provider_id, const std::string& project_path) {
  if (LaunchesTerminalAgent(provider_id)) return kit::RunningAgentDir(project_path);
  return project_path;
}

// The config argument is a function, not a value. It is called only when the command runs, so the
// configuration need not be ready while the commands are being built.
std::unique_ptr<cli::Command> CreateRunCommand(const config::Config& (*config)()) {
  auto& reg = registry::GetRegistry();
  auto& st = cmd::State();
  auto c = std::make_unique<cli::Command>("run [provider-id]",
                                          "Launch terminal coding agents in interactive mode with auto-save");
  c->aliases = {"r"};
  c->args = cli::MaximumNArgs(1);
  auto def = reg.GetDefault();
  // The help text must still read well with no default provider, hence the generic wording as a
  // fallback.
  std::string def_name = def.ok() ? (*def)->Name() : std::string("the default agent");
  c->long_help =
      "Launch terminal coding agents in interactive mode with auto-save markdown file generation.\n\nBy default, "
      "launches " +
      def_name + ". Specify a specific agent ID to use a different agent.";
  std::string list = reg.GetProviderList();
  if (list != registry::kNoProvidersRegistered) c->long_help += "\n\nAvailable provider IDs: " + list + ".";
  c->example = RunExample(reg);

  // The flags keep raw pointers into this object, and the two closures stored on the command share
  // ownership of it, which keeps those pointers valid after this function returns.
  auto v = std::make_shared<RunValues>();
  auto& f = c->Flags();
  f.Bool("provenance", 0, &st.sw.provenance, false,
         "enable AI provenance tracking (correlate file changes to agent activity)")
      .hidden = true;
  f.String("command", 'c', &v->command, "", "custom agent execution command for the provider");
  f.String("resume", 0, &v->resume, "", "resume a specific session by ID");
  // Passing the present value as the default lets a directory already set in State() stand when
  // the flag is missing. The same pattern is used for the other options that can be preset.
  f.String("output-dir", 0, &st.output_dir, st.output_dir,
           "custom output directory for markdown files (default: ./.vellumark/history)");
  f.String("debug-dir", 0, &st.debug_dir, st.debug_dir,
           "custom output directory for debug data (default: ./.vellumark/debug)");
  f.String("config-dir", 0, &st.config_dir, st.config_dir,
           "custom directory for the project-level config.toml (default: ./.vellumark/cli)");
  f.Bool("no-cloud-sync", 0, &st.sw.no_cloud_sync, st.sw.no_cloud_sync, "disable cloud sync functionality");
  f.Bool("only-cloud-sync", 0, &st.sw.only_cloud_sync, st.sw.only_cloud_sync,
         "skip local markdown file saves, only upload to cloud (requires authentication)");
  f.Bool("no-stats", 0, &st.sw.no_stats, false, "skip statistics entirely, do not read or write statistics.json");
  f.String("cloud-url", 0, &st.cloud_url, "", "override the default cloud API base URL").hidden = true;
  f.Bool("debug-raw", 0, &v->debug_raw, false, "debug mode to output pretty-printed raw data files").hidden = true;
  f.Bool("local-time-zone", 0, &st.sw.local_time_zone, st.sw.local_time_zone,
         "use local timezone for file name and content timestamps (when not present: UTC)");
  f.String("telemetry-endpoint", 0, &st.telemetry_endpoint, "",
           "Open Telemetry Protocol (OTLP) gRPC collector endpoint (default is off, e.g., localhost:4317)");
  f.String("telemetry-service-name", 0, &st.telemetry_service_name, "",
           "override the default service name for telemetry, if telemetry is enabled");
  f.Bool("no-telemetry-prompts", 0, &st.sw.no_telemetry_prompts, st.sw.no_telemetry_prompts,
         "exclude prompt text from telemetry spans, if telemetry is enabled");
  f.Bool("no-redact-secrets", 0, &st.sw.no_redact_secrets, st.sw.no_redact_secrets,
         "disable redaction of API keys and tokens from saved markdown history and cloud-synced session data");

  // The root's pre-run step first, then the check that -c names a provider.
  c->persistent_pre_run = [v](cli::Command& cmdref, const cli::Args& args) -> core::Error {
    if (auto e = cmd::PreRun(cmdref, args)) return e;
    // A custom command makes sense only for a known provider, so the default is not assumed: "run
    // -c foo" is rejected, while "run" with a provider ID and the same flag passes.
    if (!v->command.empty() && args.empty()) {
      auto ids = registry::GetRegistry().ListIDs();
      // Without registered IDs the example shows a placeholder, because ids[0] would be out of
      // range.
      std::string example = ids.empty() ? std::string("vellumark run <provider> -c ") : "vellumark run " + ids[0] + " -c ";
      return core::NewValidationError("The -c/--command flag requires a provider to be specified.\nExample: " +
                                      example + kCustomPath);
    }
    return {};
  };
  // config() is evaluated here on each run, and the flag values are read only after parsing has
  // filled them in.
  c->run = [v, config](cli::Command& cmdref, const cli::Args& args) { return RunAction(cmdref, args, *v, config()); };
  return c;
}

}  // namespace vellumark::cmd
