/*
 * Turns one tool call into Markdown, from the arguments in its Input and the outcome in its
 * Output. RenderToolMarkdown drives the work: it sets a one-line summary where the tool has one,
 * then joins a body, a result and the background events, in that order. Layouts are chosen by
 * canonical name, so a call recorded under an alias looks like the tool it stands for, while
 * summaries show the recorded name. An empty string from a formatter means that its part is left
 * out. No state is kept between calls; what changes is the ToolInfo passed in.
 */
#include "pkg/providers/qwencode/renderers.h"

#include <fmt/core.h>

#include <algorithm>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::qwencode {

namespace {

using encoding::Value;
namespace schema = spi::schema;

bool Blank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }
std::string Text(const Value& m, std::string_view key) { return kit::StringValue(m, {key}); }
// Gives null both for a missing key and for a value that is not an object, so callers can pass an
// Output or Input of unknown shape without checking it first.
const Value* Member(const Value& m, std::string_view key) { return m.IsObject() ? m.Find(key) : nullptr; }
// A member that is a text with non-blank content.
const std::string* NonBlankText(const Value& m, std::string_view key) {
  // The pointer refers to the string inside m, so it must not outlive m or be used after m
  // changes. The text is returned untrimmed.
  const Value* v = Member(m, key);
  return v && v->IsString() && !Blank(v->AsString()) ? &v->AsString() : nullptr;
}

std::string IndentedJSON(const Value& v) {
  encoding::EncodeOptions o;
  o.sort_keys = true;
  o.indent = 2;
  return encoding::Encode(v, o);
}

// Text that starts with a brace or bracket is tried as JSON and shown indented. If it does not
// parse, as with "[done] 3 files", it falls through and the original text, not the trimmed copy,
// is formatted.
std::string FormatOutputText(const std::string& text) {
  std::string t(core::TrimUnicodeSpace(text));
  if (!t.empty() && (t[0] == '{' || t[0] == '[')) {
    if (auto indented = encoding::Indent(t, 2); indented.ok()) return kit::CodeFence("json", *indented);
  }
  return kit::TextOrFence(text);
}

std::string FormatDefaultResult(const Value& out) {
  std::string ot = OutputAsString(out);
  if (!ot.empty()) return kit::AddResultPrefix(FormatOutputText(ot));
  // Notifications are left out because FormatTaskNotifications renders them separately; otherwise
  // they would appear twice.
  return kit::RenderGenericJSON(out, {"notifications"});
}

// Listings go into a plain text fence with no "Result" prefix, and are not tried as JSON, so their
// line layout survives.
std::string FormatSearchListResult(const Value& out) {
  std::string ot = OutputAsString(out);
  if (!ot.empty()) return kit::CodeFence("text", ot);
  return kit::RenderGenericJSON(out);
}

std::string FormatReadFileResult(const schema::ToolInfo& tool) {
  std::string ot = OutputAsString(tool.Output);
  // The fence language comes from the path in the arguments, since the output holds the contents
  // alone.
  if (!ot.empty()) return kit::CodeFence(kit::LanguageFromPath(Text(tool.Input, "file_path")), ot);
  return kit::RenderGenericJSON(tool.Output);
}

// Shows what the command printed and then the directory, error, exit code and signal, which are
// parsed out of the "output" text when the display text lacks them.
std::string FormatShellResult(const Value& out) {
  // The start message of a background shell holds a task ID instead of command output, so it gets
  // the default layout.
  if (!BackgroundShellTaskID(Text(out, "output")).empty()) return FormatDefaultResult(out);
  std::string text;
  if (const std::string* d = NonBlankText(out, "resultDisplay")) {
    text = core::TrimRightBytes(*d, "\r\n");
  } else {
    text = OutputAsString(out);
  }
  if (text.empty()) return kit::RenderGenericJSON(out);
  std::string r = "Result:\n" + kit::CodeFence("text", text);
  const std::string o = Text(out, "output");
  // The details below are worth extracting only when resultDisplay was shown. If it was blank, the
  // fenced text was taken from "output" and already contains them.
  if (Blank(Text(out, "resultDisplay")) || !o.starts_with("Command: ")) return r;
  if (size_t d = o.find("\nDirectory: "); d != std::string::npos) {
    // 12 is the length of "\nDirectory: " with its line feed, so start is the first character of
    // the path. The path ends where the "Output: " line begins; without that line no directory is
    // shown.
    size_t start = d + 12;
    if (size_t e = o.find("\nOutput: ", start); e != std::string::npos) r += "\n\nDirectory: " + o.substr(start, e - start);
  }
  // The search runs from the end because the command's own output may contain a line that looks
  // like this one; the last match is taken as the trailer.
  if (size_t x = o.rfind("\nExit Code: "); x != std::string::npos) {
    size_t err = o.rfind("\nError: ", x);
    if (err != std::string::npos) {
      // 8 is the length of "\nError: ". The marker has its only line feed at its start, so it
      // cannot overlap the one at x and the length cannot go below zero. The detail may span
      // several lines.
      std::string detail = o.substr(err + 8, x - (err + 8));
      if (!detail.empty() && detail != "(none)") r += "\n\nError:\n" + kit::CodeFence("text", detail);
    }
    // Skipping the line feed at x makes "Exit Code: " the first line scanned. Each line from there
    // is checked, and a signal of "(none)" is dropped as saying nothing.
    std::string_view rest = std::string_view(o).substr(x + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t nl = rest.find('\n', pos);
      std::string_view line = rest.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (line.starts_with("Exit Code: ") || (line.starts_with("Signal: ") && line != "Signal: (none)")) {
        r += "\n\n";
        r += line;
      }
      // The last line has no line feed after it, and this break is what ends the loop.
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  return r;
}

std::string FormatShellBody(const Value& in) {
  std::string command = Text(in, "command"), description = Text(in, "description"), dir = Text(in, "directory");
  // With none of these three fields there is no body at all, even if is_background is present.
  if (command.empty() && description.empty() && dir.empty()) return {};
  std::string out;
  if (!description.empty()) out += description + "\n\n";
  if (!dir.empty()) out += fmt::format("Directory: `{}`\n\n", dir);
  // Tested for presence rather than truth, so an explicit false is shown too.
  if (const Value* bg = Member(in, "is_background")) out += fmt::format("is_background: {}\n\n", encoding::FormatV(*bg));
  if (!command.empty()) out += kit::CodeFence("bash", command);
  return out;
}

std::string FormatWriteFileBody(const Value& in) {
  std::string path = Text(in, "file_path"), content = Text(in, "content");
  if (path.empty() && content.empty()) return {};
  std::string out;
  if (!path.empty()) out += fmt::format("Path: `{}`\n\n", path);
  // Shown whenever the key is there, whatever its value, but not when both path and content are
  // empty.
  if (const Value* a = Member(in, "record_as_artifact")) {
    out += fmt::format("record_as_artifact: {}\n\n", encoding::FormatV(*a));
  }
  if (!content.empty()) out += kit::CodeFence(kit::LanguageFromPath(path), content);
  return out;
}

std::string FormatEditBody(const schema::ToolInfo& tool) {
  std::string out;
  if (std::string p = Text(tool.Input, "file_path"); !p.empty()) out += fmt::format("Path: `{}`\n\n", p);
  // A display text containing "@@" is taken as a unified diff and preferred, since it has context
  // and positions. Otherwise a diff is built from the old and new strings; with both empty, just
  // the path remains.
  if (const Value* d = Member(tool.Output, "resultDisplay"); d && d->IsString() && d->AsString().find("@@") != std::string::npos) {
    return out + kit::CodeFence("diff", core::TrimUnicodeSpace(d->AsString()));
  }
  std::string o = Text(tool.Input, "old_string"), n = Text(tool.Input, "new_string");
  if (!o.empty() || !n.empty()) out += kit::FormatDiffBlock(o, n);
  return out;
}

std::string FormatWebFetchBody(const Value& in) {
  std::string url = Text(in, "url"), prompt = Text(in, "prompt");
  if (url.empty() && prompt.empty()) return {};
  std::string out;
  if (!url.empty()) out += "URL: " + url;
  // The blank line separates the two parts, so it is added only when a URL came before the prompt.
  if (!prompt.empty()) out += (url.empty() ? "" : "\n\n") + prompt;
  return out;
}

std::string FormatAgentBody(const Value& in) {
  std::string out;
  if (std::string t = Text(in, "subagent_type"); !t.empty()) out += fmt::format("Subagent: `{}`\n\n", t);
  return out + Text(in, "prompt");
}

std::string FormatTodoBody(const Value& in) {
  const Value* todos = Member(in, "todos");
  if (!todos || !todos->IsArray() || todos->AsArray().empty()) return {};
  std::string out = "Todo List:\n";
  for (const Value& t : todos->AsArray()) {
    if (!t.IsObject()) continue;
    const Value* status = t.Find("status");
    std::string sym = kit::TodoSymbol(status && status->IsString() ? status->AsString() : "");
    std::string task;
    // An empty "content" counts as absent, so "description" gets its turn. If neither is usable,
    // the item still appears with its symbol and no text.
    if (const Value* c = t.Find("content"); c && c->IsString() && !c->AsString().empty()) {
      task = c->AsString();
    } else if (const Value* d = t.Find("description"); d && d->IsString()) {
      task = d->AsString();
    }
    out += fmt::format("- [{}] {}\n", sym, core::TrimUnicodeSpace(task));
  }
  return out;
}

// Each question is followed by its options as a list, for example "- Yes: keep the file". Options
// without a label are dropped, and the final trim removes the blank lines left after the last
// question.
std::string FormatQuestions(const Value& in) {
  const Value* qs = Member(in, "questions");
  if (!qs || !qs->IsArray()) return {};
  std::string out;
  for (const Value& q : qs->AsArray()) {
    if (!q.IsObject()) continue;
    if (std::string text = Text(q, "question"); !text.empty()) out += text + "\n\n";
    if (const Value* opts = q.Find("options"); opts && opts->IsArray()) {
      for (const Value& o : opts->AsArray()) {
        if (!o.IsObject()) continue;
        std::string label = Text(o, "label");
        if (label.empty()) continue;
        out += "- " + label;
        if (std::string d = Text(o, "description"); !d.empty()) out += ": " + d;
        out += "\n";
      }
    }
    out += "\n";
  }
  return std::string(core::TrimUnicodeSpace(out));
}

std::string FormatNotebookBody(const schema::ToolInfo& tool) {
  const Value& in = tool.Input;
  // Path and cell lines are written even if the fields are empty, so this body is never empty.
  std::string out = fmt::format("Path: `{}`\n\nCell: {} ({})\n\n", Text(in, "notebook_path"), Text(in, "cell_id"),
                                Text(in, "edit_mode"));
  if (std::string src = Text(in, "new_source"); !src.empty()) {
    out += kit::CodeFence(Text(in, "cell_type") == "markdown" ? "markdown" : "", src);
  }
  // As with edits, "@@" marks a display text that is a diff; other display text is not repeated in
  // the body.
  if (std::string d = Text(tool.Output, "resultDisplay"); d.find("@@") != std::string::npos) {
    out += "\n\nChanges:\n" + kit::CodeFence("diff", core::TrimUnicodeSpace(d));
  }
  return out;
}

// Returns an empty string when the tool has no summary form or its key argument is empty, and the
// caller then keeps the existing Summary. A search_file_content call for "x" in "src" gives: Tool
// use: **search_file_content** `x` in `src`.
std::string SummaryLine(const schema::ToolInfo& tool) {
  const std::string canon = CanonicalQwenToolName(tool.Name);
  const Value& in = tool.Input;
  auto simple = [&](const char* key) {
    std::string v = Text(in, key);
    return v.empty() ? std::string() : fmt::format("Tool use: **{}** `{}`", tool.Name, v);
  };
  if (canon == "glob") return simple("pattern");
  if (canon == "grep_search") {
    std::string pattern = Text(in, "pattern");
    if (pattern.empty()) return {};
    std::string path = Text(in, "path");
    if (!path.empty()) return fmt::format("Tool use: **{}** `{}` in `{}`", tool.Name, pattern, path);
    return fmt::format("Tool use: **{}** `{}`", tool.Name, pattern);
  }
  if (canon == "read_file") return simple("file_path");
  if (canon == "list_directory") return simple("path");
  if (canon == "web_search" || canon == "tool_search") return simple("query");
  if (canon == "skill") return simple("skill");
  if (canon == "agent") {
    std::string d = Text(in, "description");
    return d.empty() ? std::string() : fmt::format("Tool use: **{}** — {}", tool.Name, d);
  }
  return {};
}

}  // namespace

// Maps the aliases to one name, on which the layout and type decisions in these functions depend.
// Other names pass through unchanged, so applying it twice does no harm.
std::string CanonicalQwenToolName(std::string_view name) {
  if (name == "replace") return "edit";
  if (name == "search_file_content") return "grep_search";
  if (name == "task") return "agent";
  return std::string(name);
}

// The type is looked up by canonical name, so "replace" is found as "edit" and gives "write". The
// prefix test comes first because those names are not in the table. "unknown" differs from
// "generic": FormatToolBodyFromInput shows unknown tools as generic JSON.
std::string ClassifyQwenToolType(std::string_view name) {
  if (name.starts_with("computer_use__")) return "generic";
  static const std::vector<std::pair<const char*, std::vector<std::string_view>>> table = {
      {"write", {"edit", "write_file", "notebook_edit", "image_gen"}},
      {"read", {"read_file", "web_fetch", "zoom_image", "display_image", "read_mcp_resource"}},
      {"search", {"grep_search", "glob", "lsp", "web_search", "tool_search", "list_directory"}},
      {"shell", {"run_shell_command", "monitor"}},
      {"task",
       {"agent", "workflow", "todo_write", "task_create", "task_update", "task_list", "task_stop", "team_create",
        "team_delete", "team_plan_approval", "list_agents", "send_message", "request_shutdown", "create_sub_session"}},
      {"generic",
       {"exec", "skill", "artifact", "get_goal", "update_goal", "propose_goal", "cron_list", "cron_create",
        "cron_delete", "loop_wakeup", "save_memory", "record_source", "record_artifact", "report_findings",
        "enter_worktree", "exit_worktree", "enter_plan_mode", "exit_plan_mode", "structured_output",
        "ask_user_question"}},
  };
  const std::string canon = CanonicalQwenToolName(name);
  for (const auto& [type, names] : table) {
    if (std::find(names.begin(), names.end(), canon) != names.end()) return type;
  }
  return "unknown";
}

std::string BackgroundShellTaskID(std::string_view output) {
  std::string o;
  o.reserve(output.size());
  for (size_t i = 0; i < output.size(); ++i) {
    // Drops the carriage return of each CRLF pair so that the prefix, written with plain line
    // feeds, matches either style. A lone carriage return is kept.
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    o.push_back(output[i]);
  }
  static constexpr std::string_view prefix = "Background shell started.\nid: ";
  if (!o.starts_with(prefix)) return {};
  std::string_view rest = std::string_view(o).substr(prefix.size());
  // Takes the rest of the id line: "id: bg-1\nmore" gives "bg-1". Without a further line feed,
  // find returns npos and substr takes everything to the end.
  return std::string(core::TrimUnicodeSpace(rest.substr(0, rest.find('\n'))));
}

// The first non-blank text wins, with the error as a last resort. Only line ends are cut from the
// right, because leading spaces can matter in listings and file contents.
std::string OutputAsString(const Value& out) {
  for (const char* key : {"output", "content", "resultDisplay"}) {
    if (const std::string* t = NonBlankText(out, key)) return std::string(core::TrimRightBytes(*t, "\r\n"));
  }
  if (const std::string* e = NonBlankText(out, "error")) return std::string(core::TrimUnicodeSpace(*e));
  return {};
}

// An explicit error text counts regardless of status. Otherwise the status must be "error" or
// "cancelled", and the best text available is used, down to "Tool call cancelled". An empty return
// means that the call did not fail, as FormatToolResultFromOutput relies on.
std::string OutputErrorString(const Value& out) {
  if (const std::string* e = NonBlankText(out, "error")) return std::string(core::TrimUnicodeSpace(*e));
  const Value* status = Member(out, "status");
  if (!status || !status->IsString() || (status->AsString() != "error" && status->AsString() != "cancelled")) return {};
  if (const std::string* d = NonBlankText(out, "resultDisplay")) return std::string(core::TrimRightBytes(*d, "\r\n"));
  if (std::string t = Text(out, "errorType"); !t.empty()) return t;
  return "Tool call " + status->AsString();
}

std::string FormatInputFields(const Value& map) {
  if (!map.IsObject()) return {};
  std::string out;
  // The members are visited in sorted order, so the same arguments give the same Markdown however
  // they were stored.
  for (const auto& [key, v] : kit::SortedMembers(map)) {
    if (v->IsObject() || v->IsArray()) {
      out += fmt::format("{}:\n{}\n", key, kit::CodeFence("json", IndentedJSON(*v)));
    } else {
      // Fields whose value turns into an empty string are left out instead of showing a bare key.
      std::string t = kit::StringValue(map, {key});
      if (!t.empty()) out += fmt::format("{}: {}\n\n", key, t);
    }
  }
  return std::string(core::TrimUnicodeSpace(out));
}

// Picks the body layout by canonical name. An empty result is normal, for example for a skill call
// without arguments, and RenderToolMarkdown then omits the body.
std::string FormatToolBodyFromInput(const schema::ToolInfo& tool) {
  const std::string canon = CanonicalQwenToolName(tool.Name);
  const Value& in = tool.Input;
  if (canon == "edit") return FormatEditBody(tool);
  if (canon == "exec") return kit::CodeFence("javascript", Text(in, "source"));
  if (canon == "glob" || canon == "read_file" || canon == "web_search" || canon == "grep_search" ||
      canon == "tool_search" || canon == "list_directory") {
    return FormatInputFields(in);
  }
  if (canon == "agent") return FormatAgentBody(in);
  if (canon == "skill") {
    std::string args = Text(in, "args");
    return args.empty() ? std::string() : "Args: " + args;
  }
  if (canon == "monitor" || canon == "run_shell_command") return FormatShellBody(in);
  if (canon == "web_fetch") return FormatWebFetchBody(in);
  if (canon == "todo_write") return FormatTodoBody(in);
  if (canon == "write_file") return FormatWriteFileBody(in);
  if (canon == "notebook_edit") return FormatNotebookBody(tool);
  if (canon == "ask_user_question") return FormatQuestions(in);
  if (ClassifyQwenToolType(tool.Name) == "unknown") return kit::RenderGenericJSON(in);
  return FormatInputFields(in);
}

std::string FormatToolResultFromOutput(const schema::ToolInfo& tool) {
  const Value& out = tool.Output;
  // The error check precedes the choice of layout, so a failed call shows its error whichever tool
  // it was.
  if (std::string err = OutputErrorString(out); !err.empty()) return kit::AddResultPrefix(FormatOutputText(err));
  if (!out.IsObject()) return {};
  const std::string canon = CanonicalQwenToolName(tool.Name);
  if (canon == "glob" || canon == "grep_search" || canon == "list_directory") return FormatSearchListResult(out);
  if (canon == "read_file") return FormatReadFileResult(tool);
  if (canon == "run_shell_command") return FormatShellResult(out);
  if (canon == "todo_write") return {};
  return FormatDefaultResult(out);
}

std::string FormatTaskNotifications(const Value& output) {
  const Value* list = Member(output, "notifications");
  if (!list || !list->IsArray()) return {};
  std::string out;
  int n = 0;
  for (const Value& el : list->AsArray()) {
    // Counted before the checks below, so the number is the position in the list: if the second of
    // three entries is malformed, the headings read Event 1 and Event 3.
    ++n;
    const Value* fields = el.IsObject() ? el.Find("fields") : nullptr;
    if (!fields || !fields->IsObject()) continue;
    if (out.empty()) out = "Background events:\n\n";
    out += fmt::format("**Event {} — {}**\n\n", n, Text(el, "timestamp"));
    // These two fields can be long and get blocks of their own below, so they are taken out of the
    // plain field list.
    out += FormatInputFields(kit::WithoutKeys(*fields, {"result", "output-tail"}));
    if (const Value* r = fields->Find("result")) {
      if (r->IsString()) {
        out += "\n\nResult:\n" + kit::CodeFence("text", r->AsString());
      } else {
        // FormatInputFields expects an object, so a structured result is wrapped under its own key
        // to be printed with that label.
        Value one = Value::NewObject();
        one.Set("result", *r);
        out += "\n\n" + FormatInputFields(one);
      }
    }
    if (const Value* tail = fields->Find("output-tail")) {
      out += "\n\nOutput tail:\n";
      const Value* text = tail;
      // The tail is either plain text or an object with attributes and text; for an object, text
      // is redirected to its inner member, which may be missing.
      if (tail->IsObject()) {
        const Value* attrs = tail->Find("attributes");
        out += "\n" + (attrs ? FormatInputFields(*attrs) : std::string()) + "\n\n";
        text = tail->Find("text");
      }
      if (text && text->IsString() && !text->AsString().empty()) out += kit::CodeFence("text", text->AsString());
    }
    out += "\n\n";
  }
  return std::string(core::TrimUnicodeSpace(out));
}

// The summary is replaced only when a new one was made, while FormattedMarkdown is overwritten on
// each call with a non-null tool. A null tool gives an empty string. Parts are trimmed first, so
// the line feeds added here alone set the spacing between them.
std::string RenderToolMarkdown(schema::ToolInfo* tool) {
  if (!tool) return {};
  if (std::string summary = SummaryLine(*tool); !summary.empty()) tool->Summary = summary;
  std::string body(core::TrimUnicodeSpace(FormatToolBodyFromInput(*tool)));
  std::string result(core::TrimUnicodeSpace(FormatToolResultFromOutput(*tool)));
  std::string events = FormatTaskNotifications(tool->Output);
  std::string md;
  if (!body.empty()) md += "\n" + body;
  if (!result.empty()) md += "\n\n" + result;
  if (!events.empty()) md += "\n\n" + events;
  if (!md.empty()) md += "\n";
  tool->FormattedMarkdown = md;
  return md;
}

}  // namespace vellumark::providers::qwencode
