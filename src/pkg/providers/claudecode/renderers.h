// Provider-rendered Markdown for the Claude Code tools that have a rendering
// of their own, and the text clean-ups applied to tool results.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/encoding/json.h"

namespace vellumark::providers::claudecode {

// (tool name, input with "_cwd" set, description) -> Markdown.
using ToolFormatter = std::function<std::string(std::string_view name, const encoding::Value& input,
                                                std::string_view description)>;

// The renderer of a tool name (exact, case counts), or nullptr.
const ToolFormatter* FindToolFormatter(std::string_view name);

std::string MakeRelativePath(std::string_view path, std::string_view cwd);
std::string FormatBashTool(std::string_view name, const encoding::Value& input, std::string_view description);
std::string FormatWriteTool(std::string_view name, const encoding::Value& input, std::string_view description);
std::string FormatReadTool(std::string_view name, const encoding::Value& input, std::string_view description);
std::string FormatGrepTool(std::string_view name, const encoding::Value& input, std::string_view description);
std::string FormatMultiEditTool(std::string_view name, const encoding::Value& input, std::string_view description);
std::string FormatTodoWriteTool(std::string_view name, const encoding::Value& input, std::string_view description);
std::string FormatAskUserQuestionTool(std::string_view name, const encoding::Value& input,
                                      std::string_view description);
// The web renderer showing the input key `key` verbatim.
ToolFormatter FormatWebTool(std::string key);
std::string FormatTodoList(const encoding::Value& todos);

// Removes <system-reminder>...</system-reminder> spans, then trailing
// blanks, tabs and line feeds.
std::string StripSystemReminders(std::string_view text);
// Bold on/off sequences become "**"; other colour sequences are removed.
std::string StripANSIEscapeSequences(std::string_view text);
// The chosen answers of an AskUserQuestion result joined with ", ".
std::string ParseAskUserQuestionAnswer(std::string_view text);

}  // namespace vellumark::providers::claudecode
