// Codex tool calls as the history shows them: the tool-type table, the
// parsing of recorded outputs, and a one-line summary plus a Markdown block
// for the patch, plan, shell, image, question and free-text tools (every
// other tool falls back to its input as JSON).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::codexcli {

// Outputs longer than this many code points are cut.
inline constexpr int kOutputRuneCap = 5000;

std::string ClassifyToolType(std::string_view name);
// The output map of a recorded output value (null pointer: absent), or none.
std::optional<encoding::Value> ParseToolOutput(const encoding::Value* value);
// The same, moving a plain-text output out of the value when consume is set.
std::optional<encoding::Value> ParseToolOutput(encoding::Value* value, bool consume);

// (summary, markdown); either may be empty. May add "command" to the input
// of a shell tool.
std::pair<std::string, std::string> FormatToolWithSummary(spi::schema::ToolInfo& tool);

std::string FormatCustomToolCall(std::string_view name, std::string_view input_text);
std::string FormatApplyPatch(std::string_view name, std::string_view patch);
std::pair<std::string, std::string> FormatShellWithSummary(const encoding::Value& input);
std::string FormatRequestUserInput(const encoding::Value& input, const encoding::Value* output);
std::string FormatToolCall(std::string_view name, const encoding::Value& input);
std::string FormatViewImage(const encoding::Value& input);
std::string FormatUpdatePlan(const encoding::Value& input);

}  // namespace vellumark::providers::codexcli
