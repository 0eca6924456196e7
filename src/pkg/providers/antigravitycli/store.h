// The Antigravity store under ~/.gemini/antigravity-cli: one directory per
// conversation under `brain` with its transcript (the full one preferred)
// and asynchronous task logs, the prompt history, the agent's own logs and
// a SQLite summary database; project definitions live in
// ~/.gemini/config/projects. Read-only: nothing here is ever written.
// Where things are, the listing, the indexes and a conversation's
// workspace are here; the read of one conversation is transcript.h's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::antigravitycli {

struct AgSession;  // one conversation as read (transcript.h)

struct ConversationFile {
  std::string conversation_id;
  std::string path;
  int64_t mod_time = 0;  // ns
};

struct HistoryEntry {
  std::string display;
  int64_t timestamp = 0;
  std::string workspace;
  std::string conversation_id;
};
using HistoryIndex = std::map<std::string, HistoryEntry>;
// Conversation ID (lower case) to workspace directory.
using ConversationWorkspaceIndex = std::map<std::string, std::string>;

struct ConversationSummary {
  std::string title, preview;
};
using SummaryIndex = std::map<std::string, ConversationSummary>;

core::Result<std::string> ResolveAntigravityDir();
core::Result<std::string> ResolveBrainDir();
core::Result<std::string> ResolveHistoryPath();
core::Result<std::string> ResolveConversationSummariesPath();
core::Result<std::string> ResolveAntigravityLogDir();
core::Result<std::string> ResolveGeminiProjectsDir();
// "" with no error when the conversation has no transcript. The ID must be
// a plain name: it is checked before it names a path.
core::Result<std::string> ResolveTranscriptPath(const std::string& conversation_id);

core::Result<std::vector<ConversationFile>> ListConversationFiles();
bool PathWithin(const std::string& path, const std::string& root);
// PathWithin of two paths already made canonical.
bool CanonicalPathWithin(const std::string& canonical_path, const std::string& canonical_root);

core::Result<HistoryIndex> LoadHistoryIndex();

std::string ResolveSessionWorkspace(const std::string& conversation_id, const HistoryIndex* history,
                                    const ConversationWorkspaceIndex* workspaces);
std::string StripFileURI(std::string_view text);
std::string MsEpochToRFC3339(int64_t ms);

// ---- Projects and titles ----
struct ResourceFolder {
  std::string git_folder_uri, folder_uri, path;
};
core::Result<std::map<std::string, std::string>> LoadProjectWorkspaceIndex();
std::string ProjectWorkspacePath(const std::string& name, const std::vector<ResourceFolder>& resources);
std::string CleanWorkspacePath(std::string_view value);
core::Result<std::map<std::string, std::string>> LoadConversationProjectIndex();
core::Error IndexConversationProjectsFromLog(const std::string& path, std::map<std::string, std::string>& index);
std::string ProjectIDFromLogLine(std::string_view line);
std::vector<std::string> ConversationIDsFromLogLine(std::string_view line);
core::Result<ConversationWorkspaceIndex> LoadConversationWorkspaceIndex();

struct WorkspaceIndexes {
  std::optional<HistoryIndex> history;
  std::optional<ConversationWorkspaceIndex> workspaces;
  const HistoryIndex* History() const { return history ? &*history : nullptr; }
  const ConversationWorkspaceIndex* Workspaces() const { return workspaces ? &*workspaces : nullptr; }
};
WorkspaceIndexes LoadWorkspaceIndexes();
core::Result<SummaryIndex> LoadConversationSummaryIndex();
std::optional<SummaryIndex> LoadSummaries();
// What every read of a listing shares: the workspace indexes, and the
// titles for listing rows.
struct ListingIndexes {
  WorkspaceIndexes workspaces;
  std::optional<SummaryIndex> summaries;
};
std::string BestName(const ConversationSummary& s);
std::optional<spi::SessionMetadata> SessionMetadataOf(const AgSession& s, const HistoryIndex* history,
                                                      const SummaryIndex* summaries);

}  // namespace vellumark::providers::antigravitycli
