/*
 * Converts one parsed transcript into the session schema. ConvertToAgentSession drives the work:
 * GenerateAgentSession settles the workspace root, and BuildExchanges goes through the steps in
 * order, where an explicit user input starts an exchange, a planner response adds messages and
 * tool calls, and result steps are attached to calls still waiting for output. Separately, the
 * paths named in tool calls help decide whether a session belongs to a project. A session that
 * yields no exchanges is dropped with a debug line, while a failed debug dump costs only a
 * warning.
 */
#include "pkg/providers/antigravitycli/builder.h"

#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/renderers.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::antigravitycli {

namespace schema = spi::schema;

std::string ClassifyToolType(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"list_dir", "read"},          {"view_file", "read"},
      {"schedule", "task"},          {"manage_task", "task"},
      {"search_web", "search"},      {"grep_search", "search"},
      {"read_url_content", "search"}, {"run_command", "shell"},
      {"write_to_file", "write"},    {"replace_file_content", "write"},
      {"multi_replace_file_content", "write"},
  };
  auto it = kTypes.find(name);
  return it == kTypes.end() ? "generic" : it->second;
}

namespace {

// Uses the same type words as ClassifyToolType, because AttachToolResult compares the two:
// "view_file" and "VIEW_FILE" must both give "read". An unknown step type gives "", which matches
// no call by type.
std::string ResultStepToolType(const std::string& type) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"VIEW_FILE", "read"},         {"LIST_DIRECTORY", "read"},   {"SEARCH_WEB", "search"},
      {"GREP_SEARCH", "search"},     {"READ_URL_CONTENT", "search"}, {"CODE_ACTION", "write"},
      {"RUN_COMMAND", "shell"},      {"ASK_QUESTION", "generic"},  {"GENERATE_IMAGE", "generic"},
      {"INVOKE_SUBAGENT", "generic"},
  };
  auto it = kTypes.find(type);
  return it == kTypes.end() ? "" : it->second;
}

bool Blank(std::string_view s) { return core::TrimASCIISpace(s).empty(); }

schema::Message ToolCallMessage(const ToolCall& call, const std::string& use_id, const std::string& model,
                                const std::string& ts, const std::string& root) {
  schema::ToolInfo t;
  t.Name = call.name.empty() ? "unknown" : call.name;
  t.Type = ClassifyToolType(t.Name);
  t.UseID = use_id;
  t.Input = call.args;
  // Rendered here without a result, so that a call which never gets one still has its markdown.
  // AttachToolResult renders it again once the output is set.
  if (std::string md = FormatToolCall(&t); !md.empty()) t.FormattedMarkdown = std::move(md);
  schema::Message m;
  m.Role = "agent";
  m.Timestamp = ts;
  m.Model = model;
  m.PathHints = ExtractPathHints(call.args, root);
  m.Tool = std::move(t);
  return m;
}

// Results are paired with calls by type and order, not by an id: the first waiting call of the
// step's type is taken, or else the first waiting call of whatever type. With view_file and
// run_command waiting, a RUN_COMMAND step goes to the second call, and a following VIEW_FILE step
// to the first.
void AttachToolResult(schema::Exchange& ex, const std::map<int64_t, std::string>& task_outputs,
                      const TranscriptStep& step) {
  std::string text = CleanResultContent(step);
  // For a step still marked as running, the output recorded for its task under the same step index
  // is added after the step's own text, or stands alone when that text is empty.
  if (core::ASCIIEqualFold(step.status, "RUNNING")) {
    auto it = task_outputs.find(step.step_index);
    if (it != task_outputs.end()) {
      std::string out = core::TrimSpace(it->second);
      if (!out.empty()) text = text.empty() ? out : text + "\n\nTask output:\n" + out;
    }
  }
  const std::string want = ResultStepToolType(step.type);
  schema::Message* pick = nullptr;
  schema::Message* first = nullptr;
  for (auto& m : *ex.Messages) {
    // A null Output marks a call as waiting. An object is stored below even when the text is
    // empty, so one call never takes two results.
    if (!m.Tool || m.Tool->Output.type() != encoding::Type::Null) continue;
    if (!first) first = &m;
    if (!want.empty() && m.Tool->Type == want) {
      pick = &m;
      break;
    }
  }
  if (!pick) pick = first;
  if (!pick) {
    log::Debug("antigravity: tool result with no pending tool call", {{"type", step.type}, {"stepIndex", step.step_index}});
    return;
  }
  schema::ToolInfo& t = *pick->Tool;
  t.Output = encoding::Value::NewObject();
  t.Output.Set("content", std::move(text));
  if (std::string md = FormatToolCall(&t); !md.empty()) t.FormattedMarkdown = std::move(md);
}

}  // namespace

namespace {

// Lines of text as views (split at "\n"; a trailing newline gives a last
// empty line).
std::vector<std::string_view> LineViews(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Removes the tabs that all non-blank lines have in common: lines with two tabs and one tab lose
// one each. Blank lines don't count towards the minimum, otherwise a single empty line would
// prevent any stripping.
void StripSharedTabIndentViews(std::vector<std::string_view>& lines) {
  size_t shared = std::string::npos;
  for (auto l : lines) {
    if (Blank(l)) continue;
    size_t n = 0;
    while (n < l.size() && l[n] == '\t') ++n;
    shared = std::min(shared, n);
  }
  if (shared == std::string::npos || shared == 0) return;
  for (auto& l : lines) {
    if (Blank(l)) {
      // A blank line may be shorter than the shared indent, and remove_prefix must not go beyond
      // the end of a view, so the line is emptied instead.
      l = {};
    } else {
      l.remove_prefix(shared);
    }
  }
}

}  // namespace

std::vector<std::string> StripSharedTabIndent(std::vector<std::string> lines) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  StripSharedTabIndentViews(views);
  return std::vector<std::string>(views.begin(), views.end());
}

// Keeps the first of each run of blank lines, where a line of only spaces counts as blank, and
// trims both ends: "a", "", " ", "", "b" becomes "a", "", "b".
std::string CollapseBlankLines(std::string_view text) {
  // Results can be large: lines are viewed, not copied, the output is sized
  // once and trimmed where it lies.
  std::string out;
  // Each line is written with a newline, the last one too, so the output can be one character
  // longer than the text.
  out.reserve(text.size() + 1);
  bool prev_blank = false;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    const std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const bool blank = Blank(l);
    if (!(blank && prev_blank)) {
      out.append(l);
      out.push_back('\n');
    }
    prev_blank = blank;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t e = out.find_last_not_of(kSpace);
  // With only white space in the output, the search for a first other character below would find
  // nothing either, and its npos is no valid erase length to rely on.
  if (e == std::string::npos) return std::string();
  out.resize(e + 1);
  if (const size_t b = out.find_first_not_of(kSpace); b > 0) out.erase(0, b);
  return out;
}

// Cleans in a fixed order: boilerplate sentences, time stamp lines, the shared tab indent of
// command output, then blank lines. For RUN_COMMAND, a "Created At:" line followed by lines
// indented with two and three tabs gives just those two lines, indented with none and one. The
// time stamp line has to go first, as its missing indent would bring the shared count to zero.
std::string CleanResultContent(const TranscriptStep& step) {
  if (Blank(step.content)) return "";
  static const std::string_view kBoilerplate[] = {
      "If relevant, proactively run terminal commands to execute this code for the USER. Don't ask for permission.",
      "Please note that the above snippet only shows the MODIFIED lines from the last change. It shows up to 3 lines "
      "of unchanged lines before and after the modified lines. The actual file contents may have many more lines not "
      "shown.",
      "Do not output the path of this image to show to the user since the user can already see it. However, you can "
      "embed this image in artifacts for the USER's review.",
      "The subagents will send you a message when they have completed their task or require guidance. There is no "
      "need to poll for their responses.",
      "You can use the view_file tool to read specific sections if needed.",
  };
  // The content is copied only when it holds boilerplate (none found in it
  // means none can appear by removing another).
  std::string_view text = step.content;
  std::string stripped;
  for (const std::string_view b : kBoilerplate) {
    if (text.find(b) == std::string_view::npos) continue;
    stripped = step.content;
    for (const std::string_view s : kBoilerplate) {
      // The position stays where it is after an erase, since the text behind the removed sentence
      // has moved up to it.
      for (size_t at = 0; (at = stripped.find(s, at)) != std::string::npos;) stripped.erase(at, s.size());
    }
    // From here on the line views point into stripped, so it must not be changed or go away before
    // the result is built.
    text = stripped;
    break;
  }
  std::vector<std::string_view> lines = LineViews(text);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (auto l : lines) {
    size_t n = 0;
    while (n < l.size() && l[n] == '\t') ++n;
    // Leading tabs are passed over only for this test; a line that is kept keeps them, so that the
    // shared indent can be measured afterwards.
    std::string_view rest = l.substr(n);
    if (rest.starts_with("Created At:") || rest.starts_with("Completed At:")) continue;
    kept.push_back(l);
  }
  bool same = kept.size() == lines.size();
  if (step.type == "RUN_COMMAND") {
    const std::vector<std::string_view> before = kept;
    StripSharedTabIndentViews(kept);
    for (size_t i = 0; same && i < kept.size(); ++i) {
      // Compares where the views point, not their characters. If no view has moved and no line was
      // dropped, text is still exactly the wanted content and need not be joined again.
      same = kept[i].data() == before[i].data() && kept[i].size() == before[i].size();
    }
  }
  if (same) return CollapseBlankLines(core::TrimASCIISpace(text));
  std::string joined;
  joined.reserve(text.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(kept[i]);
  }
  return CollapseBlankLines(core::TrimASCIISpace(joined));
}

std::vector<schema::Exchange> BuildExchanges(const AgSession& s, const std::string& root) {
  kit::ExchangeAssembler ex;
  for (const auto& st : s.steps) {
    if (st.type == "USER_INPUT") {
      // Skipped without starting an exchange, so the steps that follow stay in the one already
      // open.
      if (st.source != "USER_EXPLICIT") {
        log::Debug("antigravity: skipping non-explicit user input",
                   {{"conversationId", s.conversation_id}, {"source", st.source}, {"stepIndex", st.step_index}});
        continue;
      }
      // An explicit input starts a new exchange even if cleaning leaves no prompt. It then gets no
      // user message, and its times are not set at this point.
      schema::Exchange& cur = ex.Start();
      std::string prompt = CleanUserPrompt(st.content);
      if (!prompt.empty()) {
        schema::Message m;
        m.Role = "user";
        m.Timestamp = st.created_at;
        m.Content = {{"text", std::move(prompt)}};
        cur.Messages->push_back(std::move(m));
        cur.StartTime = cur.EndTime = st.created_at;
      }
    } else if (st.type == "PLANNER_RESPONSE") {
      schema::Exchange& cur = ex.Open();
      std::vector<schema::ContentPart> parts;
      if (std::string t = core::TrimSpace(st.thinking); !t.empty()) parts.push_back({"thinking", std::move(t)});
      if (std::string t = core::TrimSpace(st.content); !t.empty()) parts.push_back({"text", std::move(t)});
      if (!parts.empty()) {
        schema::Message m;
        m.Role = "agent";
        m.Timestamp = st.created_at;
        m.Model = s.model;
        m.Content = std::move(parts);
        cur.Messages->push_back(std::move(m));
      }
      for (size_t j = 0; j < st.tool_calls.size(); ++j) {
        // The id joins conversation, step and position in the step, so two calls of step 4 in
        // conversation "c" become "c:4:0" and "c:4:1".
        cur.Messages->push_back(ToolCallMessage(st.tool_calls[j],
                                                 fmt::format("{}:{}:{}", s.conversation_id, st.step_index, j),
                                                 s.model, st.created_at, root));
      }
      cur.EndTime = st.created_at;
    } else if (st.type == "CONVERSATION_HISTORY" || st.type == "SYSTEM_MESSAGE" || st.type == "CHECKPOINT") {
      // These steps carry no tool result. Without this branch they would fall into the next one
      // and use up a call that is waiting for its output.
      continue;
    } else if (schema::Exchange* cur = ex.Current()) {
      // Reached by every step type not named above. With no current exchange there is no call to
      // attach to, and the step is passed over.
      AttachToolResult(*cur, s.task_outputs, st);
      cur->EndTime = st.created_at;
    }
  }
  std::vector<schema::Exchange> out = ex.Finish();
  kit::NumberExchanges(out, s.conversation_id);
  kit::DefaultExchangeTimes(out, s.created_at);
  return out;
}

// Answers from the steps alone, without building messages. Its conditions follow those of
// BuildExchanges and have to change with them; result steps don't count, as they only add to an
// exchange that exists.
bool HasExchanges(const AgSession& s) {
  for (const auto& st : s.steps) {
    if (st.type == "USER_INPUT") {
      if (st.source == "USER_EXPLICIT" && !CleanUserPrompt(st.content).empty()) return true;
    } else if (st.type == "PLANNER_RESPONSE") {
      if (!st.tool_calls.empty() || !Blank(st.thinking) || !Blank(st.content)) return true;
    }
  }
  return false;
}

std::string DeriveSlug(const AgSession& s) {
  std::string p = FirstUserPromptText(s);
  std::string slug = p.empty() ? "" : kit::GenerateFilenameFromUserMessage(p);
  return slug.empty() ? "antigravity-session" : slug;
}

// Gives absolute paths without duplicates, in order of first appearance. Relative values are left
// out, as the call alone does not say where they start: "/w/app" named twice and "src/a.c" once
// give just "/w/app".
std::vector<std::string> CollectToolPaths(const std::vector<TranscriptStep>& steps) {
  std::vector<std::string> out;
  for (const auto& st : steps) {
    for (const auto& c : st.tool_calls) {
      if (c.args.type() != encoding::Type::Object) continue;
      for (std::string_view key : {"Cwd", "AbsolutePath", "TargetFile", "SearchPath", "DirectoryPath"}) {
        const encoding::Value* v = c.args.Find(key);
        if (!v || !v->IsString()) continue;
        std::string p = StripFileURI(core::TrimSpace(v->AsString()));
        if (!p.empty() && p[0] == '/' && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
      }
    }
  }
  return out;
}

bool SessionWorkspaceKnown(const AgSession& s) { return !Blank(s.workspace) || !CollectToolPaths(s.steps).empty(); }

// Tested in both directions, so a session opened in a subdirectory of the project matches, and so
// does one opened in a directory above it.
bool WorkspacesOverlap(const std::string& workspace, const std::string& project_path) {
  if (Blank(workspace)) return false;
  return PathWithin(workspace, project_path) || PathWithin(project_path, workspace);
}

// A blank project path accepts every session. The workspace is tried first, and the steps are
// searched for paths only when it doesn't match.
bool SessionMatchesProject(const AgSession& s, const std::string& project_path) {
  if (Blank(project_path)) return true;
  if (WorkspacesOverlap(s.workspace, project_path)) return true;
  for (const auto& p : CollectToolPaths(s.steps)) {
    if (PathWithin(p, project_path)) return true;
  }
  return false;
}

core::Result<schema::SessionData> GenerateAgentSession(const AgSession& s, const std::string& project_path) {
  // The session's own workspace comes first, then the project path, then the current directory.
  // The result is used for the path hints of tool calls and also stored as the workspace root.
  std::string root = core::TrimSpace(s.workspace);
  if (root.empty()) root = core::TrimSpace(project_path);
  if (root.empty()) {
    // With a null buffer and size 0, getcwd allocates the string itself, so it has to be freed
    // here once copied.
    if (char* cwd = ::getcwd(nullptr, 0)) {
      root = cwd;
      ::free(cwd);
    }
  }
  auto exchanges = BuildExchanges(s, root);
  if (exchanges.empty()) return core::Error::New("session contains no conversational exchanges");
  schema::SessionData d;
  d.SchemaVersion = "1.0";
  d.Provider = {kProviderID, kAgentName, "unknown"};
  d.SessionID = s.conversation_id;
  d.CreatedAt = core::TrimSpace(s.created_at);
  d.UpdatedAt = core::TrimSpace(s.updated_at);
  if (d.UpdatedAt.empty()) d.UpdatedAt = d.CreatedAt;
  d.Slug = DeriveSlug(s);
  d.WorkspaceRoot = std::move(root);
  d.Exchanges = std::move(exchanges);
  return d;
}

namespace {

// Stops at the first failure and returns it; what was written up to then stays on disk.
core::Error WriteDebugRaw(const AgSession& s) {
  auto dir = kit::GetDebugDir(s.conversation_id);
  if (!dir) return dir.error();
  std::vector<std::string_view> records;
  for (const auto& st : s.steps) {
    if (!st.raw_record.empty()) records.push_back(st.raw_record);
  }
  if (auto err = kit::WriteDebugRecords(*dir, records)) return err;
  const std::string raw = kit::JoinPath(*dir, "raw-transcript.jsonl");
  if (auto err = kit::WriteFileAtomic(raw, s.raw_data, 0644)) return err.Wrap(fmt::format("write transcript {}", raw));
  const std::string tasks = kit::JoinPath(*dir, "tasks");
  if (auto err = kit::PrepareDebugDir(tasks, [](std::string_view n) { return IsTaskLogName(n); })) return err;
  for (const auto& [name, bytes] : s.task_logs) {
    // Names come from the store; only task log names reach the dump.
    if (!IsTaskLogName(name) || name.find('/') != std::string::npos) continue;
    const std::string p = kit::JoinPath(tasks, name);
    if (auto err = kit::WriteFileAtomic(p, bytes, 0644)) return err.Wrap(fmt::format("write task log {}", p));
  }
  log::Debug("antigravity: wrote debug raw file", {{"conversationId", s.conversation_id}, {"path", raw}});
  return {};
}

}  // namespace

// The session is taken by value so that its raw data can be moved into the result. That move has
// to come last, because the debug dump still writes the same bytes. Empty sessions and those that
// can't be converted give nullopt.
std::optional<spi::AgentChatSession> ConvertToAgentSession(AgSession session, const std::string& project_path,
                                                           bool debug_raw) {
  if (session.steps.empty()) return std::nullopt;
  auto data = GenerateAgentSession(session, project_path);
  if (!data) {
    log::Debug("antigravity: skipping session due to conversion error",
               {{"conversationId", session.conversation_id}, {"error", data.error()}});
    return std::nullopt;
  }
  if (debug_raw) {
    if (auto err = WriteDebugRaw(session)) {
      auto dir = kit::GetDebugDir(session.conversation_id);
      log::Warn("antigravity: failed to write debug raw files",
                {{"conversationId", session.conversation_id}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  spi::AgentChatSession out;
  out.SessionID = session.conversation_id;
  out.CreatedAt = data->CreatedAt;
  out.Slug = data->Slug;
  // Moves the data away, so the creation time and slug are copied out of it just before.
  out.SessionData = std::make_shared<const schema::SessionData>(std::move(*data));
  out.RawData = std::move(session.raw_data);
  return out;
}

}  // namespace vellumark::providers::antigravitycli
