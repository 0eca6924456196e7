// The Markdown of Droid's tool calls: an input renderer per tool family
// (chosen by the normalised tool name), the result below it, the tool types
// of the session model and the todo snapshots.
#pragma once

#include <string>
#include <string_view>

#include "pkg/encoding/json.h"
#include "pkg/providers/droidcli/transcript.h"

namespace vellumark::providers::droidcli {

// Input and output Markdown joined by a blank line; "" for no call.
std::string FormatToolCall(const ToolCall* call);
std::string FormatToolInput(const ToolCall& call);
std::string FormatToolOutput(const ToolCall& call);
// "search", "write", "read", "shell", "task" or "generic".
std::string ToolType(std::string_view name);
// The input as a map: {} for none, null for JSON null, {"raw": text} for
// anything that is not an object.
encoding::Value DecodeInput(const std::optional<encoding::Value>& raw);
std::string FormatTodoUpdate(const std::vector<TodoItem>* items);

}  // namespace vellumark::providers::droidcli
