// Where Droid keeps its sessions and how one session file is read: the
// sessions root, a project's directory name, the listing, lookup by ID,
// the settings file beside each session, the line scanner, the parse into
// ordered blocks and the rule that decides which files belong to a project.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::providers::droidcli {

// Lines longer than this (newline included) are skipped, never held.
inline constexpr size_t kMaxLineBytes = 64u << 20;

enum class BlockKind { Text = 0, Tool = 1, Todo = 2, Summary = 3 };

struct ToolResult {
  std::string Content;
  bool IsError = false;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  // The tool's input as read; absent when the record had none.
  std::optional<encoding::Value> Input;
  std::string RiskLevel;
  std::string RiskReason;
  std::optional<ToolResult> Result;
  std::string InvokedAt;
};

struct TodoItem {
  std::string Description;
  std::string Status;
};

struct Summary {
  std::string Title;
  std::string Body;
};

struct TokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t ThinkingTokens = 0;
};

struct Block {
  BlockKind Kind = BlockKind::Text;
  std::string Role;
  std::string MessageID;
  std::string Timestamp;
  std::string Model;
  std::string Text;
  bool IsReasoning = false;
  // Shared with the file's tool-call table, so a later result reaches it.
  std::shared_ptr<ToolCall> Tool;
  std::optional<std::vector<TodoItem>> Todo;
  std::optional<droidcli::Summary> Summary;
};

struct Session {
  std::string ID;
  std::string Title;
  std::string CreatedAt;
  std::string WorkspaceRoot;
  std::vector<Block> Blocks;
  std::string Slug;
  std::string RawData;
  std::optional<TokenUsage> Usage;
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

std::string SettingsPathFromSession(const std::string& session_path);
std::optional<TokenUsage> ReadSessionSettings(const std::string& session_path);

// Feeds each non-empty line (newline and trailing CRs stripped) with its
// 1-based number to the handler; the handler returns false to stop early.
// buffer_size: membership checks that stop at the first record read less.
core::Error ScanLines(const std::string& path,
                      const std::function<core::Result<bool>(int64_t line_no, std::string_view line)>& handle,
                      size_t buffer_size = 256 << 10);

core::Result<Session> ParseFactorySession(const std::string& path);

std::string CleanUserText(std::string_view text);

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

std::string Fallback(std::string_view value, std::string_view alt);
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace vellumark::providers::droidcli
