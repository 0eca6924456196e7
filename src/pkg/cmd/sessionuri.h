// Naming one session for `resume --session`: a vellumark:// URI, a cloud
// permalink with the same path, or a bare session ID; resolving it to an
// index row (the local index first, then the cloud); and turning an index
// row and a target agent into a resume plan.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/cmd/resume.h"
#include "pkg/core/error.h"
#include "pkg/sessionindex/store.h"

namespace vellumark::registry {
class Registry;
}

namespace vellumark::cmd {

// Agent display name to registry ID.
using AgentIDByName = std::map<std::string, std::string>;

struct ParsedSessionURI {
  std::string projectID;  // lower case; empty for a bare session ID
  std::string sessionID;  // lower case
  std::string origin;     // "<scheme>://<host>" of a permalink, else empty
};

// Parses a --session value; refusals are ValidationErrors.
core::Result<ParsedSessionURI> ParseSessionURI(std::string_view raw);

struct SessionPathMatch {
  bool ok = false;
  std::string projectID;  // lower case
  std::string sessionID;  // lower case
};
// "projects/<project ID>/sessions/<session ID>[/...]".
SessionPathMatch MatchSessionPath(const std::vector<std::string>& segments);
// The non-empty segments between "/" characters, in order.
std::vector<std::string> PathSegments(std::string_view path);

// The row the value names: a live local row, else a cloud row (IsCloud).
core::Result<sessionindex::Session> ResolveSessionURI(std::string_view raw, sessionindex::Store& store,
                                                      const AgentIDByName& agent_id_by_name);

// The project's resumable cloud session whose client ID is session_id
// (compared without regard to case); none for an empty project ID.
core::Result<std::optional<cloud::CloudSession>> FindCloudSessionInProject(const std::string& project_id,
                                                                           const std::string& session_id);
struct CloudSessionFound {
  cloud::CloudSession session;
  std::string projectID;  // the session's own, else the listing project's
};
core::Result<std::optional<CloudSessionFound>> FindCloudSessionAnywhere(const std::string& session_id);
// A cloud authentication failure becomes the login sentence; other errors
// stay as they are.
core::Error MapCloudResumeErr(const core::Error& e);

// Cloud sessions as index rows (IsCloud); sessions of agents no provider
// knows by display name are skipped.
std::vector<sessionindex::Session> CloudToSessions(const std::vector<cloud::CloudSession>& sessions,
                                                   const AgentIDByName& agent_id_by_name);

// The project of a working directory as the index files it: its ID
// ("unknown" when it has none) and its name (else the folder's name).
struct DirProject {
  std::string id, name;
};
DirProject ProjectOfDir(const std::string& dir);

struct ResumeIndex {
  std::unique_ptr<sessionindex::Store> store;
  bool rebuilt = false;  // the index was just built from the agents' stores
};
// Opens the index for reading; a missing or empty index is rebuilt first,
// and so is one found damaged where the browser reads first (the live
// rows, and those of `project_id` when given): it is set aside.
core::Result<ResumeIndex> OpenOrBuildResumeIndex(const std::string& project_id = "");

AgentIDByName AgentIDByNameFromRegistry(registry::Registry& reg);

// The plan for resuming the row in the target agent (which must be
// registered and installed).
core::Result<ResumePlan> ResumePlanFromSession(registry::Registry& reg, sessionindex::Store& store,
                                               const sessionindex::Session& row, const std::string& target_id);

struct ResumeSource {
  bool fromCloud = false;
  std::string cwd;
  std::string nativePath;
};
// A cloud row whose session is also indexed locally resumes from the local copy.
ResumeSource ResumeSourceForSession(sessionindex::Store& store, const sessionindex::Session& row);

}  // namespace vellumark::cmd
