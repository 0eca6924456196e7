/*
 * Turns a tool call's JSON input and text output into Markdown and gathers the paths that the
 * input mentions. Input goes through a table from tool name to renderer, and a renderer that finds
 * none of the fields it relies on falls back to the generic JSON form. Output is first tried
 * against known forms, JSON records after a lead text or a marked diff block; there an empty
 * string means "not this form", and the plain output block is the last resort. A full call joins
 * the two halves. The only shared state is the renderer table, built on first use and only read
 * afterwards.
 */
#include "pkg/providers/antigravitycli/renderers.h"

#include <fmt/core.h>

#include <algorithm>

#include "pkg/core/strings.h"
#include "pkg/providers/antigravitycli/store.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::antigravitycli {

using encoding::Type;
using encoding::Value;

namespace {

// The keys are alternative spellings of one field. Callers test the result with empty(), so a
// missing field and an empty one are handled alike.
std::string SV(const Value& in, std::initializer_list<std::string_view> keys) { return kit::StringValue(in, keys); }

std::string Generic(const Value& in) { return kit::RenderGenericJSON(in, {"toolAction", "toolSummary"}); }

using kit::JoinNonEmpty;

// Null covers a non-object, a missing key and a value of another type, so callers need one check
// before AsArray(). The pointer refers into `in` and must not outlive it.
const Value* List(const Value& in, std::string_view key) {
  if (in.type() != Type::Object) return nullptr;
  const Value* v = in.Find(key);
  return v && v->type() == Type::Array ? v : nullptr;
}

// Either field is enough on its own. With CommandLine "ls" and Cwd "/a" the result is "Directory:
// `/a`", a blank line, then "`ls`".
std::string RunCommand(const Value& in) {
  std::string cmd = SV(in, {"CommandLine"}), dir = SV(in, {"Cwd"});
  if (cmd.empty() && dir.empty()) return Generic(in);
  std::string out;
  if (!dir.empty()) out = fmt::format("Directory: `{}`\n\n", StripFileURI(dir));
  if (!cmd.empty()) out += "`" + cmd + "`";
  return out;
}

// Shared by the file view and directory listing entries of the table, which differ only in the key
// they pass.
std::string PathLabel(const Value& in, std::initializer_list<std::string_view> keys) {
  std::string p = SV(in, keys);
  if (p.empty()) return Generic(in);
  return fmt::format("Path: `{}`", StripFileURI(p));
}

std::string Grep(const Value& in) {
  std::vector<std::string> lines;
  if (auto q = SV(in, {"Query"}); !q.empty()) lines.push_back("Pattern: `" + q + "`");
  if (auto p = SV(in, {"SearchPath"}); !p.empty()) lines.push_back("Path: `" + StripFileURI(p) + "`");
  if (lines.empty()) return Generic(in);
  return JoinNonEmpty(lines, "\n");
}

std::string WebSearch(const Value& in) {
  std::string q = SV(in, {"query"});
  if (q.empty()) return Generic(in);
  // The query is shown in lower case: "Rust ABI" becomes "rust abi". Taking each char as unsigned
  // keeps bytes above 0x7F from turning negative, which std::tolower does not allow.
  std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return std::tolower(c); });
  return "Query: `" + q + "`";
}

std::string WebFetch(const Value& in) {
  std::string url = SV(in, {"Url"}), prompt = SV(in, {"Prompt"});
  if (url.empty() && prompt.empty()) return Generic(in);
  // A missing half is passed as "" and dropped by the join, so a prompt without a URL does not
  // start with an empty line.
  return JoinNonEmpty({url.empty() ? "" : "URL: `" + url + "`", prompt}, "\n");
}

// One list of spellings for Write, Edit and MultiEdit; a new spelling added here reaches all
// three.
std::string WritePath(const Value& in) { return SV(in, {"TargetFile", "file_path", "path", "file"}); }

std::string Write(const Value& in) {
  std::string path = WritePath(in);
  std::string content = SV(in, {"CodeContent", "content", "contents", "text", "data"});
  if (path.empty() && content.empty()) return Generic(in);
  std::string shown = StripFileURI(path);
  std::string out;
  if (!path.empty()) out = "Path: `" + shown + "`";
  if (!content.empty()) {
    if (!out.empty()) out += "\n\n";
    // The language is taken from the path after the file URI is removed, the same text that is
    // shown to the reader.
    out += kit::CodeFence(kit::LanguageFromPath(shown), content);
  }
  return out;
}

std::string Edit(const Value& in) {
  std::string path = WritePath(in);
  std::string o = SV(in, {"TargetContent", "old_str", "old_text", "old_string", "old"});
  std::string n = SV(in, {"ReplacementContent", "new_str", "new_text", "new_string", "new"});
  std::string out;
  if (!path.empty()) out = "Path: `" + StripFileURI(path) + "`";
  // One empty side is still a change: an empty `o` is a pure insertion and an empty `n` a pure
  // deletion. The diff is left out only when both are empty.
  if (!o.empty() || !n.empty()) {
    if (!out.empty()) out += "\n\n";
    out += kit::FormatDiffBlock(o, n);
  }
  return out.empty() ? Generic(in) : out;
}

// Gives the path, the instruction and one diff block per chunk, with blank lines between them. The
// generic form is used only when all three parts come out empty, so a call with just an
// instruction still renders.
std::string MultiEdit(const Value& in) {
  std::string path = WritePath(in);
  std::string instruction = core::TrimSpace(SV(in, {"Instruction"}));
  std::vector<std::string> blocks;
  if (const Value* chunks = List(in, "ReplacementChunks")) {
    for (const Value& c : chunks->AsArray()) {
      // A malformed chunk is passed over so that the other chunks still show.
      if (c.type() != Type::Object) continue;
      std::string o = SV(c, {"TargetContent"}), n = SV(c, {"ReplacementContent"});
      if (!o.empty() || !n.empty()) blocks.push_back(kit::FormatDiffBlock(o, n));
    }
  }
  std::string out = JoinNonEmpty({path.empty() ? "" : "Path: `" + StripFileURI(path) + "`", instruction,
                                  JoinNonEmpty(blocks, "\n\n")},
                                 "\n\n");
  return out.empty() ? Generic(in) : out;
}

std::string GenerateImage(const Value& in) {
  std::string prompt = core::TrimSpace(SV(in, {"Prompt", "prompt"}));
  std::string name = SV(in, {"ImageName", "name"});
  std::string ratio = SV(in, {"AspectRatio", "aspect_ratio"});
  // An aspect ratio alone does not count as content. The ratio-only branch below is therefore
  // reached only when there is a prompt but no name.
  if (prompt.empty() && name.empty()) return Generic(in);
  std::string first;
  if (!name.empty() && !ratio.empty()) {
    first = fmt::format("Image: `{}` (aspect ratio `{}`)", name, ratio);
  } else if (!name.empty()) {
    first = fmt::format("Image: `{}`", name);
  } else if (!ratio.empty()) {
    first = fmt::format("Aspect ratio: `{}`", ratio);
  }
  return JoinNonEmpty({first, prompt.empty() ? "" : "Prompt: " + prompt}, "\n\n");
}

// Each part adds its separator only when something stands before it. Name "a" with description "b"
// gives "Subagent: `a` — b", while the description alone gives just "b".
std::string DefineSubagent(const Value& in) {
  std::string name = SV(in, {"name"});
  std::string desc = core::TrimSpace(SV(in, {"description"}));
  std::string sys = core::TrimSpace(SV(in, {"system_prompt"}));
  if (name.empty() && desc.empty() && sys.empty()) return Generic(in);
  std::string out;
  if (!name.empty()) out = "Subagent: `" + name + "`";
  if (!desc.empty()) out += (out.empty() ? "" : " — ") + desc;
  // The explicit std::string is needed because both the conditional and the literal are C strings,
  // which cannot be added to each other. Quoting every line keeps a prompt of many lines visibly
  // apart from the text around it.
  if (!sys.empty()) out += (out.empty() ? "" : "\n\n") + std::string("System prompt:\n") + Blockquote(sys);
  return out;
}

std::string InvokeSubagent(const Value& in) {
  const Value* list = List(in, "Subagents");
  if (!list || list->AsArray().empty()) return Generic(in);
  std::string out = fmt::format("Invoking {} subagent(s):\n", list->AsArray().size());
  for (const Value& e : list->AsArray()) {
    if (e.type() != Type::Object) continue;
    std::string type_name = SV(e, {"TypeName", "type_name"});
    std::string label = SV(e, {"Role", "role"});
    // The role is the preferred label, with the type name as the stand-by. The type is repeated in
    // the details only when it differs: role "Tester" with type "qa" gives "- **Tester** (`qa`)",
    // and type "qa" alone gives "- **qa**".
    if (label.empty()) label = type_name;
    std::string line = "- **" + label + "**";
    std::vector<std::string> details;
    if (!type_name.empty() && type_name != label) details.push_back("`" + type_name + "`");
    if (std::string m = SV(e, {"Model", "model"}); !m.empty()) details.push_back("model `" + m + "`");
    if (!details.empty()) line += " (" + JoinNonEmpty(details, ", ") + ")";
    if (std::string p = core::TrimSpace(SV(e, {"Prompt", "prompt"})); !p.empty()) line += ": " + p;
    out += line + "\n";
  }
  return core::TrimRightBytes(std::move(out), "\n");
}

// Each key may hold one string or an array of strings; both are flattened into one list after
// `label`. Action "stop" with TaskId "t1" and label "Task" gives "Action: `stop`" and, on the next
// line, "Task: `t1`".
std::string Manage(const Value& in, std::string_view label, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> lines;
  if (std::string a = SV(in, {"Action", "action"}); !a.empty()) lines.push_back("Action: `" + a + "`");
  std::vector<std::string> items;
  // The keys are looked up with Find directly, not through List, because a bare string must count
  // as well; hence the separate check for an object.
  if (in.type() == Type::Object) {
    for (auto k : keys) {
      const Value* v = in.Find(k);
      if (!v) continue;
      if (v->IsString() && !v->AsString().empty()) items.push_back("`" + v->AsString() + "`");
      if (v->type() == Type::Array) {
        for (const Value& e : v->AsArray()) {
          if (e.IsString() && !e.AsString().empty()) items.push_back("`" + e.AsString() + "`");
        }
      }
    }
  }
  if (!items.empty()) lines.push_back(fmt::format("{}: {}", label, JoinNonEmpty(items, ", ")));
  if (lines.empty()) return Generic(in);
  return JoinNonEmpty(lines, "\n");
}

std::string SendMessage(const Value& in) {
  std::string to = SV(in, {"Recipient", "recipient", "to"});
  std::string msg = core::TrimSpace(SV(in, {"Message", "message", "text"}));
  if (to.empty() && msg.empty()) return Generic(in);
  return JoinNonEmpty({to.empty() ? "" : "To: `" + to + "`", msg}, "\n\n");
}

std::string Schedule(const Value& in) {
  std::string dur = SV(in, {"DurationSeconds", "duration_seconds", "duration"});
  std::string prompt = core::TrimSpace(SV(in, {"Prompt", "prompt"}));
  std::string cond = SV(in, {"TimerCondition", "timer_condition", "condition"});
  // A condition by itself falls back to the generic form, since it is only shown as a suffix of
  // the timer. Duration "90" with condition "idle" gives "Timer: 90s (condition: `idle`)".
  if (dur.empty() && prompt.empty()) return Generic(in);
  std::string first;
  if (!dur.empty()) {
    first = "Timer: " + dur + "s";
    if (!cond.empty()) first += " (condition: `" + cond + "`)";
  }
  return JoinNonEmpty({first, prompt.empty() ? "" : "Prompt: " + prompt}, "\n\n");
}

// Writes each question in bold with its options as a list below. Entries that are not objects or
// have no question text are skipped, and if that leaves nothing the generic form is used.
std::string AskQuestion(const Value& in) {
  const Value* list = List(in, "questions");
  if (!list || list->AsArray().empty()) return Generic(in);
  std::string out;
  const auto& arr = list->AsArray();
  for (size_t i = 0; i < arr.size(); ++i) {
    const Value& e = arr[i];
    if (e.type() != Type::Object) continue;
    std::string q = core::TrimSpace(SV(e, {"question"}));
    if (q.empty()) continue;
    // The previous question already ended its last line, so this one extra newline makes the blank
    // line between two questions.
    if (i > 0) out += "\n";
    out += "**" + q + "**";
    const Value* multi = e.Find("is_multi_select");
    // The type is checked before AsBool(), so a flag stored as anything but a JSON boolean counts
    // as not set.
    if (multi && multi->type() == Type::Bool && multi->AsBool()) out += " _(select multiple)_";
    out += "\n";
    if (const Value* opts = List(e, "options")) {
      for (const Value& o : opts->AsArray()) {
        if (o.IsString()) out += "- " + o.AsString() + "\n";
      }
    }
  }
  out = core::TrimRightBytes(std::move(out), "\n");
  return out.empty() ? Generic(in) : out;
}

// Keys are lower case without separators, the same form in which OutputAfter compares normalized
// names; a new entry should follow it. The table is allocated once and deliberately not destroyed,
// so it stays usable while other statics are torn down at exit. Initialization of a local static
// is thread-safe.
const kit::ToolInputRenderers& Renderers() {
  static const auto* t = new kit::ToolInputRenderers{
      {"runcommand", RunCommand},
      {"viewfile", [](const Value& in) { return PathLabel(in, {"AbsolutePath"}); }},
      {"listdir", [](const Value& in) { return PathLabel(in, {"DirectoryPath"}); }},
      {"grepsearch", Grep},
      {"searchweb", WebSearch},
      {"readurlcontent", WebFetch},
      {"writetofile", Write},
      {"replacefilecontent", Edit},
      {"multireplacefilecontent", MultiEdit},
      {"generateimage", GenerateImage},
      {"definesubagent", DefineSubagent},
      {"invokesubagent", InvokeSubagent},
      {"managetask", [](const Value& in) { return Manage(in, "Task", {"TaskId"}); }},
      {"managesubagents", [](const Value& in) { return Manage(in, "Conversations", {"ConversationIds"}); }},
      {"sendmessage", SendMessage},
      {"schedule", Schedule},
      {"askquestion", AskQuestion},
      {"listpermissions", [](const Value&) { return std::string(); }},
  };
  return *t;
}

// The lead text and the JSON objects after it; false when none is found.
bool SplitLeadJSON(const std::string& text, std::string& lead, std::vector<Value>& objects) {
  // Finds the first line whose first non-blank character opens an object or array; a bracket later
  // in a line does not count. For "Created:\n{...}" the newline is at 8, so `start` becomes 9 and
  // the lead is "Created:".
  size_t start = std::string::npos;
  // `pos` may equal the size after a final newline. substr accepts that position and yields an
  // empty line, and the missing newline then ends the loop.
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    std::string t = core::TrimSpace(std::string_view(text).substr(pos, nl == std::string::npos ? nl : nl - pos));
    if (!t.empty() && (t[0] == '{' || t[0] == '[')) {
      start = pos;
      break;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (start == std::string::npos) return false;
  lead = core::TrimSpace(std::string_view(text).substr(0, start));
  std::string_view rest = std::string_view(text).substr(start);
  // A stream of JSON values: each is cut at the end of its balanced
  // brackets and read on its own; reading stops at the first bad one.
  size_t i = 0;
  while (true) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i >= rest.size()) break;
    size_t end = i;
    // Finds the closing bracket by depth, ignoring brackets inside strings. In {"a":"}"} the brace
    // at index 6 is in a string and the one at 8 closes, so `end` becomes 9. The two bracket kinds
    // share one counter; a mismatched pair is left for the parser to reject.
    if (rest[i] == '{' || rest[i] == '[') {
      int depth = 0;
      bool in_str = false;
      for (; end < rest.size(); ++end) {
        char c = rest[end];
        if (in_str) {
          // Skips the escaped character, so that \" does not end the string.
          if (c == '\\') ++end;
          else if (c == '"') in_str = false;
          continue;
        }
        if (c == '"') in_str = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) break;
      }
      // The value was cut off before its brackets closed. Objects read so far are kept. The test
      // is >= because a trailing backslash can push `end` one past the size.
      if (end >= rest.size()) break;
      ++end;
    } else {
      while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    }
    auto v = encoding::Parse(rest.substr(i, end - i));
    if (!v) break;
    if (v->type() == Type::Object) objects.push_back(std::move(*v));
    if (v->type() == Type::Array) {
      // Arrays are opened one level deep, so [{...},{...}] and two separate objects give the same
      // records. Elements that are not objects are dropped.
      for (Value& e : v->AsArray()) {
        if (e.type() == Type::Object) objects.push_back(std::move(e));
      }
    }
    i = end;
  }
  // Text that looked like JSON but gave no object also returns false, and the callers then treat
  // it as ordinary output.
  return !objects.empty();
}

std::string JoinOutput(const std::string& lead, const std::vector<std::string>& lines) {
  return fmt::format("Output: {}\n{}", lead, JoinNonEmpty(lines, "\n"));
}

// Lists the conversation IDs found in the records. "Created:" followed by {"conversationId":"c1"}
// gives "Output: Created:" and, below it, "- conversation `c1`". Without any ID it returns "",
// which lets OutputAfter try the next form.
std::string InvokeSubagentOutput(const std::string& text) {
  std::string lead;
  std::vector<Value> objs;
  if (!SplitLeadJSON(text, lead, objs)) return "";
  std::vector<std::string> lines;
  for (const Value& o : objs) {
    if (std::string id = SV(o, {"conversationId"}); !id.empty()) lines.push_back("- conversation `" + id + "`");
  }
  if (lines.empty()) return "";
  return JoinOutput(lead.empty() ? "Created subagents:" : lead, lines);
}

// Each record may carry a `spec` naming the subagent and a `result` holding its conversation. Role
// "Tester", type "qa" and conversation "c1" give "- **Tester** (`qa`) — conversation `c1`". Either
// part may be missing, but a record with no label and no conversation gets no line.
std::string ManageSubagentsOutput(const std::string& text) {
  std::string lead;
  std::vector<Value> objs;
  if (!SplitLeadJSON(text, lead, objs)) return "";
  std::vector<std::string> lines;
  for (const Value& o : objs) {
    // Find can be called without a type check because SplitLeadJSON hands over objects only.
    const Value* spec = o.Find("spec");
    const Value* result = o.Find("result");
    std::string role, type_name, conv;
    if (spec && spec->type() == Type::Object) {
      role = SV(*spec, {"role"});
      type_name = SV(*spec, {"typeName"});
    }
    if (result && result->type() == Type::Object) conv = SV(*result, {"conversationId"});
    std::string label = role.empty() ? type_name : role;
    if (label.empty() && conv.empty()) continue;
    std::string line = "- ";
    if (!label.empty()) line += "**" + label + "**";
    if (!type_name.empty() && type_name != label) line += " (`" + type_name + "`)";
    if (!conv.empty()) line += std::string(label.empty() ? "" : " — ") + "conversation `" + conv + "`";
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return "";
  return JoinOutput(lead.empty() ? "Active subagents:" : lead, lines);
}

// Shows just the text between the first start marker and the first end marker; text outside them
// is not included. Missing markers, an end before the start or a blank body give "".
std::string DiffBlockOutput(std::string_view text) {
  static constexpr std::string_view kStart = "[diff_block_start]", kEnd = "[diff_block_end]";
  size_t s = text.find(kStart), e = text.find(kEnd);
  if (s == std::string::npos || e == std::string::npos || e < s) return "";
  size_t from = s + kStart.size();
  // Keeps `e - from` below from wrapping around as an unsigned value.
  if (e < from) return "";
  std::string body = core::TrimSpace(text.substr(from, e - from));
  if (body.empty()) return "";
  return "Output:\n" + kit::CodeFence("diff", body);
}

}  // namespace

// Prefixes every line, blank ones too, since an unmarked blank line would end the Markdown quote:
// "a\n\nb" becomes "> a\n> \n> b". Text that is empty after trimming gives a single "> ".
std::string Blockquote(std::string_view text) {
  std::string t = core::TrimSpace(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t nl = t.find('\n', pos);
    std::string_view line = std::string_view(t).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!out.empty() || pos > 0) out += "\n";
    out += "> ";
    out += line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string FormatToolInput(const spi::schema::ToolInfo& tool) {
  return kit::RenderToolInput(Renderers(), tool.Name, tool.Input, Generic);
}

namespace {

// The output half of the Markdown, trimmed, after `prefix` ("" for no
// output). Results can be large: the text is viewed trimmed, and the common
// forms copy it into the result once besides its fence.
std::string OutputAfter(const spi::schema::ToolInfo& tool, std::string_view prefix) {
  const std::string_view text = kit::ToolOutputContent(tool.Output);
  if (text.empty()) return "";
  // The two subagent forms are tied to their tool names, while the diff markers are looked for in
  // any tool's output. A subagent result that cannot be read as records falls through to that
  // check.
  auto special = [&]() -> std::string {
    const std::string name = kit::NormalizeToolName(tool.Name);
    if (name == "invokesubagent") {
      if (auto s = InvokeSubagentOutput(std::string(text)); !s.empty()) return s;
    }
    if (name == "managesubagents") {
      if (auto s = ManageSubagentsOutput(std::string(text)); !s.empty()) return s;
    }
    return DiffBlockOutput(text);
  };
  if (std::string s = special(); !s.empty()) {
    const std::string_view t = core::TrimASCIISpace(s);
    // With no prefix and nothing to trim, `s` can be returned as it is, without building a second
    // string. `t` is a view into `s`, so `s` has to stay alive until the append below.
    if (prefix.empty() && t.size() == s.size()) return s;
    std::string out;
    out.reserve(prefix.size() + t.size());
    out.append(prefix).append(t);
    return out;
  }
  return kit::OutputBlock(prefix, text);
}

}  // namespace

std::string FormatToolOutput(const spi::schema::ToolInfo& tool) { return OutputAfter(tool, {}); }

std::string FormatToolCall(const spi::schema::ToolInfo* tool) {
  if (!tool) return "";
  // The output half is passed as a callback that receives the text to stand before it, so
  // OutputAfter can build the result in one go instead of having a finished large string copied
  // behind the input.
  return kit::JoinToolCall(FormatToolInput(*tool), [&](std::string_view prefix) { return OutputAfter(*tool, prefix); });
}

std::vector<std::string> ExtractPathHints(const encoding::Value& input, const std::string& workspace_root) {
  std::vector<std::string> hints;
  if (input.type() != Type::Object) return hints;
  std::vector<std::string> cands;
  for (std::string_view key : {"Cwd", "AbsolutePath", "TargetFile", "SearchPath", "DirectoryPath", "path",
                               "file_path", "file", "dir", "directory", "cwd", "workdir"}) {
    const Value* v = input.Find(key);
    if (!v) continue;
    if (v->IsString()) cands.push_back(v->AsString());
    if (v->type() == Type::Array) {
      for (const Value& e : v->AsArray()) {
        if (e.IsString()) cands.push_back(e.AsString());
      }
    }
  }
  std::string cmd = SV(input, {"CommandLine", "command", "cmd"});
  if (!cmd.empty()) {
    std::string dir = SV(input, {"Cwd", "workdir", "cwd"});
    // The command's own directory comes first; the workspace root stands in when the call names
    // none.
    if (dir.empty()) dir = workspace_root;
    for (auto& p : kit::ExtractShellPathHints(cmd, dir, workspace_root)) cands.push_back(std::move(p));
  }
  for (const auto& c : cands) {
    std::string p = StripFileURI(c);
    if (p.empty()) continue;
    std::string n = kit::NormalizePath(p, workspace_root);
    if (std::find(hints.begin(), hints.end(), n) == hints.end()) hints.push_back(std::move(n));
  }
  return hints;
}

}  // namespace vellumark::providers::antigravitycli
