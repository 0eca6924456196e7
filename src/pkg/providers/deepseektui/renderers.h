// Markdown for DeepSeek TUI tool calls, chosen by the normalised tool name,
// and the paths a call touches. Every renderer falls back to the generic
// JSON block when it finds nothing of its own to show.
#pragma once

#include <string>
#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::deepseektui {

std::string FormatToolCall(const spi::schema::ToolInfo* tool);
std::string FormatToolInput(const spi::schema::ToolInfo& tool);
std::string FormatToolOutput(const spi::schema::ToolInfo& tool);
std::vector<std::string> ExtractPathHints(const encoding::Value& input, const std::string& workspace_root);
void AddPathHint(std::vector<std::string>& hints, std::string_view value, const std::string& workspace_root);

}  // namespace vellumark::providers::deepseektui
