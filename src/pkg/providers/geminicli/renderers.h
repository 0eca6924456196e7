// The Markdown of a Gemini tool call in the history file: a body made from
// the tool's input and a result made from its output, by tool name; four
// search and read tools also get a one-line summary.
#pragma once

#include <string>
#include <string_view>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::geminicli {

// The tool's Markdown; sets its summary where the tool has one. "" for an
// absent record.
std::string FormatToolAsMarkdown(spi::schema::ToolInfo* tool);

std::string FormatToolBodyFromInput(const spi::schema::ToolInfo& tool);
std::string FormatToolResultFromOutput(const spi::schema::ToolInfo& tool);
std::string FormatDefaultResultFromOutput(const encoding::Value& output);

// The text of an input member: texts as they are, anything else as compact
// sorted JSON; "" when absent.
std::string InputAsString(const encoding::Value& input, std::string_view key);
// The first non-blank text of output, content and error, trimmed.
std::string OutputAsString(const encoding::Value& output);

}  // namespace vellumark::providers::geminicli
