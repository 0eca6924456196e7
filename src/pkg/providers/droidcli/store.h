// Where Droid keeps its sessions: the sessions root, a project's directory
// name, the listing, lookup by ID, the settings file beside each session
// and the rule that decides which files belong to a project.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::droidcli {

struct TokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t ThinkingTokens = 0;
};

struct SessionFile {
  std::string Path;
  int64_t ModTime = 0;  // Unix nanoseconds
  int64_t Size = 0;
  std::string FileName;
};

// ~/.factory/sessions.
core::Result<std::string> ResolveSessionsDir();
// Every character outside [a-zA-Z0-9-] becomes "-", with a leading "-".
std::string ProjectPathToSessionDirName(std::string_view path);
// The project's directory under the root ("" for a blank project path).
core::Result<std::string> ResolveProjectSessionDir(const std::string& project_path);
bool IsTargetProjectDir(const std::string& dir, const std::string& project_path);

// Every regular *.jsonl file below the root, newest first.
core::Result<std::vector<SessionFile>> ListSessionFiles();
// The newest file named <id>.jsonl (or <id>) anywhere below the root; "" when none.
core::Result<std::string> FindSessionFileByID(const std::string& session_id);

// The base name without its last extension: a session file's ID.
std::string Stem(const std::string& path);

std::string SettingsPathFromSession(const std::string& session_path);
std::optional<TokenUsage> ReadSessionSettings(const std::string& session_path);

// Whether the session file belongs to the project: Droid ran there, or, for
// a file in the project's own directory that names no workspace, its text
// points at the project.
bool SessionMentionsProject(const std::string& session_path, const std::string& project_path);
// The same rule for many files of one project, with the project's paths
// worked out once.
class ProjectMembership {
 public:
  explicit ProjectMembership(const std::string& project_path);
  bool Contains(const std::string& session_path);

 private:
  std::string project_, canonical_project_, project_dir_;
  std::map<std::string, std::string> canonical_roots_;
};
std::string ExtractSessionWorkspaceRoot(const std::string& session_path);


}  // namespace vellumark::providers::droidcli
