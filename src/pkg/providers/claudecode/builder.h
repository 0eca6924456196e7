// Turning one session's ordered records into the session model.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/claudecode/records.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::claudecode {

inline constexpr const char* kProviderID = "claude-code";
inline constexpr const char* kProviderName = "Claude Code";

// Builds the SessionData of a session from its records (record order, the
// leading warm-up records already dropped). Writes "_cwd" (the workspace
// root it determined) into the tool inputs of the records it turns into
// tools. Fails only for an empty record list: "session has no records".
core::Result<spi::schema::SessionData> GenerateAgentSession(const std::string& session_id,
                                                            std::span<JSONLRecord> records,
                                                            const std::string& workspace_root);

struct BuildOptions {
  // Release each record's Data once it has been turned into messages, for
  // callers that no longer need the records: a session of many megabytes
  // then never holds both forms in full.
  bool release_records = false;
};
// GenerateAgentSession with options.
core::Result<spi::schema::SessionData> BuildAgentSession(const std::string& session_id,
                                                         std::span<JSONLRecord> records,
                                                         const std::string& workspace_root,
                                                         const BuildOptions& options);
// The workspace root a build settles on: the given one, else the first
// non-empty cwd of the records.
std::string SessionWorkspaceRoot(std::span<const JSONLRecord> records, const std::string& workspace_root);
// Writes "_cwd" into the tool inputs that a build with this (settled)
// workspace root writes it into, ahead of the build: the last tool_use input
// of every assistant record.
void SetToolInputCwd(std::span<JSONLRecord> records, const std::string& workspace_root);

// Tool name (compared lower-cased) to tool type; "unknown" when unlisted.
std::string ClassifyToolType(std::string_view name);
// Path hints of a tool input (may be null): path-valued keys normalised
// against the root, then the paths a shell command writes.
std::vector<std::string> ExtractPathHints(const Value* input, std::string_view cwd, std::string_view root);
// The tool's Markdown. Gives the tool an empty input when it has none and
// sets "_cwd" in it to the workspace root.
std::string FormatToolAsMarkdown(spi::schema::ToolInfo& tool, std::string_view workspace_root);

}  // namespace vellumark::providers::claudecode
