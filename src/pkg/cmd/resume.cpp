/*
 * Turns a past session into a running agent in two stages. ResumeAction settles what to resume and
 * where: it checks the arguments, opens the session index, and gets a plan either straight from a
 * given session and target or from the interactive browser. LaunchResume then carries the plan
 * out: it prepares paths and the target session, starts the recording helpers, and runs the agent
 * while each session update goes to the autosave callback. ReadResumeLaunchOpts collects the flags
 * both stages need and must run before the launch.
 */
#include "pkg/cmd/resume.h"

#include <iostream>

#include <fmt/format.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/cmd/browser.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/resumetarget.h"
#include "pkg/cmd/saving.h"
#include "pkg/cmd/sessionuri.h"
#include "pkg/cmd/sidechannels.h"
#include "pkg/cmd/state.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/session/flags.h"
#include "pkg/kit/debugdump.h"
#include "pkg/registry/registry.h"
#include "pkg/utils/identity.h"
#include "pkg/utils/output.h"

namespace vellumark::cmd {
namespace {

// False also when the command has no such flag or the flag isn't a boolean one, so a misspelt name
// reads as "not set" instead of failing.
bool BoolFlag(cli::Command& c, const char* name) {
  cli::Flag* f = c.LookupFlag(name);
  return f && f->b && *f->b;
}

// Like BoolFlag, treats an unknown flag or one of another type as not set, here the empty string.
std::string TextFlag(cli::Command& c, const char* name) {
  cli::Flag* f = c.LookupFlag(name);
  return f && f->s ? *f->s : std::string();
}

// Checks run from cheap to costly: the target agent, then the form of the session value, and only
// then the index, which may have to be built. An error up to that point leaves the index
// untouched.
core::Error ResumeAction(cli::Command& c, const cli::Args& args, const std::string& session_value) {
  config::EnsureDefaultProjectConfig("");
  log::Info("Running in resume mode");
  auto& reg = registry::GetRegistry();

  std::string preset_target;
  if (!args.empty()) {
    std::string id = TrimLower(args[0]);
    auto p = reg.Get(id);
    if (!p.ok()) {
      return core::NewValidationError(
          fmt::format("unknown agent {}. Valid agents: {}", encoding::Quote(id), reg.GetProviderList()));
    }
    // Decided before any session is looked up, so it holds even when the chosen session would turn
    // out to be this agent's own.
    if (!(*p)->SupportsReconstruction()) {
      return core::NewValidationError(fmt::format(
          "{} can't be a resume target for other agents' sessions. Run 'vellumark resume' without a target and "
          "pick one of its own sessions to resume in place",
          (*p)->Name()));
    }
    preset_target = id;
  }

  ResumeLaunchOpts opts = ReadResumeLaunchOpts(c);

  // A value that names no session needs no index: refuse it before a
  // missing index is rebuilt.
  if (!session_value.empty()) {
    // Only the form is checked and the parsed value is dropped; ResolveSessionURI gets the raw
    // text again once the store is open.
    if (auto parsed = ParseSessionURI(session_value); !parsed.ok()) return parsed.error();
  }

  auto cwd = WorkingDir();
  if (!cwd.ok()) return cwd.error();

  auto [project_id, project_name] = ProjectOfDir(*cwd);
  auto index = OpenOrBuildResumeIndex(project_id);
  if (!index.ok()) return index.error();
  // Shared because the browser takes the store as well. Only the store is moved out of the index
  // result; its rebuilt mark is still read below.
  std::shared_ptr<sessionindex::Store> store(std::move(index->store));
  // Closes the store on each way out from here. It is declared after the store and so destroyed
  // before it, which keeps the reference valid. As the launch runs inside the return statement,
  // the store stays open until the agent has ended; an error from closing is dropped.
  struct Closer {
    std::shared_ptr<sessionindex::Store>& s;
    ~Closer() { (void)s->Close(); }
  } closer{store};

  std::optional<sessionindex::Session> row;
  if (!session_value.empty()) {
    auto resolved = ResolveSessionURI(session_value, *store, AgentIDByNameFromRegistry(reg));
    if (!resolved.ok()) return resolved.error();
    row = std::move(*resolved);
    // With both a session and a target nothing is left to choose, so the browser is skipped. With
    // a session alone, the row is passed on to it.
    if (!preset_target.empty()) {
      auto plan = ResumePlanFromSession(reg, *store, *row, preset_target);
      if (!plan.ok()) return plan.error();
      return LaunchResume(*plan, *cwd, opts);
    }
  }

  // Without a session, or without a target for it, the browser chooses.
  auto plan = SelectResumeViaTUI(reg, store, project_id, project_name, preset_target, index->rebuilt, row,
                                 !opts.processing.RedactSecrets);
  if (!plan.ok()) return plan.error();
  // The result has two layers: an error was handled above, while an empty plan means there is
  // nothing to launch and the command ends successfully.
  if (!*plan) return {};
  return LaunchResume(**plan, *cwd, opts);
}

}  // namespace

ResumeLaunchOpts ReadResumeLaunchOpts(cli::Command& c) {
  ResumeLaunchOpts o;
  o.debugRaw = BoolFlag(c, "debug-raw");
  o.outputDir = TextFlag(c, "output-dir");
  o.debugDir = TextFlag(c, "debug-dir");
  o.noCloudSync = BoolFlag(c, "no-cloud-sync");
  o.provenance = BoolFlag(c, "provenance");
  // Reading the options has this one side effect: the debug directory is switched for the whole
  // process, and only when the flag gave one, so that an empty value doesn't replace the default.
  if (!o.debugDir.empty()) kit::SetDebugBaseDir(o.debugDir);
  o.processing = session::ResolveProcessingOptions(c, true, false);
  return o;
}

core::Error LaunchResume(const ResumePlan& plan, const std::string& project_path, const ResumeLaunchOpts& opts) {
  // Both agents are dereferenced below without further checks.
  if (!plan.from || !plan.to) return core::Error::New("resume plan names no source or target agent");
  auto prepared = PrepareOutputPaths(opts.outputDir, opts.debugDir);
  if (!prepared.ok()) return prepared.error();
  std::shared_ptr<utils::OutputPathConfig> paths = *prepared;
  {
    auto mgr = utils::NewProjectIdentityManager(project_path, paths->GetVellumarkDir());
    EnsureProjectIdentity(mgr);
  }
  // Comes before PrepareResumeTarget, so a refusal ends the resume before a target session is
  // prepared.
  if (auto e = CheckCloudSyncLogin(opts.noCloudSync, opts.processing.OnlyCloudSync)) return e;

  analytics::SetAgentProviders({plan.to->Name()});
  // Recorded before the target is prepared, so resumes that fail later are counted too. The
  // cross_agent value compares the agents' IDs: from claude to codex it is true, from codex to
  // codex false.
  analytics::TrackEvent("ext_resume_activated", {{"from_provider", plan.fromID},
                                                 {"to_provider", plan.toID},
                                                 {"cross_agent", plan.fromID != plan.toID},
                                                 {"via", "picker"},
                                                 {"from_cloud", plan.fromCloud}});

  auto resume_id = PrepareResumeTarget(plan, project_path, std::cout);
  if (!resume_id.ok()) return resume_id.error();

  core::Context ctx = SignalCancelledContext();

  // Declared before the live index so that, on the way out, the index
  // closes first and provenance stops after it.
  ProvenanceScope provenance;
  // An error from either start ends the resume before the agent is launched.
  if (auto e = provenance.StartEngine(opts.provenance)) return e;
  if (auto e = provenance.StartFSWatcher(ctx, project_path)) return e;
  LiveIndexScope live_index(project_path, project_path);

  // The callback is built from the live index and the provenance scope, so both must be declared
  // above it and outlive the agent's run.
  session::AutosaveCallback save =
      session::NewAutosaveCallback(NewAutosaveDeps(ctx, paths, opts.processing, live_index, provenance));
  // Whatever the source, the resumed agent's sessions are the target's.
  const std::string to_id = plan.toID;
  // Passes on the address of the caller's session, which is valid only during the call. The
  // callback and the ID are captured by value.
  spi::SessionCallback deliver = [save, to_id](const spi::AgentChatSession& s) { save(to_id, &s); };

  log::Info("Launching resume", {{"provider", plan.to->Name()}, {"resumeSessionID", *resume_id}});
  // The agent runs within this call, with the scopes above still alive. Its error is logged and
  // also returned, so the command fails with it.
  core::Error err = plan.to->ExecAgentAndWatch(project_path, "", *resume_id, opts.debugRaw, deliver);
  if (err) {
    log::Error("Agent resume failed", {{"provider", plan.to->Name()}, {"error", err}});
    return err;
  }
  return {};
}

std::unique_ptr<cli::Command> CreateResumeCommand(std::string* cloud_url, bool local_time_zone,
                                                  const std::string& output_dir, const std::string& debug_dir,
                                                  bool no_telemetry_prompts, bool no_redact_secrets) {
  auto c = std::make_unique<cli::Command>("resume [agent]",
                                          "Resume a past session, optionally in a different project or agent");
  c->args = cli::MaximumNArgs(1);
  c->long_help =
      "Resume a past coding-agent session — in the same agent, or a different one.\n\n"
      "'resume' opens an interactive picker of the sessions in the current project across all agents. Press tab to "
      "switch projects. Pick a session, then choose which installed agent to continue it in, and go. Resuming into a "
      "different agent reconstructs the conversation into that agent's native format first.\n\n"
      "Pass an agent to set the resume target up front, e.g. 'vellumark resume codex' — the picker then skips the "
      "target-selection step and resumes straight into that agent. The agent must be a known, installed provider, "
      "or the command errors.\n\n"
      "Pass --session <uri> to resume a specific session without first browsing: a vellumark:// URI, a cloud "
      "permalink, or a bare session UUID. When you also specify a target agent, you launch right into the resumed "
      "session; without a target agent the agent picker opens first.\n\n"
      "Resuming cloud sessions — sessions from your other machines — requires an active Vellumark Cloud login "
      "('vellumark login').";

  // ReadResumeLaunchOpts looks these flags up by name; one that isn't defined here would quietly
  // read as false or empty.
  AddSessionFlags(*c, cloud_url, local_time_zone, output_dir, debug_dir, no_telemetry_prompts, no_redact_secrets);

  // Shared between the flag, which is filled in at parsing, and the action that reads it later,
  // since both outlive this function.
  auto session_value = std::make_shared<std::string>();
  c->Flags().String("session", 0, session_value.get(), "",
                    "resume a specific session by URI or UUID (vellumark://…, cloud permalink, or session UUID)");
  c->run = [session_value](cli::Command& cmdref, const cli::Args& args) {
    return ResumeAction(cmdref, args, *session_value);
  };
  return c;
}

}  // namespace vellumark::cmd
