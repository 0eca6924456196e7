/*
 * Turns one recorded Codex tool call into a summary line and a Markdown block.
 * FormatToolWithSummary drives the rendering: it picks a renderer by the shape of the input and
 * the tool's name, falls back to JSON when that renderer returns nothing, then appends the output
 * unless the renderer has already worked it in. ParseToolOutput is the step before it, bringing
 * recorded outputs to an object, with plain text under "raw", the key the output rendering looks
 * for. The renderers return an empty string for input they can't show, and the fallback depends on
 * that. No state is kept between calls.
 */
#include "pkg/providers/codexcli/renderers.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "pkg/core/strings.h"
#include "pkg/providers/codexcli/store.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::codexcli {

using encoding::Value;

namespace {

// Null when the key is absent or holds something other than a string. The pointer refers into obj,
// so it is good only while obj is left unchanged.
const std::string* Str(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}

std::string StrOr(const Value& obj, std::string_view key) {
  const std::string* s = Str(obj, key);
  return s ? *s : std::string();
}

const Value* ListOf(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsArray() ? v : nullptr;
}

// CapRunes of an output, looking at no more than its first runes: a
// multi-megabyte output is not counted whole to be cut at 5000.
std::string CapOutput(std::string_view text) {
  size_t off = 0;
  int runes = 0;
  // The <= lets the loop take one rune beyond the cap. For 6000 ASCII letters it stops at 5001,
  // which is enough for CapRunes to see that the text is too long.
  while (off < text.size() && runes <= kOutputRuneCap) {
    unsigned char c = static_cast<unsigned char>(text[off]);
    // The lead byte gives the length of the UTF-8 sequence: 0xc3 >> 5 is 6, so "é" takes two
    // bytes. A stray continuation byte or an invalid lead counts as one rune of one byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    for (size_t k = 1; k < n; ++k) {
      // A sequence that is cut short or broken also counts as a single byte, so the scan always
      // moves forward and never passes the end.
      if (off + k >= text.size() || (static_cast<unsigned char>(text[off + k]) & 0xc0) != 0x80) {
        n = 1;
        break;
      }
    }
    off += n;
    ++runes;
  }
  // The prefix holds more than the cap whenever the text does.
  return kit::CapRunes(text.substr(0, off), kOutputRuneCap);
}

std::string CapitalizeFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

void WritePatchSection(std::string& b, std::string_view action, std::string_view path, std::string_view content) {
  // A file header with no lines under it leaves no trace in the result.
  if (content.empty()) return;
  // The parser ends every line it collects with a newline; the trailing ones go here so that the
  // fence does not close after blank lines.
  content = core::TrimRightBytes(content, "\n");
  b += fmt::format("**{}: `{}`**\n\n", CapitalizeFirst(action), path);
  b += kit::CodeFence("diff", content);
  b += "\n\n";
}

// Answers per question ID: the non-empty strings of each ID's answers list.
std::map<std::string, std::vector<std::string>> RequestUserInputAnswers(const Value* output) {
  std::map<std::string, std::vector<std::string>> out;
  if (!output || !output->IsObject()) return out;
  const Value* answers = output->Find("answers");
  if (!answers || !answers->IsObject()) return out;
  for (const auto& [id, v] : answers->AsObject()) {
    if (!v.IsObject()) continue;
    const Value* list = ListOf(v, "answers");
    if (!list) continue;
    std::vector<std::string> got;
    for (const Value& a : list->AsArray()) {
      if (a.IsString() && !a.AsString().empty()) got.push_back(a.AsString());
    }
    if (!got.empty()) out[id] = std::move(got);  // the later duplicate wins
  }
  return out;
}

// A null pointer (no entry for the question) and an empty list read the same. One answer stays on
// the label's line, while several become a list below it.
void WriteRequestUserInputAnswer(std::string& b, std::string_view label, const std::vector<std::string>* answers) {
  if (!answers || answers->empty()) {
    b += fmt::format("**{}:** _No answer_\n", label);
  } else if (answers->size() == 1) {
    b += fmt::format("**{}:** {}\n", label, (*answers)[0]);
  } else {
    b += fmt::format("**{}:**\n", label);
    for (const auto& a : *answers) b += fmt::format("- {}\n", a);
  }
}

}  // namespace

std::string ClassifyToolType(std::string_view name) {
  static const std::map<std::string_view, std::string_view> table = {
      {"shell", "shell"},
      {"exec_command", "shell"},
      {"shell_command", "shell"},
      {"view_image", "read"},
      {"apply_patch", "write"},
      {"update_plan", "task"},
      {"read_mcp_resource", "generic"},
      {"list_mcp_resources", "generic"},
      {"list_mcp_resource_templates", "generic"},
  };
  // The match is exact and case-sensitive, so "Shell" is unknown.
  auto it = table.find(name);
  return std::string(it == table.end() ? std::string_view("unknown") : it->second);
}

// Casting const away is sound here because the value is modified only when consume is true.
std::optional<Value> ParseToolOutput(const Value* value) { return ParseToolOutput(const_cast<Value*>(value), false); }

// A list gives its texts joined by newlines under "raw", with "[image]" for an image that has no
// text. A string gives the object it encodes or itself under "raw". Anything else, an object
// included, gives none, as does a list with nothing to show.
std::optional<Value> ParseToolOutput(Value* value, bool consume) {
  if (!value) return std::nullopt;
  if (value->IsArray()) {
    std::string joined;
    bool any = false;
    for (const Value& item : value->AsArray()) {
      if (!item.IsObject()) continue;
      std::string piece;
      if (const std::string* t = Str(item, "text"); t && !t->empty()) {
        piece = *t;
      } else if (const std::string* ty = Str(item, "type"); ty && *ty == "input_image") {
        piece = "[image]";
      } else {
        continue;
      }
      if (any) joined.push_back('\n');
      joined += piece;
      any = true;
    }
    if (!any) return std::nullopt;
    Value out = Value::NewObject();
    out.Set("raw", std::move(joined));
    return out;
  }
  if (value->IsString() && !value->AsString().empty()) {
    const std::string& s = value->AsString();
    // Only text that opens like an object (or is null) can decode to one;
    // a long plain output is not handed to the parser at all.
    std::string_view head = core::TrimUnicodeSpace(s);
    std::optional<core::Result<Value>> parsed;
    // The text "[1,2]" starts with neither form, so it is kept as raw text. Text that opens with a
    // brace but fails to parse is kept the same way.
    if (!head.empty() && (head.front() == '{' || head == "null")) parsed = encoding::Parse(s);
    if (parsed && parsed->ok() && (*parsed)->IsNull()) return std::nullopt;
    if (parsed && parsed->ok() && (*parsed)->IsObject()) return std::move(*parsed).value();
    Value out = Value::NewObject();
    if (consume) {
      // Moving spares a copy of a large output but leaves the caller's string unspecified; s and
      // head refer to that string and must not be read after this.
      out.Set("raw", std::move(value->MutableString()));
    } else {
      out.Set("raw", s);
    }
    return out;
  }
  return std::nullopt;
}

std::string FormatCustomToolCall(std::string_view name, std::string_view input_text) {
  if (name == "apply_patch") return FormatApplyPatch(name, input_text);
  if (input_text.empty()) return "";
  return "\n\nInput:\n" + kit::CodeFence("", input_text) + "\n";
}

// A line-by-line scan with two flags: in_patch is set by the begin marker and lets file headers
// count, open means that a file section is collecting lines. Each header first writes out the
// section before it, which keeps the files in patch order.
std::string FormatApplyPatch(std::string_view, std::string_view patch) {
  if (patch.empty()) return "";
  std::string b;
  bool in_patch = false;
  bool open = false;
  std::string action, path, content;
  auto flush = [&] {
    if (open) WritePatchSection(b, action, path, content);
    open = false;
  };
  size_t pos = 0;
  bool ended = false;
  // The position size + 1 marks the end, so text that ends in a newline yields one last empty
  // line. WritePatchSection trims what that adds.
  while (pos <= patch.size()) {
    size_t nl = patch.find('\n', pos);
    std::string_view line = patch.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? patch.size() + 1 : nl + 1;
    if (line.starts_with("*** Begin Patch")) {
      in_patch = true;
      continue;
    }
    if (line.starts_with("*** End Patch")) {
      flush();
      ended = true;
      break;
    }
    if (in_patch) {
      static const std::pair<std::string_view, std::string_view> headers[] = {
          {"*** Add File: ", "add"}, {"*** Modify File: ", "modify"}, {"*** Update File: ", "update"}};
      bool header = false;
      for (const auto& [marker, act] : headers) {
        if (line.starts_with(marker)) {
          flush();
          std::string_view p = line.substr(marker.size());
          // A header without a path closes the previous section but opens none, so the lines below
          // it are dropped until the next header.
          if (!p.empty()) {
            open = true;
            action = std::string(act);
            path = std::string(p);
            content.clear();
          }
          header = true;
          break;
        }
      }
      if (header) continue;
      if (line.starts_with("*** Delete File: ")) {
        // A deletion has no body: the flush leaves no section open, and lines that follow it are
        // ignored until another header.
        flush();
        b += fmt::format("**Delete: `{}`**\n\n", line.substr(std::string_view("*** Delete File: ").size()));
        continue;
      }
    }
    if (open) {
      content.append(line);
      content.push_back('\n');
    }
  }
  // A patch cut off before its end marker still shows its last section.
  if (!ended) flush();
  return b;
}

// At most one half is filled: a one-line command becomes inline code for the summary, while one
// with a newline needs a fenced block. A missing, empty or non-string command gives neither.
std::pair<std::string, std::string> FormatShellWithSummary(const Value& input) {
  const std::string* cmd = Str(input, "command");
  if (!cmd || cmd->empty()) return {};
  if (cmd->find('\n') == std::string::npos) return {fmt::format("`{}`", *cmd), ""};
  return {"", kit::CodeFence("bash", *cmd)};
}

std::string FormatRequestUserInput(const Value& input, const Value* output) {
  const Value* questions = ListOf(input, "questions");
  if (!questions || questions->Empty()) return "";
  auto answers = RequestUserInputAnswers(output);
  std::string b;
  // IDs of the questions already written, so that the last loop adds only answers that belong to
  // none of them.
  std::set<std::string> shown;
  for (const Value& q : questions->AsArray()) {
    if (!q.IsObject()) continue;
    std::string id = StrOr(q, "id"), header = StrOr(q, "header"), question = StrOr(q, "question");
    if (!b.empty()) b += "\n";
    if (!header.empty()) {
      b += fmt::format("**{}:** {}\n", header, question);
    } else {
      b += fmt::format("**{}**\n", question);
    }
    if (const Value* options = ListOf(q, "options"); options && !options->Empty()) {
      b += "\n";
      for (const Value& o : options->AsArray()) {
        if (!o.IsObject()) continue;
        std::string label = StrOr(o, "label"), desc = StrOr(o, "description");
        if (!desc.empty()) {
          b += fmt::format("- {}: {}\n", label, desc);
        } else {
          b += fmt::format("- {}\n", label);
        }
      }
    }
    // Any output counts here, even one without answers such as a cancelled prompt; its questions
    // then show "No answer". Without an output the answer line is left out.
    if (output) {
      b += "\n";
      auto it = answers.find(id);
      WriteRequestUserInputAnswer(b, "Answer", it == answers.end() ? nullptr : &it->second);
      shown.insert(id);
    }
  }
  // Answers to unlisted questions still appear, labelled with their ID and in ID order, since the
  // map is sorted.
  for (const auto& [id, list] : answers) {
    if (shown.count(id)) continue;
    b += "\n";
    WriteRequestUserInputAnswer(b, fmt::format("Answer ({})", id), &list);
  }
  return b;
}

std::string FormatViewImage(const Value& input) {
  const std::string* p = Str(input, "path");
  if (!p || p->empty()) return "";
  return *p + "\n";
}

std::string FormatUpdatePlan(const Value& input) {
  const Value* plan = ListOf(input, "plan");
  if (!plan || plan->Empty()) return "";
  std::string b = "**Agent task list:**\n";
  for (const Value& item : plan->AsArray()) {
    if (!item.IsObject()) continue;
    const std::string* step = Str(item, "step");
    if (!step || step->empty()) continue;
    std::string status = StrOr(item, "status");
    // Any other status, a missing one included, shows as an open box.
    const char* box = status == "completed" ? "- [X]" : status == "in_progress" ? "- [⚡]" : "- [ ]";
    b += fmt::format("{} {}\n", box, *step);
  }
  return b;
}

std::string FormatToolCall(std::string_view name, const Value& input) {
  if (!input.IsObject()) return "";
  if (name == "view_image") return FormatViewImage(input);
  if (name == "update_plan") return FormatUpdatePlan(input);
  return "";
}

std::pair<std::string, std::string> FormatToolWithSummary(spi::schema::ToolInfo& tool) {
  std::string body, summary;
  const Value* output = tool.Output.IsNull() ? nullptr : &tool.Output;
  bool skip_output = false;
  if (!tool.Input.IsNull()) {
    Value& input = tool.Input;
    // A string under "input" marks a free-text call and is tested before the name, so it takes
    // precedence even for the shell tools.
    const std::string* text = input.IsObject() ? Str(input, "input") : nullptr;
    if (text) {
      body += FormatCustomToolCall(tool.Name, *text);
    } else if (tool.Name == "shell_command" || tool.Name == "exec_command") {
      // The command may be recorded as "cmd"; an existing "command" wins. The value is copied out
      // before Set so that nothing points into the object while it changes. The added key stays in
      // the caller's tool.
      if (input.IsObject() && input.Find("cmd") && !input.Find("command")) {
        Value cmd = *input.Find("cmd");
        input.Set("command", std::move(cmd));
      }
      auto [part, block] = FormatShellWithSummary(input);
      if (!part.empty()) summary = fmt::format("Tool use: **{}** {}", tool.Name, part);
      body += block;
    } else {
      std::string rendered;
      if (tool.Name == "request_user_input") {
        rendered = input.IsObject() ? FormatRequestUserInput(input, output) : std::string();
        // The answers are already written beside their questions, so printing the output again
        // would repeat them. If no questions were rendered, the output is still shown.
        if (!rendered.empty()) skip_output = true;
      } else {
        rendered = FormatToolCall(tool.Name, input);
      }
      // Covers unknown tools and known ones with nothing to render: an empty plan is shown as its
      // JSON.
      if (rendered.empty()) rendered = kit::RenderGenericJSON(input);
      body += rendered;
    }
  }
  if (output && !skip_output) {
    std::string rendered;
    const Value* raw = output->IsObject() ? output->Find("raw") : nullptr;
    // Raw text made only of whitespace adds no block. An output with no string under "raw" is
    // shown whole as JSON.
    if (raw && raw->IsString()) {
      std::string_view t = core::TrimUnicodeSpace(raw->AsString());
      if (!t.empty()) rendered = kit::CodeFence("", CapOutput(t));
    } else {
      rendered = kit::RenderGenericJSON(*output);
    }
    if (!rendered.empty()) {
      if (!body.empty()) body += "\n";
      body += rendered;
    }
  }
  // Trimming removes the leading and trailing newlines the renderers leave, such as the blank
  // lines before "Input:".
  return {std::string(core::TrimUnicodeSpace(summary)), std::string(core::TrimUnicodeSpace(body))};
}

}  // namespace vellumark::providers::codexcli
