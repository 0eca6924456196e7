// The session-processing flags of the commands that save sessions while
// agents run (watch, resume, search) and the pipeline switches read from them.
#pragma once

#include <string>

#include "pkg/cli/cli.h"
#include "pkg/session/pipeline.h"

namespace vellumark::session {

// The defaults that come from the merged configuration.
struct SessionFlagDefaults {
  bool local_time_zone = false;
  std::string output_dir;
  std::string debug_dir;
  bool no_telemetry_prompts = false;
  bool no_redact_secrets = false;
};

// Variables of the front end that flags are bound to. only_cloud_sync and
// no_cloud_sync are the process-wide cloud switches; their current values
// are the flags' defaults. A flag without a binding keeps its value on the
// command (read it back with Command::LookupFlag).
struct SessionFlagBindings {
  bool* only_cloud_sync = nullptr;
  bool* no_cloud_sync = nullptr;
  std::string* output_dir = nullptr;
  std::string* debug_dir = nullptr;
  bool* provenance = nullptr;
  std::string* telemetry_endpoint = nullptr;
  std::string* telemetry_service_name = nullptr;
};

// Adds the flags, in their fixed order, to cmd. cloud_url receives
// --cloud-url.
void RegisterSessionProcessingFlags(cli::Command& cmd, std::string* cloud_url, const SessionFlagDefaults& defaults,
                                    const SessionFlagBindings& bindings = {});

// The pipeline switches from cmd's flags; a flag cmd does not have reads as
// off (so such a command gets UTC and redaction).
ProcessingOptions ResolveProcessingOptions(cli::Command& cmd, bool is_autosave, bool show_output);

}  // namespace vellumark::session
