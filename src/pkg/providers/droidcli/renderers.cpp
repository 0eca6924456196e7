#include "pkg/providers/droidcli/renderers.h"

#include <fmt/core.h>

#include <functional>
#include <map>
#include <vector>

#include "pkg/core/strings.h"
#include "pkg/providers/droidcli/patterns.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::droidcli {

using encoding::Type;
using encoding::Value;
using Keys = std::vector<std::string>;

namespace {

// The renderers below treat an empty result as an absent argument, so an argument given as an
// empty string gets no line of its own.
std::string Scalar(const Value& in, const Keys& keys) { return kit::StringValue(in, keys); }

// Scalars of a list element: numbers in their shortest form, booleans as words.
std::string ElementText(const Value& v) {
  switch (v.type()) {
    case Type::String:
      return v.AsString();
    case Type::Number:
      return v.IsIntegral() ? std::to_string(v.AsInt()) : encoding::FormatFloat(v.AsDouble());
    case Type::Bool:
      return v.AsBool() ? "true" : "false";
    default:
      // Nested arrays and objects appear as their JSON text; nulls are dropped by StringSliceValue
      // before they get here.
      return encoding::Encode(v);
  }
}

// The first key with a usable value wins. A non-blank string counts as a list of one and is
// returned untrimmed; a blank string or a value of another type passes the search to the next key.
// An array ends the search even when nothing in it survives, so {"patterns": [], "glob_patterns":
// ["*.h"]} gives an empty list.
std::vector<std::string> StringSliceValue(const Value& in, const Keys& keys) {
  // DecodeInput lets a null input through, so the value may not be an object, and Find is kept for
  // objects.
  if (!in.IsObject()) return {};
  for (const auto& k : keys) {
    const Value* v = in.Find(k);
    if (!v) continue;
    if (v->type() == Type::String) {
      if (core::TrimSpace(v->AsString()).empty()) continue;
      return {v->AsString()};
    }
    if (v->type() != Type::Array) continue;
    std::vector<std::string> out;
    for (const Value& e : v->AsArray()) {
      if (e.type() == Type::Null) continue;
      std::string t = core::TrimSpace(ElementText(e));
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  return {};
}


std::string FormatQuotedList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& s : items) quoted.push_back("`" + s + "`");
  return kit::JoinTexts(quoted, ", ");
}

std::string Generic(const Value& in) { return kit::RenderGenericJSON(in); }

// One line of RenderFields: keys are alternative names of the same argument, and list reads it
// with StringSliceValue, each item in its own backticks, instead of as a single scalar.
struct Field {
  Keys keys;
  std::string label;
  bool list = false;
};

// Lines follow the order of fields, not that of the input, and a field without a value leaves no
// line. When no field is found the whole input is shown as JSON; once one is found, arguments
// outside fields are left out.
std::string RenderFields(const Value& in, const std::vector<Field>& fields) {
  std::vector<std::string> lines;
  for (const Field& f : fields) {
    if (f.list) {
      auto items = StringSliceValue(in, f.keys);
      if (!items.empty()) lines.push_back(fmt::format("{}: {}", f.label, FormatQuotedList(items)));
    } else {
      std::string v = Scalar(in, f.keys);
      if (!v.empty()) lines.push_back(fmt::format("{}: `{}`", f.label, v));
    }
  }
  if (lines.empty()) return Generic(in);
  return kit::JoinTexts(lines, "\n");
}

// Shared by the read, edit and write renderers, so a spelling added here reaches all three.
const Keys kPathKeys = {"file_path", "path", "file", "filePath"};

std::string RenderRead(const Value& in) {
  std::string path = Scalar(in, kPathKeys);
  // The list keys count only when no single path is given, and the paths share one pair of
  // backticks: ["a.c", "b.c"] gives "Path: `a.c, b.c`".
  if (path.empty()) path = kit::JoinTexts(StringSliceValue(in, {"file_paths", "paths"}), ", ");
  if (path.empty()) return Generic(in);
  std::string out = fmt::format("Path: `{}`", path);
  std::string offset = Scalar(in, {"offset", "start"});
  std::string limit = Scalar(in, {"limit", "lines", "max_lines"});
  // Either bound alone is enough for the line, and the other is filled in: a limit of 50 alone
  // reads "offset 0, limit 50", an offset of 10 alone "offset 10, limit ?".
  if (!offset.empty() || !limit.empty()) {
    out += fmt::format("\nLines: offset {}, limit {}", offset.empty() ? "0" : offset, limit.empty() ? "?" : limit);
  }
  return out;
}

std::string RenderExecute(const Value& in) {
  std::string command = Scalar(in, {"command", "cmd"});
  std::string dir = Scalar(in, {"workdir", "dir", "cwd"});
  // Unlike RenderRead, this gives no generic JSON when nothing is found: the input part stays
  // empty and FormatToolCall shows the output alone.
  if (command.empty() && dir.empty()) return {};
  std::string out;
  // With no command after it, the blank line that ends this part is trimmed off by FormatToolCall.
  if (!dir.empty()) out += fmt::format("Directory: `{}`\n\n", dir);
  if (!command.empty()) out += fmt::format("`{}`", command);
  return out;
}

std::string RenderGlob(const Value& in) {
  std::vector<std::string> patterns = StringSliceValue(in, {"patterns", "glob_patterns"});
  // The single-pattern keys serve only when the list keys gave nothing; a plain string under
  // "patterns" has already become a list of one. The label below follows the count: two patterns
  // read "Patterns: `*.h`, `*.cc`".
  if (patterns.empty()) {
    std::string one = Scalar(in, {"glob_pattern", "pattern", "glob"});
    if (!one.empty()) patterns.push_back(one);
  }
  std::string path = Scalar(in, {"path", "dir", "directory"});
  std::vector<std::string> lines;
  if (!patterns.empty()) {
    lines.push_back(fmt::format("{}: {}", patterns.size() == 1 ? "Pattern" : "Patterns", FormatQuotedList(patterns)));
  }
  if (!path.empty()) lines.push_back(fmt::format("Path: `{}`", path));
  if (lines.empty()) return Generic(in);
  return kit::JoinTexts(lines, "\n");
}

std::string RenderSingleEdit(const Value& in) {
  std::string old_text = Scalar(in, {"old_str", "old_text", "old_string", "old"});
  std::string new_text = Scalar(in, {"new_str", "new_text", "new_string", "new"});
  // One empty side is still an edit: an insertion has only new text and a deletion only old text.
  // Both empty means that no edit was found at this level.
  if (old_text.empty() && new_text.empty()) return {};
  return kit::FormatDiffBlock(old_text, new_text);
}

// An edit at the top level wins, and the "edits" array is read only without one; its elements that
// are not objects or hold no edit are skipped. Nothing found gives an empty string rather than
// generic JSON, because RenderEdit may still have a path to show.
std::string RenderEdits(const Value& in) {
  std::string single = RenderSingleEdit(in);
  if (!single.empty()) return single;
  const Value* edits = in.IsObject() ? in.Find("edits") : nullptr;
  if (!edits || edits->type() != Type::Array) return {};
  std::vector<std::string> parts;
  for (const Value& e : edits->AsArray()) {
    if (e.type() != Type::Object) continue;
    std::string one = RenderSingleEdit(e);
    if (!one.empty()) parts.push_back(std::move(one));
  }
  return kit::JoinTexts(parts, "\n\n");
}

std::string RenderEdit(const Value& in) {
  std::string path = Scalar(in, kPathKeys);
  std::string edits = RenderEdits(in);
  if (path.empty() && edits.empty()) return Generic(in);
  std::string out;
  if (!path.empty()) out += fmt::format("Path: `{}`", path);
  if (!path.empty() && !edits.empty()) out += "\n\n";
  out += edits;
  return out;
}

std::string RenderWrite(const Value& in) {
  std::string path = Scalar(in, kPathKeys);
  std::string content = Scalar(in, {"content", "contents", "text", "data"});
  if (path.empty() && content.empty()) return Generic(in);
  std::string out;
  if (!path.empty()) out += fmt::format("Path: `{}`", path);
  if (!content.empty()) {
    if (!path.empty()) out += "\n\n";
    // The path also picks the fence's language; content without a path gets a fence with no
    // language.
    out += kit::CodeFence(path.empty() ? std::string() : kit::LanguageFromPath(path), content);
  }
  return out;
}

std::string RenderSkill(const Value& in) {
  std::string skill = Scalar(in, {"skill", "name"});
  if (skill.empty()) return Generic(in);
  return fmt::format("Skill: `{}`", skill);
}

std::string RenderWebFetch(const Value& in) {
  std::string url = Scalar(in, {"url", "uri"});
  std::string prompt = Scalar(in, {"prompt", "query"});
  if (url.empty() && prompt.empty()) return Generic(in);
  std::vector<std::string> lines;
  if (!url.empty()) lines.push_back(fmt::format("URL: `{}`", url));
  if (!prompt.empty()) lines.push_back(prompt);
  return kit::JoinTexts(lines, "\n");
}

std::string RenderApplyPatch(const Value& in) {
  std::string patch = Scalar(in, {"patch", "input"});
  if (patch.empty()) return Generic(in);
  return kit::CodeFence("diff", core::TrimSpace(patch));
}

std::string RenderTodoWrite(const Value& in) {
  const Value* todos = in.IsObject() ? in.Find("todos") : nullptr;
  if (todos && todos->type() == Type::String) {
    std::string t = core::TrimSpace(todos->AsString());
    if (t.empty()) return "Todo list unchanged";
    if (core::ASCIILower(t).starts_with("todo")) return t;
    return "Todo List:\n" + t;
  }
  if (todos && todos->type() == Type::Array && !todos->AsArray().empty()) {
    std::string out = "Todo List:\n";
    static const Value kEmpty = Value::NewObject();
    for (const Value& e : todos->AsArray()) {
      // An element that is not an object still takes a line, read from an empty object: the symbol
      // for an empty status and the placeholder description.
      const Value& item = e.type() == Type::Object ? e : kEmpty;
      std::string desc = core::TrimSpace(Scalar(item, {"description"}));
      out += fmt::format("- [{}] {}\n", kit::TodoSymbol(core::TrimSpace(Scalar(item, {"status"}))),
                         desc.empty() ? "(no description)" : desc);
    }
    return out;
  }
  return "Todo list unchanged";
}

// The result object of a tool, parsed with keys matched in any case.
std::optional<Value> ParseResultObject(const std::string& content) {
  auto v = encoding::Parse(content);
  // Malformed JSON and JSON of another type look the same to callers: RenderGenerateDroid then
  // shows the input alone, and FormatEditDiffOutput declines so that the output is printed as
  // text.
  if (!v.ok() || v->type() != Type::Object) return std::nullopt;
  return std::move(*v);
}

// ok is only ever cleared, never set, so one flag can cover several reads and be tested once after
// the last. A missing or null key gives an empty string and leaves ok alone; only a value of
// another type clears it.
std::string FoldString(const Value& obj, std::string_view key, bool& ok) {
  const Value* v = obj.FindFold(key);
  if (!v || v->type() == Type::Null) return {};
  if (v->type() != Type::String) {
    ok = false;
    return {};
  }
  return v->AsString();
}

std::string RenderGenerateDroid(const Value& in, const ToolCall& call) {
  std::string out;
  std::string desc = Scalar(in, {"description"});
  std::string loc = Scalar(in, {"location"});
  if (!desc.empty()) out += fmt::format("**Description:** {}\n", desc);
  if (!loc.empty()) out += fmt::format("**Location:** {}\n", loc);
  if (call.Result && !call.Result->Content.empty()) {
    if (auto obj = ParseResultObject(call.Result->Content)) {
      bool ok = true;
      std::string id = FoldString(*obj, "identifier", ok);
      std::string d = FoldString(*obj, "description", ok);
      std::string prompt = FoldString(*obj, "systemPrompt", ok);
      // One field of the wrong type drops all three, so the result is shown whole or not at all;
      // the lines taken from the input stay.
      if (ok) {
        if (!id.empty()) out += fmt::format("\n**Created:** `{}`\n", id);
        if (!d.empty()) out += fmt::format("\n> {}\n", d);
        if (!prompt.empty()) out += "\n**System Prompt:**\n\n" + prompt;
      }
    }
  }
  out = core::TrimSpace(out);
  if (out.empty()) return Generic(in);
  return out;
}

struct Question {
  std::string text;
  std::vector<std::string> options;
};

// There is at least one line even for empty text, and a final newline adds an empty last one:
// "a\n" gives "a" and "". Carriage returns stay on the lines; both callers trim them away.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Scans line by line with at most one question open. A question marker closes the open question
// and starts the next, and options go to the one that is open; options before the first question
// and lines without a marker are ignored. "1. [question] Which one?", "[option] A", "[option] B"
// give one question with two options.
std::vector<Question> ParseQuestionnaire(std::string_view text) {
  std::vector<Question> out;
  std::optional<Question> open;
  auto close = [&] {
    // A question without text is dropped together with its options.
    if (open && !open->text.empty()) out.push_back(std::move(*open));
    // Moving the question out leaves the optional engaged, so it has to be reset; otherwise later
    // options would still find a question open.
    open.reset();
  };
  for (const std::string& raw : SplitLines(text)) {
    std::string line = core::TrimSpace(raw);
    if (line.empty()) continue;
    // This marker may stand anywhere in the line, which lets numbering come before it, while
    // "[option]" must begin its line. The offsets 10 and 8 are the lengths of the two markers.
    if (size_t at = line.find("[question]"); at != std::string::npos) {
      close();
      open = Question{core::TrimSpace(std::string_view(line).substr(at + 10)), {}};
    } else if (line.starts_with("[option]") && open) {
      std::string opt = core::TrimSpace(std::string_view(line).substr(8));
      if (!opt.empty()) open->options.push_back(std::move(opt));
    }
  }
  // No marker follows the last question, so it is stored here.
  close();
  return out;
}

// Takes the lines that begin with "[answer]" in their order; all other lines and blank answers are
// skipped, so the list can be shorter than the list of questions.
std::vector<std::string> ParseAskUserAnswers(std::string_view content) {
  std::vector<std::string> out;
  for (const std::string& raw : SplitLines(content)) {
    std::string line = core::TrimSpace(raw);
    if (!line.starts_with("[answer]")) continue;
    std::string a = core::TrimSpace(std::string_view(line).substr(8));
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

std::string RenderAskUser(const Value& in, const ToolCall& call) {
  std::string questionnaire = Scalar(in, {"questionnaire", "questions"});
  if (questionnaire.empty()) return Generic(in);
  std::vector<Question> questions = ParseQuestionnaire(questionnaire);
  // Text without a usable question marker is shown as generic JSON, so that a questionnaire in
  // another form still appears.
  if (questions.empty()) return Generic(in);
  std::vector<std::string> answers;
  if (call.Result && !call.Result->Content.empty()) answers = ParseAskUserAnswers(call.Result->Content);
  std::string out;
  for (size_t i = 0; i < questions.size(); ++i) {
    if (i) out += "\n\n";
    out += fmt::format("**{}**\n\nOptions:\n", questions[i].text);
    for (const auto& o : questions[i].options) out += fmt::format("- {}\n", o);
  }
  // Answers are not matched to their questions: they stand together after the last one, as in
  // "**Answer:** A, C".
  if (!answers.empty()) out += "\n**Answer:** " + kit::JoinTexts(answers, ", ");
  return core::TrimSpace(out);
}

using Renderer = std::function<std::string(const Value&, const ToolCall&)>;

// Wraps a renderer that needs only the input, so it can share the table with those that also read
// the call's result.
Renderer Plain(std::string (*f)(const Value&)) {
  return [f](const Value& in, const ToolCall&) { return f(in); };
}

// Built on the first call and constant afterwards. The keys must be spelled as
// kit::NormalizeToolName returns them, since FormatToolInput looks up that form; an entry in
// another spelling would never be found.
const std::map<std::string, Renderer>& RendererTable() {
  static const std::map<std::string, Renderer> table = [] {
    std::map<std::string, Renderer> t;
    auto add = [&](std::initializer_list<const char*> names, Renderer r) {
      // Assignment replaces an earlier entry, so a name listed twice silently goes to the later
      // renderer.
      for (const char* n : names) t[n] = r;
    };
    add({"ls", "list", "listdir", "listdirectory"}, [](const Value& in, const ToolCall&) {
      return RenderFields(in, {{{"path", "dir", "directory", "directory_path", "target_directory"}, "Path"}});
    });
    add({"rg", "grep", "search", "ripgrep", "filesearch"}, [](const Value& in, const ToolCall&) {
      return RenderFields(in, {{{"pattern", "query", "search", "regex"}, "Pattern"},
                               {{"path", "dir", "directory", "cwd"}, "Path"},
                               {{"include", "glob", "glob_pattern"}, "Glob"}});
    });
    add({"cat", "read", "view", "readfile", "viewimage"}, Plain(RenderRead));
    add({"run", "bash", "exec", "shell", "command", "execute"}, Plain(RenderExecute));
    add({"glob"}, Plain(RenderGlob));
    add({"edit", "replace", "applyedit", "multiedit", "strreplace"}, Plain(RenderEdit));
    add({"write", "create", "addfile", "writefile", "createfile"}, Plain(RenderWrite));
    add({"skill"}, Plain(RenderSkill));
    add({"fetch", "fetchurl", "webfetch"}, Plain(RenderWebFetch));
    add({"searchweb", "websearch", "googlewebsearch"}, [](const Value& in, const ToolCall&) {
      return RenderFields(in, {{{"query", "q", "search", "prompt"}, "Query"},
                               {{"category"}, "Category"},
                               {{"type"}, "Type"},
                               {{"numResults", "num_results", "limit"}, "Results"},
                               {{"includeDomains", "include_domains"}, "Include domains", true},
                               {{"excludeDomains", "exclude_domains"}, "Exclude domains", true}});
    });
    add({"askuser", "askuserquestion"}, RenderAskUser);
    add({"todowrite"}, Plain(RenderTodoWrite));
    add({"applypatch"}, Plain(RenderApplyPatch));
    add({"generatedroid"}, RenderGenerateDroid);
    return t;
  }();
  return table;
}

// No value means that the content is not a usable diff, and FormatToolOutput then prints it as
// ordinary text. One entry that is not an object, or has a type or content that is not a string,
// gives up the whole diff, whereas an entry of an unknown type is only left out.
std::optional<std::string> FormatEditDiffOutput(const std::string& content) {
  // Spares ordinary text a parse. It counts on the caller having trimmed the content, as a leading
  // space would hide the brace.
  if (content.empty() || content[0] != '{') return std::nullopt;
  auto obj = ParseResultObject(content);
  if (!obj) return std::nullopt;
  const Value* lines = obj->FindFold("diffLines");
  if (!lines || lines->type() != Type::Array || lines->AsArray().empty()) return std::nullopt;
  std::string out;
  for (const Value& l : lines->AsArray()) {
    if (l.type() != Type::Object) return std::nullopt;
    bool ok = true;
    std::string type = FoldString(l, "type", ok);
    std::string text = FoldString(l, "content", ok);
    if (!ok) return std::nullopt;
    // The entry's type becomes the diff's first column: type "removed" with content "x = 1" gives
    // "-x = 1".
    const char* prefix = type == "added" ? "+" : type == "removed" ? "-" : type == "unchanged" ? " " : nullptr;
    if (!prefix) continue;
    out += prefix;
    out += text;
    out += '\n';
  }
  return kit::CodeFence("diff", core::TrimRightBytes(out, "\n"));
}

}  // namespace

// Gives the renderers an object or null. A missing input becomes an empty object, and a bare value
// is wrapped as its JSON text under "raw", so the string ls arrives as "ls" with its quotes.
Value DecodeInput(const std::optional<Value>& raw) {
  if (!raw) return Value::NewObject();
  if (raw->type() == Type::Object || raw->type() == Type::Null) return *raw;
  encoding::EncodeOptions opts;
  opts.escape_html = false;
  Value out = Value::NewObject();
  out.Set("raw", encoding::Encode(*raw, opts));
  return out;
}

// Independent of RendererTable: an alias added there gets its own rendering but stays "generic"
// until it is listed here too.
std::string ToolType(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"ls", "search"},    {"glob", "search"}, {"grep", "search"},  {"websearch", "search"},
      {"edit", "write"},   {"create", "write"}, {"read", "read"},    {"fetchurl", "read"},
      {"execute", "shell"}, {"todowrite", "task"},
  };
  auto it = types.find(kit::NormalizeToolName(name));
  return it == types.end() ? "generic" : it->second;
}

std::string FormatToolInput(const ToolCall& call) {
  Value in = DecodeInput(call.Input);
  const auto& table = RendererTable();
  auto it = table.find(kit::NormalizeToolName(call.Name));
  if (it == table.end()) return Generic(in);
  return it->second(in, call);
}

std::string FormatToolOutput(const ToolCall& call) {
  if (!call.Result) return {};
  const std::string name = kit::NormalizeToolName(call.Name);
  // The input renderers of these tools draw on the result themselves; giving it here as well would
  // show it twice.
  if (name == "askuser" || name == "askuserquestion" || name == "generatedroid") return {};
  std::string content = core::TrimSpace(call.Result->Content);
  if (content.empty()) return {};
  // The diff replaces the labelled output altogether. Only the name "edit" is tried, and a result
  // in any other form falls through to the text below.
  if (name == "edit") {
    if (auto diff = FormatEditDiffOutput(content)) return *diff;
  }
  const char* label = call.Result->IsError ? "Output (error)" : "Output";
  // One line stays beside its label, as in "Output: done"; longer output goes into a fence that
  // keeps its line breaks.
  if (content.find('\n') == std::string::npos) return fmt::format("{}: {}", label, content);
  return std::string(label) + ":\n" + kit::CodeFence("text", content);
}

// A null call gives an empty string. The blank line goes in only between two non-empty parts, so a
// call with just one of them carries no stray spacing.
std::string FormatToolCall(const ToolCall* call) {
  if (!call) return {};
  std::string in = core::TrimSpace(FormatToolInput(*call));
  std::string out = core::TrimSpace(FormatToolOutput(*call));
  std::string joined = in;
  if (!in.empty() && !out.empty()) joined += "\n\n";
  joined += out;
  return core::TrimSpace(joined);
}

// A null pointer and an empty list both give an empty string, without a heading. The status shows
// twice, as the symbol in front and as lower-case text at the end: "In_Progress" closes its line
// with "(in_progress)".
std::string FormatTodoUpdate(const std::vector<TodoItem>* items) {
  if (!items || items->empty()) return {};
  std::string out = "Todo Update:\n";
  for (const TodoItem& t : *items) {
    std::string desc = core::TrimSpace(t.Description);
    out += fmt::format("- [{}] {} ({})\n", kit::TodoSymbol(t.Status), desc.empty() ? "(no description)" : desc,
                       core::ASCIILower(core::TrimSpace(t.Status)));
  }
  return core::TrimRightBytes(std::move(out), "\n");
}

}  // namespace vellumark::providers::droidcli
