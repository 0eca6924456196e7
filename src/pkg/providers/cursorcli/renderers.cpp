/*
 * Turns one tool call into a summary line and a Markdown body. FormatCursorToolWithSummary picks
 * formatters by exact tool name, fills both strings from the call's arguments, then appends the
 * output text to the body in a form that also depends on the name. The formatters return an empty
 * string when they have nothing usable to show, and the caller relies on that to drop the summary
 * line or the blank line between body and result. No state is kept between calls.
 */
#include "pkg/providers/cursorcli/renderers.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::cursorcli {

namespace {

// A non-empty string argument, or "".
std::string Arg(const encoding::Value& args, std::string_view key) {
  const encoding::Value* v = args.IsObject() ? args.Find(key) : nullptr;
  return v && v->IsString() ? v->AsString() : std::string();
}

// Empty text stays empty rather than becoming a pair of backticks, because the caller tests the
// summary for emptiness.
std::string Code(const std::string& s) { return s.empty() ? s : "`" + s + "`"; }

}  // namespace

std::string CursorToolType(const std::string& name) {
  if (name == "LS" || name == "Shell") return "shell";
  if (name == "Glob" || name == "Grep") return "search";
  if (name == "Read") return "read";
  if (name == "Write" || name == "Delete" || name == "StrReplace" || name == "MultiStrReplace") return "write";
  if (name == "TodoWrite") return "task";
  return "unknown";
}

// Either argument may be missing; with neither, the empty result suppresses the summary line.
std::string FormatGrepTool(const encoding::Value& args) {
  const std::string pattern = Arg(args, "pattern"), path = Arg(args, "path");
  if (!pattern.empty() && !path.empty()) return fmt::format("pattern `{}` path `{}`", pattern, path);
  if (!pattern.empty()) return fmt::format("pattern `{}`", pattern);
  if (!path.empty()) return fmt::format("path `{}`", path);
  return "";
}

// The file comes first, then one list line per edit, as in "`a.go`", newline, "- Replace: `x` →
// `y`". Expects args to be an object, which FormatCursorToolWithSummary checks before calling.
std::string FormatMultiStrReplaceTool(const encoding::Value& args) {
  std::string out = Code(Arg(args, "file_path"));
  const encoding::Value* edits = args.Find("edits");
  if (edits && edits->IsArray() && !edits->AsArray().empty()) {
    out += "\n";
    const auto& arr = edits->AsArray();
    for (size_t i = 0; i < arr.size(); ++i) {
      const encoding::Value& e = arr[i];
      if (!e.IsObject()) continue;
      const encoding::Value* o = e.Find("old_string");
      const encoding::Value* n = e.Find("new_string");
      // An edit is listed when both of its strings are present; empty strings still count, so a
      // pure deletion is shown.
      if (!o || !o->IsString() || !n || !n->IsString()) continue;
      out += fmt::format("- Replace: `{}` → `{}`", o->AsString(), n->AsString());
      if (const encoding::Value* all = e.Find("replace_all"); all && all->IsBool() && all->AsBool()) {
        out += " (all occurrences)";
      }
      if (i + 1 < arr.size()) out += "\n";
    }
  }
  return out;
}

std::string FormatWriteTool(const encoding::Value& args) {
  const encoding::Value* contents = args.Find("contents");
  // No contents means no body, while a missing path only costs the fence its language label.
  if (!contents || !contents->IsString()) return "";
  const encoding::Value* path = args.Find("path");
  std::string lang = path && path->IsString() ? kit::LanguageFromPath(path->AsString()) : "";
  return kit::CodeFence(lang, contents->AsString());
}

// Shows the whole old text as removed and the whole new text as added; lines common to both are
// not matched up.
std::string FormatStrReplaceTool(const encoding::Value& args) {
  const std::string file = Arg(args, "file_path");
  const encoding::Value* o = args.Find("old_string");
  const encoding::Value* n = args.Find("new_string");
  if (o && o->IsString() && n && n->IsString()) {
    std::string diff;
    if (!file.empty()) diff += fmt::format("--- {}\n+++ {}\n", file, file);
    // Marks each line of s, so "a\nb" with '-' gives "-a\n-b\n". The mark is written before the
    // search result is tested, so an empty string still yields one bare mark.
    auto lines = [&diff](const std::string& s, char mark) {
      size_t start = 0;
      while (true) {
        size_t nl = s.find('\n', start);
        diff += mark;
        diff.append(s, start, nl == std::string::npos ? std::string::npos : nl - start);
        diff += '\n';
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    };
    lines(o->AsString(), '-');
    lines(n->AsString(), '+');
    // The lambda ends every line with a newline; the last one is trimmed before fencing. Blank
    // lines at the end survive because each carries its mark.
    return kit::CodeFence("diff", core::TrimRightBytes(diff, "\n"));
  }
  // Reached when either string is missing: name the file instead of showing half a diff.
  if (!file.empty()) return "File: " + file;
  return "";
}

std::string FormatTodoList(const encoding::Value& todos) {
  if (!todos.IsArray() || todos.AsArray().empty()) return "";
  std::string out;
  for (const encoding::Value& t : todos.AsArray()) {
    if (!t.IsObject()) continue;
    const std::string content = Arg(t, "content");
    if (content.empty()) continue;
    // The heading waits for the first usable entry, so a list whose entries are all skipped still
    // returns an empty string.
    if (out.empty()) out = "**Agent task list:**\n";
    const encoding::Value* st = t.Find("status");
    const std::string status = st && st->IsString() ? st->AsString() : "pending";
    // A status other than the two tested here gets the open box, just like a missing one.
    const char* mark = status == "completed" ? "- [X]" : status == "in_progress" ? "- [⚡]" : "- [ ]";
    out += fmt::format("{} {}\n", mark, content);
  }
  return out;
}

namespace {

// <workspace_result ...>\n?(.*?)\n?</workspace_result>, first match,
// trimmed; else the whole result trimmed.
std::string_view GrepResultView(std::string_view result) {
  // The returned view points into the caller's buffer, which must outlive it. A result of
  // "<workspace_result path=x>\nfoo\n</workspace_result>" gives "foo"; a missing '>' or closing
  // tag falls through to the whole text.
  const size_t open = result.find("<workspace_result");
  if (open != std::string_view::npos) {
    const size_t gt = result.find('>', open);
    if (gt != std::string_view::npos) {
      const size_t body = gt + 1;
      const size_t close = result.find("</workspace_result>", body);
      if (close != std::string_view::npos) return core::TrimASCIISpace(result.substr(body, close - body));
    }
  }
  return core::TrimASCIISpace(result);
}

}  // namespace

std::string FormatGrepResult(std::string_view result) { return std::string(GrepResultView(result)); }

std::pair<std::string, std::string> FormatCursorToolWithSummary(const spi::schema::ToolInfo& tool) {
  const std::string& name = tool.Name;
  const encoding::Value& args = tool.Input;
  std::string summary, body;
  // Arguments that are not an object leave both strings empty, but the output below is still
  // rendered.
  if (args.IsObject()) {
    if (name == "LS") summary = Code(Arg(args, "target_directory"));
    else if (name == "Read" || name == "Write" || name == "Delete") summary = Code(Arg(args, "path"));
    else if (name == "Shell") summary = Code(Arg(args, "command"));
    else if (name == "Glob") {
      const std::string p = Arg(args, "glob_pattern");
      if (!p.empty()) summary = fmt::format("pattern `{}`", p);
    } else if (name == "Grep") summary = FormatGrepTool(args);
    else if (name == "MultiStrReplace") summary = FormatMultiStrReplaceTool(args);

    if (name == "Write") body = FormatWriteTool(args);
    else if (name == "StrReplace") body = FormatStrReplaceTool(args);
    else if (name == "TodoWrite") {
      if (const encoding::Value* todos = args.Find("todos")) body = FormatTodoList(*todos);
    }
  }
  std::string_view result;
  if (const encoding::Value* c = tool.Output.IsObject() ? tool.Output.Find("content") : nullptr; c && c->IsString()) {
    result = c->AsString();
  }
  if (!result.empty()) {
    // The result block is written straight after the body: a long result
    // is copied once.
    if (!body.empty()) body += "\n\n";
    if (name == "Glob") body += core::TrimASCIISpace(result);
    else if (name == "Grep") body += GrepResultView(result);
    else if (name == "Delete" || name == "TodoWrite") body += result;
    else kit::AppendCodeFence(body, "", result);
  }
  // Without a summary the line is dropped entirely, tool name included.
  std::string line = summary.empty() ? "" : fmt::format("Tool use: **{}** {}", name, summary);
  return {std::move(line), core::TrimASCIISpace(std::move(body))};
}

}  // namespace vellumark::providers::cursorcli
