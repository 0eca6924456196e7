/*
 * Turns one Gemini tool call into Markdown. FormatToolAsMarkdown drives the work: it stores a
 * summary on the record, builds a body from the input and a result from the output, then trims and
 * joins the two. Body and result each branch on the tool name, and names without a branch fall
 * through to generic JSON for the body and a prefixed text for the result. Apart from the summary
 * the record is left unchanged, and nothing is kept between calls.
 */
#include "pkg/providers/geminicli/renderers.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/providers/geminicli/parser.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::geminicli {

using encoding::Value;
using spi::schema::ToolInfo;

namespace {

// The limit counts runes, not bytes, and the marker comes on top of it: 2000 runes pass unchanged
// at a limit of 2000, while 2001 become 2000 plus the marker.
std::string Truncate(std::string_view text, size_t limit) {
  if (encoding::RuneCount(text) <= limit) return std::string(text);
  return encoding::TruncateRunes(text, limit) + "\n... (truncated)";
}

std::string SummaryFor(const ToolInfo& tool) {
  const Value& in = tool.Input;
  auto with = [&](std::string_view key) -> std::string {
    std::string v = InputAsString(in, key);
    if (v.empty()) return {};
    return fmt::format("Tool use: **{}** `{}`", tool.Name, v);
  };
  if (tool.Name == "glob") return with("pattern");
  if (tool.Name == "read_file") return with("file_path");
  if (tool.Name == "list_directory") return with("dir_path");
  if (tool.Name == "search_file_content") {
    std::string pattern = InputAsString(in, "pattern");
    if (pattern.empty()) return {};
    // Only the pattern is required; a missing include just drops the "in" part.
    std::string include = InputAsString(in, "include");
    if (!include.empty()) return fmt::format("Tool use: **{}** `{}` in `{}`", tool.Name, pattern, include);
    return fmt::format("Tool use: **{}** `{}`", tool.Name, pattern);
  }
  return {};
}

std::string ShellBody(const Value& in) {
  std::string command = InputAsString(in, "command");
  std::string dir = InputAsString(in, "dir_path");
  return kit::LeadAndFence(dir.empty() ? "" : fmt::format("Directory: `{}`", dir), "bash", command);
}

std::string WriteFileBody(const Value& in) {
  std::string path = InputAsString(in, "file_path");
  return kit::PathAndFence(path, kit::LanguageFromPath(path), InputAsString(in, "content"));
}

std::string ReplaceBody(const Value& in) {
  std::string path = InputAsString(in, "file_path");
  std::string text = InputAsString(in, "new_string");
  return kit::PathAndFence(path, "diff", Truncate(text, 2000));
}

std::string TodoSymbolFor(std::string_view status) {
  if (status == "completed") return "x";
  if (status == "in_progress") return "⚡";
  return " ";
}

std::string TodoBody(const Value& in) {
  const Value* todos = in.IsObject() ? in.Find("todos") : nullptr;
  if (!todos || !todos->IsArray() || todos->Empty()) return {};
  std::string out = "Todo List:\n";
  for (const auto& item : todos->AsArray()) {
    // Entries that are not objects leave no line, while an object without a description still gets
    // its checkbox.
    if (!item.IsObject()) continue;
    const Value* d = item.Find("description");
    std::string desc = d && d->IsString() ? std::string(core::TrimUnicodeSpace(d->AsString())) : std::string();
    const Value* s = item.Find("status");
    std::string status = s && s->IsString() ? s->AsString() : std::string();
    out += fmt::format("- [{}] {}\n", TodoSymbolFor(status), desc);
  }
  return out;
}

}  // namespace

std::string InputAsString(const Value& input, std::string_view key) {
  if (!input.IsObject()) return {};
  const Value* v = input.Find(key);
  if (!v) return {};
  if (v->IsString()) return v->AsString();
  // A null member gets here too and comes back as the text null, so callers that test for empty
  // treat it as a value.
  return CompactSorted(*v);
}

namespace {
// OutputAsString without a copy: a view into the output.
std::string_view OutputView(const Value& output) {
  if (!output.IsObject()) return {};
  // The order is the priority. A blank or non-text member is passed over, so a blank output with
  // error "boom" yields "boom".
  for (const char* key : {"output", "content", "error"}) {
    const Value* v = output.Find(key);
    if (!v || !v->IsString()) continue;
    std::string_view t = core::TrimUnicodeSpace(v->AsString());
    if (!t.empty()) return t;
  }
  return {};
}
}  // namespace

std::string OutputAsString(const Value& output) { return std::string(OutputView(output)); }

std::string FormatDefaultResultFromOutput(const Value& output) {
  std::string_view text = OutputView(output);
  // Returning early keeps a bare result prefix from appearing when there is no text.
  if (text.empty()) return {};
  return kit::AddResultPrefix(kit::TextOrFence(text));
}

std::string FormatToolBodyFromInput(const ToolInfo& tool) {
  const std::string& n = tool.Name;
  const Value& in = tool.Input;
  // These tools get no body; their main argument is shown through the summary instead.
  if (n == "glob" || n == "read_file" || n == "list_directory" || n == "search_file_content") return {};
  if (n == "replace" || n == "smart_edit") return ReplaceBody(in);
  if (n == "write_file") return WriteFileBody(in);
  if (n == "run_shell_command") return ShellBody(in);
  if (n == "google_web_search") {
    std::string q = InputAsString(in, "query");
    return q.empty() ? std::string() : "Query: " + q;
  }
  if (n == "web_fetch") return InputAsString(in, "prompt");
  if (n == "write_todos") return TodoBody(in);
  return kit::RenderGenericJSON(in);
}

std::string FormatToolResultFromOutput(const ToolInfo& tool) {
  const std::string& n = tool.Name;
  // Listings go out without the result prefix that the default branch adds.
  if (n == "glob" || n == "list_directory" || n == "search_file_content") return OutputAsString(tool.Output);
  if (n == "read_file") {
    std::string_view text = OutputView(tool.Output);
    if (text.empty()) return {};
    // The fence language comes from the input's path, since the output holds only the text.
    return kit::CodeFence(kit::LanguageFromPath(InputAsString(tool.Input, "file_path")), text);
  }
  if (n == "write_todos") return {};
  return FormatDefaultResultFromOutput(tool.Output);
}

std::string FormatToolAsMarkdown(ToolInfo* tool) {
  if (!tool) return {};
  // This record brings its own Markdown, which is returned as it stands, with no trimming, added
  // newlines or summary.
  if (tool->Name == "referenced_files") return tool->FormattedMarkdown.value_or("");
  // An empty summary is not assigned, so one already on the record survives.
  if (std::string summary = SummaryFor(*tool); !summary.empty()) tool->Summary = std::move(summary);
  // Views of the trimmed parts: a large output is copied once into the
  // Markdown, not once per step.
  const std::string body_text = FormatToolBodyFromInput(*tool);
  const std::string result_text = FormatToolResultFromOutput(*tool);
  std::string_view body = core::TrimUnicodeSpace(body_text);
  std::string_view result = core::TrimUnicodeSpace(result_text);
  std::string out;
  // The 4 covers the added newlines: one before the body, two before the result, one at the end.
  out.reserve(body.size() + result.size() + 4);
  if (!body.empty()) {
    out += "\n";
    out += body;
  }
  // A result without a body still starts with two newlines, as in "\n\nx.go\n".
  if (!result.empty()) {
    out += "\n\n";
    out += result;
  }
  if (!out.empty()) out += "\n";
  return out;
}

}  // namespace vellumark::providers::geminicli
