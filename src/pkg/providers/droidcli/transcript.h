// How one Droid session file is read: the line scanner, the parse of its
// records into ordered blocks, and the workspace a session_start line names.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/droidcli/store.h"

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

// Feeds each non-empty line (newline and trailing CRs stripped) with its
// 1-based number to the handler; the handler returns false to stop early.
// buffer_size: membership checks that stop at the first record read less.
core::Error ScanLines(const std::string& path,
                      const std::function<core::Result<bool>(int64_t line_no, std::string_view line)>& handle,
                      size_t buffer_size = 256 << 10);

core::Result<Session> ParseFactorySession(const std::string& path);

std::string CleanUserText(std::string_view text);

// The workspace root a session_start line names; none when the line is not
// a session_start record that decodes.
std::optional<std::string> StartLineWorkspaceRoot(std::string_view line);

std::string Fallback(std::string_view value, std::string_view alt);
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace vellumark::providers::droidcli
