// The Markdown of Copilot CLI tool calls: each call's tool type, summary,
// path hints and the history text for it (the shell command, the file
// change, the other arguments and the result). A call is rendered when it is
// requested and again when its result arrives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::copilotcli {

// Results are cut to this many code points.
inline constexpr int kMaxResultRunes = 2000;

// The shared tool type of a Copilot CLI tool name (exact case), "unknown"
// for a name outside the table.
std::string ToolType(std::string_view name);
// Every name of the table with its type, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& ToolTypeTable();
// "powershell" for the tool named exactly so, "bash" for all others.
std::string ShellFenceLanguage(std::string_view name);

// Tool arguments as a map: none for absent or null, an object as it is,
// any other value under "input".
std::optional<encoding::Value> DecodeArguments(const encoding::Value& raw);

// The Markdown of a call's command or file change, else its input list.
std::string RenderToolCall(const spi::schema::ToolInfo& tool);
// "edit" and "create" as a diff or a file body; "" for other tools.
std::string RenderFileChange(const spi::schema::ToolInfo& tool);
// The result block of a completed call; "" when there is nothing to show.
std::string RenderToolOutput(const spi::schema::ToolInfo& tool);
std::string RenderResultFence(std::string_view language, std::string_view text);
// The text re-indented by two blanks when it is one JSON object or array.
std::pair<std::string, bool> IndentJSONDocument(std::string_view text);
std::vector<std::string> ToolPathHints(const spi::schema::ToolInfo& tool, std::string_view workspace_root);

// A new call: name, type, use ID, input and summary set; not yet rendered.
// `intent` receives the intention summary on one line.
spi::schema::ToolInfo NewToolInfo(std::string_view call_id, std::string_view name,
                                  std::optional<encoding::Value> input, std::string_view intention,
                                  std::string& intent);
// Recomputes the call's FormattedMarkdown.
void Render(spi::schema::ToolInfo& tool, std::string_view intent);

}  // namespace vellumark::providers::copilotcli
