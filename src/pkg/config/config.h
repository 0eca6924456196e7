// Configuration: the merged settings record, its two TOML files (user and
// project), the layering of defaults, files, command-line values and the
// OpenTelemetry environment, the commented template both files start from,
// and the write-back of remembered browser preferences.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::config {

// A three-state switch: unset lets an earlier layer's value stand; the
// getters of Config supply the default of an unset switch.
using Switch = std::optional<bool>;

struct VersionCheckConfig {
  Switch Enabled;  // enabled
};
struct CloudSyncConfig {
  Switch Enabled;  // enabled
};
struct LocalSyncConfig {
  Switch Enabled;         // enabled
  std::string OutputDir;  // output_dir
  Switch LocalTimeZone;   // local_time_zone
};
struct LoggingConfig {
  std::string DebugDir;  // debug_dir
  Switch Console;        // console
  Switch Log;            // log
  Switch Debug;          // debug
  Switch Silent;         // silent
};
struct AnalyticsConfig {
  Switch Enabled;  // enabled
};
struct TelemetryConfig {
  std::string Endpoint;     // endpoint
  std::string ServiceName;  // service_name
  Switch Prompts;           // prompts
};
struct RedactionConfig {
  Switch Enabled;  // enabled
};
struct ProvidersConfig {
  std::string AntigravityCmd;                 // antigravity_cmd
  std::string ClaudeCmd;                      // claude_cmd
  std::string CodexCmd;                       // codex_cmd
  std::string CopilotCmd;                     // copilot_cmd
  std::string CopilotIDECmd;                  // copilotide_cmd
  std::string CopilotIDEInsidersCmd;          // copilotide_insiders_cmd
  std::string CopilotIDEVSCodiumCmd;          // copilotide_vscodium_cmd
  std::string CopilotIDEVSCodiumInsidersCmd;  // copilotide_vscodium_insiders_cmd
  std::string CursorCmd;                      // cursor_cmd
  std::string CursorIDECmd;                   // cursoride_cmd
  std::string CursorCloudCmd;                 // cursorcloud_cmd
  std::string DeepSeekCmd;                    // deepseek_cmd
  std::string DroidCmd;                       // droid_cmd
  std::string GeminiCmd;                      // gemini_cmd
  std::string GrokCmd;                        // grok_cmd
  std::string MuseCmd;                        // muse_cmd
  std::string OpenCodeCmd;                    // opencode_cmd
  std::string PiCmd;                          // pi_cmd
  std::string QwenCmd;                        // qwen_cmd
  std::string CursorAPIKey;                   // cursor_api_key
  std::string CursorCloudMirrorDir;           // cursorcloud_mirror_dir
};
struct ResumeConfig {
  std::string ViewMode;   // view_mode
  std::string LastAgent;  // last_agent
};
struct SkillsConfig {
  std::string ViewMode;         // view_mode
  std::string DefaultLocation;  // default_location
};

struct Config {
  VersionCheckConfig VersionCheck;  // [version_check]
  CloudSyncConfig CloudSync;        // [cloud_sync]
  LocalSyncConfig LocalSync;        // [local_sync]
  LoggingConfig Logging;            // [logging]
  AnalyticsConfig Analytics;        // [analytics]
  TelemetryConfig Telemetry;        // [telemetry]
  RedactionConfig Redaction;        // [redaction]
  ProvidersConfig Providers;        // [providers]
  ResumeConfig Resume;              // [resume]
  SkillsConfig Skills;              // [skills]

  bool IsVersionCheckEnabled() const;  // default true
  bool IsCloudSyncEnabled() const;     // default true
  bool IsLocalSyncEnabled() const;     // default true
  const std::string& GetOutputDir() const;
  bool IsLocalTimeZoneEnabled() const;  // default false
  const std::string& GetDebugDir() const;
  bool IsConsoleEnabled() const;    // default false
  bool IsLogEnabled() const;        // default false
  bool IsDebugEnabled() const;      // default false
  bool IsSilentEnabled() const;     // default false
  bool IsAnalyticsEnabled() const;  // default true
  // False when OTEL_SDK_DISABLED is exactly "true" or "1"; else whether an
  // endpoint is configured.
  bool IsTelemetryEnabled() const;
  const std::string& GetTelemetryEndpoint() const;
  const std::string& GetTelemetryServiceName() const;
  // True only when prompts is explicitly false.
  bool IsTelemetryPromptsDisabled() const;
  bool IsRedactionEnabled() const;  // default true
  std::string GetResumeViewMode() const;  // "sparse" or "dense"
  const std::string& GetResumeLastAgent() const;
  std::string GetSkillsViewMode() const;         // "sparse" or "dense"
  std::string GetSkillsDefaultLocation() const;  // "project" or "global"
  // The configured command of a provider ID (case-insensitive), or "".
  std::string GetProviderCmd(std::string_view provider_id) const;
};

// The command-line values gathered before the command parser runs. A false
// boolean or an empty string changes nothing.
struct CLIOverrides {
  std::string OutputDir;  // --output-dir
  std::string ConfigDir;  // --config-dir
  bool LocalTimeZone = false;   // --local-time-zone
  bool NoVersionCheck = false;  // --no-version-check
  bool NoCloudSync = false;     // --no-cloud-sync
  bool OnlyCloudSync = false;   // --only-cloud-sync
  std::string DebugDir;         // --debug-dir
  bool Console = false;           // --console
  bool Log = false;               // --log
  bool Debug = false;             // --debug
  bool Silent = false;            // --silent
  bool NoUsageAnalytics = false;  // --no-usage-analytics
  std::string TelemetryEndpoint;     // --telemetry-endpoint
  std::string TelemetryServiceName;  // --telemetry-service-name
  bool NoTelemetryPrompts = false;   // --no-telemetry-prompts
};

struct ConfigFileValidation {
  std::string Path;
  bool Exists = false;
  bool Valid = false;
  std::string ParseError;
  std::vector<std::string> UnknownKeys;  // dotted, in file order
};

struct LoadResult {
  Config config;      // as far as it was filled when error is set
  core::Error error;  // "failed to load user config %s: %w" / "failed to load project config %s: %w"
};

// Layers defaults, the user file, the project file, the overrides (when
// given) and the telemetry environment. A file that fails to decode stops
// the layering there. A missing user file is created from the template.
LoadResult Load(const CLIOverrides* overrides = nullptr);

// What start-up uses. Unlike Load it never stops at a broken file: every
// file that decodes contributes its layer, and a file that does not decode
// contributes only the privacy switches it can be seen to turn off
// (cloud_sync.enabled, analytics.enabled, version_check.enabled and
// telemetry.prompts set to false), so that a typo elsewhere in the file
// never switches uploads, analytics, the release check or prompt export back
// on. The command-line values and the environment follow as usual.
struct StartupLoad {
  Config config;
  core::Error error;                      // the first failure; empty when all loaded
  std::vector<std::string> failed_paths;  // files whose settings were dropped
  std::vector<std::string> kept_off;      // dotted keys kept false from those files
};
StartupLoad LoadForStartup(const CLIOverrides& overrides);
// Tells the user on standard error (log::UserWarn) which file could not be
// read and which of its switches still hold; nothing when all loaded or when
// silent output is configured.
void ReportStartupLoadFailure(const StartupLoad& r);

// Creates the project file (config.toml in config_dir, or the working
// directory's .vellumark/cli/config.toml when empty) from the template when
// it does not exist. Failures are only logged.
void EnsureDefaultProjectConfig(const std::string& config_dir);

ConfigFileValidation ValidateConfigFile(const std::string& path);

// ~/.vellumark/cli/config.toml, or "" when the home directory is unknown.
std::string GetUserConfigPath();
// <cwd>/.vellumark/cli/config.toml, or "" when the working directory is unknown.
std::string GetLocalConfigPath();

// Write remembered browser preferences into the user file by replacing the
// whole [resume] / [skills] table; empty values are left out.
core::Error SaveResumePrefs(const std::string& view_mode, const std::string& last_agent);
core::Error SaveSkillsPrefs(const std::string& view_mode, const std::string& default_location);

// ---- Building blocks, exposed for tests ----

// The commented template (both files start from it).
std::string_view ConfigTemplate();
// Keeps the "{u" or "{p" blocks of the template: kind "project" keeps the
// project blocks, every other kind the user blocks.
std::string ProcessTemplate(std::string_view tmpl, std::string_view kind);
// Replaces (or appends) the table `section` with the given key/value pairs.
std::string UpsertTOMLSection(std::string_view content, std::string_view section,
                              const std::vector<std::pair<std::string, std::string>>& pairs);
// Decodes TOML text into cfg: present keys overwrite, absent keys leave the
// field alone. On error cfg is untouched. `source` names the text in errors.
core::Error DecodeTOML(std::string_view text, const std::string& source, Config& cfg,
                       std::vector<std::string>* unknown_keys = nullptr);
void ApplyCLIOverrides(Config& cfg, const CLIOverrides& o);
void ApplyTelemetryEnvOverrides(Config& cfg);

}  // namespace vellumark::config
