// Entry point: scan the raw arguments, load and merge the configuration, set
// up logging and the side channels, build the command tree, dispatch, and
// turn the result into the exit status.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "main/commands.h"
#include "pkg/analytics/analytics.h"
#include "pkg/cli/cli.h"
#include "pkg/cmd/root.h"
#include "pkg/cmd/state.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/memory.h"
#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcloud/provider.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/sessionindex/reindex.h"
#include "pkg/kit/debugdump.h"
#include "pkg/registry/registry.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/tui/tui.h"
#include "pkg/utils/output.h"
#include "pkg/utils/release_check.h"

using namespace vellumark;

namespace {

// Fills the shared cmd::State() in two passes: the scanned arguments first, then the loaded
// configuration on top. The steps after it in main read st.sw, st.output_dir and st.debug_dir from
// there, so it has to run before them.
void MergeConfig(const config::Config& cfg, const cmd::ScanResult& scan) {
  auto& st = cmd::State();
  st.output_dir = scan.output_dir;
  st.debug_dir = scan.debug_dir;
  st.config_dir = scan.config_dir;
  st.telemetry_endpoint = scan.telemetry_endpoint;
  st.telemetry_service_name = scan.telemetry_service_name;
  st.user_data_dirs = scan.user_data_dirs;
  // An empty configured directory leaves the scanned one in place. A non-empty one replaces it,
  // with a leading tilde expanded.
  if (!cfg.GetOutputDir().empty()) st.output_dir = utils::ExpandTilde(cfg.GetOutputDir());
  if (!cfg.GetDebugDir().empty()) st.debug_dir = utils::ExpandTilde(cfg.GetDebugDir());
  auto& sw = st.sw;
  sw.console = cfg.IsConsoleEnabled();
  sw.log = cfg.IsLogEnabled();
  sw.debug = cfg.IsDebugEnabled();
  sw.silent = cfg.IsSilentEnabled();
  // The configuration says what is enabled and these switches say what is off, so the value is
  // inverted: analytics enabled gives no_usage_analytics=false.
  sw.no_usage_analytics = !cfg.IsAnalyticsEnabled();
  sw.no_version_check = !cfg.IsVersionCheckEnabled();
  sw.local_time_zone = cfg.IsLocalTimeZoneEnabled();
  sw.no_cloud_sync = !cfg.IsCloudSyncEnabled();
  // This is the inverse of local sync, independent of the cloud setting above: with both kinds of
  // sync disabled, no_cloud_sync and only_cloud_sync are both true.
  sw.only_cloud_sync = !cfg.IsLocalSyncEnabled();
  // Either source can turn telemetry prompts off, and neither can turn them back on against the
  // other.
  sw.no_telemetry_prompts = scan.no_telemetry_prompts || cfg.IsTelemetryPromptsDisabled();
  sw.no_redact_secrets = !cfg.IsRedactionEnabled();
}

}  // namespace

int main(int argc, char** argv) {
  core::LimitThreadCaches();
  auto& st = cmd::State();
  st.version = VELLUMARK_VERSION;
  // The program name is dropped, so `vellumark sync claude` leaves {"sync", "claude"}. The same
  // list is scanned here, masked for analytics and later executed.
  st.args.assign(argv + 1, argv + argc);

  // 1-3. Argument scan and configuration.
  cmd::ScanResult scan = cmd::ScanArgs(st.args);
  // Hands the scanned flags to the loader. The user data directories are not among them; they
  // reach the state through MergeConfig.
  config::CLIOverrides ov;
  ov.OutputDir = scan.output_dir;
  ov.ConfigDir = scan.config_dir;
  ov.DebugDir = scan.debug_dir;
  ov.LocalTimeZone = scan.local_time_zone;
  ov.NoVersionCheck = scan.no_version_check;
  ov.Console = scan.console;
  ov.Log = scan.log;
  ov.Debug = scan.debug;
  ov.Silent = scan.silent;
  ov.NoUsageAnalytics = scan.no_usage_analytics;
  ov.TelemetryEndpoint = scan.telemetry_endpoint;
  ov.TelemetryServiceName = scan.telemetry_service_name;
  ov.NoTelemetryPrompts = scan.no_telemetry_prompts;
  // A load error does not stop startup: loaded.config is used either way, and the error is kept
  // until step 11, when a logger exists to report it.
  config::StartupLoad loaded = config::LoadForStartup(ov);
  SetConfig(loaded.config);
  registry::ApplyProviderSettings(
      {loaded.config.Providers.CursorAPIKey, loaded.config.Providers.CursorCloudMirrorDir});

  // 4-6. Provider settings, merged switches, raw dump directory.
  MergeConfig(loaded.config, scan);
  if (!st.debug_dir.empty()) kit::SetDebugBaseDir(st.debug_dir);

  // 7. First logger (the pre-run step sets it up again from the parsed flags).
  if (st.sw.console || st.sw.log) {
    // The path stays empty if no log file was asked for or the output paths could not be built.
    // File logging is then off for this logger, while console logging still follows its own
    // switch.
    std::string path;
    if (st.sw.log) {
      auto oc = utils::NewOutputPathConfig(st.output_dir, st.debug_dir);
      if (oc.ok()) path = (*oc)->PrepareLogPath();
    }
    (void)log::SetupLogger(st.sw.console, st.sw.log && !path.empty(), st.sw.debug, path);
  } else {
    (void)log::SetupLogger(false, false, false, "");
  }

  // 8. User-data-dir overrides before anything touches the registry.
  registry::ApplyUserDataDirOverrides(st.user_data_dirs);
  // The index recovers the working directories that these agents' stores
  // leave out through these hooks.
  sessionindex::SetCursorCwdRecoverer(providers::cursorcli::RecoverOriginCwds);
  sessionindex::SetOriginCwdRecoverer(providers::geminicli::kRegistryID, providers::geminicli::RecoverOriginCwds);
  sessionindex::SetOriginCwdRecoverer(providers::antigravitycli::kRegistryID,
                                      providers::antigravitycli::RecoverOriginCwds);
  sessionindex::SetOriginCwdRecoverer(providers::cursorcloud::kProviderID, providers::cursorcloud::RecoverOriginCwds);

  // 9. Command tree.
  auto root = cmd::CreateRootCommand();
  AddCommands(*root);
  cmd::InstallHelpCommand(*root);
  cli::InstallManCommand(*root, st.version);

  // 10. Usage analytics.
  bool analytics_armed = false;
  log::Debug("Analytics initialization check",
             {{"noAnalytics", st.sw.no_usage_analytics}, {"flag_should_disable", st.sw.no_usage_analytics}});
  // The switch comes from the merged configuration, so a configuration that disables analytics
  // leads here without any flag.
  if (st.sw.no_usage_analytics) {
    log::Debug("Analytics disabled by --no-usage-analytics flag");
  } else {
    log::Debug("Initializing analytics");
    if (auto e = analytics::Init(analytics::MaskedCommandLine(st.args), st.version)) {
      log::Warn("Failed to initialize analytics", {{"error", e}});
    }
    // Set even when Init failed, so Close still runs at a normal end. The local keeps that
    // decision whatever dispatch does to st.sw.
    analytics_armed = true;
  }

  // 11. A configuration that failed to load.
  if (loaded.error) {
    log::Warn("Failed to load config file, using defaults", {{"error", loaded.error}});
    config::ReportStartupLoadFailure(loaded);
  }

  // 12. Telemetry.
  bool telemetry_enabled = loaded.config.IsTelemetryEnabled();
  // Called even with telemetry disabled, since the enabled state is an argument. A failure is only
  // logged and the command still runs.
  if (auto e = telemetry::Init(core::Context::Background(), loaded.config.GetTelemetryServiceName(),
                               loaded.config.GetTelemetryEndpoint(), telemetry_enabled)) {
    log::Warn("Failed to initialize telemetry", {{"error", e}});
  }

  // 13. Release check.
  utils::CheckForUpdates(st.version, st.sw.no_version_check, st.sw.silent);

  // 14-15. Dispatch.
  cli::Settings settings;
  settings.version = st.version;
  settings.version_template = "{version} (Vellumark)\n";
  settings.error_reporter = cmd::QuietAgentExitErrorHandler;
  cli::ExecuteResult result = cli::Execute(*root, st.args, settings);
  // A failed command never reaches the exit steps, telemetry shutdown or analytics close below, so
  // anything an error exit needs must happen inside HandleErrorExit. _Exit runs no destructors and
  // flushes no streams, hence the two explicit flushes.
  if (result.error) {
    int code = cmd::HandleErrorExit(result.error, result.command, *root, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
  }

  cmd::RunExitSteps(std::cout);
  // Ten seconds is the limit passed to the shutdown. A failure here is logged and leaves the exit
  // status at 0.
  if (auto e = telemetry::Shutdown(std::chrono::seconds(10))) {
    log::Warn("Failed to shutdown telemetry", {{"error", e}});
  }
  if (analytics_armed) analytics::Close();
  std::cout.flush();
  if (tui::DetachedTasksRunning() > 0) {
    // A browser's cloud call still runs; exit handlers would free TLS and
    // curl under it. The log file is unbuffered, so nothing is lost.
    std::cerr.flush();
    std::_Exit(0);
  }
  return 0;
}
