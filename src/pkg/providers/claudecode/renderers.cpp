/*
 * Turns the input of a tool call into Markdown and cleans up the text of tool results. A caller
 * looks up a formatter by tool name and calls it with the input, whose "_cwd" member serves to
 * shorten file paths. Formatters read members through typed helpers, so a missing or wrongly typed
 * member drops its part of the output instead of failing. The clean-up functions work on plain
 * text and do not depend on the formatters. The only shared state is the lookup table, built on
 * first use and not changed afterwards.
 */
#include "pkg/providers/claudecode/renderers.h"

#include <fmt/core.h>

#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/toolmd.h"
#include "pkg/providers/claudecode/records.h"

namespace vellumark::providers::claudecode {

namespace {

// A non-empty string member, else nullptr.
const std::string* NonEmpty(const Value& obj, std::string_view key) {
  // Absent, wrongly typed and empty members all give nullptr, so callers need a single test before
  // they print a part. The pointer refers into obj and lasts no longer than it does.
  const std::string* s = StrField(obj, key);
  return s && !s->empty() ? s : nullptr;
}

const std::unordered_map<std::string_view, ToolFormatter>& Formatters() {
  // The table is allocated once and not freed, so pointers into it stay valid even while the
  // program shuts down. Its keys are views of string literals, which live as long. Glob shares the
  // Grep formatter, and the two web entries are closures made by FormatWebTool for different input
  // keys.
  static const auto* table = new std::unordered_map<std::string_view, ToolFormatter>{
      {"Bash", FormatBashTool},
      {"Write", FormatWriteTool},
      {"Read", FormatReadTool},
      {"Grep", FormatGrepTool},
      {"Glob", FormatGrepTool},
      {"MultiEdit", FormatMultiEditTool},
      {"TodoWrite", FormatTodoWriteTool},
      {"AskUserQuestion", FormatAskUserQuestionTool},
      {"WebFetch", FormatWebTool("url")},
      {"WebSearch", FormatWebTool("query")},
  };
  return *table;
}

}  // namespace

const ToolFormatter* FindToolFormatter(std::string_view name) {
  const auto& t = Formatters();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

// A path that normalizing leaves as it was is returned without a prefix. Otherwise "./" is put in
// front: if "/w/src/a.cpp" normalizes to "src/a.cpp", the result is "./src/a.cpp". The working
// directory itself, ".", becomes "./" and not "./.".
std::string MakeRelativePath(std::string_view path, std::string_view cwd) {
  std::string r = kit::NormalizePath(path, cwd);
  if (r == path) return std::string(path);
  if (r == ".") return "./";
  return "./" + r;
}

std::string FormatBashTool(std::string_view, const Value& input, std::string_view description) {
  std::string out;
  if (!description.empty()) out.append(description).push_back('\n');
  if (const std::string* cmd = NonEmpty(input, "command")) {
    out.push_back('\n');
    // Inline code cannot show line breaks, so a command with a line feed goes into a fenced block
    // instead.
    if (cmd->find('\n') == std::string::npos) {
      out.push_back('`');
      out.append(*cmd);
      out.push_back('`');
    } else {
      out.append(kit::CodeFence("bash", *cmd));
    }
  }
  return out;
}

std::string FormatWriteTool(std::string_view, const Value& input, std::string_view description) {
  std::string out;
  if (!description.empty()) out.append(description).push_back('\n');
  // StrField is used here, not NonEmpty, so writing an empty file still shows a code block.
  // Without a file_path the language is derived from an empty path.
  if (const std::string* content = StrField(input, "content")) {
    out.push_back('\n');
    out.append(kit::CodeFence(kit::LanguageFromPath(StrOr(input, "file_path")), *content));
  }
  return out;
}

// Each part brings its own leading blank, so the result can follow other text on the same line,
// and with neither path nor description it is empty.
std::string FormatReadTool(std::string_view, const Value& input, std::string_view description) {
  std::string out;
  if (const std::string* p = NonEmpty(input, "file_path")) {
    out.append(" `").append(MakeRelativePath(*p, StrOr(input, "_cwd"))).push_back('`');
  }
  if (!description.empty()) out.append(" ").append(description);
  return out;
}

// Shows the file path and description only; the edits in the input are not rendered.
std::string FormatMultiEditTool(std::string_view name, const Value& input, std::string_view description) {
  return FormatReadTool(name, input, description);
}

std::string FormatGrepTool(std::string_view, const Value& input, std::string_view description) {
  std::string out;
  if (const std::string* p = NonEmpty(input, "path")) {
    out.append(" path `").append(MakeRelativePath(*p, StrOr(input, "_cwd"))).push_back('`');
  }
  if (const std::string* p = NonEmpty(input, "pattern")) out.append(" pattern `").append(*p).push_back('`');
  if (const std::string* p = NonEmpty(input, "include")) out.append(" include `").append(*p).push_back('`');
  if (!description.empty()) out.append(" ").append(description);
  return out;
}

ToolFormatter FormatWebTool(std::string key) {
  // The closure owns its copy of the key, so the formatter stays usable after this call returns.
  return [key = std::move(key)](std::string_view, const Value& input, std::string_view description) {
    std::string out;
    if (const std::string* v = NonEmpty(input, key)) out.append(" `").append(*v).push_back('`');
    if (!description.empty()) out.append(" ").append(description);
    return out;
  };
}

std::string FormatTodoWriteTool(std::string_view, const Value& input, std::string_view) {
  const Value* todos = ArrField(input, "todos");
  // Returning here avoids a heading with no tasks under it, which FormatTodoList would give for an
  // empty array.
  if (!todos || todos->Empty()) return "";
  return FormatTodoList(*todos);
}

std::string FormatTodoList(const Value& todos) {
  std::string out = "**Agent task list:**\n";
  if (!todos.IsArray()) return out;
  for (const Value& item : todos.AsArray()) {
    if (!item.IsObject()) continue;
    const std::string* status = StrField(item, "status");
    const std::string* priority = StrField(item, "priority");
    // Absent or non-string values fall back to pending and medium. An unknown status text also
    // gets the open box, but an unknown priority text gets no symbol.
    std::string_view st = status ? std::string_view(*status) : "pending";
    std::string_view pr = priority ? std::string_view(*priority) : "medium";
    std::string_view box = st == "completed" ? "- [X]" : st == "in_progress" ? "- [\u26A1]" : "- [ ]";
    std::string_view sym = pr == "high"     ? "\U0001F525"
                           : pr == "medium" ? "\U0001F321\uFE0F"
                           : pr == "low"    ? "\u2744\uFE0F"
                                            : "";
    out.append(box).push_back(' ');
    out.append(sym).push_back(' ');
    out.append(StrOr(item, "content")).push_back('\n');
  }
  return out;
}

// A question without text is skipped along with its options, and an option without a label is
// skipped alone. A question that has no options is still printed.
std::string FormatAskUserQuestionTool(std::string_view, const Value& input, std::string_view) {
  const Value* questions = ArrField(input, "questions");
  if (!questions || questions->Empty()) return "";
  std::string out;
  const auto& list = questions->AsArray();
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& q = list[i];
    if (!q.IsObject()) continue;
    const std::string* text = NonEmpty(q, "question");
    if (!text) continue;
    if (i > 0) out.push_back('\n');
    if (IsTrue(q, "multiSelect")) {
      out.append(fmt::format("**{}** _(select multiple)_\n", *text));
    } else {
      out.append(fmt::format("**{}**\n", *text));
    }
    const Value* options = ArrField(q, "options");
    if (!options || options->Empty()) continue;
    out.append("\nOptions:\n");
    for (const Value& o : options->AsArray()) {
      if (!o.IsObject()) continue;
      const std::string* label = NonEmpty(o, "label");
      if (!label) continue;
      if (const std::string* d = NonEmpty(o, "description")) {
        out.append(fmt::format("- **{}** - {}\n", *label, *d));
      } else {
        out.append(fmt::format("- **{}**\n", *label));
      }
    }
  }
  return out;
}

std::string StripSystemReminders(std::string_view text) {
  static constexpr std::string_view kOpen = "<system-reminder>";
  static constexpr std::string_view kClose = "</system-reminder>";
  std::string out;
  size_t pos = 0;
  if (text.find(kOpen) == std::string_view::npos) {
    out.assign(text);
  } else {
    out.reserve(text.size());
    for (;;) {
      size_t open = text.find(kOpen, pos);
      if (open == std::string_view::npos) break;
      size_t close = text.find(kClose, open + kOpen.size());
      // An opening tag that is never closed is ordinary text: the loop stops and the rest is
      // copied from pos, so no output is lost to a cut-off reminder.
      if (close == std::string_view::npos) break;
      out.append(text.substr(pos, open - pos));
      pos = close + kClose.size();
    }
    out.append(text.substr(pos));
  }
  // The trimmed view is a prefix of out, so its size is the new length. This also runs when the
  // text held no reminder.
  out.resize(core::TrimRightBytes(out, " \t\n").size());
  return out;
}

std::string StripANSIEscapeSequences(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char* esc = static_cast<const char*>(std::memchr(text.data() + i, '\x1b', text.size() - i));
    if (!esc) {
      out.append(text.substr(i));
      break;
    }
    size_t e = static_cast<size_t>(esc - text.data());
    out.append(text.substr(i, e - i));
    std::string_view rest = text.substr(e + 1);
    // Only the exact sequences for bold on and off become "**". A combined one such as "[1;31m"
    // falls through to the general case below and is dropped without a marker.
    if (rest.starts_with("[1m")) {
      out.append("**");
      i = e + 4;
      continue;
    }
    if (rest.starts_with("[22m")) {
      out.append("**");
      i = e + 5;
      continue;
    }
    if (!rest.empty() && rest[0] == '[') {
      // Steps over digits and semicolons after the bracket. For "[0;31m" k stops at 5, on the m,
      // and i becomes e + 7: the escape byte plus six characters.
      size_t k = 1;
      while (k < rest.size() && ((rest[k] >= '0' && rest[k] <= '9') || rest[k] == ';')) ++k;
      if (k < rest.size() && rest[k] == 'm') {
        i = e + 1 + k + 1;
        continue;
      }
    }
    // Not a colour sequence, so the escape byte is kept and the scan goes on right after it.
    // Moving i past it is what lets the loop advance.
    out.push_back('\x1b');
    i = e + 1;
  }
  return out;
}

// Expects pairs of the form "question"="answer" after the first colon, blank and quote. The text
// `: "Q1"="A", "Q2"="B". You can now continue` gives "A, B". Pieces without the "=" mark are
// skipped, and text without the opening mark gives an empty string.
std::string ParseAskUserQuestionAnswer(std::string_view text) {
  size_t start = text.find(": \"");
  if (start == std::string_view::npos) return "";
  start += 2;  // at the double quote
  size_t end = text.find(". You can now continue");
  if (end == std::string_view::npos) end = text.size();
  // The closing phrase is searched from the start of the text, so it may lie before the first
  // pair; the subtraction below would then wrap around.
  if (end < start) return "";
  std::string_view body = text.substr(start, end - start);
  std::string out;
  bool any = false;
  size_t pos = 0;
  for (;;) {
    size_t sep = body.find(", \"", pos);
    std::string_view piece = body.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    if (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    size_t eq = piece.find("\"=\"");
    if (eq != std::string_view::npos) {
      std::string_view answer = piece.substr(eq + 3);
      if (!answer.empty() && answer.back() == '"') answer.remove_suffix(1);
      if (any) out.append(", ");
      out.append(answer);
      any = true;
    }
    if (sep == std::string_view::npos) break;
    // Skips the comma, blank and opening quote, so later pieces start inside the question. Only
    // the first piece still has a quote to remove.
    pos = sep + 3;
  }
  return out;
}

}  // namespace vellumark::providers::claudecode
