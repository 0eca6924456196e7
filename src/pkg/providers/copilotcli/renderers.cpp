/*
 * Classifies Copilot CLI tool calls by name and renders them as Markdown and path hints.
 * NewToolInfo sets up a call with its type and hands the tidied intention back separately; once
 * the output is filled in, Render joins intention, call, result and exit code into the tool's
 * Markdown. The type and name set at the start choose the branch in the later steps, so they must
 * be in place first. Results far longer than the display cap are rendered from a prefix when that
 * gives the same block.
 */
#include "pkg/providers/copilotcli/renderers.h"

#include <unordered_map>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::copilotcli {

using encoding::Value;
namespace schema = spi::schema;

namespace {

// Names and types side by side, entry by entry.
constexpr std::string_view kToolNames[] = {
    // shell
    "bash", "read_bash", "stop_bash", "list_bash", "write_bash", "local_shell", "powershell", "read_powershell",
    "write_powershell", "stop_powershell", "list_powershell",
    // read
    "view", "web_fetch", "fetch_copilot_cli_documentation", "github-mcp-server-get_file_contents",
    "github-mcp-server-get_commit", "github-mcp-server-issue_read", "github-mcp-server-pull_request_read",
    "readPage",
    // write
    "create", "edit", "apply_patch",
    // search
    "rg", "grep", "glob", "javaFindSymbol", "usages", "semantic_code_search", "github-mcp-server-search_code",
    "github-mcp-server-search_issues", "github-mcp-server-search_pull_requests",
    "github-mcp-server-search_repositories", "github-mcp-server-search_users", "github-mcp-server-list_commits",
    "github-mcp-server-list_issues",
    // task
    "update_todo",
    // generic
    "task", "read_agent", "write_agent", "list_agents", "skill", "sql", "session_store_sql", "run_dynamic_workflow",
    "dynamic_workflows_manage", "list_workflows", "save_workflow", "save_session_automation", "task_complete",
    "ask_user", "exit_plan_mode", "tool_search_tool", "extensions_reload", "github-mcp-server-get_copilot_space",
    "github-mcp-server-list_copilot_spaces", "create_session", "get_session", "fork_session", "rename_session",
    "archive_session", "send_session_message", "send_message", "list_sessions", "list_sessions_and_chats",
    "get_current_session", "get_session_context", "create_project", "list_projects", "open_canvas",
    "invoke_canvas_action", "list_canvas_capabilities", "add_artifact", "add_artifact_or_reference",
    "remove_artifact_or_reference", "list_artifacts", "list_artifacts_and_references", "delete_item",
    "create_pull_request", "update_pull_request", "open_pr_session", "reply_and_resolve_review_thread",
    "get_changes_overview", "rename_branch", "addComment", "listComments", "navigate_to", "openBrowserPage",
    "navigatePage", "clickElement", "screenshotPage", "runPlaywrightCode", "runTests"};

// Types are matched to names by position alone: 11 shell, 8 read, 3 write, 11 + 2 search, 1 task
// and 5 × 11 + 1 generic, 92 in all. A name added to a group needs a type added to the same group
// here.
constexpr std::string_view kToolTypes[] = {
#define T11(t) t, t, t, t, t, t, t, t, t, t, t
    T11("shell"),
    "read", "read", "read", "read", "read", "read", "read", "read",
    "write", "write", "write",
    T11("search"), "search", "search",
    "task",
    T11("generic"), T11("generic"), T11("generic"), T11("generic"), T11("generic"), "generic",
#undef T11
};
// Catches a missing or surplus entry, but not a name placed in the wrong group. Both counts change
// with the table.
static_assert(std::size(kToolNames) == 92 && std::size(kToolTypes) == 92, "one type per tool name");

// Built at the first call and left allocated, so it stays usable while other static objects are
// destroyed. Its views point into the constant arrays.
const std::unordered_map<std::string_view, std::string_view>& TypeMap() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, std::string_view>();
    for (size_t i = 0; i < std::size(kToolNames); ++i) out->emplace(kToolNames[i], kToolTypes[i]);
    return out;
  }();
  return *m;
}

// Every run of white space becomes one blank; the ends are trimmed.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view w : kit::SplitUnicodeFields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Whether cleaning shell output would change the text: only control
// characters (C0 but line feed and tab, DEL, C1 as UTF-8) start anything
// it removes.
bool NeedsSanitizing(std::string_view s) {
  // A C1 character is the byte C2 followed by 80 to 9F; C2 A0, the no-break space, does not count.
  // A carriage return does, so output with CRLF line ends goes through the cleaning.
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::string Sanitized(std::string_view s) {
  return NeedsSanitizing(s) ? kit::SanitizeShellOutput(s) : std::string(s);
}

}  // namespace

// Keeps the order of the arrays, which the hash map behind ToolType does not.
const std::vector<std::pair<std::string_view, std::string_view>>& ToolTypeTable() {
  static const auto* t = [] {
    auto* out = new std::vector<std::pair<std::string_view, std::string_view>>();
    for (size_t i = 0; i < std::size(kToolNames); ++i) out->emplace_back(kToolNames[i], kToolTypes[i]);
    return out;
  }();
  return *t;
}

// The match is exact, including case; a name outside the table gets "unknown".
std::string ToolType(std::string_view name) {
  auto it = TypeMap().find(name);
  return it == TypeMap().end() ? std::string("unknown") : std::string(it->second);
}

std::string ShellFenceLanguage(std::string_view name) { return name == "powershell" ? "powershell" : "bash"; }

// Gives the renderers an object to look keys up in. Bare arguments are wrapped under "input", so a
// patch passed as plain text becomes {"input": "..."}, where ToolPathHints looks for it. Null
// means there are no arguments.
std::optional<Value> DecodeArguments(const Value& raw) {
  if (raw.IsNull()) return std::nullopt;
  if (raw.IsObject()) return raw;
  Value m = Value::NewObject();
  m.Set("input", raw);
  return m;
}

std::string RenderResultFence(std::string_view language, std::string_view text) {
  return "\n**Result:**\n\n" + kit::CodeFence(language, kit::CapRunes(text, kMaxResultRunes)) + "\n";
}

// Takes objects and arrays only, so a bare number or string such as 42 stays plain text. The flag
// is false for anything that is not a JSON document, and the caller then shows the text as it is.
std::pair<std::string, bool> IndentJSONDocument(std::string_view text) {
  std::string_view t = core::TrimUnicodeSpace(text);
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return {{}, false};
  auto indented = encoding::Indent(t, 2);
  if (!indented) return {{}, false};
  return {std::move(*indented), true};
}

// An empty return means there is no change to show: another tool, no path, or no text.
// RenderToolCall then falls back to the plain list of inputs, so nothing is lost.
std::string RenderFileChange(const schema::ToolInfo& tool) {
  if (tool.Name != "edit" && tool.Name != "create") return {};
  const std::string path = kit::StringValue(tool.Input, {"path"});
  std::string body;
  std::vector<std::string> shown;
  if (tool.Name == "edit") {
    const std::string old_str = kit::StringValue(tool.Input, {"old_str"});
    const std::string new_str = kit::StringValue(tool.Input, {"new_str"});
    // One empty side is still a diff, a pure insertion or deletion; with both empty there is none.
    if (!old_str.empty() || !new_str.empty()) body = kit::FormatDiffBlock(old_str, new_str);
    shown = {"path", "old_str", "new_str"};
  } else {
    const std::string text = core::TrimRightBytes(kit::StringValue(tool.Input, {"file_text"}), "\n");
    if (!text.empty()) body = kit::CodeFence(kit::LanguageFromPath(path), text);
    shown = {"path", "file_text"};
  }
  if (path.empty() || body.empty()) return {};
  // Inputs already shown above are left out of the list, so it holds just the remaining ones.
  return "\nPath: " + kit::InlineCode(path) + "\n\n" + body + "\n" +
         kit::RenderToolInputList(kit::WithoutKeys(tool.Input, shown));
}

std::string RenderToolCall(const schema::ToolInfo& tool) {
  const std::string command = kit::StringValue(tool.Input, {"command"});
  if (tool.Type == "shell" && !command.empty()) {
    return "\n" + kit::CodeFence(ShellFenceLanguage(tool.Name), command) + "\n";
  }
  if (std::string change = RenderFileChange(tool); !change.empty()) return change;
  return kit::RenderToolInputList(tool.Input);
}

namespace {

// Past this many bytes a result is shown from its beginning only, so only
// a prefix needs cleaning (64 KiB hold far more than the 2000 code points
// shown).
constexpr size_t kPrefixBytes = 64u << 10;

// Counts code points by skipping UTF-8 continuation bytes and stops at n + 1, which is enough to
// tell "more than n" without walking a long text. For "héllo" and n = 2 it returns 3 at the first
// "l".
size_t RunesAtLeast(std::string_view s, size_t n) {
  size_t count = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80 && ++count > n) return count;
  }
  return count;
}

// The shell result block of a long output from its prefix, when that alone
// decides it: the prefix ends after a line feed and holds no escape
// sequence that could run past it, and its cleaned text fills the cap.
std::optional<std::string> LongShellResult(std::string_view text) {
  if (text.size() <= kPrefixBytes) return std::nullopt;
  // The search may match at the limit itself, which is a valid index because the text is longer
  // than that. A last line feed in the first half leaves too short a prefix, so the full text is
  // used instead.
  size_t nl = text.rfind('\n', kPrefixBytes);
  if (nl == std::string_view::npos || nl < kPrefixBytes / 2) return std::nullopt;
  std::string_view prefix = text.substr(0, nl + 1);
  if (prefix.find('\x1b') != std::string_view::npos) return std::nullopt;
  std::string cleaned = core::TrimRightBytes(Sanitized(prefix), " \t\n");
  // Exactly the cap is not enough: the rest of the text would still decide whether something is
  // cut.
  if (RunesAtLeast(cleaned, kMaxResultRunes) <= static_cast<size_t>(kMaxResultRunes)) return std::nullopt;
  return RenderResultFence("text", cleaned);
}

// RenderToolResult of a long text from its prefix: only trailing blanks are
// trimmed, so a prefix that fills the cap gives the same block.
std::optional<std::string> LongPlainResult(std::string_view text) {
  if (text.size() <= kPrefixBytes) return std::nullopt;
  // Moves back to the start of a code point so that none is split. If a three-byte character
  // starts at 65535, the cut goes from 65536 to 65535 and leaves it out whole.
  size_t cut = kPrefixBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string_view prefix = text.substr(0, cut);
  size_t end = prefix.find_last_not_of(" \t\n");
  // A prefix of blanks alone says nothing about what follows, so the full text decides.
  if (end == std::string_view::npos) return std::nullopt;
  if (RunesAtLeast(prefix.substr(0, end + 1), kMaxResultRunes) <= static_cast<size_t>(kMaxResultRunes)) {
    return std::nullopt;
  }
  return kit::RenderToolResult(prefix);
}

}  // namespace

// A missing or non-string result is treated as empty text. The text is a view into the tool's
// output and holds as long as that is unchanged.
std::string RenderToolOutput(const schema::ToolInfo& tool) {
  std::string_view text;
  if (const Value* r = tool.Output.IsObject() ? tool.Output.Find("result") : nullptr; r && r->IsString()) {
    text = r->AsString();
  }
  if (tool.Type == "shell") {
    if (auto block = LongShellResult(text)) return *block;
    // Reached for short output and for long output whose prefix could not settle the block; here
    // the whole text is cleaned.
    std::string cleaned = core::TrimRightBytes(Sanitized(text), " \t\n");
    return cleaned.empty() ? std::string() : RenderResultFence("text", cleaned);
  }
  // A "view" result is left as it came, so a viewed JSON file is not indented anew. For the other
  // tools the JSON attempt comes before the prefix shortcut, because only the whole text shows
  // whether it is a valid document.
  if (tool.Name != "view") {
    if (auto [indented, ok] = IndentJSONDocument(text); ok) return RenderResultFence("json", indented);
  }
  if (auto block = LongPlainResult(text)) return *block;
  return kit::RenderToolResult(text);
}

// The first source that applies wins: a shell command, then "path", then "filePath", and for
// apply_patch the patch text that DecodeArguments puts under "input".
std::vector<std::string> ToolPathHints(const schema::ToolInfo& tool, std::string_view root) {
  const std::string command = kit::StringValue(tool.Input, {"command"});
  if (tool.Type == "shell" && !command.empty()) return kit::ExtractShellPathHints(command, root, root);
  std::string path = kit::StringValue(tool.Input, {"path"});
  if (path.empty()) path = kit::StringValue(tool.Input, {"filePath"});
  if (!path.empty()) return {kit::NormalizePath(path, root)};
  if (tool.Name == "apply_patch") {
    const std::string patch = kit::StringValue(tool.Input, {"input"});
    if (!patch.empty()) return kit::ExtractPatchPathHints(patch, root);
  }
  return {};
}

// Leaves output and Markdown unset. The intention goes out through the last parameter, to be
// passed to Render later; one of white space alone comes out empty.
schema::ToolInfo NewToolInfo(std::string_view call_id, std::string_view name, std::optional<Value> input,
                             std::string_view intention, std::string& intent) {
  schema::ToolInfo t;
  t.Name = std::string(name);
  t.Type = ToolType(name);
  t.UseID = std::string(call_id);
  if (input) t.Input = std::move(*input);
  t.Summary = fmt::format("Tool use: **{}**", name);
  intent = CollapseSpace(intention);
  return t;
}

void Render(schema::ToolInfo& tool, std::string_view intent) {
  std::string md = RenderToolCall(tool) + RenderToolOutput(tool);
  if (!intent.empty()) md = "\n" + std::string(intent) + "\n" + md;
  // An exit code of 0 is shown too; one that is not a whole number is passed over.
  if (const Value* code = tool.Output.IsObject() ? tool.Output.Find("exit_code") : nullptr;
      code && code->IsNumber() && code->IsIntegral()) {
    md += fmt::format("\nExit code: {}\n", code->AsInt());
  }
  // With nothing to show the field is cleared, not set to an empty string, which also drops
  // Markdown from an earlier call.
  if (md.empty()) {
    tool.FormattedMarkdown.reset();
  } else {
    tool.FormattedMarkdown = std::move(md);
  }
}

}  // namespace vellumark::providers::copilotcli
