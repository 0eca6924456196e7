// Markdown of Cursor CLI tool calls: the tool table (type, summary text,
// argument body, how the result is shown) and the renderer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::cursorcli {

// "unknown" for names not in the table.
std::string CursorToolType(const std::string& name);
// The summary line ("Tool use: **name** summary", or "") and the Markdown.
std::pair<std::string, std::string> FormatCursorToolWithSummary(const spi::schema::ToolInfo& tool);

std::string FormatGrepTool(const encoding::Value& args);
std::string FormatMultiStrReplaceTool(const encoding::Value& args);
std::string FormatWriteTool(const encoding::Value& args);
std::string FormatStrReplaceTool(const encoding::Value& args);
std::string FormatTodoList(const encoding::Value& todos);
std::string FormatGrepResult(std::string_view result);

}  // namespace vellumark::providers::cursorcli
