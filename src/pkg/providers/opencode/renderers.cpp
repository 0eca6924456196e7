/*
 * Turns one OpenCode tool call, its name, input and output, into Markdown. FormatToolAsMarkdown
 * normalises the name once and passes it to ToolSummary, FormatToolBody and FormatToolResult,
 * which each choose the layout by it; the body may read the output too, because an edit's patches
 * are there. Tool text travels mostly as views into the output value or a caller's buffer, so
 * those must outlive the helpers that read them. Helpers return an empty string when they have
 * nothing to show, and the joining steps leave it out. ToolType and ToolPathHints switch on the
 * same normalised names but produce no Markdown.
 */
#include "pkg/providers/opencode/renderers.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::opencode {

// Knows the six ASCII white space bytes only, so a no-break space or another multi-byte space
// makes the text count as not blank. Empty text is blank.
bool Blank(std::string_view s) {
  for (unsigned char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::string Concat(std::string_view prefix, std::string_view body) {
  std::string out;
  out.reserve(prefix.size() + body.size());
  out += prefix;
  out += body;
  return out;
}

namespace {

using encoding::Value;

std::string Text(const Value& m, std::string_view key) { return kit::StringValue(m, {key}); }
std::string Trimmed(const Value& m, std::string_view key) { return core::TrimSpace(Text(m, key)); }

// A metadata field that is not an object counts as absent, so callers need just a null check
// before they look inside. The pointer refers into output.
const Value* Metadata(const Value& output) {
  const Value* m = output.Find("metadata");
  return m && m->IsObject() ? m : nullptr;
}

std::string MetaText(const Value& output, std::string_view key) {
  const Value* m = Metadata(output);
  return m ? Text(*m, key) : std::string();
}

// The output's texts joined by line feeds: a view of the only text as it
// stands (the usual case), else joined into holder. Empty when texts is not
// a list of strings.
std::string_view JoinedTexts(const Value& output, std::string& holder) {
  // The view returned points into output or into holder, so both must stay alive and unchanged
  // while it is in use.
  const Value* t = output.Find("texts");
  if (!t || !t->IsArray()) return {};
  const encoding::Array& items = t->AsArray();
  size_t size = 0;
  for (const Value& item : items) {
    // One item of another type voids the whole list: "x" followed by the number 1 gives nothing,
    // not "x".
    if (!item.IsString()) return {};
    // Counts one separator per item, one more than the join writes, so the reserve below covers
    // the whole result.
    size += item.AsString().size() + 1;
  }
  if (items.size() == 1) return items[0].AsString();
  holder.reserve(size);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) holder += '\n';
    holder += items[i].AsString();
  }
  return holder;
}

// The parts that are not blank, a blank line apart.
std::string JoinNonEmpty(const std::string* begin, const std::string* end) {
  std::string out;
  for (const std::string* p = begin; p != end; ++p) {
    if (Blank(*p)) continue;
    if (!out.empty()) out += "\n\n";
    out += *p;
  }
  return out;
}

std::string JoinNonEmpty(std::initializer_list<std::string> parts) { return JoinNonEmpty(parts.begin(), parts.end()); }

std::string JoinNonEmpty(const std::vector<std::string>& parts) {
  return JoinNonEmpty(parts.data(), parts.data() + parts.size());
}

std::string Cap(std::string_view s) { return kit::CapRunes(s, kOutputCap); }

// Bytes a result block keeps free for what goes around it.
constexpr size_t kBodyRoom = 192;

// Only line feeds are trimmed from the ends, so the indentation of the first line survives. Blank
// text gives an empty string instead of an empty fence; callers test for that or leave it to
// JoinNonEmpty.
std::string ResultBlock(std::string_view lang, std::string_view text) {
  std::string_view s = core::TrimBytes(text, "\n");
  if (Blank(s)) return {};
  std::string out = "Result:\n\n";
  // Room for the fences and for the call's body, which FormatToolAsMarkdown
  // puts in front of the result in this same buffer.
  out.reserve(out.size() + std::min(s.size(), static_cast<size_t>(4 * kOutputCap)) + lang.size() + kBodyRoom);
  // Text within the cap in bytes is within it in code points: no copy.
  if (s.size() <= static_cast<size_t>(kOutputCap)) {
    kit::AppendCodeFence(out, lang, s);
  } else {
    // Text that is longer in bytes may still fit: 10,000 three-byte characters take 30,000 bytes
    // but are only half the cap in code points. That is why the cut is left to Cap.
    kit::AppendCodeFence(out, lang, Cap(s));
  }
  return out;
}

// Lines follow the order of the pairs, and a key whose value is blank leaves no line. A grep with
// a path but no include therefore gets the Path line alone.
std::string LabeledLines(const Value& m, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [key, label] : pairs) {
    std::string v = Trimmed(m, key);
    if (v.empty()) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: {}", label, kit::InlineCode(v));
  }
  return out;
}

std::string FirstQuestionHeader(const Value& input) {
  const Value* qs = input.Find("questions");
  // The order of these tests matters: AsArray and the first element are touched only once the
  // value is known to be a list with something in it.
  if (!qs || !qs->IsArray() || qs->AsArray().empty() || !qs->AsArray()[0].IsObject()) return {};
  return Text(qs->AsArray()[0], "header");
}

// norm picks the input field, while the line shows the name as it was recorded. Tools without a
// branch here, such as shell and execute, get no summary, and neither does a call whose field is
// blank.
std::string ToolSummary(const std::string& norm, const spi::schema::ToolInfo& tool) {
  std::string v;
  if (norm == "glob" || norm == "grep") v = Text(tool.Input, "pattern");
  else if (norm == "edit" || norm == "read" || norm == "write") v = Text(tool.Input, "path");
  else if (norm == "skill") v = Text(tool.Input, "id");
  else if (norm == "question") v = FirstQuestionHeader(tool.Input);
  else if (norm == "subagent") v = Text(tool.Input, "description");
  else if (norm == "webfetch") v = Text(tool.Input, "url");
  else if (norm == "websearch") v = Text(tool.Input, "query");
  v = core::TrimSpace(v);
  if (v.empty()) return {};
  return fmt::format("Tool use: **{}** {}", tool.Name, kit::InlineCode(v));
}

// Skips file entries that are not objects or whose patch is blank. An empty vector tells
// FormatEditBody to build the diff from the input instead.
std::vector<std::string> EditPatches(const Value& output) {
  std::vector<std::string> out;
  const Value* m = Metadata(output);
  const Value* files = m ? m->Find("files") : nullptr;
  if (!files || !files->IsArray()) return out;
  for (const Value& f : files->AsArray()) {
    if (!f.IsObject()) continue;
    std::string p = Text(f, "patch");
    if (!Blank(p)) out.push_back(std::move(p));
  }
  return out;
}

std::string FormatEditBody(const Value& input, const Value& output) {
  std::vector<std::string> parts;
  const Value* all = input.Find("replaceAll");
  if (all && all->IsBool() && all->AsBool()) parts.push_back("Replace all: `true`");
  auto patches = EditPatches(output);
  if (!patches.empty()) {
    // Patches from the output win over the input strings. Their trailing line feeds are cut so
    // that the fence closes right after the last diff line: "+y\n\n" ends as "+y".
    for (const std::string& p : patches) parts.push_back(kit::CodeFence("diff", core::TrimRightBytes(p, "\n")));
  } else {
    // Either side may be empty, so a pure insertion or a pure deletion still shows a diff; nothing
    // is added when both are.
    std::string o = Text(input, "oldString"), n = Text(input, "newString");
    if (!o.empty() || !n.empty()) parts.push_back(kit::FormatDiffBlock(o, n));
  }
  return JoinNonEmpty(parts);
}

std::string FormatWriteBody(const Value& input) {
  const Value* c = input.Find("content");
  if (!c || !c->IsString()) return {};
  std::string content = c->AsString();
  // Takes off a single final line feed, so "a\n\n" keeps its blank last line.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return kit::CodeFence(kit::LanguageFromPath(Text(input, "path")), content);
}

std::string FormatShellBody(const Value& input) {
  std::vector<std::string> parts;
  std::string cmd = Text(input, "command");
  if (!cmd.empty()) parts.push_back(kit::CodeFence("bash", cmd));
  std::string lines = LabeledLines(input, {{"workdir", "Working directory"}, {"timeout", "Timeout"}});
  if (!lines.empty()) parts.push_back(lines);
  return JoinNonEmpty(parts);
}

std::string FormatSubagentBody(const Value& input) {
  std::vector<std::string> parts;
  std::string agent = LabeledLines(input, {{"agent", "Agent"}});
  if (!agent.empty()) parts.push_back(agent);
  std::string prompt = Text(input, "prompt");
  if (!Blank(prompt)) parts.push_back(Concat("Prompt:\n\n", kit::CodeFence("text", prompt)));
  return JoinNonEmpty(parts);
}

std::string FormatQuestionBody(const Value& input) {
  const Value* qs = input.Find("questions");
  if (!qs || !qs->IsArray()) return {};
  std::string out;
  for (const Value& q : qs->AsArray()) {
    if (!q.IsObject()) continue;
    std::string text = Trimmed(q, "question");
    // A question without text is dropped together with its options.
    if (text.empty()) continue;
    std::string block = "**" + text + "**";
    const Value* opts = q.Find("options");
    if (opts && opts->IsArray()) {
      for (const Value& o : opts->AsArray()) {
        if (!o.IsObject()) continue;
        std::string label = Trimmed(o, "label");
        if (label.empty()) continue;
        block += "\n- " + label;
        std::string desc = Trimmed(o, "description");
        if (!desc.empty()) block += " \u2014 " + desc;
      }
    }
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

std::string FormatToolBody(const std::string& norm, const Value& input, const Value& output) {
  // Tested before the tool name: while the arguments are still streaming the fields of the tool
  // may not be there yet, so the raw fragment is shown whichever tool it is.
  std::string partial = Text(input, "partialInput");
  if (!partial.empty()) return Concat("Arguments (still streaming):\n\n", kit::CodeFence("text", partial));
  if (norm == "glob") return LabeledLines(input, {{"path", "Path"}});
  if (norm == "read") return LabeledLines(input, {{"offset", "Offset"}, {"limit", "Limit"}});
  if (norm == "grep") return LabeledLines(input, {{"path", "Path"}, {"include", "Include"}});
  if (norm == "edit") return FormatEditBody(input, output);
  if (norm == "write") return FormatWriteBody(input);
  if (norm == "shell") return FormatShellBody(input);
  if (norm == "subagent") return FormatSubagentBody(input);
  if (norm == "webfetch") return LabeledLines(input, {{"format", "Format"}});
  if (norm == "execute") {
    std::string code = Text(input, "code");
    return code.empty() ? std::string() : kit::CodeFence("javascript", code);
  }
  if (norm == "question") {
    std::string q = FormatQuestionBody(input);
    // Input without a usable question is shown as JSON, so that the arguments do not vanish.
    return q.empty() ? kit::RenderGenericJSON(input) : q;
  }
  // The id or query is already on the summary line. Returning here keeps these two from the
  // generic JSON below.
  if (norm == "skill" || norm == "websearch") return {};
  return kit::RenderGenericJSON(input);
}

// A reply of one line stays inline, as in "Result: Edit applied."; a longer one goes into a fenced
// block.
std::string FormatAcknowledgement(std::string_view texts) {
  std::string_view t = core::TrimASCIISpace(texts);
  if (t.empty()) return {};
  if (t.find('\n') == std::string_view::npos) return Concat("Result: ", t);
  return ResultBlock("text", t);
}

std::string FormatReadResult(const std::string& path, std::string_view texts) {
  // Views of the output until the result is written once.
  std::string_view s = core::TrimBytes(texts, "\n");
  if (Blank(s)) return {};
  // Without a line feed nl is npos, and substr then takes the whole text as the header.
  size_t nl = s.find('\n');
  std::string_view header = s.substr(0, nl);
  std::string lang;
  // A known header stays outside the fence as prose, and only what follows it is fenced, in the
  // language of the path for a file and as plain text for a directory. Text with neither header is
  // all content and is fenced whole.
  if (header.starts_with("Read file ")) {
    lang = kit::LanguageFromPath(path);
  } else if (header.starts_with("Read directory ")) {
    lang = "text";
  } else {
    return ResultBlock(kit::LanguageFromPath(path), s);
  }
  // A header with nothing after it, or only white space, stands alone without an empty fence.
  if (nl == std::string_view::npos) return std::string(header);
  std::string_view rest = s.substr(nl + 1);
  if (Blank(rest)) return std::string(header);
  std::string out;
  out.reserve(header.size() + rest.size() + lang.size() + 16);
  out += header;
  out += "\n\n";
  // Text within the cap in bytes is within it in code points.
  if (rest.size() <= static_cast<size_t>(kOutputCap)) {
    kit::AppendCodeFence(out, lang, rest);
  } else {
    kit::AppendCodeFence(out, lang, Cap(rest));
  }
  return out;
}

bool IsExitNotice(std::string_view t) {
  // Static, so the pattern is compiled once, on the first call.
  static const RE2 re(R"(Command exited with code -?\d+\.)");
  std::string_view v = core::TrimASCIISpace(t);
  // Most texts are command output: settled by their first bytes.
  if (!v.starts_with("Command exited with code ")) return false;
  // The whole text must match. Output that merely begins like the notice, such as "Command exited
  // with code 1. Retrying", is not taken for one.
  return RE2::FullMatch(v, re);
}

std::string FormatShellResult(const Value& output) {
  // Empty when the metadata holds no exit code. The notice is then kept among the texts, since it
  // is what still tells the code.
  std::string exit = MetaText(output, "exit");
  // The texts kept, joined by line feeds: a view of the only one as it
  // stands (the usual case) instead of a copy.
  std::string joined;
  std::string_view kept;
  const Value* t = output.Find("texts");
  // One item that is not a string discards all the texts, as in JoinedTexts, but the truncation
  // and exit code notes are still added.
  const bool strings = t && t->IsArray() && std::all_of(t->AsArray().begin(), t->AsArray().end(),
                                                        [](const Value& v) { return v.IsString(); });
  if (strings) {
    int n = 0;
    for (const Value& v : t->AsArray()) {
      const std::string& item = v.AsString();
      if (!exit.empty() && IsExitNotice(item)) continue;
      // Copying starts with the second text kept. For "a", the notice, "b": "a" is only viewed,
      // the notice leaves n at 1, then joined becomes "a" and grows to "a\nb".
      if (n == 1) joined.assign(kept);
      if (n >= 1) {
        joined += '\n';
        joined += item;
      } else {
        kept = item;
      }
      ++n;
    }
    // Set after the loop, because appending to joined may move its buffer and leave an earlier
    // view dangling.
    if (n > 1) kept = joined;
  }
  // The output block is built in place; the notes follow it.
  std::string out = ResultBlock("text", kit::SanitizeShellOutput(kept));
  // The blank line is added only after existing text, so a command without output gives just its
  // notes.
  auto add = [&](std::string_view note) {
    if (!out.empty()) out += "\n\n";
    out += note;
  };
  const Value* m = Metadata(output);
  const Value* trunc = m ? m->Find("truncated") : nullptr;
  if (trunc && trunc->IsBool() && trunc->AsBool()) add("[Output truncated by OpenCode]");
  if (!exit.empty()) add("Exit code: " + exit);
  return out;
}

std::string FormatSubagentResult(std::string_view texts) {
  std::string s = core::TrimSpace(texts);
  if (s.empty()) return {};
  // The whole text must be one subagent element with its attributes in this order. The s flag lets
  // the body span lines, and one line feed next to each tag is left out of it. Any other text
  // falls through to the plain block at the end.
  static const RE2 re(R"re((?s)<subagent\s+sessionID="([^"]*)"\s+state="([^"]*)">\n?(.*?)\n?</subagent>)re");
  std::string id, state, inner;
  if (RE2::FullMatch(s, re, &id, &state, &inner)) {
    std::string out = fmt::format("Subagent session: {} ({})", kit::InlineCode(id), state);
    std::string block = ResultBlock("markdown", inner);
    if (!block.empty()) out += "\n\n" + block;
    return out;
  }
  return ResultBlock("markdown", s);
}

struct WebSearchHit {
  std::string title, url, excerpt;
};

std::string CollapseTitle(std::string s) {
  std::string out;
  std::string_view zwsp = "\u200b";
  // Zero-width spaces become plain spaces first, so that the loop below folds them together with
  // their neighbours.
  for (size_t at; (at = s.find(zwsp)) != std::string::npos;) s.replace(at, zwsp.size(), " ");
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // A space is written only once the next visible character arrives, which drops leading and
    // trailing runs: " a \n b " becomes "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::vector<WebSearchHit> SplitWebSearchHits(const std::string& text) {
  static const RE2 re(R"(## \[(.*)\]\((\S+)\))");
  std::vector<WebSearchHit> hits;
  std::vector<std::string> lines;
  // Closes the latest hit by making the lines gathered since its heading the excerpt. It runs
  // before each new hit is pushed and once after the loop for the last one; before the first hit
  // it does nothing.
  auto finish = [&] {
    if (hits.empty()) return;
    hits.back().excerpt = core::TrimBytes(kit::JoinTexts(lines, "\n"), "\n");
    lines.clear();
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string title, url;
    if (RE2::FullMatch(line, re, &title, &url)) {
      finish();
      lines.clear();
      WebSearchHit h;
      h.url = url;
      h.title = CollapseTitle(title);
      // The link needs a visible label, so a title that collapses to nothing is replaced by the
      // address.
      if (h.title.empty()) h.title = url;
      hits.push_back(std::move(h));
    } else if (!hits.empty()) {
      // Lines ahead of the first heading belong to no hit and are left out. Text without any
      // heading gives no hits, and the caller then shows it whole.
      lines.push_back(std::move(line));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  finish();
  return hits;
}

std::string IndentLines(const std::string& text, std::string_view prefix) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Only the first line starts at 0, so this puts line feeds between lines and none in front.
    if (pos) out += '\n';
    // Empty lines get no prefix, which avoids trailing spaces.
    if (!line.empty()) out += prefix;
    out += line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string FormatWebSearchResult(const Value& output, std::string_view texts) {
  std::string provider;
  if (const Value* m = Metadata(output)) provider = LabeledLines(*m, {{"provider", "Provider"}});
  // The cap applies to the whole text before it is split, so the excerpts are bounded together,
  // and the count below covers the hits found within the cap.
  std::string s = Cap(core::TrimBytes(texts, "\n"));
  auto hits = SplitWebSearchHits(s);
  std::string second;
  if (!hits.empty()) {
    second = fmt::format("{} results:\n", hits.size());
    for (const WebSearchHit& h : hits) {
      second += fmt::format("\n- [{}]({})\n", h.title, h.url);
      if (!h.excerpt.empty()) second += "\n" + kit::CodeFence("markdown", IndentLines(h.excerpt, "  ")) + "\n";
    }
    second = core::TrimRightBytes(std::move(second), "\n");
  } else {
    second = ResultBlock("text", s);
  }
  return JoinNonEmpty({provider, second});
}

std::string UnwrapTag(const std::string& text, const std::string& tag) {
  std::string t = core::TrimSpace(text);
  // The start tag is matched without its closing bracket so that one with attributes is accepted
  // too.
  const std::string open = "<" + tag, close = "</" + tag + ">";
  if (!t.starts_with(open) || !t.ends_with(close)) {
    return text;
  }
  size_t gt = t.find('>');
  std::string inner = t.substr(gt + 1);
  // Tested again once the start tag is cut. In "<skill_content</skill_content>" the first bracket
  // found is that of the end tag, nothing remains after it, and the text is returned unchanged.
  if (inner.ends_with(close)) {
    inner.resize(inner.size() - close.size());
  } else {
    return text;
  }
  return inner;
}

// Must run after UnwrapTag, because the footer is recognised only at the very end of the text.
// "Body\nBase directory for this skill: /x\n<skill_files></skill_files>" becomes "Body"; without
// both footer parts the text is returned unchanged.
std::string StripSkillFooter(const std::string& text) {
  std::string t(core::TrimRightBytes(text, "\n"));
  const std::string end = "</skill_files>", marker = "\nBase directory for this skill:";
  bool ends = t.ends_with(end);
  // Searches from the end, so the same phrase earlier in the skill's own text is kept.
  size_t at = t.rfind(marker);
  if (!ends || at == std::string::npos) return text;
  return core::TrimRightBytes(t.substr(0, at), "\n");
}

std::string FormatSkillResult(const Value& output, std::string_view texts) {
  std::string content = StripSkillFooter(UnwrapTag(std::string(texts), "skill_content"));
  std::string dir;
  if (const Value* m = Metadata(output)) dir = LabeledLines(*m, {{"directory", "Directory"}});
  return JoinNonEmpty({dir, ResultBlock("markdown", content)});
}

std::string FormatInnerToolCalls(const Value& output) {
  const Value* m = Metadata(output);
  const Value* calls = m ? m->Find("toolCalls") : nullptr;
  if (!calls || !calls->IsArray()) return {};
  std::string lines;
  for (const Value& c : calls->AsArray()) {
    if (!c.IsObject()) continue;
    std::string tool = Text(c, "tool");
    if (tool.empty()) continue;
    if (!lines.empty()) lines += '\n';
    lines += "- " + kit::InlineCode(tool);
    std::string status = Text(c, "status");
    if (!status.empty()) lines += " \u2014 " + status;
  }
  return lines.empty() ? std::string() : "Tool calls:\n\n" + lines;
}

std::string FormatExecuteResult(const Value& output, std::string_view texts) {
  const Value* m = Metadata(output);
  const Value* e = m ? m->Find("error") : nullptr;
  const bool failed = e && e->IsBool() && e->AsBool();
  std::string t(core::TrimBytes(texts, "\n"));
  std::vector<std::string> parts;
  // An error of several lines is fenced below the label and capped; a single line follows the
  // label directly.
  if (failed && t.find('\n') != std::string::npos) {
    parts.push_back("**Error:**");
    parts.push_back(kit::CodeFence("text", Cap(t)));
  } else if (failed) {
    parts.push_back(Concat("**Error:** ", t));
  } else {
    // Parsing only picks the fence language. The text itself is shown as received, not
    // reformatted.
    parts.push_back(ResultBlock(encoding::Parse(t).ok() ? "json" : "text", t));
  }
  parts.push_back(FormatInnerToolCalls(output));
  return JoinNonEmpty(parts);
}

std::string FormatQuestionAnswers(const Value& output, std::string_view texts) {
  std::vector<std::string> answers;
  const Value* m = Metadata(output);
  const Value* list = m ? m->Find("answers") : nullptr;
  if (list && list->IsArray()) {
    for (const Value& a : list->AsArray()) {
      if (!a.IsArray()) continue;
      std::string joined;
      for (const Value& item : a.AsArray()) {
        if (!item.IsString() || Blank(item.AsString())) continue;
        if (!joined.empty()) joined += ", ";
        joined += item.AsString();
      }
      // Each inner list is the answer to one question, its choices joined by commas. The lists
      // "A", "B" and "C" alone give the two entries "A, B" and "C"; a list with nothing to show
      // adds none.
      if (!joined.empty()) answers.push_back(std::move(joined));
    }
  }
  if (answers.empty()) return ResultBlock("text", texts);
  if (answers.size() == 1) return "Answer: " + answers[0];
  std::string out = "Answers:";
  for (const std::string& a : answers) out += "\n- " + a;
  return out;
}

// The order of the checks decides what is shown: no output gives nothing, an error is reported
// whatever the status says, and a running call shows neither texts nor files. Any other status
// goes on to the renderer of the tool.
std::string FormatToolResult(const std::string& norm, const Value& input, const Value& output) {
  if (output.IsNull()) return {};
  // texts may be a view of this buffer, so it has to live until the function returns.
  std::string joined;
  const std::string_view texts = JoinedTexts(output, joined);
  std::string error = Trimmed(output, "error");
  if (!error.empty()) {
    std::string out = Concat("**Error:** ", error);
    std::string tool_out = core::TrimSpace(texts);
    // This path does not go through FormatShellResult, so the shell output has to be cleaned here
    // as well.
    if (norm == "shell") tool_out = kit::SanitizeShellOutput(tool_out);
    std::string block = ResultBlock("text", tool_out);
    if (!block.empty()) out += "\n\n" + block;
    return out;
  }
  std::string status = Text(output, "status");
  if (status == "running" || status == "streaming") return "_Still running._";

  std::string result;
  if (norm == "edit" || norm == "write") result = FormatAcknowledgement(texts);
  else if (norm == "read") result = FormatReadResult(Text(input, "path"), texts);
  else if (norm == "shell") result = FormatShellResult(output);
  else if (norm == "skill") result = FormatSkillResult(output, texts);
  else if (norm == "execute") result = FormatExecuteResult(output, texts);
  else if (norm == "question") result = FormatQuestionAnswers(output, texts);
  else if (norm == "subagent") result = FormatSubagentResult(texts);
  else if (norm == "webfetch") result = ResultBlock(Text(input, "format") == "html" ? "html" : "markdown", texts);
  else if (norm == "websearch") result = FormatWebSearchResult(output, texts);
  else result = ResultBlock("text", texts);

  std::string files;
  const Value* f = output.Find("files");
  if (auto list = f ? kit::StringList(*f) : std::nullopt; list && !list->empty()) {
    files = "Files:";
    for (const std::string& d : *list) files += "\n- " + kit::InlineCode(d);
  }
  // The result is moved, not copied: it holds the tool's whole output.
  std::string out = Blank(result) ? std::string() : std::move(result);
  if (!Blank(files)) {
    if (!out.empty()) out += "\n\n";
    out += files;
  }
  return out;
}

}  // namespace

// Compares normalised names, so "Web-Fetch" counts as read. A tool without a branch is unknown
// here, yet FormatToolAsMarkdown still renders it in the generic way.
std::string ToolType(std::string_view name) {
  const std::string n = kit::NormalizeToolName(name);
  if (n == "edit" || n == "write") return "write";
  if (n == "read" || n == "webfetch") return "read";
  if (n == "glob" || n == "grep" || n == "websearch") return "search";
  if (n == "shell") return "shell";
  if (n == "skill" || n == "execute" || n == "question" || n == "subagent") return "generic";
  return "unknown";
}

std::string FormatToolAsMarkdown(spi::schema::ToolInfo* tool) {
  if (!tool) return {};
  const std::string norm = kit::NormalizeToolName(tool->Name);
  std::string summary = ToolSummary(norm, *tool);
  // Happens before the empty check, so a call with neither body nor result can still receive a
  // summary. An empty summary leaves the field as it was.
  if (!summary.empty()) tool->Summary = summary;
  const std::string body_text = FormatToolBody(norm, tool->Input, tool->Output);
  std::string result_text = FormatToolResult(norm, tool->Input, tool->Output);
  // Both are views into the strings above, which must not change while the views are in use.
  const std::string_view body = core::TrimASCIISpace(body_text), result = core::TrimASCIISpace(result_text);
  if (body.empty() && result.empty()) return {};
  if (result.empty()) {
    std::string out;
    out.reserve(body.size() + 2);
    out += '\n';
    out += body;
    out += '\n';
    return out;
  }
  // The result holds the tool's output: the body goes in front of it in its
  // own buffer (which keeps room for it) instead of both being copied.
  const size_t lead = static_cast<size_t>(result.data() - result_text.data());
  // Drops the white space trimmed from the end. lead had to be computed first, since result points
  // into this same buffer and is not used after this step.
  result_text.resize(lead + result.size());
  std::string prefix;
  prefix.reserve(body.size() + 3);
  prefix += '\n';
  prefix += body;
  if (!body.empty()) prefix += "\n\n";
  // Swaps the white space trimmed from the front for the prefix in one move. Body "B" and result
  // "R" give "\nB\n\nR\n"; without a body it is "\nR\n".
  result_text.replace(0, lead, prefix);
  result_text += '\n';
  return result_text;
}

std::vector<std::string> ToolPathHints(std::string_view name, const encoding::Value& input,
                                       const std::string& workspace_root) {
  const std::string n = kit::NormalizeToolName(name);
  std::vector<std::string> hints;
  if (n == "glob" || n == "grep" || n == "edit" || n == "read" || n == "write") {
    std::string p = Trimmed(input, "path");
    if (!p.empty()) {
      std::string norm = kit::NormalizePath(p, workspace_root);
      if (!norm.empty()) hints.push_back(std::move(norm));
    }
  } else if (n == "shell") {
    std::string wd = Text(input, "workdir");
    // Without a workdir the workspace root serves as the command's directory too.
    hints = kit::ExtractShellPathHints(Text(input, "command"), wd.empty() ? workspace_root : wd, workspace_root);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first: b, a, a
  // becomes a, b.
  std::sort(hints.begin(), hints.end());
  hints.erase(std::unique(hints.begin(), hints.end()), hints.end());
  return hints;
}

}  // namespace vellumark::providers::opencode
