// The Markdown of a Pi tool call: its arguments as labelled fences, edits
// as diffs, what no field showed as a JSON block, then the tool's output
// (capped); an errored call shows the error, the output and the whole input.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::piagent {

// Output texts and JSON blocks built from the output are cut to this many
// code points.
inline constexpr int kOutputCap = 5000;

// The summary line (shell tools only) and the Markdown.
std::pair<std::string, std::string> FormatToolMarkdown(const spi::schema::ToolInfo& tool);
std::string RenderToolOutput(const spi::schema::ToolInfo& tool, bool success);
// A "json" fence of the map without the keys, capped; "" when nothing is left.
std::string CappedToolJSON(const encoding::Value& map, const std::vector<std::string>& excluded);

}  // namespace vellumark::providers::piagent
