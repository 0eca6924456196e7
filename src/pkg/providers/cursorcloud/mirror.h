// The local mirror of cloud agents: what the API returned for each agent
// (record, runs, conversation, usage, the events of each run) as raw JSON
// below one root, so every query can be answered offline and a refresh
// fetches only what changed.
//
//   .gitignore                          when the root lies in the project
//   agents/<agent>/agent.json           written last by a refresh
//   agents/<agent>/conversation.json, usage.json
//   agents/<agent>/runs/<run>.json, <run>.events.jsonl
//   pending/<name>                      prepared resumes
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/providers/cursorcloud/client.h"
#include "pkg/providers/cursorcloud/events.h"
#include "pkg/providers/cursorcloud/records.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursorcloud {

// The 94-byte ignore-all file of a mirror inside the project.
inline constexpr const char* kGitignore =
    "# Raw Cursor Cloud Agent transcripts mirrored by Vellumark; unredacted, so never committed.\n*\n";

struct RunSnapshot {
  std::string runRaw;
  ApiRun run;
  std::vector<SseEvent> events;
};

struct AgentSnapshot {
  std::string dir;
  std::string agentRaw;
  ApiAgent agent;
  std::optional<std::string> conversationRaw;
  std::optional<V0Conversation> conversation;
  std::optional<std::string> usageRaw;
  std::vector<RunSnapshot> runs;
};

struct LiveRun {
  std::string agentID;
  std::string runID;
  bool operator==(const LiveRun&) const = default;
};

// Whether one of the agent's repositories names the project's origin.
bool AgentMatchesOrigin(const std::string& origin, const ApiAgent& agent);
// One repository URL against a normalised origin: the same repository
// whatever its form (https or ssh, with or without ".git") and letter case.
bool RepoURLMatchesOrigin(const std::string& origin, const std::string& url);

// Writes a file through a temporary file and a rename (mode 0600); bytes
// equal to the file's are not written, so its time stays.
core::Error WriteFileIfChanged(const std::string& path, std::string_view bytes);

// Whether a finished run is recent enough for its stream to be fetched.
bool WithinRetention(const ApiRun& run, core::SysTime now);

class Mirror {
 public:
  explicit Mirror(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  std::string AgentsDir() const;
  std::string AgentDir(const std::string& agent_id) const;
  std::string AgentFile(const std::string& agent_id) const;
  std::string RunsDir(const std::string& agent_id) const;
  std::string RunFile(const std::string& agent_id, const std::string& run_id) const;
  std::string EventsFile(const std::string& agent_id, const std::string& run_id) const;
  std::string PendingDir() const;
  // The pending directory joined with the name's base name.
  std::string PendingFile(const std::string& name) const;

  // Creates the root; `gitignore` ensures the ignore-all file in it, and
  // `guard_subdirs` (a root that is the project directory itself) puts one
  // into `agents` and `pending` instead.
  core::Error EnsureRoot(bool gitignore, bool guard_subdirs = false) const;
  core::Error WriteEvents(const std::string& agent_id, const std::string& run_id,
                          const std::vector<SseEvent>& events) const;

  core::Error RefreshAgent(const core::Context& ctx, ApiClient& client, const std::set<std::string>* live,
                           core::SysTime now, const AgentRecord& rec) const;
  core::Error FetchMissingStreams(const core::Context& ctx, ApiClient& client, const std::set<std::string>* live,
                                  core::SysTime now, const std::string& agent_id) const;

  std::optional<ApiAgent> ReadStoredAgent(const std::string& agent_id) const;
  core::Result<std::vector<std::string>> AgentDirs() const;
  std::vector<std::string> MatchingAgentIDs(const std::string& origin) const;
  std::vector<LiveRun> UnfinishedRuns(const std::string& origin) const;

 private:
  std::string root_;
};

// Reads a finished run's stream from the start up to its "done" event.
core::Result<std::vector<SseEvent>> ReplayStream(const core::Context& ctx, ApiClient& client,
                                                 const std::string& agent_id, const std::string& run_id);

// None (and no error) when the directory has no agent.json yet.
core::Result<std::optional<AgentSnapshot>> LoadAgentSnapshot(const std::string& dir);
spi::SessionFingerprint AgentDirFingerprint(const std::string& dir);

}  // namespace vellumark::providers::cursorcloud
