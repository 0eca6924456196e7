// Where the Cursor editor keeps its state (store.cpp): the user-data
// folder and its global database, the workspace storage, the project's
// workspaces and which composers are the project's. The databases are read
// by transcript.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/cursoride/records.h"
#include "pkg/vscode/workspace.h"

namespace vellumark::providers::cursoride {

void SetUserDataDirOverride(const std::string& dir);
// Replaceable for tests; every caller in the package goes through them.
extern std::function<core::Result<std::string>()> GetGlobalDatabasePath;
extern std::function<core::Result<std::string>()> GetWorkspaceStoragePath;
extern std::function<core::Result<vscode::WorkspaceEntry>(const std::string&)> FindWorkspaceForProject;

core::Result<std::vector<vscode::WorkspaceEntry>> FindAllWorkspacesForProject(const std::string& project_path);
// The primary workspace, minted (under the canonical project path) when the
// editor has none.
core::Result<vscode::WorkspaceEntry> EnsureWorkspaceForProject(const std::string& project_path);

std::vector<std::string> LoadComposerIDsFromAllWorkspaces(const std::vector<vscode::WorkspaceEntry>& entries);
core::Result<std::vector<std::string>> FindProjectComposerIDs(const std::string& global_db,
                                                              const std::string& project_path,
                                                              const std::vector<vscode::WorkspaceEntry>& entries);
bool ComposerBelongsToProject(const ComposerData& c, const std::vector<std::string>& workspace_ids,
                              const std::string& normalized_project);

struct WorkspacePathIndex {
  std::map<std::string, std::string> ByWorkspaceID;
  std::unordered_map<std::string, std::string> ByComposer;
};
core::Result<WorkspacePathIndex> ScanAllWorkspacePaths();
core::Result<WorkspacePathIndex> ScanWorkspaceDir(const std::string& storage);

}  // namespace vellumark::providers::cursoride
