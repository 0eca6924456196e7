/*
 * Turns the JSON input and the output of a tool call into Markdown, and separately collects the
 * file paths an input names. A static table maps tool names to render functions, which look up
 * alternative spellings of each field; FormatToolInput hands that table to the kit with Generic as
 * the fallback. FormatToolCall joins this input half to an output half built in a callback, which
 * is given the text to put in front. ExtractPathHints does not use the rendered text: it reads the
 * input again and passes each candidate through AddPathHint, which keeps the list free of repeats.
 */
#include "pkg/providers/deepseektui/renderers.h"

#include <fmt/core.h>

#include <algorithm>

#include "pkg/core/strings.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::deepseektui {

using encoding::Type;
using encoding::Value;

namespace {

std::string Generic(const Value& in) { return kit::RenderGenericJSON(in); }

// The path serves only to pick the fence's language, so it may be empty when the input had content
// alone.
std::string ContentBlock(const std::string& content, const std::string& path) {
  return kit::CodeFence(kit::LanguageFromPath(path), content);
}

std::string RenderRead(const Value& in) {
  std::string path = kit::StringValue(in, {"file_path", "path", "file", "filePath"});
  if (path.empty()) return Generic(in);
  std::string out = fmt::format("Path: `{}`", path);
  std::string offset = kit::StringValue(in, {"offset", "start"});
  std::string limit = kit::StringValue(in, {"limit", "lines", "max_lines"});
  // One of the two is enough for the line, with a placeholder for the other: a limit of 50 alone
  // gives "offset 0, limit 50", an offset of 10 alone gives "offset 10, limit ?".
  if (!offset.empty() || !limit.empty()) {
    out += fmt::format("\nLines: offset {}, limit {}", offset.empty() ? "0" : offset, limit.empty() ? "?" : limit);
  }
  return out;
}

std::string RenderLabeled(const Value& in, std::initializer_list<std::string_view> keys, std::string_view label) {
  std::string v = kit::StringValue(in, keys);
  if (v.empty()) return Generic(in);
  return fmt::format("{}: `{}`", label, v);
}

// Each field is optional. Collecting the lines first means newlines fall only between fields that
// were found, and an empty list is the sign that nothing was recognised.
std::string RenderGrep(const Value& in) {
  std::vector<std::string> lines;
  if (auto v = kit::StringValue(in, {"pattern", "query", "regex"}); !v.empty()) lines.push_back("Pattern: `" + v + "`");
  if (auto v = kit::StringValue(in, {"path", "dir", "directory"}); !v.empty()) lines.push_back("Path: `" + v + "`");
  if (auto v = kit::StringValue(in, {"include", "glob"}); !v.empty()) lines.push_back("Glob: `" + v + "`");
  if (lines.empty()) return Generic(in);
  return kit::JoinTexts(lines, "\n");
}

std::string RenderWebFetch(const Value& in) {
  std::string url = kit::StringValue(in, {"url", "uri"});
  std::string prompt = kit::StringValue(in, {"prompt", "query"});
  if (url.empty() && prompt.empty()) return Generic(in);
  std::string out;
  if (!url.empty()) out = "URL: `" + url + "`";
  // The newline is added only after a URL line, so a prompt on its own starts the text. The prompt
  // is free text and is not put in backticks.
  if (!prompt.empty()) out += (out.empty() ? "" : "\n") + prompt;
  return out;
}

std::string RenderWrite(const Value& in) {
  std::string path = kit::StringValue(in, {"file_path", "path", "file", "filePath"});
  std::string content = kit::StringValue(in, {"content", "contents", "text", "data"});
  if (path.empty() && content.empty()) return Generic(in);
  std::string out;
  if (!path.empty()) out = "Path: `" + path + "`";
  // A write with a path but empty content shows just its path line, without an empty fence; the
  // blank line is likewise added only when a path precedes the block.
  if (!content.empty()) {
    if (!out.empty()) out += "\n\n";
    out += ContentBlock(content, path);
  }
  return out;
}

std::string RenderEdit(const Value& in) {
  std::string path = kit::StringValue(in, {"file_path", "path", "file", "filePath"});
  std::string old_text = kit::StringValue(in, {"old_str", "old_text", "old_string", "old"});
  std::string new_text = kit::StringValue(in, {"new_str", "new_text", "new_string", "new"});
  std::string out;
  if (!path.empty()) out = "Path: `" + path + "`";
  // Either side is enough for a diff: a pure insertion has no old text and a pure deletion has no
  // new text.
  if (!old_text.empty() || !new_text.empty()) {
    if (!out.empty()) out += "\n\n";
    out += kit::FormatDiffBlock(old_text, new_text);
  }
  if (out.empty()) return Generic(in);
  return out;
}

std::string RenderPatch(const Value& in) {
  // Trimmed before the test, so a patch of nothing but whitespace goes to the generic block
  // instead of an empty diff fence.
  std::string patch = core::TrimSpace(kit::StringValue(in, {"patch", "input"}));
  if (patch.empty()) return Generic(in);
  return kit::CodeFence("diff", patch);
}

// The result points into `in` and is valid only as long as that value lives unchanged. Absent, of
// another type and empty all give nullptr, which lets the caller simply try its next key.
const Value* NonEmptyList(const Value& in, std::string_view key) {
  if (in.type() != Type::Object) return nullptr;
  const Value* v = in.Find(key);
  if (!v || v->type() != Type::Array || v->AsArray().empty()) return nullptr;
  return v;
}

std::string RenderTodo(const Value& in) {
  const Value* items = NonEmptyList(in, "todos");
  for (std::string_view k : {"items", "plan", "steps"}) {
    if (!items) items = NonEmptyList(in, k);
  }
  if (!items) return Generic(in);
  std::string out = "Todo List:\n";
  for (const Value& item : items->AsArray()) {
    if (item.type() != Type::Object) continue;
    std::string status = core::TrimSpace(kit::StringValue(item, {"status"}));
    std::string text = core::TrimSpace(kit::StringValue(item, {"description", "content", "text"}));
    // An item without text still gets its line, so its status is not lost.
    if (text.empty()) text = "(no description)";
    out += fmt::format("- [{}] {}\n", kit::TodoSymbol(status), text);
  }
  return core::TrimRightBytes(std::move(out), "\n");
}

std::string RenderExecute(const Value& in) {
  std::string command = kit::StringValue(in, {"command", "cmd"});
  std::string dir = kit::StringValue(in, {"workdir", "dir", "cwd"});
  if (command.empty() && dir.empty()) return Generic(in);
  std::string out;
  if (!dir.empty()) out = "Directory: `" + dir + "`\n\n";
  if (!command.empty()) out += "`" + command + "`";
  return out;
}

// Built on the first call and never freed, so the returned reference stays valid until the process
// ends, even during static destruction. Keys are lower case without separators; a new entry must
// be written in that form to be found.
const kit::ToolInputRenderers& Renderers() {
  static const auto* table = [] {
    auto* t = new kit::ToolInputRenderers;
    (*t)["readfile"] = RenderRead;
    (*t)["listdir"] = [](const Value& in) {
      return RenderLabeled(in, {"path", "dir", "directory", "directory_path", "target_directory"}, "Path");
    };
    (*t)["grepfiles"] = RenderGrep;
    (*t)["filesearch"] = [](const Value& in) { return RenderLabeled(in, {"pattern", "query", "name"}, "Pattern"); };
    (*t)["websearch"] = [](const Value& in) { return RenderLabeled(in, {"query", "q", "search"}, "Query"); };
    (*t)["fetchurl"] = RenderWebFetch;
    (*t)["writefile"] = RenderWrite;
    (*t)["editfile"] = RenderEdit;
    (*t)["applypatch"] = RenderPatch;
    for (const char* k : {"todowrite", "updateplan", "checklistwrite"}) (*t)[k] = RenderTodo;
    for (const char* k : {"execshell", "execshellwait", "execinteract", "execshellinteract", "taskshellstart",
                          "taskshellwait"}) {
      (*t)[k] = RenderExecute;
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string FormatToolInput(const spi::schema::ToolInfo& tool) {
  return kit::RenderToolInput(Renderers(), tool.Name, tool.Input, Generic);
}

namespace {

// The output half of the Markdown, appended after `prefix`: "Output: <text>"
// for one line, else a fenced block. Results can be large: the text is
// viewed trimmed and copied into the result once, besides its fence.
std::string OutputAfter(const spi::schema::ToolInfo& tool, std::string_view prefix) {
  const std::string_view text = kit::ToolOutputContent(tool.Output);
  // With no output text the prefix is dropped too, so no output heading is left with nothing under
  // it.
  return text.empty() ? "" : kit::OutputBlock(prefix, text);
}

}  // namespace

std::string FormatToolOutput(const spi::schema::ToolInfo& tool) { return OutputAfter(tool, {}); }

std::string FormatToolCall(const spi::schema::ToolInfo* tool) {
  if (!tool) return "";
  return kit::JoinToolCall(FormatToolInput(*tool), [&](std::string_view prefix) { return OutputAfter(*tool, prefix); });
}

// Compares after normalising, so two spellings that normalise to the same path are kept once. The
// linear search preserves the order in which paths were first seen.
void AddPathHint(std::vector<std::string>& hints, std::string_view value, const std::string& workspace_root) {
  std::string v = core::TrimSpace(value);
  if (v.empty()) return;
  std::string n = kit::NormalizePath(v, workspace_root);
  if (std::find(hints.begin(), hints.end(), n) != hints.end()) return;
  hints.push_back(std::move(n));
}

std::vector<std::string> ExtractPathHints(const encoding::Value& input, const std::string& workspace_root) {
  std::vector<std::string> hints;
  if (input.type() != Type::Object) return hints;
  const Value& in = input;
  // The order of this list is the order of the hints; paths found in a shell command come after
  // them.
  for (std::string_view key : {"path", "file_path", "filePath", "file", "dir", "directory", "directory_path",
                               "target_directory", "workdir", "cwd", "target"}) {
    const Value* v = in.Find(key);
    if (!v) continue;
    if (v->IsString()) {
      AddPathHint(hints, v->AsString(), workspace_root);
    } else if (v->type() == Type::Array) {
      for (const Value& e : v->AsArray()) {
        if (e.IsString()) AddPathHint(hints, e.AsString(), workspace_root);
      }
    }
  }
  // An absent key and a value that is not a string both read as empty, so the next alternative is
  // tried.
  auto str = [&](std::string_view key) -> std::string {
    const Value* v = in.Find(key);
    return v && v->IsString() ? v->AsString() : std::string();
  };
  std::string command = str("command");
  if (command.empty()) command = str("cmd");
  if (!command.empty()) {
    std::string dir = str("workdir");
    if (dir.empty()) dir = str("cwd");
    // The command's paths are resolved against "workdir", then "cwd", then the workspace root:
    // with only "cwd" set to "/w/sub", the directory passed on is "/w/sub".
    if (dir.empty()) dir = workspace_root;
    for (const auto& p : kit::ExtractShellPathHints(command, dir, workspace_root)) AddPathHint(hints, p, workspace_root);
  }
  return hints;
}

}  // namespace vellumark::providers::deepseektui
