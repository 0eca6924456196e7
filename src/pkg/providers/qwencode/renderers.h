// The Markdown of a Qwen Code tool call: a body from its arguments, the
// result (or the error) from its output, and the background events
// reported for it; the tool type and the aliases Qwen Code uses for the
// same tool.
#pragma once

#include <string>
#include <string_view>

#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::qwencode {

std::string ClassifyQwenToolType(std::string_view name);
std::string CanonicalQwenToolName(std::string_view name);
// The task ID of "Background shell started.\nid: <id>" output, else "".
std::string BackgroundShellTaskID(std::string_view output);

// Fills the tool's Summary (when any) and FormattedMarkdown (always) and
// returns the Markdown.
std::string RenderToolMarkdown(spi::schema::ToolInfo* tool);

std::string FormatToolBodyFromInput(const spi::schema::ToolInfo& tool);
std::string FormatToolResultFromOutput(const spi::schema::ToolInfo& tool);
std::string FormatTaskNotifications(const encoding::Value& output);
std::string FormatInputFields(const encoding::Value& map);
std::string OutputAsString(const encoding::Value& output);
std::string OutputErrorString(const encoding::Value& output);

}  // namespace vellumark::providers::qwencode
