/*
 * Turns a command's flags and folders into what a saving session needs: resolved output paths, a
 * login check, one shared cancellable context and a filled AutosaveDeps. PrepareOutputPaths yields
 * the path object that NewAutosaveDeps takes, next to the context from SignalCancelledContext.
 * Failures go back to the caller as error values, except a project identity failure, which ends in
 * the log. The cloud switches live in the process-wide State(), so commands that register these
 * flags share them.
 */
#include "pkg/cmd/saving.h"

#include <filesystem>

#include "pkg/cloud/cloud.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/state.h"
#include "pkg/log/log.h"
#include "pkg/session/flags.h"
#include "pkg/session/pipeline.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/interrupt.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::cmd {

core::Result<std::string> WorkingDir(std::string_view prefix) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) {
    core::Error e = core::Error::New(std::string(prefix) + ec.message());
    log::Error("Failed to get current working directory", {{"error", e}});
    return e;
  }
  return cwd;
}

core::Result<std::shared_ptr<utils::OutputPathConfig>> PrepareOutputPaths(std::string_view output_dir,
                                                                          std::string_view debug_dir) {
  auto oc = utils::NewOutputPathConfig(output_dir, debug_dir);
  if (!oc.ok()) return oc.error();
  std::shared_ptr<utils::OutputPathConfig> paths = *oc;
  cloud::SetVellumarkDir(paths->GetVellumarkDir());
  if (auto e = utils::EnsureHistoryDirectoryExists(*paths)) return e;
  // Reached when the history folder is known to exist; a failure to create it has already
  // returned.
  session::RemoveWriteDebris(*paths);
  return paths;
}

void EnsureProjectIdentity(utils::ProjectIdentityManager& mgr) {
  auto ensured = mgr.EnsureProjectIdentity();
  if (!ensured.ok()) log::Error("Failed to ensure project identity", {{"error", ensured.error()}});
}

core::Error CheckCloudSyncLogin(bool no_cloud_sync, bool only_cloud_sync) {
  // The warning doesn't stop the command. The refusal below needs both --only-cloud-sync and a
  // missing login.
  CheckAndWarnAuthentication(no_cloud_sync);
  if (only_cloud_sync && !cloud::IsAuthenticated()) {
    return core::NewValidationError("--only-cloud-sync requires authentication. Please run 'vellumark login' first");
  }
  return {};
}

core::Context SignalCancelledContext() {
  // One signal thread per process: a second one would compete for the same
  // signals, and the browser and the agent launch after it share one.
  static const core::Context ctx = [] {
    // Runs on the first call; C++ makes concurrent callers wait for it, so the interrupt context
    // is set before anyone receives ctx.
    core::Context c = core::Context::Background().WithCancel();
    core::CancelOnSignals(c);
    kit::SetInterruptContext(c);
    return c;
  }();
  return ctx;
}

session::AutosaveDeps NewAutosaveDeps(const core::Context& ctx, std::shared_ptr<utils::OutputPathConfig> paths,
                                      const session::ProcessingOptions& processing, const LiveIndexScope& live_index,
                                      const ProvenanceScope& provenance) {
  session::AutosaveDeps deps;
  deps.Ctx = ctx;
  deps.Config = std::move(paths);
  deps.Processing = processing;
  deps.LiveIndex = live_index.recorder();
  deps.Provenance = provenance.engine();
  return deps;
}

void AddSessionFlags(cli::Command& c, std::string* cloud_url, bool local_time_zone, const std::string& output_dir,
                     const std::string& debug_dir, bool no_telemetry_prompts, bool no_redact_secrets) {
  auto& st = State();
  session::SessionFlagDefaults d;
  d.local_time_zone = local_time_zone;
  d.output_dir = output_dir;
  d.debug_dir = debug_dir;
  d.no_telemetry_prompts = no_telemetry_prompts;
  d.no_redact_secrets = no_redact_secrets;
  session::SessionFlagBindings b;
  b.only_cloud_sync = &st.sw.only_cloud_sync;
  b.no_cloud_sync = &st.sw.no_cloud_sync;
  session::RegisterSessionProcessingFlags(c, cloud_url, d, b);
}

std::string TerminalSafe(std::string_view text) {
  // Whole escape sequences go first: dropping just the ESC byte would leave the rest, such as
  // "[2J", as visible text.
  std::string s = kit::StripANSI(text);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A plain char may be signed, and then UTF-8 bytes from 0x80 up would compare below 0x20 and
    // be lost. Tabs and newlines are dropped too: "a\tb\n" becomes "ab".
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace vellumark::cmd
