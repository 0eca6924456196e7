/*
 * Registers the session flags on a command and later turns their values into pipeline options.
 * Each flag writes to a variable of the front end if one is bound, and otherwise to
 * process-lifetime storage that is reached again only through the command. The two functions are
 * linked by the flag names alone: a name changed in one place but not the other is not an error,
 * it just reads as off.
 */
#include "pkg/session/flags.h"

#include <deque>
#include <mutex>

namespace vellumark::session {
namespace {

// Values of flags nobody bound: they live as long as the commands, which
// live for the whole process.
struct FlagStorage {
  std::mutex mu;
  // Deques, because adding at the end leaves existing elements where they are and the pointers
  // already handed out stay valid. A vector would move them, and a vector<bool> has no bool
  // elements to point to.
  std::deque<bool> bools;
  std::deque<std::string> texts;
};
FlagStorage& Storage() {
  static auto* s = new FlagStorage();
  return *s;
}
// Returns the bound variable untouched, so its current value survives. The lock is needed only for
// the shared storage.
bool* NewBool(bool* bound) {
  if (bound) return bound;
  auto& s = Storage();
  std::lock_guard lk(s.mu);
  return &s.bools.emplace_back(false);
}
std::string* NewText(std::string* bound) {
  if (bound) return bound;
  auto& s = Storage();
  std::lock_guard lk(s.mu);
  return &s.texts.emplace_back();
}

bool FlagOn(cli::Command& cmd, const std::string& name) {
  cli::Flag* f = cmd.LookupFlag(name);
  // A missing flag and one without a bool value both count as off.
  return f && f->b && *f->b;
}

}  // namespace

void RegisterSessionProcessingFlags(cli::Command& cmd, std::string* cloud_url, const SessionFlagDefaults& d,
                                    const SessionFlagBindings& b) {
  cli::FlagSet& f = cmd.Flags();
  bool* only_cloud = NewBool(b.only_cloud_sync);
  bool* no_cloud = NewBool(b.no_cloud_sync);
  // Copied before registration, so that whatever the cloud switches hold at this point becomes the
  // default of their flags. Without a binding this is the false that NewBool has just stored.
  const bool only_cloud_default = *only_cloud;
  const bool no_cloud_default = *no_cloud;
  f.String("output-dir", 0, NewText(b.output_dir), d.output_dir,
           "custom output directory for markdown files (default: ./.vellumark/history)");
  f.String("debug-dir", 0, NewText(b.debug_dir), d.debug_dir,
           "custom output directory for debug data (default: ./.vellumark/debug)");
  f.Bool("only-cloud-sync", 0, only_cloud, only_cloud_default,
         "skip local markdown file saves, only upload to cloud (requires authentication)");
  f.Bool("no-cloud-sync", 0, no_cloud, no_cloud_default, "disable cloud sync functionality");
  // Not bound to any front-end variable: the value can be read only by name, as
  // ResolveProcessingOptions does.
  f.Bool("debug-raw", 0, NewBool(nullptr), false, "debug mode to output pretty-printed raw data files").hidden = true;
  f.Bool("local-time-zone", 0, NewBool(nullptr), d.local_time_zone,
         "use local timezone for file name and content timestamps (when not present: UTC)");
  f.Bool("provenance", 0, NewBool(b.provenance), false,
         "enable AI provenance tracking (correlate file changes to agent activity)")
      .hidden = true;
  f.String("cloud-url", 0, NewText(cloud_url), "", "override the default cloud API base URL").hidden = true;
  f.Bool("no-telemetry-prompts", 0, NewBool(nullptr), d.no_telemetry_prompts,
         "exclude prompt text from telemetry spans, if telemetry is enabled");
  f.Bool("no-redact-secrets", 0, NewBool(nullptr), d.no_redact_secrets,
         "disable redaction of API keys and tokens from saved markdown history and cloud-synced session data");
  f.Bool("no-stats", 0, NewBool(nullptr), false, "skip statistics entirely, do not read or write statistics.json");
  f.String("telemetry-endpoint", 0, NewText(b.telemetry_endpoint), "",
           "Open Telemetry Protocol (OTLP) gRPC collector endpoint (default is off, e.g., localhost:4317)");
  f.String("telemetry-service-name", 0, NewText(b.telemetry_service_name), "",
           "override the default service name for telemetry, if telemetry is enabled");
}

ProcessingOptions ResolveProcessingOptions(cli::Command& cmd, bool is_autosave, bool show_output) {
  ProcessingOptions o;
  o.OnlyCloudSync = FlagOn(cmd, "only-cloud-sync");
  o.ShowOutput = show_output;
  o.IsAutosave = is_autosave;
  o.DebugRaw = FlagOn(cmd, "debug-raw");
  // The flag is negative to the option, so off, unset or missing gives true here. The same
  // inversion applies to RedactSecrets, which only an explicit flag or a configured default turns
  // off.
  o.UseUTC = !FlagOn(cmd, "local-time-zone");
  o.NoTelemetryPrompts = FlagOn(cmd, "no-telemetry-prompts");
  o.RedactSecrets = !FlagOn(cmd, "no-redact-secrets");
  o.NoStats = FlagOn(cmd, "no-stats");
  return o;
}

}  // namespace vellumark::session
