/*
 * Turns a tool call, given as a tool name with JSON input and output, into Markdown for display.
 * FormatToolAsMarkdown is the entry point: it may set the tool's summary, then joins a body made
 * from the input with a result made from the output. Both halves pick a helper by exact tool name,
 * and names they don't know get generic JSON for the input and DefaultResult for the output. Many
 * result helpers parse the output text as JSON a second time and go back to DefaultResult when its
 * shape is not the expected one. The helpers keep no state between calls, and an empty string
 * means there is nothing to show.
 */
#include "pkg/providers/musecode/renderers.h"

#include <fmt/core.h>

#include <functional>
#include <optional>
#include <vector>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/spi/schema/schema.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::musecode {

using encoding::Value;
using spi::schema::ToolInfo;

namespace {

// True only for a JSON true. A missing key, an input that is not an object or the string "true"
// all read as false.
bool BoolArg(const Value& in, std::string_view key) {
  const Value* v = in.IsObject() ? in.Find(key) : nullptr;
  return v && v->IsBool() && v->AsBool();
}

std::string Generic(const Value& in) { return kit::RenderGenericJSON(in); }

// The limit counts code points, not bytes, so a cut never splits a character. A diff of exactly
// 2000 passes unchanged; a longer one keeps 2000 and the marker comes on top of that.
std::string Cap(const std::string& diff) {
  if (encoding::RuneCount(diff) <= 2000) return diff;
  return encoding::TruncateRunes(diff, 2000) + "\n... (truncated)";
}

// Scope "user" and path "notes.md" give "user/notes.md". With one of them missing the other stands
// alone, and with both missing the result is empty, which leaves the summary untouched.
std::string MemoryLocation(const Value& in) {
  std::string scope = InputAsString(in, "scope"), path = InputAsString(in, "path");
  if (!scope.empty() && !path.empty()) return scope + "/" + path;
  return scope.empty() ? path : scope;
}

std::string ShellBody(const Value& in) {
  return kit::LeadAndFence(InputAsString(in, "description"), "bash", InputAsString(in, "command"));
}

std::string ShellInputBody(const Value& in) {
  std::string out;
  const int64_t session = spi::schema::GetIntFromMap(in, "session_id");
  // A terminate request names its session whatever the number is; plain input names it only when
  // the number is positive.
  if (BoolArg(in, "terminate")) {
    out += fmt::format("Terminate PTY session {}\n", session);
  } else if (session > 0) {
    out += fmt::format("PTY session {}\n", session);
  }
  std::string chars = InputAsString(in, "chars");
  if (!chars.empty()) {
    if (!out.empty()) out += "\n";
    out += kit::CodeFence("text", core::TrimRightBytes(chars, "\n"));
  }
  return out;
}

std::string WriteFileBody(const Value& in) {
  std::string path = InputAsString(in, "path"), content = InputAsString(in, "content");
  if (path.empty() && content.empty()) return {};
  std::string out;
  if (!path.empty()) out += fmt::format("Path: `{}`\n\n", path);
  if (!content.empty()) {
    // The fence language comes from the path, so content without a path gets an untagged fence.
    out += kit::CodeFence(path.empty() ? "" : kit::LanguageFromPath(path), core::TrimRightBytes(content, "\n"));
  }
  return out;
}

// Falls back to the raw input only when both fields are empty, so an unexpected input is still
// visible.
std::string AddMemoryBody(const Value& in) {
  std::string desc = InputAsString(in, "description"), content = InputAsString(in, "content");
  if (desc.empty() && content.empty()) return Generic(in);
  std::string out;
  if (!desc.empty()) out += desc + "\n\n";
  if (!content.empty()) out += kit::CodeFence("markdown", core::TrimRightBytes(content, "\n"));
  return out;
}

std::string EditMemoryBody(const Value& in) {
  std::string diff = DiffFromFindReplace(InputAsString(in, "old_str"), InputAsString(in, "new_str"));
  if (diff.empty()) return Generic(in);
  return kit::CodeFence("diff", Cap(diff));
}

// Unlike EditMemoryBody, this has no generic fallback: an input without path, find and replace
// gives an empty body.
std::string EditBody(const Value& in) {
  std::string out;
  std::string path = InputAsString(in, "path");
  if (!path.empty()) out += fmt::format("Path: `{}`\n\n", path);
  std::string diff = DiffFromFindReplace(InputAsString(in, "find"), InputAsString(in, "replace"));
  if (!diff.empty()) out += kit::CodeFence("diff", Cap(diff));
  return out;
}

std::string TodoBody(const Value& in) {
  const Value* todos = in.IsObject() ? in.Find("todos") : nullptr;
  if (!todos || !todos->IsArray() || todos->AsArray().empty()) return {};
  std::string out = "Todo List:\n";
  for (const Value& t : todos->AsArray()) {
    // Entries that are not objects are skipped. An object with a missing or mistyped status or
    // text still gets its line, with an empty value in that place.
    if (!t.IsObject()) continue;
    const Value* st = t.Find("status");
    const Value* tx = t.Find("text");
    out += fmt::format("- [{}] {}\n", kit::TodoSymbol(st && st->IsString() ? st->AsString() : ""),
                       tx && tx->IsString() ? core::TrimSpace(tx->AsString()) : std::string());
  }
  return out;
}

std::string ScheduleBody(const Value& in) {
  std::string cron = InputAsString(in, "cron"), prompt = InputAsString(in, "prompt");
  if (cron.empty() && prompt.empty()) return Generic(in);
  std::string out;
  // Anything but a JSON true for "recurring" is shown as "once", including a missing key.
  if (!cron.empty()) out += fmt::format("Schedule: `{}` ({})\n", cron, BoolArg(in, "recurring") ? "recurring" : "once");
  if (!prompt.empty()) out += fmt::format("Prompt: {}\n", prompt);
  return out;
}

// The caller has already formatted the recipient. The whole input is passed along just for the
// generic fallback, used when recipient and text are both empty.
std::string MessageBody(const std::string& recipient, const std::string& text, const Value& in) {
  if (recipient.empty() && text.empty()) return Generic(in);
  std::string out;
  if (!recipient.empty()) out += fmt::format("To: {}\n", recipient);
  if (!text.empty()) {
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

// Writes each question followed by its options as a list, and shows the raw input when nothing
// usable comes out of it.
std::string UserInputBody(const Value& in) {
  const Value* qs = in.IsObject() ? in.Find("questions") : nullptr;
  if (!qs || !qs->IsArray() || qs->AsArray().empty()) return Generic(in);
  std::string out;
  for (const Value& q : qs->AsArray()) {
    if (!q.IsObject()) continue;
    // The blank line goes between questions, so it is added only once something has been written.
    if (!out.empty()) out += "\n";
    const Value* h = q.Find("header");
    const Value* qq = q.Find("question");
    std::string header = h && h->IsString() ? h->AsString() : "", question = qq && qq->IsString() ? qq->AsString() : "";
    if (!header.empty() && !question.empty()) out += fmt::format("**{}**: {}\n", header, question);
    else if (!question.empty()) out += question + "\n";
    else if (!header.empty()) out += fmt::format("**{}**\n", header);
    const Value* opts = q.Find("options");
    if (opts && opts->IsArray()) {
      for (const Value& o : opts->AsArray()) {
        if (!o.IsObject()) continue;
        const Value* l = o.Find("label");
        const Value* d = o.Find("description");
        std::string label = l && l->IsString() ? l->AsString() : "", desc = d && d->IsString() ? d->AsString() : "";
        // An option needs a label to be listed; a description alone is dropped.
        if (label.empty()) continue;
        out += desc.empty() ? fmt::format("- {}\n", label) : fmt::format("- {} — {}\n", label, desc);
      }
    }
  }
  // Reached when the array had entries but none gave a header, a question or a labelled option.
  if (out.empty()) return Generic(in);
  return out;
}

std::string SubagentBody(const Value& in) {
  std::string role = InputAsString(in, "role"), task = InputAsString(in, "task_name"), obj = InputAsString(in, "objective");
  std::string out;
  if (!role.empty()) out += fmt::format("Role: `{}`\n", role);
  if (!task.empty()) out += fmt::format("Task: `{}`\n", task);
  if (!obj.empty()) {
    if (!out.empty()) out += "\n";
    out += obj;
  }
  return out;
}

// ---- Results ----

std::string OutputMember(const Value& out, std::string_view key) {
  // A value that is not a string counts as absent. Trimming makes a blank string empty too, so
  // callers need to test only for empty.
  const Value* v = out.IsObject() ? out.Find(key) : nullptr;
  if (!v || !v->IsString()) return {};
  return core::TrimSpace(v->AsString());
}

// The "output" text wins; "error" is read only when the output is missing or blank.
std::string OutputAsString(const Value& out) {
  std::string o = OutputMember(out, "output");
  return o.empty() ? OutputMember(out, "error") : o;
}

std::string PrettyJSON(const std::string& text) {
  std::string t = core::TrimSpace(text);
  // Only text that starts like an object or array is parsed. Plain output such as 42 or true is
  // valid JSON as well, but stays ordinary text.
  if (t.empty() || (t[0] != '{' && t[0] != '[')) return {};
  auto v = encoding::Parse(t);
  if (!v) return {};
  encoding::EncodeOptions o;
  // Sorted keys make the rendering the same for any member order in the source.
  o.sort_keys = true;
  o.indent = 2;
  return encoding::Encode(*v, o);
}

// The common fallback: JSON text is shown indented in a json fence, other text goes through
// TextOrFence, and blank output gives no result at all.
std::string DefaultResult(const Value& out) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  std::string p = PrettyJSON(t);
  if (!p.empty()) return "Result:\n" + kit::CodeFence("json", p);
  return kit::AddResultPrefix(kit::TextOrFence(t));
}

// Text that does not parse and JSON that is not an object give the same empty optional, so callers
// have one failure case to handle.
std::optional<Value> DecodeObject(const std::string& t) {
  auto v = encoding::Parse(t);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// A member that must be a text when present; false on a wrong type.
bool TextMember(const Value& o, std::string_view key, std::string& out) {
  // A missing or null member counts as success and leaves the target as it was, so callers must
  // pass in an empty string and check it themselves if the member is required.
  const Value* v = o.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = v->AsString();
  return true;
}

// The tool's output text is expected to be a JSON object with its own "output" string. Otherwise
// the text is shown as it stands; when it is, the terminal output is cleaned and set below the
// exit code and a status line.
std::string ShellResult(const Value& out) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  auto obj = DecodeObject(t);
  const Value* o = obj ? obj->Find("output") : nullptr;
  if (!o || !o->IsString()) return kit::AddResultPrefix(kit::TextOrFence(t));
  std::string text = SanitizeTerminalOutput(o->AsString());
  // Only newlines are stripped, so the indentation of the first line survives. If there is nothing
  // but newlines the search returns npos, and the min clamps that to the size so that all of it is
  // erased.
  text.erase(0, std::min(text.find_first_not_of('\n'), text.size()));
  text = core::TrimRightBytes(std::move(text), "\n");
  std::string w;
  const int64_t code = spi::schema::GetIntFromMap(*obj, "exit_code");
  // Zero is not printed; a code appears only when it differs from success.
  if (code != 0) w += fmt::format("Exit code: {}\n\n", code);
  const int64_t sid = spi::schema::GetIntFromMap(*obj, "session_id");
  const std::string label = sid > 0 ? fmt::format("session {}", sid) : "session";
  std::string ts, reason, state;
  // The return values are ignored on purpose of display: a mistyped member leaves its string empty
  // and is then handled like a missing one.
  TextMember(*obj, "terminal_status", ts);
  TextMember(*obj, "terminal_reason", reason);
  TextMember(*obj, "execution_state", state);
  std::string status;
  // A completed or absent status needs no line, except for a background command with no text yet,
  // which would otherwise show nothing. Any other status is spelled out: session 3, status
  // "killed" and reason "timeout" give "Shell session 3 killed (timeout)".
  if (ts.empty() || ts == "completed") {
    if (state == "background_running" && text.empty()) status = fmt::format("Running in background (shell {})", label);
  } else {
    status = reason.empty() ? fmt::format("Shell {} {}", label, ts) : fmt::format("Shell {} {} ({})", label, ts, reason);
  }
  if (!status.empty()) {
    w += status;
    if (!text.empty()) w += "\n\n";
  }
  if (!text.empty()) w += kit::CodeFence("text", text);
  // A command that succeeded silently ends here, with no result section.
  if (w.empty()) return {};
  return kit::AddResultPrefix(w);
}

std::string FileReadResult(const Value& out) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  size_t nl = t.find('\n');
  // The first line is dropped when it is a "Read text file " header, leaving the file's content.
  // Without a newline nl is npos, so the view covers the whole text, and a header with nothing
  // after it gives no result.
  if (std::string_view(t).substr(0, nl).starts_with("Read text file ")) {
    if (nl == std::string::npos) return {};
    t = t.substr(nl + 1);
  }
  if (core::TrimSpace(t).empty()) return {};
  return kit::AddResultPrefix(kit::TextOrFence(t));
}

// Renders the results as a list of links. One malformed entry discards the list built so far and
// shows the whole output through DefaultResult, so no entry disappears unnoticed.
std::string WebSearchResult(const Value& out) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  auto obj = DecodeObject(t);
  const Value* results = obj ? obj->Find("results") : nullptr;
  if (!results || !results->IsArray() || results->AsArray().empty()) return DefaultResult(out);
  std::string w = fmt::format("{} results:\n", results->AsArray().size());
  for (const Value& r : results->AsArray()) {
    std::string url, title;
    if (!r.IsObject() || !TextMember(r, "url", url) || !TextMember(r, "title", title)) return DefaultResult(out);
    std::string collapsed;
    // Runs of whitespace, line breaks included, become one space, because each result has to stay
    // on a single list line.
    for (const auto& word : kit::SplitUnicodeFields(title)) collapsed += (collapsed.empty() ? "" : " ") + std::string(word);
    std::string esc;
    for (char c : collapsed) {
      // Brackets would end or nest the link text, so the title "[Draft]  Notes" becomes "\[Draft\]
      // Notes".
      if (c == '[' || c == ']') esc.push_back('\\');
      esc.push_back(c);
    }
    // A result without a title uses its URL as the link text.
    w += fmt::format("- [{}]({})\n", esc.empty() ? url : esc, url);
  }
  return kit::AddResultPrefix(w);
}

// Shows one text chosen from the decoded output. The callback returns an empty string for "not
// found", which leads to the default rendering.
std::string SimpleField(const Value& out, const std::function<std::string(const Value&)>& pick) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  auto obj = DecodeObject(t);
  std::string v = obj ? pick(*obj) : std::string();
  if (v.empty()) return DefaultResult(out);
  return kit::AddResultPrefix(v);
}

std::string GoalResult(const Value& out) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  auto obj = DecodeObject(t);
  const Value* g = obj ? obj->Find("goal") : nullptr;
  if (!g) return DefaultResult(out);
  // A null goal is a real answer and gets its own message, while a missing "goal" member means the
  // shape is unknown and was sent to DefaultResult above.
  if (g->IsNull()) return kit::AddResultPrefix("No active goal");
  if (!g->IsObject()) return DefaultResult(out);
  std::string objective, status;
  if (!TextMember(*g, "objective", objective) || !TextMember(*g, "status", status)) return DefaultResult(out);
  const Value* pc = g->Find("percent_complete");
  // The percentage may be absent or null, but a present value must be a whole number; 12.5 or "40"
  // rejects the shape.
  if (pc && !pc->IsNull() && !(pc->IsNumber() && pc->IsIntegral())) return DefaultResult(out);
  if (objective.empty() && status.empty()) return DefaultResult(out);
  std::string w;
  if (!objective.empty()) w += fmt::format("Goal: {}\n", objective);
  // The percentage appears only alongside a status, and an absent one prints as 0. Status "active"
  // with 40 gives "Status: active (40% complete)".
  if (!status.empty()) w += fmt::format("Status: {} ({}% complete)\n", status, pc && pc->IsNumber() ? pc->AsInt() : 0);
  return kit::AddResultPrefix(w);
}

// Only the status is required; the other members may be missing but must be strings when present.
// Status "done", reason "ok" and path "a/b" give "done (ok) — `a/b`".
std::string SubagentResult(const Value& out) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  auto obj = DecodeObject(t);
  std::string status, reason, id, path, summary;
  if (!obj || !TextMember(*obj, "status", status) || !TextMember(*obj, "reason", reason) ||
      !TextMember(*obj, "subagent_id", id) || !TextMember(*obj, "agent_path", path) ||
      !TextMember(*obj, "summary", summary) || status.empty()) {
    return DefaultResult(out);
  }
  std::string w = status;
  if (!reason.empty()) w += fmt::format(" ({})", reason);
  // The agent path is preferred, and the ID is the substitute when there is none.
  if (!path.empty()) w += fmt::format(" — `{}`", path);
  else if (!id.empty()) w += fmt::format(" — subagent `{}`", id);
  if (!summary.empty()) {
    w += "\n\n";
    // Each line gets its own marker so that a summary of several lines, blank ones included, stays
    // inside the quote.
    for (const auto& line : kit::SplitText(core::TrimRightBytes(summary, "\n"), '\n')) w += "> " + line + "\n";
  }
  return kit::AddResultPrefix(w);
}

std::string PeerSessionsResult(const Value& out) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  auto obj = DecodeObject(t);
  if (!obj) return DefaultResult(out);
  const Value* diag = obj->Find("diagnostic");
  const Value* peers = obj->Find("peer_sessions");
  // A diagnostic that is not null goes to the default rendering, where its content stays visible.
  // A null peer list is accepted and counts as empty, but a missing one is not.
  if ((diag && !diag->IsNull()) || !peers || !(peers->IsArray() || peers->IsNull())) return DefaultResult(out);
  const size_t n = peers->IsArray() ? peers->AsArray().size() : 0;
  if (n == 0) return kit::AddResultPrefix("No peer sessions");
  std::string w = n == 1 ? "1 peer session:\n" : fmt::format("{} peer sessions:\n", n);
  for (const Value& p : peers->AsArray()) {
    std::string id, label;
    if (!p.IsObject() || !TextMember(p, "session_id", id) || !TextMember(p, "workspace_label", label)) return DefaultResult(out);
    const Value* r = p.Find("reachable");
    // Three cases are kept apart: true and false add a suffix, absent or null adds none, and any
    // other type rejects the shape.
    if (r && !r->IsNull() && !r->IsBool()) return DefaultResult(out);
    w += "- ";
    w += label.empty() ? fmt::format("`{}`", id) : fmt::format("{} (`{}`)", label, id);
    if (r && r->IsBool()) w += r->AsBool() ? " — reachable" : " — unreachable";
    w += "\n";
  }
  return kit::AddResultPrefix(w);
}

std::string UserInputResult(const Value& out) {
  std::string t = OutputAsString(out);
  if (t.empty()) return {};
  auto obj = DecodeObject(t);
  std::string status;
  if (!obj || !TextMember(*obj, "status", status) || status.empty()) return DefaultResult(out);
  const Value* answers = obj->Find("answers");
  // Answers are all collected before any text is built, since their number decides the layout and
  // a malformed one sends the output to DefaultResult.
  std::vector<std::pair<std::string, std::string>> list;
  if (answers && !answers->IsNull()) {
    if (!answers->IsArray()) return DefaultResult(out);
    for (const Value& a : answers->AsArray()) {
      std::string id, label;
      if (!a.IsObject() || !TextMember(a, "id", id) || !TextMember(a, "selected_label", label)) return DefaultResult(out);
      list.emplace_back(id, label);
    }
  }
  std::string w = status;
  // One labelled answer fits on the status line, as in "answered: Yes". Several answers, or a
  // single one with an empty label, are listed with their IDs.
  if (list.size() == 1 && !list[0].second.empty()) {
    w += ": " + list[0].second;
  } else if (!list.empty()) {
    w += ":\n";
    for (const auto& [id, label] : list) w += fmt::format("- {}: {}\n", id, label);
  }
  return kit::AddResultPrefix(w);
}

}  // namespace

// Missing and null members are empty, strings come back as they are, and other values are encoded
// as JSON with sorted keys, so the number 5 gives "5". Callers can thus print a mistyped argument
// instead of losing it.
std::string InputAsString(const Value& in, std::string_view key) {
  if (!in.IsObject()) return {};
  const Value* v = in.Find(key);
  if (!v || v->IsNull()) return {};
  if (v->IsString()) return v->AsString();
  encoding::EncodeOptions o;
  o.sort_keys = true;
  return encoding::Encode(*v, o);
}

// Lists all old lines as removed and then all new lines as added, without matching equal ones:
// "a\nb" to "a\nc" gives -a, -b, +a, +c. An empty side adds no lines, and two empty sides give an
// empty string, which callers take as no diff.
std::string DiffFromFindReplace(std::string_view old_text, std::string_view new_text) {
  std::string out;
  if (!old_text.empty()) {
    for (const auto& l : kit::SplitText(old_text, '\n')) out += "-" + l + "\n";
  }
  if (!new_text.empty()) {
    for (const auto& l : kit::SplitText(new_text, '\n')) out += "+" + l + "\n";
  }
  // Each line was written with a newline, so the last one is taken off.
  if (!out.empty()) out.pop_back();
  return out;
}

// Reduces terminal output to plain text: line ends become LF, backspaces are applied, and other
// control bytes except tab are dropped. For example, "ab", backspace, "c", CR LF, "d" becomes
// "ac", LF, "d".
std::string SanitizeTerminalOutput(std::string_view text) {
  // Invalid UTF-8 is repaired first, because the backspace step relies on whole code points. The
  // view below may point into this string, so it has to live until the loop ends.
  const std::string valid = encoding::IsValidUTF8(text) ? std::string() : encoding::ToValidUTF8(text);
  std::string_view s = valid.empty() ? text : std::string_view(valid);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Printable runs are copied whole.
    size_t j = i;
    while (j < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[j]);
      // Bytes from 0x80 up count as printable, which keeps multibyte characters in one piece.
      if (!(c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f))) break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[j]);
    // Steps past the control byte before it is handled, so s[i] below is already the byte after a
    // CR, and a dropped byte cannot stall the loop.
    i = j + 1;
    if (c == '\r') {
      // CR LF and a lone CR both end a line.
      out.push_back('\n');
      if (i < s.size() && s[i] == '\n') ++i;
    } else if (c == 0x08) {
      // A backspace takes back the last code point, never a line end.
      if (!out.empty() && out.back() != '\n') {
        // Steps back over continuation bytes to the lead byte. For "é", stored as C3 A9, it stops
        // at C3 and the resize removes both bytes.
        size_t at = out.size() - 1;
        while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
        out.resize(at);
      }
    }
  }
  return out;
}

std::string FormatToolBodyFromInput(const ToolInfo& t) {
  const std::string& n = t.Name;
  const Value& in = t.Input;
  if (n == "bash") return ShellBody(in);
  if (n == "bash_input") return ShellInputBody(in);
  if (n == "edit_file") return EditBody(in);
  if (n == "write_file") return WriteFileBody(in);
  if (n == "add_memory") return AddMemoryBody(in);
  if (n == "edit_memory") return EditMemoryBody(in);
  if (n == "write_todos") return TodoBody(in);
  if (n == "cron_create") return ScheduleBody(in);
  if (n == "subagent_spawn") return SubagentBody(in);
  if (n == "request_user_input") return UserInputBody(in);
  if (n == "send_session_message") {
    std::string target = InputAsString(in, "target_session_id");
    // A missing target must stay an empty string rather than become "session ``", since
    // MessageBody tests for empty to choose its fallback.
    return MessageBody(target.empty() ? "" : fmt::format("session `{}`", target), InputAsString(in, "body"), in);
  }
  if (n == "subagent_send_message") {
    std::string path = InputAsString(in, "agent_path"), id = InputAsString(in, "subagent_id");
    std::string to = !path.empty() ? fmt::format("`{}`", path) : !id.empty() ? fmt::format("subagent `{}`", id) : "";
    return MessageBody(to, InputAsString(in, "message"), in);
  }
  // These calls get no body: their pattern, path, query or memory location is put in the summary
  // by FormatToolAsMarkdown.
  if (n == "search" || n == "read_file" || n == "web_search" || n == "read_memory") return {};
  return Generic(in);
}

std::string FormatToolResultFromOutput(const ToolInfo& t) {
  const Value& out = t.Output;
  // A non-blank error is shown ahead of any handling by tool, so the helpers below are not reached
  // for a call that reports one.
  std::string err = OutputMember(out, "error");
  if (!err.empty()) return kit::AddResultPrefix(kit::TextOrFence(err));
  const std::string& n = t.Name;
  if (n == "bash" || n == "bash_input") return ShellResult(out);
  if (n == "read_file") return FileReadResult(out);
  if (n == "edit_file" || n == "write_todos") return {};
  if (n == "add_memory" || n == "edit_memory") {
    return SimpleField(out, [](const Value& o) {
      std::string m;
      return TextMember(o, "message", m) ? m : std::string();
    });
  }
  if (n == "web_search") return WebSearchResult(out);
  if (n == "get_goal" || n == "create_goal" || n == "update_goal" || n == "report_progress") return GoalResult(out);
  if (n == "subagent_spawn" || n == "subagent_wait" || n == "subagent_cancel" || n == "subagent_status" ||
      n == "subagent_read_result" || n == "subagent_send_message") {
    return SubagentResult(out);
  }
  if (n == "list_peer_sessions") return PeerSessionsResult(out);
  if (n == "request_user_input") return UserInputResult(out);
  if (n == "send_session_message") {
    return SimpleField(out, [](const Value& o) {
      const Value* oc = o.Find("outcome");
      std::string s;
      // The status sits one level down, inside "outcome". An empty return on any mismatch makes
      // SimpleField use the default rendering.
      if (!oc || !oc->IsObject() || !TextMember(*oc, "status", s)) return std::string();
      return s;
    });
  }
  return DefaultResult(out);
}

// Renders one call and, as a side effect, may set the tool's Summary. A null tool gives an empty
// string.
std::string FormatToolAsMarkdown(ToolInfo* tool) {
  if (!tool) return {};
  const std::string& n = tool->Name;
  std::string shown;
  if (n == "search") shown = InputAsString(tool->Input, "pattern");
  else if (n == "read_file" || n == "edit_file" || n == "write_file") shown = InputAsString(tool->Input, "path");
  else if (n == "web_search") shown = InputAsString(tool->Input, "query");
  else if (n == "add_memory" || n == "edit_memory" || n == "read_memory") shown = MemoryLocation(tool->Input);
  // With nothing to show, as for a tool not listed above or an empty argument, the existing
  // Summary is left alone.
  if (!shown.empty()) tool->Summary = fmt::format("Tool use: **{}** `{}`", n, shown);
  std::string body = core::TrimSpace(FormatToolBodyFromInput(*tool));
  std::string result = core::TrimSpace(FormatToolResultFromOutput(*tool));
  std::string out;
  if (!body.empty()) out += "\n" + body;
  // Body and result were trimmed, so the spacing is set here alone: one newline in front, a blank
  // line between the two when both exist, and one newline at the end. Two empty parts give an
  // empty string, without stray newlines.
  if (!result.empty()) out += (body.empty() ? "\n" : "\n\n") + result;
  if (!out.empty()) out += "\n";
  return out;
}

}  // namespace vellumark::providers::musecode
