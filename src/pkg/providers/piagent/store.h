// Where Pi keeps its sessions and which files belong to a project: the
// sessions root (flat or one directory per project), the encoded directory
// name of a project, the project's candidate paths and the header probe
// that decides membership by the recorded working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::piagent {

// The first line of a session file.
struct SessionHeader {
  std::string type;
  int64_t version = 0;
  std::string id;
  std::string timestamp;
  std::string cwd;
};

struct SessionsRoot {
  std::string path;
  bool flat = false;  // every project's files lie directly in the root
};

// PI_CODING_AGENT_SESSION_DIR (flat), else PI_CODING_AGENT_DIR/sessions,
// else ~/.pi/agent/sessions; "~/" expanded, relative values kept.
core::Result<SessionsRoot> PiSessionsRoot();
// "/home/ana/app" -> "--home-ana-app--".
std::string EncodeCwd(std::string_view path);

// The canonical project path and, when it differs, the absolute one.
core::Result<std::vector<std::string>> ProjectCandidates(const std::string& project_path);
// The project's session directory (the root itself when flat).
core::Result<std::string> ProjectSessionDir(const std::string& project_path);

struct SessionCandidates {
  std::vector<std::string> files;
  std::vector<std::string> candidates;
  bool flat = false;
};
core::Result<SessionCandidates> ProjectSessionCandidates(const std::string& project_path);
// The candidate files whose header says they belong to the project.
core::Result<std::vector<std::string>> SessionFilesInProject(const std::string& project_path);
bool SessionFileBelongsToProject(const std::string& path, const std::vector<std::string>& candidates, bool flat);
bool HeaderBelongsToProject(const std::string& path, const SessionHeader* header,
                            const std::vector<std::string>& candidates, bool flat);

// Non-directory entries ending in ".jsonl", by name; a missing directory
// lists nothing.
core::Result<std::vector<std::string>> JsonlFilesInDir(const std::string& dir);

// The header from the first JSON value of the file's first MiB; none for an
// empty file or a value that is not a session header.
core::Result<std::optional<SessionHeader>> ReadHeader(const std::string& path);

}  // namespace vellumark::providers::piagent
