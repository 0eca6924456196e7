// The `resume` command: continue a past session, recorded here or fetched
// from the cloud, in the agent that recorded it or in another installed
// agent. A resume is carried from where it is chosen to where it is carried
// out as a ResumePlan; the launch reads its options from the command's flags.
#pragma once

#include <memory>
#include <string>

#include "pkg/cli/cli.h"
#include "pkg/core/error.h"
#include "pkg/session/pipeline.h"
#include "pkg/spi/provider.h"

namespace vellumark::cmd {

// One resume: which session, recorded by which agent, continues in which.
struct ResumePlan {
  std::shared_ptr<spi::Provider> from;  // the provider that recorded the session
  std::string fromID;                   // its registry ID (the index row's agent)
  std::string sessionID;                // the session's ID in the source agent
  std::string fromCwd;                  // where the session ran, as the index knows it; may be empty
  std::string fromNativePath;           // its file in the source agent's store; may be empty
  std::shared_ptr<spi::Provider> to;    // the target provider
  std::string toID;                     // the target's registry ID
  bool fromCloud = false;               // fetched from the cloud rather than read locally
  std::string projectID;                // with sessionID, addresses the session in the cloud
};

// The launch options that `resume` (and the search command) read from their flags.
struct ResumeLaunchOpts {
  std::string outputDir;
  std::string debugDir;
  bool debugRaw = false;
  bool noCloudSync = false;
  bool provenance = false;
  session::ProcessingOptions processing;
};

// Reads the options from the command's flags (a flag the command lacks
// reads as off or empty). A non-empty debug directory also becomes the
// directory of raw debug dumps.
ResumeLaunchOpts ReadResumeLaunchOpts(cli::Command& c);

// Launches the plan's target agent on the plan's session in project_path,
// saving what it does as `run` would, and returns when the agent exits. A
// non-zero exit comes back as the agent's AgentExitError.
core::Error LaunchResume(const ResumePlan& plan, const std::string& project_path, const ResumeLaunchOpts& opts);

// cloud_url receives the hidden --cloud-url; the other values are the flag
// defaults taken from the merged configuration.
std::unique_ptr<cli::Command> CreateResumeCommand(std::string* cloud_url, bool local_time_zone,
                                                  const std::string& output_dir, const std::string& debug_dir,
                                                  bool no_telemetry_prompts, bool no_redact_secrets);

}  // namespace vellumark::cmd
