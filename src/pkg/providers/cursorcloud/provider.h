// The Cursor Cloud Agent provider: Cursor's cloud agents that worked on the
// project's repository (matched by its git origin) become sessions. There
// is no local agent process: `run` starts or reopens an agent through
// Cursor's web API, opens its page and watches it until interrupted.
//
// The road of a read, file by file:
//   records.h      agent and run records as the web API sends them
//   events.h       a run's event stream (server-sent events) and its
//                  events file in the mirror
//   transport.h    one HTTP exchange on libcurl, read as it arrives
//   client.h       the web API: one method per endpoint, retries, the
//                  process-wide throttle, run streams with an idle limit
//   mirror.h       the local mirror of raw agent data: refresh, replay of
//                  finished runs, snapshots, fingerprints
//   builder.h      one mirrored agent to the session model
//   renderers.h    the Markdown of each tool call
//   provider.cpp   settings, check, detection, the project's sessions, one
//                  session, the listings of a project and of the machine
//   watcher.h      polls the agent list, follows live runs over their
//                  streams and delivers sessions from one emitter; not a
//                  backend of kit::StoreWatcher, as there is no local store
//                  to watch (the agents live behind the web API)
//   launch.cpp     run (launch or reopen, open the page, watch), watch,
//                  and resume into a cloud agent through a prepared record
// Not on the terminal-agent kit: nothing runs on this machine; launch,
// check and watching all go through Cursor's web API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/cursorcloud/builder.h"
#include "pkg/providers/cursorcloud/client.h"
#include "pkg/providers/cursorcloud/mirror.h"
#include "pkg/providers/cursorcloud/watcher.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/turns.h"

namespace vellumark::providers::cursorcloud {

// Settings applied by the front end at start-up.
void SetAPIKey(const std::string& key);
void SetMirrorDir(const std::string& dir);
void SetUserDataDirOverride(const std::string& dir);
void ResetSettingsForTest();

struct ApiKey {
  std::string key;
  std::string source;  // "CURSOR_API_KEY" or "cursor_api_key"
};
ApiKey ResolveAPIKey();

struct MirrorLocation {
  std::string root;
  bool inside = false;      // gets the ignore-all file
  bool atProject = false;   // the root is the project directory itself
  core::Error Ensure() const { return Mirror(root).EnsureRoot(inside, atProject); }
};
MirrorLocation MirrorFor(const std::string& project_path);
std::string ExpandHome(const std::string& path);
std::string ProjectOrigin(const std::string& project_path);
core::Error NoProjectOriginError(const std::string& project_path);
const core::Error& ErrNoAPIKey();
std::string MissingKeyMessage();

class Provider : public spi::Provider, public spi::PathSessionReader, public spi::ResumeTargetNoter {
 public:
  std::string Name() const override { return kProviderName; }
  spi::CheckResult Check(const std::string& custom_command) override;
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(const std::string& project_path,
                                                                         bool debug_raw,
                                                                         spi::ProgressCallback progress) override;
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool debug_raw) override;
  core::Result<spi::SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                          const std::string& project_path, bool debug_raw) override;
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string& project_path) override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override;
  core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                const std::string& resume_session_id, bool debug_raw,
                                spi::SessionCallback callback) override;
  core::Error WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                         spi::SessionCallback callback) override;
  core::Result<std::string> NativeSessionPath(const std::string& project_path, const std::string& file_name) override;
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& session,
                                                             const spi::ReconstructOptions& options) override;
  bool SupportsReconstruction() const override { return true; }
  std::string ResumeTargetNote(const std::string& source_agent_id) override;

  // Client and watcher timings (tests shorten them).
  ClientOptions clientOptions;
  WatcherOptions watcherOptions;
  core::Duration runStartTimeout = std::chrono::seconds(30);
  core::Duration runStartPoll = std::chrono::seconds(1);

  ApiClient NewClient(const std::string& key) const { return ApiClient(key, clientOptions); }
};

// For the index rebuild: a mirrored agent names only its repository URL,
// which may differ from a project's origin in form or letter case
// (https://github.com/acme/widget.git against git@github.com:Acme/Widget.git).
// Fills in the working directory of such references from the first
// candidate directory whose origin matches as `sync` matches it, so the
// agent is filed under that project and not under a second one.
void RecoverOriginCwds(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates);

std::shared_ptr<spi::Provider> NewProvider();

// The session of a snapshot, or none when no run has a prompt yet.
std::shared_ptr<spi::AgentChatSession> ConvertSnapshot(const AgentSnapshot& s, const std::string& project_path,
                                                       bool debug_raw);
core::Error WriteDebugOutput(const AgentSnapshot& s);
core::Error CheckResumeSize(const std::string& prompt);
std::string ResumePrompt(const std::vector<kit::Turn>& turns);

}  // namespace vellumark::providers::cursorcloud
