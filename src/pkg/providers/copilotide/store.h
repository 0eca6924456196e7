// Where the VS Code-family editors keep Copilot chats and how they are read.
// Every workspace directory under <user-data>/User/workspaceStorage may hold
// chatSessions/<id>.json (a whole session) or chatSessions/<id>.jsonl (a
// snapshot line followed by set/append updates at key paths), and
// chatEditingSessions/<id>/state.json (the agent's editing state).
// A .jsonl log is replayed (ReplayJSONL), not read on the kit's record
// loop: a bad snapshot line fails the file, later lines update it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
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

// ---- Locations (locations.cpp) ----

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

// ---- Records ----

struct VSCodeUri {
  std::string Scheme, Path, FsPath;
  // The local path when there is one, else the URI path.
  const std::string& LocalPath() const { return FsPath.empty() ? Path : FsPath; }
};

struct VSCodeToolCallInfo {
  std::string ID, Name, Arguments;
};
struct VSCodeToolCallRound {
  std::string Response;
  std::optional<std::vector<VSCodeToolCallInfo>> ToolCalls;
};
struct VSCodeToolCallContent {
  std::optional<encoding::Value> Value;
};
struct VSCodeToolCallResult {
  std::vector<VSCodeToolCallContent> Content;
};
struct VSCodeMetadataMessage {
  std::string Role, Content;
};
struct VSCodeResultMetadata {
  std::vector<VSCodeToolCallRound> ToolCallRounds;
  std::map<std::string, VSCodeToolCallResult> ToolCallResults;
  std::vector<VSCodeMetadataMessage> Messages;
};
struct VSCodeResult {
  VSCodeResultMetadata Metadata;
  int64_t FirstProgress = 0, TotalElapsed = 0;
};
struct VSCodeMessage {
  std::string Text;
  std::vector<std::string> PartKinds;
};
struct VSCodeRequestBlock {
  std::string RequestID;
  int64_t Timestamp = 0;
  VSCodeMessage Message;
  std::optional<std::vector<encoding::Value>> Response;  // raw items
  VSCodeResult Result;
  std::string ModelID;
};
struct VSCodeComposer {
  std::string Host;
  std::string SessionID;
  std::string Name;
  std::string CustomTitle;
  int64_t Version = 0;
  std::string RequesterUsername, ResponderUsername;
  int64_t CreationDate = 0, LastMessageDate = 0;
  std::string InitialLocation;
  bool IsImported = false;
  std::optional<std::vector<VSCodeRequestBlock>> Requests;

  size_t RequestCount() const { return Requests ? Requests->size() : 0; }
};

struct VSCodeOperation {
  std::string Type;
  std::optional<VSCodeUri> Uri;
  size_t EditCount = 0;
};
struct VSCodeStateFile {
  int64_t Version = 0;
  std::string SessionID;
  std::optional<encoding::Value> RecentSnapshot, PendingSnapshot;
  // Present when the file has a timeline object.
  std::optional<std::vector<VSCodeOperation>> Timeline;
};

core::Result<VSCodeComposer> DecodeComposer(const encoding::Value& v);
// Decodes a tree the caller gives up: responses and results are moved out.
core::Result<VSCodeComposer> DecodeComposerFrom(encoding::Value& v);
core::Result<VSCodeStateFile> DecodeStateFile(const encoding::Value& v);
core::Result<VSCodeUri> DecodeUri(const encoding::Value& v);
// The record with the editor's omission rules; `indent` 0 is compact.
std::string EncodeComposer(const VSCodeComposer& c, int indent = 0);

// ---- Reading ----

const core::Error& ErrSessionNotFound();

core::Result<std::vector<std::string>> LoadAllSessionFiles(const std::string& workspace_dir);
core::Result<VSCodeComposer> LoadSessionFile(const std::string& path);
core::Result<VSCodeComposer> LoadSessionByID(const std::string& workspace_dir, const std::string& session_id);
std::optional<VSCodeStateFile> LoadStateFile(const std::string& workspace_dir, const std::string& session_id);
bool HasEditingActivity(const std::optional<VSCodeStateFile>& state);
// No requests and no editing: never listed or delivered.
bool IsEmptySession(const VSCodeComposer& c, const std::optional<VSCodeStateFile>& state);
core::Error WriteDebugFiles(const VSCodeComposer& c, const std::string& session_id);

// Replay of a mutation log.
struct ReplayStats {
  int skipped = 0;  // update lines that were broken or could not be applied
};
core::Error ParseJSONL(std::string_view content, VSCodeComposer& out, ReplayStats* stats = nullptr);
core::Result<encoding::Value> ReplayJSONL(std::string_view content, ReplayStats* stats = nullptr);
core::Error SetAtPath(encoding::Value& root, const encoding::Array& path, encoding::Value value);
const encoding::Value* GetAtPath(const encoding::Value& root, const encoding::Array& path);
core::Error AppendUpdate(encoding::Value& root, const encoding::Array& path, encoding::Value value);
core::Error ApplyUpdate(encoding::Value& root, const encoding::Array& path, encoding::Value value);

}  // namespace vellumark::providers::copilotide
