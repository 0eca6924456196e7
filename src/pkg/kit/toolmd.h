// Tool-use Markdown helpers shared by every provider and by the history
// renderer: code fences, inline code, tool input lists, tool results, diffs,
// fence languages and loosely typed input access. Their output reaches the
// history files byte for byte, so the exact text of each helper is part of
// the history format. All are pure functions that never fail.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.h"

namespace vellumark::kit {

// A fenced code block: a fence of backticks one longer than the longest
// backtick run of the content (at least three), the language, a line feed,
// the content unchanged, a line feed and the closing fence.
std::string CodeFence(std::string_view language, std::string_view content);
// The same block appended to out, for callers that frame long output and
// would otherwise copy it once more.
void AppendCodeFence(std::string& out, std::string_view language, std::string_view content);
// `lead` and a blank line when there is a lead, then the content in a
// `language` fence when there is content; "" when both are empty.
std::string LeadAndFence(std::string_view lead, std::string_view language, std::string_view content);
// The same led by "Path: `<path>`".
std::string PathAndFence(std::string_view path, std::string_view language, std::string_view content);
// prefix, then "Output: <text>" when the text is one line, else "Output:"
// and the text in a "text" fence. The text is copied once besides its fence.
std::string OutputBlock(std::string_view prefix, std::string_view text);
// The text as it is when it is one line, else in a "text" fence.
std::string TextOrFence(std::string_view text);
// "Result: <text>" when the text is one line, else "Result:" and the text
// below it as given (callers fence it first when it needs a fence).
std::string AddResultPrefix(std::string_view text);
// The "content" text of a tool's output object without the ASCII white
// space at its ends; "" when there is none.
std::string_view ToolOutputContent(const encoding::Value& output);
// A tool call's Markdown: its input text, trimmed, and the output half a
// blank line after it. `output_after(prefix)` gives the output half led by
// prefix, "" when there is no output; either half stands alone when the
// other is empty.
std::string JoinToolCall(std::string_view input, const std::function<std::string(std::string_view)>& output_after);
// Input renderers by normalized tool name (NormalizeToolName).
using ToolInputRenderer = std::function<std::string(const encoding::Value&)>;
using ToolInputRenderers = std::map<std::string, ToolInputRenderer, std::less<>>;
// The input of a tool rendered by the table's entry for its name, else by
// `fallback`.
std::string RenderToolInput(const ToolInputRenderers& table, std::string_view tool_name, const encoding::Value& input,
                            const ToolInputRenderer& fallback);
// &, <, >, ' and " as HTML character references, for names shown inside
// Markdown that a viewer may take for markup.
std::string HTMLEscape(std::string_view s);
// An inline code span of the text with its white space collapsed to single
// blanks; a backtick inside gets a longer delimiter and padding blanks. The
// empty text gives "``".
std::string InlineCode(std::string_view text);
// Shell output cleaned for a fence: CR LF to LF, terminal escape sequences
// removed, remaining control characters (but LF and tab) dropped.
std::string SanitizeShellOutput(std::string_view text);
// Removes terminal escape sequences (CSI, OSC, DCS, SOS, PM, APC and
// two-character escapes); everything else is kept as is.
std::string StripANSI(std::string_view text);

// The text of the first listed key that holds a scalar (text, number,
// boolean); an empty text ends the search. "" when no key qualifies.
std::string StringValue(const encoding::Value& input, std::initializer_list<std::string_view> keys);
std::string StringValue(const encoding::Value& input, const std::vector<std::string>& keys);
// A list whose elements are all texts, as texts; nullopt otherwise.
std::optional<std::vector<std::string>> StringList(const encoding::Value& v);
// A new map with every entry of the input except the named keys (an object;
// empty for an absent input). Duplicate keys keep the later value.
encoding::Value WithoutKeys(const encoding::Value& input, std::initializer_list<std::string_view> keys);
encoding::Value WithoutKeys(const encoding::Value& input, const std::vector<std::string>& keys);
// Trimmed, lower-cased, without blanks, "-" and "_": Read_File -> readfile.
std::string NormalizeToolName(std::string_view name);
// "x" for completed/done, "⚡" for in_progress/active, else " ".
std::string TodoSymbol(std::string_view status);
// The fence language for a file, from its extension.
std::string LanguageFromPath(std::string_view path);
// A "diff" fence with "-" lines of the old text and "+" lines of the new.
std::string FormatDiffBlock(std::string_view old_text, std::string_view new_text);
// A "json" fence of the input without the excluded keys (indented, sorted
// keys); "" when nothing is left.
std::string RenderGenericJSON(const encoding::Value& input, std::initializer_list<std::string_view> excluded = {});
std::string RenderGenericJSON(const encoding::Value& input, const std::vector<std::string>& excluded);
// The "**Input:**" list of a tool call (keys starting with "_" hidden); ""
// when nothing is shown.
std::string RenderToolInputList(const encoding::Value& input);
// The "**Result:**" block of a tool call, capped at 2000 code points; ""
// for blank output.
std::string RenderToolResult(std::string_view output);
// The text cut to `limit` code points with "\n… (output truncated)" added;
// unchanged when limit <= 0 or the text is not longer.
std::string CapRunes(std::string_view text, int limit);
// A text as it is; any other value as compact JSON.
std::string JSONText(const encoding::Value& v);
// The text of one input value as the input list shows it.
std::string ToolInputValueString(const encoding::Value& v);

// Object members sorted by key bytes, the later duplicate winning.
std::vector<std::pair<std::string_view, const encoding::Value*>> SortedMembers(const encoding::Value& obj);

// The texts one after another with `sep` between them.
std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep);
// The same with the empty texts left out.
std::string JoinNonEmpty(const std::vector<std::string>& parts, std::string_view sep);

// The pieces of text between separators (no separator: the whole text).
std::vector<std::string> SplitText(std::string_view text, char sep);

}  // namespace vellumark::kit
