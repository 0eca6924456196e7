// The tool Markdown of the Grok Build builder: a one-line summary, a body
// that shows the call's arguments and a result section that shows what the
// tool returned, cleaned of terminal escapes and of the agent's wrappers.
#pragma once

#include <string>
#include <string_view>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::grokbuild {

// The Markdown of a tool call; stores a non-empty summary in the tool.
std::string FormatToolAsMarkdown(spi::schema::ToolInfo* tool);
std::string BuildToolSummary(const spi::schema::ToolInfo& tool);
std::string FormatToolBody(const spi::schema::ToolInfo& tool);
std::string FormatToolResult(const spi::schema::ToolInfo& tool);

// Shared by body and result.
std::string FormatParameters(const encoding::Value& obj);
std::string StringArg(const encoding::Value& obj, std::string_view key);
std::string HeaderText(std::string_view text, size_t limit);
std::string StripTrailingReminders(std::string_view text);
std::string StripWorkspaceWrapper(std::string_view text);
std::string FormatTaskEnvelope(std::string_view text);
std::string TagLabel(std::string_view tag);

}  // namespace vellumark::providers::grokbuild
