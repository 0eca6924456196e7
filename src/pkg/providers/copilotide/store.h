// Where the VS Code-family editors keep Copilot chats: the editors, their
// workspace storage and the project's workspaces. Every workspace directory
// under <user-data>/User/workspaceStorage may hold chatSessions/<id>.json
// (a whole session) or chatSessions/<id>.jsonl (a snapshot line followed by
// set/append updates at key paths), and chatEditingSessions/<id>/state.json
// (the agent's editing state); their records are records.h's, the read of
// one chat transcript.h's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/vscode/workspace.h"

namespace vellumark::providers::copilotide {

// ---- Editors ----

struct Variant {
  std::string ID;
  std::string AppName;
  std::string DataDirName;
  std::string Command;
  std::string BundleName;
};
const Variant& VariantVSCode();
const Variant& VariantInsiders();
const Variant& VariantVSCodium();
const Variant& VariantVSCodiumInsiders();
const std::vector<Variant>& AllVariants();
const Variant* FindVariant(const std::string& id);

// ---- Locations ----

// Recorded at start-up, before any provider operation runs.
void SetUserDataDirOverride(const std::string& variant_id, const std::string& dir);
void ClearUserDataDirOverridesForTest();

std::string WorkspaceStorageRoot(const Variant& v);
// The storage root when it exists, else "".
std::string GetWorkspaceStoragePath(const Variant& v);
bool HasAnyChatSessions(const Variant& v);
// The root (possibly "") and why it cannot be used.
std::pair<std::string, core::Error> CheckWorkspaceStorage(const Variant& v);

std::string GetChatSessionsPath(const std::string& workspace_dir);
std::string GetChatEditingSessionsPath(const std::string& workspace_dir);
std::string GetStateFilePath(const std::string& workspace_dir, const std::string& session_id);
std::string GetWorkspaceMetadataPath(const std::string& workspace_dir);
core::Result<std::string> EnsureDebugDirectory(const std::string& session_id);

core::Result<std::vector<vscode::WorkspaceEntry>> FindAllWorkspacesForProject(const Variant& v,
                                                                            const std::string& project_path,
                                                                            bool require_chat_sessions = true);
core::Result<vscode::WorkspaceEntry> FindWorkspaceForProject(const Variant& v, const std::string& project_path,
                                                             bool require_chat_sessions);
core::Result<vscode::WorkspaceEntry> EnsureWorkspaceForReconstruction(const Variant& v,
                                                                      const std::string& project_path);

// A workspace's chat files (.json and .jsonl), sorted; none without a
// chatSessions directory.
core::Result<std::vector<std::string>> LoadAllSessionFiles(const std::string& workspace_dir);

}  // namespace vellumark::providers::copilotide
