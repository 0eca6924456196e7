// What the VS Code-family editors (Cursor, VS Code, VSCodium and their
// Insiders builds) share about their per-folder storage: every folder or
// multi-root workspace ever opened gets <user-data>/User/workspaceStorage/<id>
// holding workspace.json (which folder) and state.vscdb (its key-value
// state). This package finds a project's entries, mints new ones and opens
// the editor; the editor providers build on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::vscode {

// One workspace storage subdirectory matched to a project.
struct WorkspaceEntry {
  std::string ID;            // the subdirectory name (the workspace identifier)
  std::string Dir;           // storage directory joined with ID
  std::string URI;           // the workspace-file URI, else the folder URI
  std::string ResolvedPath;  // URI converted to a local path, not normalised

  std::string StateDBPath() const;
  std::string MetadataPath() const;
  bool operator==(const WorkspaceEntry&) const = default;
};

// The content of workspace.json.
struct WorkspaceJSON {
  std::string Workspace;  // URI of a .code-workspace file
  std::string Folder;     // URI of a single folder
  const std::string& PrimaryURI() const { return Workspace.empty() ? Folder : Workspace; }
};

// The identifier the editor gives a folder: MD5 of the path exactly as passed
// followed by its inode number. A stat failure is returned unchanged.
core::Result<std::string> WorkspaceID(const std::string& folder_path);

// A workspace or folder URI as a local path (vscode-remote URIs give their
// remote path).
core::Result<std::string> URIToPath(const std::string& uri);

struct FileURIParts {
  std::string FsPath;
  std::string Path;
  std::string External;
};
FileURIParts FileURIPartsOf(const std::string& local_path);
std::string PathToFileURI(const std::string& local_path);
// The editor's URI object for a local path ($mid, fsPath, external, path,
// scheme and, for a drive path, _sep).
encoding::Value WorkspaceURIMap(const std::string& local_path);
bool IsWindowsDrivePath(const std::string& p);

// Absolute, symlinks resolved and letter case as on disk; the absolute path
// when the canonical one cannot be had.
core::Result<std::string> NormalizePathForComparison(const std::string& path);

core::Result<WorkspaceJSON> ReadWorkspaceJSON(const std::string& path);
// One normalised path per "folders" entry of a .code-workspace file, "" for
// entries that cannot be resolved locally; empty when unreadable.
std::vector<std::string> CollectWorkspaceFileFolders(const std::string& workspace_file);
std::string FirstWorkspaceFolder(const std::string& workspace_file);
bool WorkspaceFileContainsFolder(const std::string& workspace_file, const std::string& target_folder, bool remote);

// Every entry of the storage directory that belongs to the project, in name
// order. `require` names a file or directory the entry must hold ("" for
// none). Bad entries are logged and skipped.
core::Result<std::vector<WorkspaceEntry>> FindWorkspaces(const std::string& storage_dir,
                                                         const std::string& project_path,
                                                         const std::string& require);
// The entry whose state.vscdb changed last, preferring entries whose path
// equals the project's byte for byte.
std::optional<WorkspaceEntry> SelectPrimary(const std::vector<WorkspaceEntry>& entries,
                                            const std::string& project_path);

// ---- Acting outside the process ----

// Returned (possibly wrapped) when the editor's default launcher is missing.
const core::Error& ErrShellCommandNotInstalled();

// Creates the storage entry for a folder the editor has never opened: an
// empty state.vscdb, then workspace.json (written through a temporary file).
// The folder is hashed as passed: pass the canonical path, which the editor
// records when it opens the folder.
core::Result<WorkspaceEntry> MintWorkspace(const std::string& storage_dir, const std::string& folder_path);
// A missing database is placed whole (ItemTable and all) or not at all; an
// existing one gets ItemTable when it lacks it and keeps its rows.
core::Error CreateEmptyStateDB(const std::string& path);

// Starts the editor's launcher on the project (canonical path) and returns
// without waiting; a failing launcher is only logged.
core::Error OpenApp(const std::string& app_name, const std::string& default_launcher,
                    const std::string& configured_command, const std::string& project_path);

// Whether a process named `process_name` (its comm or argv[0] base name) is
// running; used to warn before writing into databases the editor holds.
bool IsAppRunning(const std::string& process_name, const std::string& proc_dir = "/proc");

}  // namespace vellumark::vscode
