/*
 * Turns the raw response items of a chat request into ordered body items and renders text, tools,
 * names and times for output. CollectResponseBodyItems is the centre: it reads the kind of each
 * item, then builds plain text, an inline reference, a tool made up from an edit group, or a tool
 * invocation. Items that cannot be decoded are skipped, so one bad item does not lose the rest of
 * the response. JoinTextItems then merges text items, while the metadata helpers recover thinking
 * text and the resolved model, which the collected items do not carry. The tool formatters fall
 * back to a generic rendering when a special one yields nothing.
 */
#include "pkg/providers/copilotide/renderers.h"

#include <re2/re2.h>

#include <chrono>
#include <unordered_map>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::copilotide {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;
using spi::schema::ToolInfo;

namespace {

// Group 1 is the label, which may be empty, and group 2 the target, which needs at least one
// character and may hold neither white space nor ")". So [](a.cpp) matches and [x](a b) does not.
// The static is compiled once, on first use.
const RE2& LinkPattern() {
  static const RE2 re(R"(\[([^\]]*)\]\(([^)\s]+)\))");
  return re;
}

// ">", a space, U+26A0, U+FE0F and a space.
constexpr std::string_view kWarningPrefix = "> \xE2\x9A\xA0\xEF\xB8\x8F ";

// Covers ASCII white space only; an empty string counts as blank.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Text after the last slash. A trailing slash gives an empty result, so "a/b/" yields "", where
// PathBase yields "b".
std::string LastElement(const std::string& p) {
  if (p.empty()) return {};
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Go's path.Base.
std::string PathBase(std::string p) {
  // An empty path gives ".", and trailing slashes are dropped first, so "/a/b//" gives "b".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.find_last_of('/');
  if (pos != std::string::npos) p = p.substr(pos + 1);
  // A path made only of slashes has been cut to "/" by now, and taking the part after it leaves
  // nothing, so "/" is restored.
  return p.empty() ? "/" : p;
}

// Both messages are kept as raw values because they may be a string or an object;
// MarkdownStringText sorts that out when they are rendered.
bool DecodeInvocation(const Value& v, VSCodeToolInvocationResponse& inv, std::string& err) {
  Decoder d(v);
  d.Str("kind", inv.Kind);
  d.Str("id", inv.ID);
  d.Str("toolId", inv.ToolID);
  d.Str("toolCallId", inv.ToolCallID);
  d.Str("presentation", inv.Presentation);
  d.Any("invocationMessage", inv.InvocationMessage);
  d.Any("pastTenseMessage", inv.PastTenseMessage);
  Value rd;
  d.Any("resultDetails", rd);
  // ResultDetails stays unset for null or missing details, so callers can test for its presence.
  if (!rd.IsNull()) inv.ResultDetails = std::move(rd);
  err = d.error();
  return d.ok();
}

}  // namespace

// Accepts the two shapes a message can have, a plain string or an object with a string "value".
// Anything else gives empty text, not an error.
std::string MarkdownStringText(const Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsObject()) {
    const Value* val = v.Find("value");
    if (val && val->IsString()) return val->AsString();
  }
  return {};
}

std::string VSCodeConfirmationResponse::GetMessageText() const { return MarkdownStringText(Message); }

// An empty string is a successful result meaning "no kind", given for a null item and for a
// missing or null "kind". Only an item that is neither null nor an object, or a kind that is not a
// string, is an error.
core::Result<std::string> ParseResponseKind(const Value& item) {
  if (item.IsNull()) return std::string();
  if (!item.IsObject()) {
    return core::Error::New(fmt::format("json: cannot unmarshal {} into value of type responseKind",
                                        encoding::TypeName(item.type())))
        .Wrap("failed to parse response kind");
  }
  const Value* k = item.Find("kind");
  if (!k || k->IsNull()) return std::string();
  if (!k->IsString()) {
    return core::Error::New(fmt::format("json: cannot unmarshal {} into field kind of type string",
                                        encoding::TypeName(k->type())))
        .Wrap("failed to parse response kind");
  }
  return k->AsString();
}

// An explicit name wins over the path. With no name and the path "/src/a.cpp" the result is
// `a.cpp` in backticks; with nothing to show it is empty, without stray backticks.
std::string InlineReferenceText(const std::string& name, const VSCodeUri& uri) {
  if (!name.empty()) return "`" + name + "`";
  std::string base = LastElement(uri.LocalPath());
  if (base.empty()) return {};
  return "`" + base + "`";
}

// True for text that is just an opening or closing fence, such as "```" or "```cpp" with a newline
// after it. A fence followed by code is not a fragment, because the newline inside the trimmed
// text fails the scan.
bool IsBareFenceFragment(std::string_view text) {
  std::string_view t = core::TrimUnicodeSpace(text);
  if (t.size() <= 2 || !t.starts_with("```")) return false;
  size_t i = 0;
  while (i < t.size() && t[i] == '`') ++i;
  // After the leading backticks only a single word may follow. A blank, a newline or another
  // backtick means there is real content.
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '`') return false;
  }
  return true;
}

// Picks a readable name for a link without a label: "src/a.cpp" gives "a.cpp". The path of the
// parsed URL is tried first.
std::string LinkTargetName(std::string_view target) {
  if (auto u = kit::ParseURL(target); u && !u->path.empty()) {
    std::string b = PathBase(u->path);
    if (b != "/" && b != ".") return b;
  }
  // Reached when the target does not parse or its path has no usable name. One trailing slash is
  // removed before cutting, so "dir/" gives "dir" and "/" gives an empty name.
  std::string t(target);
  if (!t.empty() && t.back() == '/') t.pop_back();
  auto pos = t.find_last_of('/');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

// Replaces Markdown links with code spans and copies all other text unchanged. "Read
// [](src/a.cpp)" becomes "Read `a.cpp`", and "[main](src/a.cpp)" becomes "`main`".
std::string SanitizeInvocationMessage(std::string_view text) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= text.size() && LinkPattern().Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    // The match points into `text` itself, so the pointer difference is the offset of the link.
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string label(m[1].data(), m[1].size());
    if (!label.empty()) {
      out += "`" + label + "`";
    } else {
      std::string name = LinkTargetName(std::string_view(m[2].data(), m[2].size()));
      // A link with neither a label nor a usable target name, such as [](/), disappears from the
      // output.
      if (!name.empty()) out += "`" + name + "`";
    }
    pos = start + m[0].size();
    // An empty match would leave `pos` where it was and repeat for ever.
    if (m[0].size() == 0) break;
  }
  // substr throws when its start is past the end, hence the clamp.
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Prefers the message for the finished call and uses the invocation message only when that one is
// empty.
std::string InvocationMessageLine(const VSCodeToolInvocationResponse& inv) {
  std::string t = MarkdownStringText(inv.PastTenseMessage);
  if (t.empty()) t = MarkdownStringText(inv.InvocationMessage);
  return SanitizeInvocationMessage(t);
}

// Presents an edit group as a "write" tool, so edits are rendered like other tool uses. `edits` is
// a list of lists, one level of which may hold nulls; those are skipped. Returns nothing when
// there is neither a file name nor a single counted edit.
std::optional<ToolInfo> EditGroupToolInfo(const std::string& kind, const VSCodeUri& uri, const Value& edits) {
  const std::string& file_path = uri.LocalPath();
  std::string file_name = LastElement(file_path);
  std::string rendering;
  int counted = 0;
  if (edits.IsArray()) {
    for (const Value& inner : edits.AsArray()) {
      if (!inner.IsArray()) continue;
      for (const Value& e : inner.AsArray()) {
        std::string text;
        int64_t sl = 0, sc = 0, el = 0, ec = 0;
        if (e.IsObject()) {
          // The error state of these decoders is not consulted, so a malformed edit does not
          // discard the rest of the group.
          Decoder d(e);
          d.Str("text", text);
          if (const Value* r = d.Nested("range", Type::Object)) {
            Decoder rd(*r);
            rd.Int("startLineNumber", sl);
            rd.Int("startColumn", sc);
            rd.Int("endLineNumber", el);
            rd.Int("endColumn", ec);
          }
        }
        // Without text and with an all-zero range there is nothing to show. Elements that are not
        // objects also end here, since their variables keep the defaults.
        if (text.empty() && sl == 0 && sc == 0 && el == 0 && ec == 0) continue;
        ++counted;
        if (!text.empty()) {
          rendering += fmt::format("\n@@ lines {}-{} @@\n\n{}\n", sl, el, kit::CodeFence("", text));
        } else {
          rendering += fmt::format("\n@@ lines {}-{} @@ (deleted)\n", sl, el);
        }
      }
    }
  }
  if (file_name.empty() && counted == 0) return std::nullopt;
  ToolInfo t;
  t.Name = kind;
  t.Type = "write";
  t.Summary = fmt::format("{}: **{}**", kind == "notebookEditGroup" ? "Notebook edit" : "Edit", file_name);
  // The input holds "filePath" when the path is known and is otherwise reset to a default Value.
  t.Input = Value::NewObject();
  if (!file_path.empty()) t.Input.Set("filePath", file_path);
  else t.Input = Value();
  if (!IsBlank(rendering)) t.FormattedMarkdown = rendering;
  return t;
}

// Output follows the order of the input. `seen` maps the key of an invocation to its index in
// `out`; the indexes stay valid because `out` is only appended to.
std::vector<ResponseBodyItem> CollectResponseBodyItems(const std::vector<Value>& response) {
  std::vector<ResponseBodyItem> out;
  std::unordered_map<std::string, size_t> seen;
  for (const Value& item : response) {
    auto kind = ParseResponseKind(item);
    if (!kind) {
      log::Debug("Failed to parse response kind", {{"error", kind.error()}});
      continue;
    }
    const std::string& k = *kind;
    const Value empty_obj = Value::NewObject();
    // Only null and objects get past ParseResponseKind, so the empty object stands in for null and
    // the lookups below need no further checks.
    const Value& obj = item.IsObject() ? item : empty_obj;
    if (k.empty()) {
      const Value* v = obj.Find("value");
      if (v && !v->IsNull() && !v->IsString()) continue;
      // A lone fence would open a code block that swallows the Markdown after it, so such
      // fragments are dropped. Text of white space alone is kept, as it may separate its
      // neighbours.
      if (!v || v->IsNull() || v->AsString().empty() || IsBareFenceFragment(v->AsString())) continue;
      ResponseBodyItem b;
      b.text = v->AsString();
      out.push_back(std::move(b));
    } else if (k == "warning") {
      std::string text = SanitizeInvocationMessage(MarkdownStringText(obj.Find("content") ? *obj.Find("content") : Value()));
      if (text.empty()) continue;
      ResponseBodyItem b;
      b.text = std::string(kWarningPrefix) + text;
      out.push_back(std::move(b));
    } else if (k == "confirmation") {
      VSCodeConfirmationResponse c;
      Decoder d(obj);
      d.Str("kind", c.Kind);
      d.Str("title", c.Title);
      d.Any("message", c.Message);
      d.Bool("isUsed", c.IsUsed);
      if (!d.ok()) continue;
      std::string text = c.Title;
      std::string msg = c.GetMessageText();
      // Title and message are joined by a separator only when both are present; either one alone
      // is shown as it is.
      if (!msg.empty()) text += text.empty() ? msg : " \xE2\x80\x94 " + msg;
      if (text.empty()) continue;
      ResponseBodyItem b;
      b.text = "> \xE2\x9D\x93 " + SanitizeInvocationMessage(text);
      out.push_back(std::move(b));
    } else if (k == "inlineReference") {
      Decoder d(obj);
      std::string name;
      d.Str("name", name);
      VSCodeUri uri;
      if (const Value* u = d.Nested("inlineReference", Type::Object)) {
        auto dec = DecodeUri(*u);
        if (!dec) continue;
        uri = *dec;
      }
      if (!d.ok()) continue;
      ResponseBodyItem b;
      b.text = InlineReferenceText(name, uri);
      // The flag makes JoinTextItems run the reference into the surrounding sentence. The item is
      // added even if its text is empty, and then still prevents a paragraph break at that spot.
      b.isRef = true;
      out.push_back(std::move(b));
    } else if (k == "textEditGroup" || k == "notebookEditGroup") {
      Decoder d(obj);
      VSCodeUri uri;
      // Collects the failure of any field of the group. If one is set, the whole group is logged
      // and skipped instead of being shown in part.
      std::string err;
      if (const Value* u = d.Nested("uri", Type::Object)) {
        auto dec = DecodeUri(*u);
        if (!dec) err = dec.error().Text();
        else uri = *dec;
      }
      const Value* edits = d.Nested("edits", Type::Array);
      if (edits) {
        for (const Value& inner : edits->AsArray()) {
          if (!inner.IsNull() && !inner.IsArray()) err = "json: cannot unmarshal edits";
        }
      }
      // The value is not used; reading it only checks its type.
      bool done = false;
      d.Bool("done", done);
      if (!d.ok()) err = d.error();
      if (!err.empty()) {
        log::Debug("Failed to parse edit group", {{"kind", k}, {"error", err}});
        continue;
      }
      if (auto t = EditGroupToolInfo(k, uri, edits ? *edits : Value())) {
        ResponseBodyItem b;
        b.kind = ResponseBodyItem::Kind::SynthTool;
        b.synthTool = std::move(*t);
        out.push_back(std::move(b));
      }
    } else if (k == "toolInvocationSerialized") {
      VSCodeToolInvocationResponse inv;
      std::string err;
      if (!DecodeInvocation(obj, inv, err)) {
        log::Debug("Failed to parse tool invocation", {{"error", err}});
        continue;
      }
      // The call id identifies an invocation, with the plain id as a substitute. Items with
      // neither are not merged and each gets its own entry.
      const std::string key = inv.ToolCallID.empty() ? inv.ID : inv.ToolCallID;
      if (!key.empty()) {
        auto it = seen.find(key);
        if (it != seen.end()) {
          // A later item for the same call replaces the earlier state but keeps its place: if the
          // call first appeared at index 2, the new data goes to index 2.
          out[it->second].inv = std::move(inv);
          continue;
        }
        // Must run before the push_back below, while out.size() is still the index the new item is
        // about to get.
        seen.emplace(key, out.size());
      }
      ResponseBodyItem b;
      b.kind = ResponseBodyItem::Kind::Invocation;
      b.inv = std::move(inv);
      out.push_back(std::move(b));
    } else if (k == "command" || k == "thinking" || k == "undoStop" || k == "codeblockUri" ||
               k == "progressMessage" || k == "autoModeResolution" || k == "mcpServersStarting") {
      // Known kinds that add nothing to the body, left out without a log entry.
      // "autoModeResolution" is read separately by ExtractResolvedModel.
      continue;
    } else {
      log::Debug("Unknown response kind", {{"kind", k}});
    }
  }
  return out;
}

// Puts a blank line between two neighbouring texts unless either is a reference or a newline
// already stands at the joint. "a" and "b" give "a\n\nb", but "a\n" and "b" give "a\nb". Only
// `text` and `isRef` are looked at, so it is meant for runs of text items.
std::string JoinTextItems(const std::vector<ResponseBodyItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      const auto& prev = items[i - 1];
      const auto& cur = items[i];
      if (!prev.isRef && !cur.isRef && !(!prev.text.empty() && prev.text.back() == '\n') &&
          !(!cur.text.empty() && cur.text.front() == '\n')) {
        out += "\n\n";
      }
    }
    out += items[i].text;
  }
  return out;
}

// Compares with all white space removed from both sides, so "a b\nc" contains "bc". A part that is
// empty after stripping counts as contained.
bool ContainsIgnoringWhitespace(std::string_view text, std::string_view part) {
  auto strip = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      // Drop ASCII and Unicode white space.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) out += s[i];
        ++i;
        continue;
      }
      // The sequence length comes from the UTF-8 lead byte; a stray continuation byte is taken
      // alone, so the loop still advances.
      size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
      std::string_view ch = s.substr(i, len);
      // A character that trims to nothing is white space and is dropped. A sequence cut off at the
      // end of the text is kept as it is.
      if (core::TrimUnicodeSpace(ch).size() != 0 || ch.size() != len) out.append(ch);
      i += len;
    }
    return out;
  };
  return strip(text).find(strip(part)) != std::string::npos;
}

// Collects the text the model wrote in rounds that also called tools. Rounds without calls are
// passed over, and so is text already visible in `response_text`, which would otherwise appear
// twice.
std::string ExtractThinkingFromMetadata(const VSCodeResultMetadata& meta, std::string_view response_text) {
  std::string out;
  for (const auto& round : meta.ToolCallRounds) {
    if (!round.ToolCalls || round.ToolCalls->empty() || round.Response.empty()) continue;
    std::string_view t = core::TrimUnicodeSpace(round.Response);
    if (t.empty() || ContainsIgnoringWhitespace(response_text, t)) continue;
    out += round.Response;
    out += "\n\n";
  }
  // Removes the separator left after the last round as well as outer white space.
  return std::string(core::TrimUnicodeSpace(out));
}

// The last non-empty model wins when the response holds several resolutions; without one the
// result is empty.
std::string ExtractResolvedModel(const std::vector<Value>& response) {
  std::string model;
  for (const Value& item : response) {
    if (!item.IsObject()) continue;
    const Value* k = item.Find("kind");
    if (!k || !k->IsString() || k->AsString() != "autoModeResolution") continue;
    const Value* m = item.Find("resolvedModel");
    if (m && m->IsString() && !m->AsString().empty()) model = m->AsString();
  }
  return model;
}

// A missing or non-string result is passed on as empty text, leaving its presentation to
// RenderToolResult.
std::string ResultSection(const ToolInfo& tool) {
  const Value* r = tool.Output.IsObject() ? tool.Output.Find("result") : nullptr;
  return kit::RenderToolResult(r && r->IsString() ? std::string_view(r->AsString()) : std::string_view());
}

// An empty return means there is no usable command and tells FormatToolMarkdown to use the generic
// form. The explanation, if present, goes above the command.
std::string FormatTerminalMarkdown(const ToolInfo& tool) {
  const Value* cmd = tool.Input.IsObject() ? tool.Input.Find("command") : nullptr;
  if (!cmd || !cmd->IsString() || cmd->AsString().empty()) return {};
  std::string out;
  const Value* ex = tool.Input.Find("explanation");
  if (ex && ex->IsString() && !ex->AsString().empty()) out += "\n" + ex->AsString() + "\n";
  out += "\n" + kit::CodeFence("bash", cmd->AsString()) + "\n";
  out += ResultSection(tool);
  return out;
}

std::string FormatTodoListMarkdown(const ToolInfo& tool) {
  const Value* list = tool.Input.IsObject() ? tool.Input.Find("todoList") : nullptr;
  if (!list || !list->IsArray() || list->Empty()) return {};
  std::string lines;
  for (const Value& item : list->AsArray()) {
    if (!item.IsObject()) continue;
    const Value* title = item.Find("title");
    // An entry without a title is skipped. If no entry has one, the result is empty and the
    // generic form is used.
    if (!title || !title->IsString() || title->AsString().empty()) continue;
    const Value* st = item.Find("status");
    std::string status = st && st->IsString() ? st->AsString() : "";
    if (status == "completed") {
      lines += fmt::format("- [x] {}\n", title->AsString());
    } else if (status == "in-progress") {
      lines += fmt::format("- [ ] {} _(in progress)_\n", title->AsString());
    } else {
      // Any other status, including a missing one, is shown as an open item.
      lines += fmt::format("- [ ] {}\n", title->AsString());
    }
  }
  if (lines.empty()) return {};
  return "\n" + lines + ResultSection(tool);
}

// Chooses a special layout by tool name and falls back to the plain input list plus result when
// there is none or it came back empty.
std::string FormatToolMarkdown(const ToolInfo& tool) {
  std::string custom;
  if (tool.Name == "run_in_terminal") custom = FormatTerminalMarkdown(tool);
  else if (tool.Name == "manage_todo_list") custom = FormatTodoListMarkdown(tool);
  if (!custom.empty()) return custom;
  return kit::RenderToolInputList(tool.Input) + ResultSection(tool);
}

// Tries the custom title, then the name, then the text of the first request. A choice whose slug
// comes out empty is passed over too, and "untitled" is the last resort.
std::string GenerateSlug(const VSCodeComposer& c) {
  std::vector<const std::string*> choices{&c.CustomTitle, &c.Name};
  // Declared outside the condition because `choices` keeps a pointer to it until the loop ends.
  std::string first_message;
  if (c.Requests && !c.Requests->empty()) first_message = (*c.Requests)[0].Message.Text;
  choices.push_back(&first_message);
  for (const std::string* s : choices) {
    if (s->empty()) continue;
    std::string slug = kit::GenerateFilenameFromUserMessage(*s);
    if (!slug.empty()) return slug;
  }
  return "untitled";
}

// `ms` is in milliseconds, so 1000 stands for one second; a caller holding seconds must convert
// first.
std::string FormatTimestamp(int64_t ms) {
  // A missing time stays missing: "now" would name and render the session
  // differently on every sync and leave a second history file behind.
  return encoding::FormatEpoch(std::chrono::milliseconds(ms), {.utc = false});
}

}  // namespace vellumark::providers::copilotide
