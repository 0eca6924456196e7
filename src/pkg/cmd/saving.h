// Start-up steps that the saving commands (run, watch, resume, sync) take in
// the same way: working directory, output folders, project identity, the
// login rule, cancellation by signals and the autosave wiring.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/cli/cli.h"
#include "pkg/cmd/sidechannels.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/session/pipeline.h"
#include "pkg/utils/identity.h"
#include "pkg/utils/output.h"

namespace vellumark::cmd {

// The current working directory. A failure is logged and returned as
// prefix followed by the system's reason.
core::Result<std::string> WorkingDir(std::string_view prefix = "getwd: ");

// The output folders for output_dir and debug_dir, with the cloud client
// told where the project's data folder is and the history folder created.
core::Result<std::shared_ptr<utils::OutputPathConfig>> PrepareOutputPaths(std::string_view output_dir,
                                                                          std::string_view debug_dir);

// Writes the project identity when missing; a failure is only logged, the
// command goes on without it.
void EnsureProjectIdentity(utils::ProjectIdentityManager& mgr);

// Warns when cloud sync is wanted without a login, and refuses
// --only-cloud-sync without one.
core::Error CheckCloudSyncLogin(bool no_cloud_sync, bool only_cloud_sync);

// Interrupt, terminate and hang-up cancel the returned (process-wide)
// context instead of ending the process: an agent in the foreground gets the terminal's interrupt and the
// command ends when the agent exits.
core::Context SignalCancelledContext();

// The autosave wiring of a saving command; OnSaved is left for the caller.
session::AutosaveDeps NewAutosaveDeps(const core::Context& ctx, std::shared_ptr<utils::OutputPathConfig> paths,
                                      const session::ProcessingOptions& processing, const LiveIndexScope& live_index,
                                      const ProvenanceScope& provenance);

// The session processing flags with the front end's defaults, bound to the
// process-wide cloud switches.
void AddSessionFlags(cli::Command& c, std::string* cloud_url, bool local_time_zone, const std::string& output_dir,
                     const std::string& debug_dir, bool no_telemetry_prompts, bool no_redact_secrets);

// Text from an agent store made safe to print: nothing it holds may steer
// the terminal (escape sequences and control characters are dropped).
std::string TerminalSafe(std::string_view text);

}  // namespace vellumark::cmd
