/*
 * Renders one tool call as Markdown, with FormatToolAsMarkdown driving three steps: a summary
 * line, a body made from the input, and a result made from the output. For the body, KnownBody
 * picks a formatter by tool name and names the input keys it handled, and FormatToolBody prints
 * the remaining keys as labelled parameters. For the result, the output text is first cleaned of
 * control characters, then laid out by tool name, with a generic layout as fallback. Throughout,
 * an empty string means "nothing to show" or "not the expected shape", and callers rely on that to
 * choose their fallback.
 */
#include "pkg/providers/grokbuild/renderers.h"

#include <fmt/core.h>

#include <map>
#include <regex>
#include <set>
#include <vector>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/toolmd.h"
#include "pkg/kit/toolschema.h"

namespace vellumark::providers::grokbuild {

using encoding::Value;
using spi::schema::ToolInfo;

namespace {

// The map is built on first use and deliberately never freed, so no destructor runs at exit.
// Several keys share a label (target_file, file_path and path all read "Path"); a key without an
// entry is shown under its own name by FormatParameters.
const std::map<std::string_view, std::string_view>& ParameterLabels() {
  static const auto* m = new std::map<std::string_view, std::string_view>{
      {"target_file", "Path"},        {"task_id", "Task ID"},
      {"target_directory", "Directory"}, {"task_ids", "Task IDs"},
      {"file_path", "Path"},          {"aspect_ratio", "Aspect ratio"},
      {"path", "Path"},               {"image", "Image"},
      {"offset", "Offset"},           {"duration", "Duration"},
      {"limit", "Limit"},             {"resolution_name", "Resolution"},
      {"pattern", "Pattern"},         {"first_frame", "First frame"},
      {"glob", "Glob"},               {"interval", "Interval"},
      {"head_limit", "Result limit"}, {"fire_immediately", "Fire immediately"},
      {"query", "Query"},             {"id", "ID"},
      {"url", "URL"},                 {"validate_only", "Validate only"},
      {"description", "Description"}, {"name", "Name"},
      {"background", "Background"},   {"status", "Status"},
      {"timeout_ms", "Timeout (ms)"}, {"note", "Note"},
      {"persistent", "Persistent"},   {"total_hidden_tools", "Hidden tools"},
  };
  return *m;
}

std::string Compact(const Value& v) {
  encoding::EncodeOptions o;
  // Sorted keys make the text the same for equal objects, whatever order their members came in.
  o.sort_keys = true;
  return encoding::Encode(v, o);
}

bool HasKey(const Value& obj, std::string_view key) { return obj.IsObject() && obj.Find(key) != nullptr; }


std::string FenceIfMultiline(const std::string& t) {
  // Leading or trailing whitespace also forces a fence, because Markdown would drop it from plain
  // text.
  if (t.find('\n') == std::string::npos && t == core::TrimSpace(t)) return t;
  return kit::CodeFence("text", t);
}

// Looks at the first non-blank character only, so "[note" passes too. Callers that need the
// structure must still parse the text and handle failure.
bool LooksLikeJSON(std::string_view t) {
  std::string s = core::TrimSpace(t);
  return !s.empty() && (s[0] == '{' || s[0] == '[');
}

std::string FormatTextBlock(std::string_view label, const std::string& text) {
  if (text.empty()) return {};
  return fmt::format("{}:\n{}", label, kit::CodeFence("text", text));
}

// An explicit name in the source object wins; otherwise the script is searched. For the script
// text meta = #{ name: "build" } the capture gives build.
std::string WorkflowName(const Value& input) {
  const Value* src = input.IsObject() ? input.Find("source") : nullptr;
  if (!src || !src->IsObject()) return {};
  std::string name = StringArg(*src, "name");
  if (!name.empty()) return name;
  std::string script = StringArg(*src, "script");
  // ECMAScript has no (?s): [\s\S] stands for any character.
  static const std::regex re(R"re(\bmeta\s*=\s*#\{[\s\S]*?\bname\s*:\s*"([^"]+)")re");
  std::smatch m;
  if (std::regex_search(script, m, re)) return m[1].str();
  return {};
}

std::string FormatShellBody(const Value& in) {
  return kit::LeadAndFence(StringArg(in, "description"), "bash", StringArg(in, "command"));
}

std::string FormatWriteBody(const Value& in) {
  std::string path = StringArg(in, "file_path");
  return kit::PathAndFence(path, kit::LanguageFromPath(path), StringArg(in, "content"));
}

// Shows the whole old text as removed and then the whole new text as added, without matching up
// common lines: old "a\nb" and new "c" give -a, -b, +c.
std::string FormatSearchReplaceBody(const Value& in) {
  std::string path = StringArg(in, "file_path"), old_s = StringArg(in, "old_string"), new_s = StringArg(in, "new_string");
  std::string out;
  if (!path.empty()) out += fmt::format("Path: `{}`\n\n", path);
  if (!old_s.empty() || !new_s.empty()) {
    std::string diff;
    for (const auto& p : kit::SplitText(old_s, '\n')) diff += "-" + p + "\n";
    for (const auto& p : kit::SplitText(new_s, '\n')) diff += "+" + p + "\n";
    out += kit::CodeFence("diff", core::TrimRightBytes(diff, "\n"));
  }
  return out;
}

// Any other status, known or not, gets an empty box; FormatTodoBody prints an unknown one
// separately so that it is not lost.
std::string TodoMark(const std::string& status) {
  if (status == "completed") return "x";
  if (status == "in_progress") return "⚡";
  return " ";
}

std::string FormatTodoBody(const Value& in) {
  const Value* todos = in.Find("todos");
  if (!todos || !todos->IsArray() || todos->AsArray().empty()) return {};
  const Value* merge = in.Find("merge");
  std::string out = (merge && merge->IsBool() && merge->AsBool()) ? "Todo update:" : "Todo List:";
  out += "\n";
  for (const Value& e : todos->AsArray()) {
    if (!e.IsObject()) {
      // An entry that is not an object is wrapped in one so that it can go through the same JSON
      // renderer as the leftovers.
      Value wrap = Value::NewObject();
      wrap.Set("todo", e);
      out += kit::RenderGenericJSON(wrap) + "\n";
      continue;
    }
    const Value* c = e.Find("content");
    std::string content = c && c->IsString() ? core::TrimSpace(c->AsString()) : std::string();
    const Value* id = e.Find("id");
    // An update may carry only an id and a status; the id then stands in for the text, as in "-
    // [x] (item 3)".
    if (content.empty() && id && id->IsString() && !id->AsString().empty()) {
      content = fmt::format("(item {})", id->AsString());
    }
    const Value* st = e.Find("status");
    std::string status = st && st->IsString() ? st->AsString() : std::string();
    out += fmt::format("- [{}] {}\n", TodoMark(status), content);
    // A field is dropped from the leftovers only if it had the expected type, and status only for
    // the three familiar values. A status of "blocked" therefore shows an empty box and also
    // appears in the JSON below the item.
    std::vector<std::string> omit;
    if (id && id->IsString()) omit.push_back("id");
    if (c && c->IsString()) omit.push_back("content");
    if (st && st->IsString() && (status == "pending" || status == "in_progress" || status == "completed")) {
      omit.push_back("status");
    }
    Value rest = kit::WithoutKeys(e, omit);
    if (!rest.Empty()) out += kit::RenderGenericJSON(rest) + "\n";
  }
  return out;
}

std::string FormatSubagentBody(const Value& in) {
  std::string out;
  std::string type = StringArg(in, "subagent_type");
  if (!type.empty()) out += fmt::format("Subagent: `{}`\n\n", type);
  // The prompt is added without a fence, so Markdown inside it is rendered. The description is not
  // consumed and shows up among the leftover parameters.
  out += StringArg(in, "prompt");
  return out;
}

std::string FormatUseToolBody(const Value& in) {
  std::string out;
  std::string name = StringArg(in, "tool_name");
  if (!name.empty()) out += fmt::format("MCP tool: `{}`", name);
  if (const Value* ti = in.Find("tool_input")) {
    encoding::EncodeOptions o;
    o.sort_keys = true;
    o.indent = 2;
    std::string js = encoding::Encode(*ti, o);
    // An empty argument object would only add an empty fence, so it is skipped; input of any other
    // type or content is printed.
    if (js != "{}") {
      if (!out.empty()) out += "\n\n";
      out += kit::CodeFence("json", js);
    }
  }
  return out;
}

std::string FormatWorkflowBody(const Value& in) {
  const Value* src = in.Find("source");
  if (!src) return {};
  if (src->IsObject()) {
    std::vector<std::string> parts;
    if (HasKey(*src, "type")) parts.push_back("Source: " + kit::InlineCode(StringArg(*src, "type")));
    // type and script get their own places, so they are removed here; everything else in the
    // source, such as its name, is listed as parameters.
    std::string params = FormatParameters(kit::WithoutKeys(*src, {"type", "script"}));
    if (!params.empty()) parts.push_back(params);
    std::string script = StringArg(*src, "script");
    if (!script.empty()) parts.push_back("\nScript:\n" + kit::CodeFence("rhai", core::TrimRightBytes(script, "\n")));
    return kit::JoinTexts(parts, "\n");
  }
  // A source that is not an object, such as a plain string, is wrapped under its key because
  // FormatParameters returns nothing for non-objects.
  Value wrap = Value::NewObject();
  wrap.Set("source", *src);
  return FormatParameters(wrap);
}

std::string FormatFeedbackBody(const Value& in) {
  std::vector<std::string> lines;
  std::string title = StringArg(in, "title"), type = StringArg(in, "type"), details = StringArg(in, "details");
  if (!title.empty()) lines.push_back("Title: " + kit::InlineCode(title));
  if (!type.empty()) lines.push_back("Type: " + kit::InlineCode(type));
  // The leading newline leaves a blank line between the one-line fields and the fenced details
  // once the parts are joined.
  if (!details.empty()) lines.push_back("\n" + FormatTextBlock("Details", details));
  return kit::JoinTexts(lines, "\n");
}

std::string FormatQuestionBody(const Value& in) {
  const Value* qs = in.Find("questions");
  // Any question or option of an unexpected shape discards the text built so far and shows the
  // whole input as JSON, so a half-rendered list is never returned.
  if (!qs || !qs->IsArray()) return kit::RenderGenericJSON(in);
  std::string out;
  int n = 0;
  for (const Value& q : qs->AsArray()) {
    ++n;
    if (!q.IsObject()) return kit::RenderGenericJSON(in);
    out += fmt::format("Question {}: {}\n", n, StringArg(q, "question"));
    const Value* opts = q.Find("options");
    if (!opts || !opts->IsArray()) return kit::RenderGenericJSON(in);
    for (const Value& o : opts->AsArray()) {
      if (!o.IsObject()) return kit::RenderGenericJSON(in);
      out += fmt::format("- {}: {}\n", StringArg(o, "label"), StringArg(o, "description"));
      Value rest = kit::WithoutKeys(o, {"label", "description"});
      if (!rest.Empty()) out += kit::RenderGenericJSON(rest) + "\n";
    }
    Value rest = kit::WithoutKeys(q, {"question", "options"});
    if (!rest.Empty()) out += kit::RenderGenericJSON(rest) + "\n";
  }
  return out;
}

// Lists only the sources. The query is not reported as consumed, so FormatToolBody adds it as a
// parameter.
std::string FormatWebSearchBody(const Value& in) {
  const Value* src = in.Find("sources");
  if (!src) return {};
  auto list = kit::StringList(*src);
  if (!list || list->empty()) return {};
  std::string out = "Sources:\n";
  for (const auto& s : *list) out += fmt::format("- {}\n", s);
  return out;
}

// The known body of a tool and the keys it consumed; nullopt keys mean no
// leftover step.
std::pair<std::string, std::optional<std::vector<std::string>>> KnownBody(const ToolInfo& t) {
  const std::string& n = t.Name;
  const Value& in = t.Input;
  using Keys = std::optional<std::vector<std::string>>;
  static const std::set<std::string_view> kParamTools = {"grep",        "list_dir", "read_file", "web_fetch",
                                                         "search_tool", "kill_command_or_subagent",
                                                         "get_command_or_subagent_output"};
  // These tools have no special layout: the full input is already printed as parameters, and
  // nullopt keeps FormatToolBody from adding any of it again.
  if (kParamTools.count(n)) return {FormatParameters(in), std::nullopt};
  if (n == "write") return {FormatWriteBody(in), Keys({"file_path", "content"})};
  if (n == "search_replace") return {FormatSearchReplaceBody(in), Keys({"file_path", "old_string", "new_string"})};
  if (n == "monitor" || n == "run_terminal_command") return {FormatShellBody(in), Keys({"command", "description"})};
  if (n == "use_tool") return {FormatUseToolBody(in), Keys({"tool_name", "tool_input"})};
  if (n == "workflow") return {FormatWorkflowBody(in), Keys({"source"})};
  if (n == "todo_write") return {FormatTodoBody(in), Keys({"todos", "merge"})};
  if (n == "web_search") return {FormatWebSearchBody(in), Keys({"sources"})};
  if (n == "send_feedback") return {FormatFeedbackBody(in), Keys({"title", "type", "details"})};
  if (n == "spawn_subagent") return {FormatSubagentBody(in), Keys({"subagent_type", "prompt"})};
  if (n == "ask_user_question") return {FormatQuestionBody(in), Keys({"questions"})};
  if (n == "image_gen" || n == "image_edit" || n == "image_to_video" || n == "reference_to_video" ||
      n == "scheduler_create") {
    return {FormatTextBlock("Prompt", StringArg(in, "prompt")), Keys({"prompt"})};
  }
  // An empty key list differs from nullopt: nothing was consumed, so the leftover step prints
  // every input key.
  if (n == "scheduler_delete") return {"", Keys(std::vector<std::string>{})};
  // An unknown tool shows its input as JSON, which already covers all keys.
  return {kit::RenderGenericJSON(in), std::nullopt};
}

// ---- Results ----

std::string OutputText(const Value& out) {
  // Output that is missing, not a string or empty counts as no text at all.
  const Value* o = out.IsObject() ? out.Find("output") : nullptr;
  if (!o || !o->IsString() || o->AsString().empty()) return {};
  std::string s = kit::StripANSI(o->AsString());
  std::string clean;
  size_t run = 0;  // start of the bytes kept as they are, copied in one go
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t skip = 0;
    // Newlines and tabs survive, other control bytes go, including carriage returns: "a\r\nb"
    // becomes "a\nb".
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      skip = 1;
    } else if (c == 0xC2 && i + 1 < s.size()) {
      // U+0080..U+009F are C2 80..C2 9F in UTF-8.
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // Only this range is dropped, both bytes together; other characters that start with C2, such
      // as the no-break space C2 A0, are kept.
      if (d >= 0x80 && d <= 0x9f) skip = 2;
    }
    if (!skip) continue;
    if (run == 0) clean.reserve(s.size());
    clean.append(s, run, i - run);
    // The loop adds one more, so a two-byte character advances i by two in total. For "ab", a bell
    // byte and "cd", the bell copies "ab" and sets run to 3, and the final append adds "cd".
    i += skip - 1;
    run = i + 1;
  }
  // After any drop run is at least 1, so zero proves that clean is unused and s can be returned as
  // it is.
  if (run == 0) return s;  // nothing to drop
  clean.append(s, run, s.size() - run);
  return clean;
}

std::string ResultText(const ToolInfo& t) {
  std::string s = OutputText(t.Output);
  // For a file, text that looks like a trailing reminder may belong to the file itself, so it is
  // left in place.
  if (t.Name == "read_file") return s;
  return StripTrailingReminders(s);
}

bool IsErrorOutput(const ToolInfo& t) {
  const Value* st = t.Output.IsObject() ? t.Output.Find("status") : nullptr;
  return st && st->IsString() && st->AsString() == "error";
}

std::string DefaultResult(const ToolInfo& t) {
  std::string r = ResultText(t);
  if (r.empty()) return {};
  return kit::AddResultPrefix(FenceIfMultiline(r));
}

std::string WorkspaceResult(const ToolInfo& t) {
  std::string s = StripWorkspaceWrapper(ResultText(t));
  if (s.empty()) return {};
  // The JSON test runs on the text without its wrapper; before that, the opening tag would hide
  // the first brace.
  if (!LooksLikeJSON(s)) return kit::CodeFence("text", s);
  return "Result:\n" + kit::CodeFence("json", s);
}

// Returns text only for a JSON object with a non-empty string path; otherwise the caller shows the
// output through DefaultResult. The filename, session_folder and message members are left out of
// the display.
std::string FormatImageResult(const std::string& text) {
  if (!LooksLikeJSON(text)) return {};
  auto v = encoding::Parse(text);
  if (!v || !v->IsObject()) return {};
  const Value* p = v->Find("path");
  if (!p || !p->IsString() || p->AsString().empty()) return {};
  std::string head = "Saved image: " + kit::InlineCode(p->AsString());
  std::string params = FormatParameters(kit::WithoutKeys(*v, {"path", "filename", "session_folder", "message"}));
  return params.empty() ? head : head + "\n" + params;
}

// Accepts only the complete expected nesting of results, servers and tools. One entry of another
// shape makes the whole function return nothing, and the caller then shows the raw output through
// WorkspaceResult.
std::string FormatToolCatalog(const std::string& text) {
  auto v = encoding::Parse(text);
  if (!v || !v->IsObject()) return {};
  const Value* results = v->Find("results");
  if (!results || !results->IsArray()) return {};
  std::string out = "Discovered tools:\n";
  for (const Value& e : results->AsArray()) {
    const Value* tools = e.IsObject() ? e.Find("tools") : nullptr;
    if (!tools || !tools->IsArray()) return {};
    out += fmt::format("\nServer: `{}`\n", StringArg(e, "server"));
    Value rest = kit::WithoutKeys(e, {"server", "tools"});
    if (!rest.Empty()) out += "\n" + FormatParameters(rest) + "\n";
    for (const Value& tool : tools->AsArray()) {
      if (!tool.IsObject()) return {};
      out += fmt::format("\n**{}**\n\n", StringArg(tool, "tool_name"));
      std::string desc = core::TrimSpace(StringArg(tool, "description"));
      if (!desc.empty()) out += desc + "\n\n";
      const Value* schema = tool.Find("input_schema");
      const bool schema_obj = schema && schema->IsObject();
      // A schema that is not an object is passed as a null value here and, since it is not added
      // to omit, still appears among the remaining parameters below.
      out += kit::FormatInputSchema(schema_obj ? *schema : Value()) + "\n";
      std::vector<std::string> omit = {"tool_name", "description", "score"};
      if (schema_obj) omit.push_back("input_schema");
      Value tr = kit::WithoutKeys(tool, omit);
      if (!tr.Empty()) out += "\n" + FormatParameters(tr) + "\n";
    }
  }
  // Members beside results are collected for the end of the catalog; null ones are skipped, since
  // FormatParameters would print them as "null".
  Value top = Value::NewObject();
  for (const auto& [k, val] : kit::SortedMembers(*v)) {
    if (k == "results" || val->IsNull()) continue;
    top.Set(std::string(k), *val);
  }
  if (!top.Empty()) out += "\n" + FormatParameters(top);
  return core::TrimSpace(out);
}

std::string FormatKnownToolResult(const ToolInfo& t) {
  if (IsErrorOutput(t)) {
    std::string r = ResultText(t);
    if (r.empty()) return "Error: the tool call failed";
    if (r.find('\n') != std::string::npos || r != core::TrimSpace(r)) return "Error:\n" + kit::CodeFence("text", r);
    return "Error: " + r;
  }
  const std::string& n = t.Name;
  if (n == "grep" || n == "list_dir") return WorkspaceResult(t);
  if (n == "search_tool") {
    std::string r = ResultText(t);
    if (!r.empty()) {
      std::string cat = FormatToolCatalog(r);
      if (!cat.empty()) return cat;
    }
    return WorkspaceResult(t);
  }
  if (n == "monitor" || n == "run_terminal_command") {
    std::string r = ResultText(t);
    if (r.empty()) return {};
    // A task envelope becomes labelled fields; an empty return means the output is ordinary and
    // goes into a fence.
    std::string env = FormatTaskEnvelope(r);
    if (!env.empty()) return "Result:\n" + env;
    return "Result:\n" + kit::CodeFence("text", r);
  }
  if (n == "use_tool") {
    std::string r = ResultText(t);
    if (LooksLikeJSON(r)) return "Result:\n" + kit::CodeFence("json", r);
    return DefaultResult(t);
  }
  if (n == "read_file") {
    std::string r = OutputText(t.Output);
    if (r.empty()) return {};
    // The output carries no file name, so the fence language is taken from the path in the input.
    return kit::CodeFence(kit::LanguageFromPath(StringArg(t.Input, "target_file")), r);
  }
  if (n == "image_gen" || n == "image_edit") {
    std::string r = ResultText(t);
    if (!r.empty()) {
      std::string img = FormatImageResult(r);
      if (!img.empty()) return img;
    }
    return DefaultResult(t);
  }
  // The body already lists the items, so a successful call adds no result.
  if (n == "todo_write") return {};
  return DefaultResult(t);
}

}  // namespace

// Missing and null values both give an empty string, so callers cannot tell them from an empty
// argument. Other types come back as compact JSON: the number 5 gives "5".
std::string StringArg(const Value& obj, std::string_view key) {
  if (!obj.IsObject()) return {};
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return {};
  if (v->IsString()) return v->AsString();
  return Compact(*v);
}

// Prints one entry per member in sorted order. A list of strings such as ["a", "b"] becomes `a`,
// `b` after its label; everything else is shown as text or compact JSON.
std::string FormatParameters(const Value& obj) {
  if (!obj.IsObject()) return {};
  std::string out;
  const auto& labels = ParameterLabels();
  for (const auto& [key, val] : kit::SortedMembers(obj)) {
    auto it = labels.find(key);
    std::string label(it == labels.end() ? key : it->second);
    if (auto list = kit::StringList(*val); list && !list->empty()) {
      bool plain = true;
      for (const auto& e : *list) {
        // One element that is empty or holds a newline or backtick would break the inline form, so
        // the whole list is then shown as JSON.
        if (e.empty() || e.find('\n') != std::string::npos || e.find('`') != std::string::npos) plain = false;
      }
      if (plain) {
        out += fmt::format("{}: `{}`\n", label, kit::JoinTexts(*list, "`, `"));
        continue;
      }
    }
    // Unlike StringArg, a null is printed as "null", so a key that was present stays visible.
    std::string text = val->IsNull() ? "null" : (val->IsString() ? val->AsString() : Compact(*val));
    if (text.find('\n') == std::string::npos && text.find('`') == std::string::npos) {
      out += fmt::format("{}: `{}`\n", label, text);
    } else {
      out += fmt::format("{}:\n{}\n", label, kit::CodeFence("text", text));
    }
  }
  return core::TrimSpace(out);
}

// Collapses every run of whitespace to one space, then cuts by characters rather than bytes, so a
// multi-byte character is not split. The ellipsis comes on top of the limit: "ab cd" with limit 3
// is cut to "ab ", trimmed, and returned as "ab…".
std::string HeaderText(std::string_view text, size_t limit) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value; clearing it makes sure the next word starts
      // empty.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string s = kit::JoinTexts(words, " ");
  if (encoding::RuneCount(s) <= limit) return s;
  std::string cut = encoding::TruncateRunes(s, limit);
  return std::string(core::TrimRightBytes(cut, " ")) + "…";
}

// Removes reminder blocks from the end, one per pass, so two in a row both go. A block followed by
// other text stays. Each pass moves end to an earlier opening tag, which guarantees that the loop
// stops.
std::string StripTrailingReminders(std::string_view text) {
  size_t end = text.size();
  auto rtrim = [](std::string_view s) { return core::TrimRightBytes(s, " \t\r\n"); };
  static constexpr std::string_view kOpen = "<system-reminder>", kClose = "</system-reminder>";
  for (;;) {
    std::string_view head = rtrim(text.substr(0, end));
    if (!head.ends_with(kClose)) break;
    size_t open = text.substr(0, end).rfind(kOpen);
    if (open == std::string_view::npos) break;
    end = open;
  }
  // Text without a trailing reminder is returned unchanged, including its trailing whitespace;
  // trimming happens only after a block was cut.
  if (end == text.size()) return std::string(text);
  return std::string(rtrim(text.substr(0, end)));
}

std::string StripWorkspaceWrapper(std::string_view text) {
  std::string t = core::TrimSpace(text);
  static constexpr std::string_view kClose = "</workspace_result>";
  if (t.starts_with("<workspace_result") && t.ends_with(kClose)) {
    size_t nl = t.find('\n');
    // The opening tag may carry attributes but must end its line with '>'. Otherwise the text
    // comes back untouched, not even trimmed.
    if (nl != std::string::npos && nl > 0 && t[nl - 1] == '>') {
      std::string rest = t.substr(nl + 1);
      if (rest.ends_with(kClose)) {
        rest.resize(rest.size() - kClose.size());
      }
      return core::TrimSpace(rest);
    }
  }
  return std::string(text);
}

// Turns a tag name into a label: task-id becomes "Task ID" and exit-code becomes "Exit code". Only
// the first letter is raised, and only if it is ASCII.
std::string TagLabel(std::string_view tag) {
  auto parts = kit::SplitText(tag, '-');
  for (auto& p : parts) {
    if (p == "id") p = "ID";
  }
  std::string s = kit::JoinTexts(parts, " ");
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Splits an envelope into one-line tagged fields and free text. The lines <task-id>7</task-id>,
// <status>running</status> and hi give the fields Task ID and Status, a blank line, then hi.
// Fields move to the top even when they follow free text.
std::string FormatTaskEnvelope(std::string_view text) {
  if (!text.starts_with("<task-id>")) return {};
  static const std::regex re(R"(^<([a-z][a-z-]*)>(.*)</([a-z][a-z-]*)>$)");
  std::vector<std::string> fields, rest;
  for (const auto& line : kit::SplitText(text, '\n')) {
    std::smatch m;
    // The pattern accepts any closing tag, so the two names are compared here; a line with
    // differing tags is kept as free text.
    if (std::regex_match(line, m, re) && m[1].str() == m[3].str()) {
      fields.push_back(TagLabel(m[1].str()) + ": " + kit::InlineCode(m[2].str()));
    } else {
      rest.push_back(line);
    }
  }
  std::string header = kit::JoinTexts(fields, "\n");
  std::string remainder = core::TrimSpace(kit::JoinTexts(rest, "\n"));
  if (remainder.empty()) return header;
  return header + "\n\n" + FenceIfMultiline(remainder);
}

// Returns an empty string when the tool is unknown or its key argument is missing;
// FormatToolAsMarkdown then keeps the summary the tool already had.
std::string BuildToolSummary(const ToolInfo& t) {
  const std::string& n = t.Name;
  const Value& in = t.Input;
  auto one = [&](const std::string& arg) {
    return arg.empty() ? std::string() : fmt::format("Tool use: **{}** `{}`", n, arg);
  };
  auto dash = [&](const std::string& arg) {
    return arg.empty() ? std::string() : fmt::format("Tool use: **{}** — {}", n, arg);
  };
  if (n == "grep") {
    std::string pat = StringArg(in, "pattern"), path = StringArg(in, "path");
    if (pat.empty()) return {};
    if (path.empty()) return fmt::format("Tool use: **{}** `{}`", n, pat);
    return fmt::format("Tool use: **{}** `{}` in `{}`", n, pat, path);
  }
  if (n == "write" || n == "search_replace") return one(StringArg(in, "file_path"));
  if (n == "monitor" || n == "run_terminal_command") {
    std::string cmd = core::TrimSpace(StringArg(in, "command"));
    // Only the first line of a command fits the summary. Trimming comes first, since a leading
    // newline would otherwise leave nothing; with no newline, substr takes the whole command.
    return one(cmd.substr(0, cmd.find('\n')));
  }
  if (n == "list_dir") return one(StringArg(in, "target_directory"));
  if (n == "use_tool") return one(StringArg(in, "tool_name"));
  if (n == "workflow") return one(WorkflowName(in));
  if (n == "read_file") return one(StringArg(in, "target_file"));
  if (n == "web_fetch") return one(StringArg(in, "url"));
  if (n == "web_search" || n == "search_tool") return one(StringArg(in, "query"));
  if (n == "scheduler_create") {
    std::string iv = StringArg(in, "interval");
    return iv.empty() ? std::string() : fmt::format("Tool use: **{}** every `{}`", n, iv);
  }
  if (n == "scheduler_delete") return one(StringArg(in, "id"));
  if (n == "send_feedback") return dash(StringArg(in, "title"));
  if (n == "spawn_subagent") return dash(StringArg(in, "description"));
  if (n == "image_gen" || n == "image_edit" || n == "image_to_video" || n == "reference_to_video") {
    return dash(HeaderText(StringArg(in, "prompt"), 80));
  }
  if (n == "get_command_or_subagent_output") {
    const Value* ids = in.IsObject() ? in.Find("task_ids") : nullptr;
    // A single id is shown by name, while three ids give "3 tasks". A value that is not a list of
    // strings gives no summary.
    auto list = ids ? kit::StringList(*ids) : std::nullopt;
    if (!list || list->empty()) return {};
    if (list->size() == 1) return fmt::format("Tool use: **{}** `{}`", n, (*list)[0]);
    return fmt::format("Tool use: **{}** {} tasks", n, list->size());
  }
  return {};
}

std::string FormatToolBody(const ToolInfo& t) {
  auto [known, consumed] = KnownBody(t);
  if (!consumed) return known;
  std::string body = known;
  Value left = kit::WithoutKeys(t.Input, *consumed);
  // Keys the formatter did not consume are added here, so a new argument to a known tool still
  // becomes visible.
  if (!left.Empty()) body = known + "\n\n" + FormatParameters(left);
  // Last resort: if nothing printable came out although the input has members, the whole input is
  // shown as JSON.
  if (core::TrimSpace(body).empty() && t.Input.IsObject() && !t.Input.Empty()) body = kit::RenderGenericJSON(t.Input);
  return body;
}

std::string FormatToolResult(const ToolInfo& t) {
  std::string known = FormatKnownToolResult(t);
  Value extras = kit::WithoutKeys(t.Output, {"output", "status"});
  const Value* st = t.Output.IsObject() ? t.Output.Find("status") : nullptr;
  // "success" and "error" are not repeated, as the latter already shapes the result text; another
  // value, such as "running", is added to the extras.
  if (st && st->IsString() && !st->AsString().empty() && st->AsString() != "success" && st->AsString() != "error") {
    extras.Set("Status", *st);
  }
  if (!extras.Empty()) return core::TrimSpace(known + "\n\n" + FormatParameters(extras));
  return core::TrimSpace(known);
}

// Besides returning the Markdown, this updates Summary on the caller's tool. A null tool gives an
// empty string.
std::string FormatToolAsMarkdown(ToolInfo* tool) {
  if (!tool) return {};
  std::string summary = BuildToolSummary(*tool);
  if (!summary.empty()) tool->Summary = summary;
  std::string body = core::TrimSpace(FormatToolBody(*tool));
  std::string result = FormatToolResult(*tool);
  std::string out;
  // Body B and result R give "\nB\n\nR\n"; with neither, the string stays empty and no lone
  // newline is returned.
  if (!body.empty()) out += "\n" + body;
  if (!result.empty()) out += "\n\n" + result;
  if (!out.empty()) out += "\n";
  return out;
}

}  // namespace vellumark::providers::grokbuild
