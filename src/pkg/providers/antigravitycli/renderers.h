// Markdown for Antigravity tool calls (input by tool, output with subagent
// lists and diff blocks recognised) and the paths a call touches.
#pragma once

#include <string>
#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::antigravitycli {

std::string FormatToolCall(const spi::schema::ToolInfo* tool);
std::string FormatToolInput(const spi::schema::ToolInfo& tool);
std::string FormatToolOutput(const spi::schema::ToolInfo& tool);
std::vector<std::string> ExtractPathHints(const encoding::Value& input, const std::string& workspace_root);
std::string Blockquote(std::string_view text);

}  // namespace vellumark::providers::antigravitycli
