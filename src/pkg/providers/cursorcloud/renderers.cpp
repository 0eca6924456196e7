/*
 * Turns one tool call, its input and its output, into Markdown. FormatTool is the entry point: it
 * sets the summary line on the tool, then joins the text from FormatToolInput and
 * FormatToolResult. These steps each pick a format by tool name, so a new tool may need an entry
 * in all three; without one it gets no summary and its input and result are rendered as generic
 * JSON. The steps also rely on each other: what the summary or the input already shows is often
 * left out later.
 */
#include "pkg/providers/cursorcloud/renderers.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/kit/toolmd.h"
#include "pkg/kit/toolschema.h"

namespace vellumark::providers::cursorcloud {

namespace {

using encoding::Value;

// Limit for long output and edit diffs, applied to each block on its own, so a web search with
// several references may exceed it in total. Shell commands, streamed edit content and canvas
// source in the input are not cut.
constexpr int kCap = 50000;

// The formatters treat an empty string as nothing to show, and also read numeric fields such as
// exitCode and startLine through this.
std::string Str(const Value& v, std::string_view key) { return kit::StringValue(v, {key}); }
std::string Capped(std::string_view s) { return kit::CapRunes(s, kCap); }

// "/workspace/src/a.c" becomes "src/a.c"; 11 is the length of "/workspace/". The slash is part of
// the test, so "/workspace2/a.c" is left as it is.
std::string DisplayPath(const std::string& p) {
  if (p == "/workspace") return ".";
  if (p.starts_with("/workspace/")) return p.substr(11);
  return p;
}

// Returns null both for a missing key and for a value that is not an object, so callers need one
// check. The pointer refers into result and must not outlive it.
const Value* Branch(const Value& result, std::string_view key) {
  const Value* b = result.Find(key);
  return b && b->IsObject() ? b : nullptr;
}

std::string CompactJSON(const Value& v) { return encoding::Encode(v); }

// Gives an empty string when the tool has no entry here or its field is blank; FormatTool then
// leaves the tool's existing summary in place.
std::string ToolSummary(const spi::schema::ToolInfo& t) {
  const Value& in = t.Input;
  const std::string& n = t.Name;
  std::string v;
  if (n == "run_terminal_cmd") {
    v = Str(in, "description");
  } else if (n == "edit_file" || n == "read_file" || n == "delete_file") {
    v = DisplayPath(Str(in, "path"));
  } else if (n == "web_fetch") {
    v = Str(in, "url");
  } else if (n == "web_search") {
    v = Str(in, "searchTerm");
  } else if (n == "grep_search") {
    v = Str(in, "pattern");
  } else if (n == "file_search") {
    v = Str(in, "globPattern");
  } else if (n == "mcp") {
    v = Str(in, "name");
  } else if (n == "get_mcp_tools") {
    v = Str(in, "server") + "/" + Str(in, "toolName");
    // Strips the slash left over when one half is missing: "srv/" becomes "srv", "/search" becomes
    // "search", and a lone "/" becomes empty.
    size_t b = v.find_first_not_of('/');
    v = b == std::string::npos ? std::string() : v.substr(b, v.find_last_not_of('/') - b + 1);
  } else if (n == "generate_image") {
    v = DisplayPath(Str(in, "filePath"));
  } else if (n == "write_canvas") {
    v = Str(in, "title");
  }
  if (v.empty()) return {};
  return fmt::format("Tool use: **{}** {}", n, kit::InlineCode(v));
}

// Writes one line per pair in the order given and skips empty values, so a call with none of the
// keys yields an empty string.
std::string LabeledLines(const Value& in, std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::string out;
  for (const auto& [key, label] : pairs) {
    std::string v = Str(in, key);
    if (v.empty()) continue;
    std::string_view k = key;
    // Only these keys hold workspace paths; other values are printed untouched.
    if (k == "path" || k == "targetDirectory" || k == "filePath") v = DisplayPath(v);
    out += fmt::format("{}: {}\n", label, kit::InlineCode(v));
  }
  return out;
}

// Only a real boolean true counts; a string "true" or a false adds nothing. With both set the line
// reads "Options: case-insensitive, multiline".
std::string FormatGrepInput(const Value& in) {
  std::vector<std::string> opts;
  if (const Value* v = in.Find("caseInsensitive"); v && v->IsBool() && v->AsBool()) opts.push_back("case-insensitive");
  if (const Value* v = in.Find("multiline"); v && v->IsBool() && v->AsBool()) opts.push_back("multiline");
  if (opts.empty()) return {};
  return "Options: " + kit::JoinTexts(opts, ", ") + "\n";
}

std::string FormatShellInput(const Value& in) {
  std::string out;
  std::string wd = Str(in, "workingDirectory");
  // The workspace root is taken as the normal place and not mentioned; "/workspace/app" is shown
  // as app.
  if (!wd.empty() && wd != "/workspace") out += fmt::format("Directory: {}\n\n", kit::InlineCode(DisplayPath(wd)));
  std::string cmd = Str(in, "command");
  if (!cmd.empty()) out += kit::CodeFence("bash", cmd);
  // Whatever the list does not name is still shown, so a new input field appears without a code
  // change. The command and directory are printed above, and the description is in the summary.
  std::string rest = kit::RenderGenericJSON(
      in, {"command", "workingDirectory", "description", "parsingResult", "simpleCommands", "timeout", "hardTimeout",
           "timeoutBehavior", "fileOutputThresholdBytes", "closeStdin"});
  if (!rest.empty()) out += "\n\n" + rest;
  return out;
}

// Reads the result as well as the input: the diff of a successful edit is preferred, and the
// streamed content is used only when there is none. FormatToolResult prints nothing for a
// successful edit because the diff is already here.
std::string FormatEditInput(const Value& in, const Value& result) {
  if (const Value* ok = Branch(result, "success")) {
    std::string diff = Str(*ok, "diffString");
    if (!diff.empty()) return kit::CodeFence("diff", Capped(diff));
  }
  std::string content = Str(in, "streamContent");
  if (!content.empty()) return kit::CodeFence(kit::LanguageFromPath(Str(in, "path")), content);
  return {};
}

std::string FormatMCPInput(const Value& in) {
  std::string out = LabeledLines(in, {{"serverIdentifier", "Server"}, {"toolName", "Tool"}});
  // The name is left out because ToolSummary shows it, and the server and tool have their own
  // lines above.
  std::string rest = kit::RenderGenericJSON(in, {"name", "serverIdentifier", "providerIdentifier", "toolName"});
  if (!rest.empty()) out += "\n" + rest;
  return out;
}

std::string TodoStatus(std::string s) {
  if (s.starts_with("TODO_STATUS_")) s = s.substr(12);
  return core::ASCIILower(std::move(s));
}

// Takes a pointer so that the result of Find can be passed straight in; null, a value of another
// type and an empty array all give no text. Entries with blank content are skipped.
std::string FormatTodos(const Value* todos) {
  if (!todos || !todos->IsArray() || todos->Empty()) return {};
  std::string out = "Todo List:\n";
  for (const auto& t : todos->AsArray()) {
    if (!t.IsObject()) continue;
    std::string content = core::TrimSpace(Str(t, "content"));
    if (content.empty()) continue;
    out += fmt::format("- [{}] {}\n", kit::TodoSymbol(TodoStatus(Str(t, "status"))), content);
  }
  return out;
}

std::string FormatToolInput(const spi::schema::ToolInfo& t) {
  const Value& in = t.Input;
  const std::string& n = t.Name;
  if (n == "run_terminal_cmd") return FormatShellInput(in);
  if (n == "edit_file") return FormatEditInput(in, t.Output);
  // ToolSummary already shows the path, URL or search term of these tools, so there is no input
  // block.
  if (n == "read_file" || n == "web_fetch" || n == "web_search" || n == "delete_file") return {};
  if (n == "todo_write") return FormatTodos(in.Find("todos"));
  if (n == "grep_search") return LabeledLines(in, {{"path", "Path"}, {"glob", "Glob"}}) + FormatGrepInput(in);
  if (n == "file_search") return LabeledLines(in, {{"targetDirectory", "Directory"}});
  if (n == "read_canvas") return LabeledLines(in, {{"canvasId", "Canvas"}});
  if (n == "await") return LabeledLines(in, {{"blockUntilMs", "Wait (ms)"}});
  if (n == "get_mcp_tools") return LabeledLines(in, {{"server", "Server"}, {"toolName", "Tool"}});
  if (n == "generate_image") {
    return LabeledLines(in, {{"description", "Description"}, {"aspectRatio", "Aspect ratio"}, {"filePath", "File"}});
  }
  if (n == "write_canvas") {
    std::string out;
    std::string title = Str(in, "title");
    if (!title.empty()) out += fmt::format("Title: {}\n\n", title);
    std::string contents = Str(in, "contents");
    if (!contents.empty()) out += kit::CodeFence("jsx", contents);
    return out;
  }
  if (n == "mcp") return FormatMCPInput(in);
  if (!in.IsObject() || in.Empty()) return {};
  return kit::RenderGenericJSON(in);
}

// A non-empty return is what FormatToolResult takes as failure. A string error is used as it is,
// so an empty one counts as no error. An object gives its message field, or its whole JSON when it
// has none: {"code":5} is shown as that text.
std::string ToolErrorText(const Value& result) {
  const Value* e = result.Find("error");
  if (!e) return {};
  if (e->IsString()) return e->AsString();
  if (e->IsObject()) {
    std::string s = kit::StringValue(*e, {"error", "errorMessage", "message"});
    if (!s.empty()) return s;
  }
  return CompactJSON(*e);
}

// One line stays beside the label, as in "Error: not found"; text with a line break goes into a
// fenced block. Trimming first means a trailing newline alone does not force the block.
std::string ResultBlock(std::string_view label, std::string_view text) {
  std::string t = core::TrimSpace(text);
  if (t.find('\n') == std::string::npos) return fmt::format("{}: {}", label, t);
  return fmt::format("{}:\n{}", label, kit::CodeFence("text", Capped(t)));
}

std::string FormatGenericResult(const Value& v) {
  std::string block = kit::RenderGenericJSON(v);
  if (block.empty()) return {};
  return "Result:\n" + block;
}

// For formatters that hold only the inner object and found nothing they know: it is put back under
// "success" so that the generic rendering shows that key.
std::string WrapperResult(const Value& ok) {
  Value w = Value::NewObject();
  w.Set("success", ok);
  return FormatGenericResult(w);
}

std::string FormatShellResult(const Value& result) {
  std::string out;
  const Value* body = Branch(result, "success");
  // When both branches are present the failure is the one rendered, and the exit code is printed
  // only for it.
  if (const Value* f = Branch(result, "failure")) {
    out += fmt::format("Exit code: {}\n\n", Str(*f, "exitCode"));
    body = f;
  }
  if (!body) return FormatGenericResult(result);
  // The flag sits on the result itself, beside the success or failure branch, not inside it.
  if (const Value* bg = result.Find("isBackground"); bg && bg->IsBool() && bg->AsBool()) {
    out += "Running in the background.\n\n";
  }
  std::string output = Str(*body, "interleavedOutput");
  // The interleaved text keeps the order in which the two streams were written. Without it, all of
  // stdout is put before stderr.
  if (output.empty()) output = Str(*body, "stdout") + Str(*body, "stderr");
  // Cleaning comes before trimming, so newlines that it leaves at the ends are removed too. Only
  // newlines are trimmed, which keeps the first line's indentation, and output of nothing but
  // newlines is reported as no output.
  output = core::TrimBytes(kit::SanitizeShellOutput(output), "\n");
  if (!output.empty()) {
    out += "Result:\n" + kit::CodeFence("text", Capped(output));
  } else {
    out += "Result: (no output)";
  }
  return out;
}

std::string FormatReadResult(const Value& in, const Value& ok) {
  std::string content = Str(ok, "content");
  if (content.empty()) return "Result: (empty file)";
  std::string out;
  if (const Value* range = ok.Find("readRange"); range && range->IsObject()) {
    std::string start = Str(*range, "startLine"), end = Str(*range, "endLine"), total = Str(ok, "totalLines");
    if (!start.empty() && !end.empty() && !(start == "1" && end == total)) {
      out += total.empty() ? fmt::format("Lines {}\u2013{}\n\n", start, end)
                           : fmt::format("Lines {}\u2013{} of {}\n\n", start, end, total);
    }
  }
  content = core::TrimRightBytes(std::move(content), "\n");
  return out + kit::CodeFence(kit::LanguageFromPath(Str(in, "path")), Capped(content));
}

std::string FormatFileSearchResult(const Value& ok) {
  const Value* files = ok.Find("files");
  // A missing list, a value of another type and an empty array are all reported as no files found.
  if (!files || !files->IsArray() || files->Empty()) return "Result: no files found";
  size_t n = files->Size();
  std::string out = fmt::format("Result: {} {}\n", n, n == 1 ? "file" : "files");
  for (const auto& f : files->AsArray()) {
    if (f.IsString()) out += fmt::format("- {}\n", kit::InlineCode(f.AsString()));
  }
  return out;
}

// Matches are nested: workspace, then content.matches with one entry per file, then that file's
// own matches. They are flattened to lines such as "a.cpp:12: int x;". Entries of an unexpected
// shape are skipped. Without a workspaceResults object the generic form is used, while one that
// yields no line means no matches.
std::string FormatGrepResult(const Value& ok) {
  const Value* ws = ok.Find("workspaceResults");
  if (!ws || !ws->IsObject()) return WrapperResult(ok);
  std::vector<std::string> lines;
  for (const auto& [key, val] : kit::SortedMembers(*ws)) {
    if (!val->IsObject()) continue;
    const Value* content = val->Find("content");
    if (!content || !content->IsObject()) continue;
    const Value* matches = content->Find("matches");
    if (!matches || !matches->IsArray()) continue;
    for (const auto& m : matches->AsArray()) {
      if (!m.IsObject()) continue;
      std::string file = Str(m, "file");
      const Value* inner = m.Find("matches");
      if (!inner || !inner->IsArray()) continue;
      for (const auto& l : inner->AsArray()) {
        if (!l.IsObject()) continue;
        lines.push_back(fmt::format("{}:{}: {}", file, Str(l, "lineNumber"), Str(l, "content")));
      }
    }
  }
  if (lines.empty()) return "Result: no matches";
  return "Result:\n" + kit::CodeFence("text", Capped(kit::JoinTexts(lines, "\n")));
}

std::string FormatWebSearchResult(const Value& ok) {
  std::string out;
  const Value* refs = ok.Find("references");
  if (refs && refs->IsArray()) {
    // Tracks whether something was printed, not the index, so skipped references leave no stray
    // blank lines.
    bool first = true;
    for (const auto& r : refs->AsArray()) {
      if (!r.IsObject()) continue;
      std::string chunk = Str(r, "chunk");
      if (core::TrimSpace(chunk).empty()) continue;
      if (!first) out += "\n\n";
      first = false;
      static const std::string sep = "\n\nHighlights:\n";
      // Splits at the first separator: the text before it stays Markdown, and the highlights after
      // it are fenced. If there is no separator, find returns npos and the substr below takes the
      // whole chunk.
      size_t at = chunk.find(sep);
      out += Capped(chunk.substr(0, at));
      if (at != std::string::npos) {
        std::string rest = core::TrimSpace(chunk.substr(at + sep.size()));
        if (!rest.empty()) out += sep + kit::CodeFence("text", Capped(rest));
      }
    }
  }
  if (out.empty()) return WrapperResult(ok);
  return "Result:\n\n" + out;
}

// The text sits two levels deep, as in {"content":[{"text":{"text":"hi"}}]}. Items without it are
// skipped, and the generic form is used only when no item gives any text.
std::string FormatMCPResult(const Value& ok) {
  std::vector<std::string> texts;
  if (const Value* content = ok.Find("content"); content && content->IsArray()) {
    for (const auto& c : content->AsArray()) {
      if (!c.IsObject()) continue;
      const Value* t = c.Find("text");
      if (!t || !t->IsObject()) continue;
      std::string inner = Str(*t, "text");
      if (!inner.empty()) texts.push_back(inner);
    }
  }
  if (texts.empty()) return WrapperResult(ok);
  return "Result:\n" + kit::CodeFence("text", Capped(kit::JoinTexts(texts, "\n\n")));
}

std::string FormatMCPToolsResult(const Value& ok) {
  std::string out;
  std::string file = Str(ok, "outputFilePath");
  if (!file.empty()) out += fmt::format("Output file: {}\n\n", kit::InlineCode(file));
  std::string content = Str(ok, "content");
  if (!content.empty()) {
    // The content is a string that may itself hold JSON, so it is parsed a second time.
    auto parsed = encoding::Parse(content);
    bool valid = parsed.ok();
    // Anything but an object is replaced by an empty one, so the lookups below find nothing and
    // the content ends up in the fenced block.
    Value doc = valid && parsed->IsObject() ? *parsed : Value::NewObject();
    const Value* schema = doc.Find("inputSchema");
    std::string note = Str(doc, "note");
    if (schema && schema->IsObject()) {
      std::string desc = Str(doc, "description");
      if (!desc.empty()) out += desc + "\n\n";
      // A note stands alone only if the document has at most one other member; with more, the full
      // content is shown so that they are not hidden.
      out += kit::FormatInputSchema(*schema);
    } else if (!note.empty() && doc.Size() <= 2) {
      out += "Result: " + note;
    } else {
      out += "Result:\n" + kit::CodeFence(valid ? "json" : "text", Capped(content));
    }
  }
  return out;
}

// Used for link text, where a bare bracket could end the label early: "a[1]" becomes "a\[1\]".
std::string EscapeBrackets(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string FormatCanvasResult(const Value& ok) {
  std::string out;
  std::string url = Str(ok, "url");
  if (!url.empty()) {
    std::string title = Str(ok, "title");
    // A canvas without a title uses its URL as the link text.
    out += fmt::format("Result: [{}]({})\n", EscapeBrackets(title.empty() ? url : title), url);
  }
  std::string source = Str(ok, "source");
  if (!source.empty()) out += "\n" + kit::CodeFence("jsx", Capped(source));
  return out;
}

// The order of checks matters. An error ends the rendering for every tool, and the shell comes
// before the success check because it also has a failure branch. From there on ok is non-null, and
// a result without a success object is shown in the generic form.
std::string FormatToolResult(const spi::schema::ToolInfo& t) {
  const Value& result = t.Output;
  if (!result.IsObject()) return {};
  std::string err = ToolErrorText(result);
  if (!err.empty()) return ResultBlock("Error", err);
  const std::string& n = t.Name;
  if (n == "run_terminal_cmd") return FormatShellResult(result);
  const Value* ok = Branch(result, "success");
  if (!ok) return FormatGenericResult(result);
  if (n == "edit_file" || n == "todo_write") return {};
  if (n == "read_file") return FormatReadResult(t.Input, *ok);
  if (n == "web_fetch") {
    std::string md = Str(*ok, "markdown");
    if (md.empty()) return {};
    return "Result:\n" + kit::CodeFence("markdown", Capped(md));
  }
  if (n == "delete_file") {
    std::string prev = Str(*ok, "prevContent");
    if (prev.empty()) return "Result: deleted";
    // Comparing the old content with an empty text presents the whole deleted file as removed
    // lines.
    return "Result: deleted\n\n" + kit::FormatDiffBlock(Capped(prev), "");
  }
  if (n == "generate_image") {
    std::string path = Str(*ok, "filePath");
    if (path.empty()) return {};
    return "Result: saved to " + kit::InlineCode(path);
  }
  if (n == "await") {
    const Value* complete = ok->Find("complete");
    std::string ms = complete && complete->IsObject() ? Str(*complete, "runtimeMs") : "";
    if (!ms.empty()) return fmt::format("Result: completed after {} ms", ms);
    return FormatGenericResult(result);
  }
  if (n == "file_search") return FormatFileSearchResult(*ok);
  if (n == "grep_search") return FormatGrepResult(*ok);
  if (n == "web_search") return FormatWebSearchResult(*ok);
  if (n == "mcp") return FormatMCPResult(*ok);
  if (n == "get_mcp_tools") return FormatMCPToolsResult(*ok);
  if (n == "read_canvas" || n == "write_canvas") return FormatCanvasResult(*ok);
  return FormatGenericResult(result);
}

}  // namespace

// Changes its argument: a summary that is found replaces tool->Summary. The returned text holds
// only the input and the result, and is empty for a null tool or when neither has anything to
// show.
std::string FormatTool(spi::schema::ToolInfo* tool) {
  if (!tool) return {};
  std::string summary = ToolSummary(*tool);
  if (!summary.empty()) tool->Summary = summary;
  std::string input = core::TrimSpace(FormatToolInput(*tool));
  std::string result = core::TrimSpace(FormatToolResult(*tool));
  std::string out;
  // Both parts were trimmed above, so spacing is decided here alone: input A and result B give
  // "\nA\n\nB\n", and B alone gives "\nB\n".
  if (!input.empty()) out += "\n" + input;
  if (!result.empty()) out += (input.empty() ? "\n" : "\n\n") + result;
  if (!out.empty()) out += "\n";
  return out;
}

}  // namespace vellumark::providers::cursorcloud
