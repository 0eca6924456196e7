// The Markdown of OpenCode tool calls: tool types, the summary line, the
// body (arguments) and the result, and the file paths a call touches.
// Pure text work: nothing here fails or keeps state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::opencode {

// Fenced tool output is cut to this many code points.
inline constexpr int kOutputCap = 20000;

// write, read, search, shell, generic or unknown.
std::string ToolType(std::string_view name);
// The Markdown of a call ("" when it has neither body nor result); sets the
// tool's Summary when there is a summary line.
std::string FormatToolAsMarkdown(spi::schema::ToolInfo* tool);
// Sorted, distinct paths; empty for tools that name none.
std::vector<std::string> ToolPathHints(std::string_view name, const encoding::Value& input,
                                       const std::string& workspace_root);

// Text helpers shared with the builder: whether nothing but white space is
// left, without copying the text.
bool Blank(std::string_view s);
// prefix + body without inserting in front of a long text.
std::string Concat(std::string_view prefix, std::string_view body);

}  // namespace vellumark::providers::opencode
