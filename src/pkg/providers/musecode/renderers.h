// The tool Markdown of the Muse Code builder: a one-line summary, a body
// that shows the call's arguments and a result section that decodes the
// JSON documents many Muse tools return and shows them briefly.
#pragma once

#include <string>
#include <string_view>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::musecode {

// The Markdown of a tool call; stores a non-empty summary in the tool.
std::string FormatToolAsMarkdown(spi::schema::ToolInfo* tool);
std::string FormatToolBodyFromInput(const spi::schema::ToolInfo& tool);
std::string FormatToolResultFromOutput(const spi::schema::ToolInfo& tool);
std::string InputAsString(const encoding::Value& input, std::string_view key);
std::string DiffFromFindReplace(std::string_view old_text, std::string_view new_text);
std::string SanitizeTerminalOutput(std::string_view text);

}  // namespace vellumark::providers::musecode
