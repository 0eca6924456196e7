/*
 * Hangs the subcommands on the root and keeps one process-wide configuration for them. The run
 * command is handed the GetConfig function itself, so each call it makes reads what SetConfig
 * stored last. GetConfig returns a reference to the shared object, default-constructed until the
 * first SetConfig, and a later SetConfig changes what holders of that reference see.
 */
#include "main/commands.h"

#include "pkg/cmd/browser.h"
#include "pkg/cmd/check.h"
#include "pkg/cmd/list.h"
#include "pkg/cmd/login.h"
#include "pkg/cmd/reindex.h"
#include "pkg/cmd/resume.h"
#include "pkg/cmd/root.h"
#include "pkg/cmd/run.h"
#include "pkg/cmd/skills.h"
#include "pkg/cmd/state.h"
#include "pkg/cmd/sync.h"
#include "pkg/cmd/watch.h"

using namespace vellumark;

namespace {
config::Config g_config;
}  // namespace

const config::Config& GetConfig() { return g_config; }
void SetConfig(const config::Config& cfg) { g_config = cfg; }

void AddCommands(cli::Command& root) {
  auto& st = cmd::State();
  root.AddCommand(cmd::CreateRunCommand(GetConfig));
  // The cloud URL goes in by address, here and below, so a value written to the shared state after
  // registration can still reach the command.
  root.AddCommand(cmd::CreateWatchCommand(&st.cloud_url, st.sw.local_time_zone, st.output_dir, st.debug_dir,
                                          st.sw.no_telemetry_prompts, st.sw.no_redact_secrets));
  root.AddCommand(cmd::CreateResumeCommand(&st.cloud_url, st.sw.local_time_zone, st.output_dir, st.debug_dir,
                                           st.sw.no_telemetry_prompts, st.sw.no_redact_secrets));
  root.AddCommand(cmd::CreateReindexCommand());
  root.AddCommand(cmd::CreateSearchCommand(&st.cloud_url, st.sw.local_time_zone, st.output_dir, st.debug_dir,
                                           st.sw.no_telemetry_prompts, st.sw.no_redact_secrets));
  root.AddCommand(cmd::CreateSkillsCommand(&st.cloud_url));
  root.AddCommand(cmd::CreateSyncCommand());
  root.AddCommand(cmd::CreateListCommand());
  root.AddCommand(cmd::CreateVersionCommand());
  root.AddCommand(cmd::CreateCheckCommand());
  root.AddCommand(cmd::CreateLoginCommand(&cmd::State().cloud_url));
  root.AddCommand(cmd::CreateLogoutCommand(&cmd::State().cloud_url));
}
