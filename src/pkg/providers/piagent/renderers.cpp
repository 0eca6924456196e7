/*
 * Turns one tool call into a Markdown body and a one-line summary. FormatToolMarkdown shows the
 * known input fields first, then edits as diffs, then the rest of the input as JSON, and last the
 * output through RenderToolOutput; a failed call takes a shorter path with the error first. Each
 * stage notes the keys it has shown and the JSON remainder leaves out just those, so a field of an
 * unexpected type falls through to the remainder. Whoever adds a field must keep that bookkeeping,
 * or the value appears twice or is lost.
 */
#include "pkg/providers/piagent/renderers.h"

#include <fmt/core.h>

#include <algorithm>

#include "pkg/core/strings.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::piagent {

namespace {

using encoding::Value;

// Accepts null, so the result of a lookup can be passed straight in.
bool IsScalar(const Value* v) { return v && (v->IsString() || v->IsNumber() || v->IsBool()); }

std::string Join(const std::vector<std::string>& parts) { return kit::JoinTexts(parts, "\n\n"); }

struct Field {
  const char* key;
  const char* label;
  const char* lang;  // nullptr: chosen by the tool (see below)
};

// The order of the entries is the order on the page. Names must already be in lower case; an
// unknown tool gets no fields, and its whole input goes to the JSON remainder.
std::vector<Field> FieldsOf(const std::string& tool) {
  if (tool == "ls") return {{"path", "Path", "text"}, {"limit", "Limit", "text"}};
  if (tool == "find") return {{"path", "Path", "text"}, {"pattern", "Pattern", "text"}, {"limit", "Limit", "text"}};
  if (tool == "grep") {
    return {{"path", "Path", "text"},       {"pattern", "Pattern", "text"},         {"limit", "Limit", "text"},
            {"glob", "Glob", "text"},       {"ignoreCase", "Ignore case", "text"}, {"literal", "Literal", "text"},
            {"context", "Context (lines)", "text"}};
  }
  if (tool == "read") return {{"path", "Path", "text"}, {"offset", "Offset (line)", "text"}, {"limit", "Limit", "text"}};
  if (tool == "write") return {{"path", "Path", "text"}, {"content", "Content", nullptr}};
  if (tool == "edit") return {{"path", "Path", "text"}};
  if (tool == "bash" || tool == "powershell") {
    return {{"command", "Command", nullptr}, {"timeout", "Timeout (seconds)", "text"}};
  }
  return {};
}

}  // namespace

// Returns an empty string when no key is left, which callers use to drop the section. The cap is
// applied before the fence is added, so a long value is cut but its fence still closes.
std::string CappedToolJSON(const Value& map, const std::vector<std::string>& excluded) {
  Value rest = kit::WithoutKeys(map, excluded);
  if (rest.Empty()) return {};
  encoding::EncodeOptions opts;
  opts.sort_keys = true;
  opts.indent = 2;
  return kit::CodeFence("json", kit::CapRunes(encoding::Encode(rest, opts), kOutputCap));
}

std::string RenderToolOutput(const spi::schema::ToolInfo& tool, bool success) {
  const Value& out = tool.Output;
  if (!out.IsObject()) return {};
  const std::string name = core::ASCIILower(tool.Name);
  std::vector<std::string> parts;
  std::vector<std::string> shown;
  if (const Value* content = out.Find("content"); content && content->IsString()) {
    std::string lang = "text";
    // Only a successful read holds the file's own text; on failure the content stays plain text
    // instead of being marked as source code.
    if (success && name == "read") lang = kit::LanguageFromPath(kit::StringValue(tool.Input, {"path"}));
    std::string text = content->AsString();
    // Shell output is cleaned before the emptiness test and the cap, so both apply to the text
    // that is shown.
    if (name == "bash" || name == "powershell") text = kit::SanitizeShellOutput(text);
    if (!text.empty()) parts.push_back(kit::CodeFence(lang, kit::CapRunes(text, kOutputCap)));
    // An empty string counts as shown although it prints nothing. Content that is not a string
    // never gets here and lands in the JSON remainder.
    shown.push_back("content");
  }
  if (success && name == "edit") {
    if (const Value* details = out.Find("details"); details && details->IsObject()) {
      // The details object has its own list of shown keys, because its remainder is printed
      // separately. Afterwards the whole object is marked as shown in the outer list.
      std::vector<std::string> dshown;
      for (const char* key : {"diff", "patch"}) {
        const Value* v = details->Find(key);
        if (v && v->IsString()) {
          parts.push_back(fmt::format("**{}:**\n", key) + kit::CodeFence("diff", kit::CapRunes(v->AsString(), kOutputCap)));
          dshown.push_back(key);
        }
      }
      if (std::string rest = CappedToolJSON(*details, dshown); !rest.empty()) parts.push_back("**Details:**\n" + rest);
      shown.push_back("details");
    }
  }
  if (const Value* e = out.Find("is_error"); e && e->IsBool()) shown.push_back("is_error");
  if (std::string rest = CappedToolJSON(out, shown); !rest.empty()) parts.push_back(rest);
  return Join(parts);
}

// The first part of the pair is the summary, empty when there is none, and the second is the body.
std::pair<std::string, std::string> FormatToolMarkdown(const spi::schema::ToolInfo& tool) {
  const std::string name = core::ASCIILower(tool.Name);
  const Value& input = tool.Input;
  const Value* is_error = tool.Output.IsObject() ? tool.Output.Find("is_error") : nullptr;
  // Only a boolean true selects the error form. It skips the field table and prints the input as
  // JSON after the error.
  if (is_error && is_error->IsBool() && is_error->AsBool()) {
    std::vector<std::string> parts{"**Error:**", RenderToolOutput(tool, false)};
    if (std::string in = kit::RenderGenericJSON(input); !in.empty()) parts.push_back("**Input:**\n" + in);
    return {"", Join(parts)};
  }

  std::vector<std::string> parts;
  std::vector<std::string> shown;
  for (const Field& f : FieldsOf(name)) {
    const Value* v = input.IsObject() ? input.Find(f.key) : nullptr;
    // A missing or structured value is skipped without being marked, so a structured one is left
    // to the input remainder.
    if (!IsScalar(v)) continue;
    std::string lang;
    if (f.lang) {
      lang = f.lang;
    } else if (name == "write") {
      lang = kit::LanguageFromPath(kit::StringValue(input, {"path"}));
    } else {
      // The other fields without a fixed language are the shell commands, where the tool's name
      // doubles as the fence language.
      lang = name;
    }
    parts.push_back(fmt::format("**{}:**\n", f.label) + kit::CodeFence(lang, kit::StringValue(input, {f.key})));
    shown.push_back(f.key);
  }
  if (name == "edit" && input.IsObject()) {
    const Value* o = input.Find("oldText");
    const Value* n = input.Find("newText");
    // Both texts must be strings. If one is missing or of another type, neither is marked and what
    // exists goes to the remainder.
    if (o && n && o->IsString() && n->IsString()) {
      parts.push_back("**Edit:**\n" + kit::FormatDiffBlock(o->AsString(), n->AsString()));
      shown.push_back("oldText");
      shown.push_back("newText");
    }
    if (const Value* edits = input.Find("edits"); edits && edits->IsArray()) {
      int i = 0;
      for (const Value& el : edits->AsArray()) {
        // Malformed elements are counted too, so the label matches the position in the input: a
        // valid pair, the number 7 and another valid pair give "Edit 1", a JSON block with 7 under
        // "edit", and "Edit 3".
        ++i;
        const Value* eo = el.IsObject() ? el.Find("oldText") : nullptr;
        const Value* en = el.IsObject() ? el.Find("newText") : nullptr;
        if (eo && en && eo->IsString() && en->IsString()) {
          parts.push_back(fmt::format("**Edit {}:**\n{}", i, kit::FormatDiffBlock(eo->AsString(), en->AsString())));
          if (std::string rest = kit::RenderGenericJSON(el, {"oldText", "newText"}); !rest.empty()) {
            parts.push_back(rest);
          }
        } else {
          Value wrap = Value::NewObject();
          wrap.Set("edit", el);
          parts.push_back(kit::RenderGenericJSON(wrap));
        }
      }
      // Every element has been printed in one form or the other, so the key is done; an empty
      // array is left to the remainder.
      if (!edits->AsArray().empty()) shown.push_back("edits");
    }
  }
  if (std::string rest = kit::RenderGenericJSON(input, shown); !rest.empty()) parts.push_back("**Input:**\n" + rest);
  if (std::string out = RenderToolOutput(tool, true); !out.empty()) parts.push_back(out);

  std::string summary;
  if (name == "bash" || name == "powershell") {
    const Value* cmd = input.IsObject() ? input.Find("command") : nullptr;
    // The command goes into an inline code span, which a backtick would close early and a line
    // break would split. "ls -la" gives a summary ending in `ls -la`; a command of several lines
    // gives none and appears only in the body.
    if (cmd && cmd->IsString() && !cmd->AsString().empty() &&
        cmd->AsString().find_first_of("\n\r`") == std::string::npos) {
      summary = fmt::format("Tool use: **{}** `{}`", name, cmd->AsString());
    }
  }
  return {summary, Join(parts)};
}

}  // namespace vellumark::providers::piagent
