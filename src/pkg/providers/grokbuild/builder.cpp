/*
 * Turns one parsed Grok session into the shared session model. GenerateAgentSession chooses the
 * root directory, has BuildExchanges walk the records once in order, then numbers the exchanges
 * and renders their tools. Tool results are gathered before the walk, because a result record
 * follows the call it answers. Times and prompt IDs come from index lists addressed by running
 * counters, so record order and the exact conditions that advance a counter decide which time a
 * message gets.
 */
#include "pkg/providers/grokbuild/builder.h"

#include <unistd.h>


#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/renderers.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::grokbuild {

using encoding::Value;
using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::ToolInfo;

std::string ClassifyTool(const std::string& name) {
  // Built once, on the first call. A known tool that fits no narrower type is "generic", while a
  // name missing here gives "unknown", as happens to the backend's "open_page_with_find".
  static const std::map<std::string, std::string> kTypes = {
      {"read_file", "read"},
      {"list_dir", "read"},
      {"web_fetch", "read"},
      {"write", "write"},
      {"search_replace", "write"},
      {"grep", "search"},
      {"search_tool", "search"},
      {"web_search", "search"},
      {"run_terminal_command", "shell"},
      {"monitor", "shell"},
      {"kill_command_or_subagent", "shell"},
      {"get_command_or_subagent_output", "shell"},
      {"todo_write", "task"},
      {"use_tool", "generic"},
      {"workflow", "generic"},
      {"image_gen", "generic"},
      {"image_edit", "generic"},
      {"image_to_video", "generic"},
      {"reference_to_video", "generic"},
      {"send_feedback", "generic"},
      {"spawn_subagent", "generic"},
      {"ask_user_question", "generic"},
      {"enter_plan_mode", "generic"},
      {"exit_plan_mode", "generic"},
      {"scheduler_create", "generic"},
      {"scheduler_delete", "generic"},
      {"scheduler_list", "generic"},
  };
  auto it = kTypes.find(name);
  return it == kTypes.end() ? "unknown" : it->second;
}

std::map<std::string, std::string> CollectToolResults(const std::vector<GrokRecord>& records) {
  std::map<std::string, std::string> out;
  for (const auto& r : records) {
    // A repeated ID keeps the last result. Results without an ID are dropped, so a call with an
    // empty ID finds no output.
    if (r.type == "tool_result" && !r.tool_call_id.empty()) out[r.tool_call_id] = r.TextContent();
  }
  return out;
}

void BackfillTodoText(Value& input, std::map<std::string, std::string>& memory) {
  Value* todos = input.IsObject() ? input.Find("todos") : nullptr;
  if (!todos || !todos->IsArray()) return;
  for (Value& e : todos->AsArray()) {
    if (!e.IsObject()) continue;
    const Value* id = e.Find("id");
    if (!id || !id->IsString() || id->AsString().empty()) continue;
    const std::string key = id->AsString();
    const Value* c = e.Find("content");
    // Content made of blanks counts as missing, so it neither overwrites the remembered text nor
    // survives when one is known. A new text replaces the old for later calls.
    if (c && c->IsString() && !core::TrimSpace(c->AsString()).empty()) {
      memory[key] = c->AsString();
    } else if (auto it = memory.find(key); it != memory.end()) {
      e.Set("content", it->second);
    }
  }
}

std::vector<std::string> ExtractPathHints(const Value& input, const std::string& root) {
  std::vector<std::string> out;
  if (!input.IsObject() || input.Empty()) return out;
  // The key order fixes the order of the hints, and paths found in a shell command come after
  // them.
  for (const char* key : {"target_file", "file_path", "target_directory", "path", "image"}) {
    std::string t = StringArg(input, key);
    if (!t.empty()) kit::AddPathHint(out, kit::NormalizePath(t, root));
  }
  std::string cmd = StringArg(input, "command");
  if (!cmd.empty()) kit::AddShellPathHints(out, cmd, StringArg(input, "cwd"), root);
  return out;
}

namespace {

Message BuildToolMessage(const GrokSession& s, const GrokRecord& rec, const GrokToolCall& call,
                         const std::map<std::string, std::string>& results, const std::string& root) {
  Value input = call.Args();
  Value output = Value::NewObject();
  // An empty result adds no "output" key, just like a missing one.
  if (auto it = results.find(call.id); it != results.end() && !it->second.empty()) output.Set("output", it->second);
  // The error set outranks the recorded status: a call listed in both, with the status "success",
  // ends as "error".
  if (s.Index.toolError.count(call.id)) {
    output.Set("status", "error");
  } else if (auto it = s.Index.toolStatus.find(call.id); it != s.Index.toolStatus.end() && !it->second.empty()) {
    output.Set("status", it->second);
  }
  if (call.name == "spawn_subagent") {
    std::string desc;
    if (const Value* d = input.IsObject() ? input.Find("description") : nullptr; d && d->IsString()) {
      desc = d->AsString();
    }
    // The description text is what links a call to its subagent, so a call without one gets no
    // subagent data.
    if (!desc.empty()) {
      // The first match in key order: a fixed choice when several share it.
      for (const auto& [key, meta] : s.Subagents) {
        if (meta.description != desc) continue;
        output.Set("subagentStatus", meta.status);
        output.Set("subagentType", meta.subagent_type);
        if (meta.duration_ms > 0) output.Set("durationMs", meta.duration_ms);
        break;
      }
    }
  }
  Message m;
  m.ID = call.id;
  if (auto it = s.Index.toolTime.find(call.id); it != s.Index.toolTime.end()) m.Timestamp = it->second;
  m.Role = "agent";
  m.Model = rec.model_id;
  // The hints must be read before the input is moved into the tool below.
  m.PathHints = ExtractPathHints(input, root);
  ToolInfo t;
  t.Name = call.name;
  t.Type = ClassifyTool(call.name);
  t.UseID = call.id;
  t.Input = std::move(input);
  t.Output = std::move(output);
  m.Tool = std::move(t);
  return m;
}

Message BuildBackendToolMessage(const GrokSession& s, const GrokRecord& rec) {
  // The caller must have checked that the record has a kind, as it is dereferenced here unchecked.
  const GrokBackendKind& k = *rec.kind;
  std::string name = k.name;
  Value input = Value::NewObject();
  if (k.tool_type == "x_search") {
    if (!k.input.empty()) {
      // The input arrives as JSON text. If it does not parse to an object, the raw text is kept
      // under "input" so that nothing is lost.
      auto v = encoding::Parse(k.input);
      if (v && v->IsObject()) {
        input = std::move(*v);
      } else {
        input.Set("input", k.input);
      }
    }
    if (name.empty()) name = "x_search";
  } else if (k.tool_type == "web_search" && k.action) {
    // The action type decides the name and replaces the one in the record. An action type other
    // than the two page actions is treated as a search with a query.
    const GrokBackendAct& a = *k.action;
    if (a.type == "open_page") {
      input.Set("url", a.url);
      name = "open_page";
    } else if (a.type == "find_in_page") {
      input.Set("url", a.url);
      input.Set("pattern", a.pattern);
      name = "open_page_with_find";
    } else {
      input.Set("query", a.query);
      name = "web_search";
    }
    Value urls = Value::NewArray();
    for (const auto& src : a.sources) {
      // Sources without a URL are skipped, and the key is left out when none remain.
      if (!src.url.empty()) urls.Push(src.url);
    }
    if (!urls.Empty()) input.Set("sources", std::move(urls));
  } else if (k.tool_type == "web_search") {
    if (name.empty()) name = "web_search";
  } else if (name.empty()) {
    name = k.tool_type;
  }
  // One ID serves as message ID, tool use ID and key for the time lookup; the call ID steps in
  // when the record's own ID is empty.
  const std::string use_id = k.id.empty() ? k.call_id : k.id;
  Value output = Value::NewObject();
  if (!k.status.empty()) output.Set("status", k.status);
  Message m;
  m.ID = use_id;
  if (auto it = s.Index.toolTime.find(use_id); it != s.Index.toolTime.end()) m.Timestamp = it->second;
  m.Role = "agent";
  ToolInfo t;
  t.Name = name;
  t.Type = ClassifyTool(name);
  t.UseID = use_id;
  t.Input = std::move(input);
  t.Output = std::move(output);
  m.Tool = std::move(t);
  return m;
}

}  // namespace

std::vector<Exchange> BuildExchanges(const GrokSession& s, const std::string& root) {
  kit::ExchangeAssembler ex;
  std::vector<std::string> done_prompts;  // the prompt of each kept exchange
  std::string cur_prompt;
  // Each counter moves on its own condition: agent_pos for an assistant record with text,
  // thought_pos for a thought with text, ordinal for a prompt without a prompt index.
  int64_t agent_pos = 0, thought_pos = 0, ordinal = 0;
  const auto results = CollectToolResults(s.Records);
  std::map<std::string, std::string> todo_memory;

  // Keeps done_prompts parallel to the finished exchanges: a prompt ID is stored just when Close
  // reports a kept exchange. The usage loop at the end relies on equal indexes.
  auto finish = [&] {
    if (ex.Close()) done_prompts.push_back(cur_prompt);
  };
  // A known end time is never erased by a message without a time.
  auto set_end = [&](Exchange& cur, const std::string& t) {
    if (!t.empty()) cur.EndTime = t;
  };

  for (const auto& r : s.Records) {
    if (r.type == "user") {
      auto q = r.UserQuery();
      // A user record without a real query neither closes the exchange nor uses up an ordinal, so
      // the agent messages after it join the current exchange.
      if (!q) continue;
      finish();
      std::string t = r.prompt_index ? s.Index.UserTimeForPrompt(*r.prompt_index) : s.Index.UserTimeAtOrdinal(ordinal++);
      if (t.empty()) t = s.CreatedAt;
      Message m;
      m.Timestamp = t;
      m.Role = "user";
      m.Content.push_back({"text", *q});
      ex.Open(std::move(t)).Messages->push_back(std::move(m));
      cur_prompt.clear();
    } else if (r.type == "system" || r.type == "tool_result") {
      continue;
    } else if (r.type == "assistant") {
      // Agent records may come before any prompt; the exchange opened for them starts at the
      // session's creation time.
      Exchange& cur = ex.Open(s.CreatedAt);
      const std::string t = s.Index.AgentTimeAt(agent_pos);
      std::string text = core::TrimSpace(r.TextContent());
      // An assistant record that has just tool calls must not advance agent_pos. With the texts
      // a1, then a call, then a2, the times used are entries 0 and 1.
      if (!text.empty()) {
        // The first prompt ID that is not empty wins for the exchange: with the entries "" and
        // "p1", the second text supplies "p1".
        if (cur_prompt.empty()) cur_prompt = s.Index.AgentPromptAt(agent_pos);
        Message m;
        m.Timestamp = t;
        m.Role = "agent";
        m.Model = r.model_id;
        m.Content.push_back({"text", std::move(text)});
        cur.Messages->push_back(std::move(m));
        set_end(cur, t);
        agent_pos++;
      }
      for (const auto& call : r.tool_calls) {
        Message m = BuildToolMessage(s, r, call, results, root);
        if (m.Tool->Name == "todo_write") {
          BackfillTodoText(m.Tool->Input, todo_memory);
          m.Tool->FormattedMarkdown = FormatToolAsMarkdown(&*m.Tool);
        }
        // The time is read before the message is moved away on the next line.
        set_end(cur, m.Timestamp);
        cur.Messages->push_back(std::move(m));
      }
    } else if (r.type == "reasoning") {
      std::string text = core::TrimSpace(r.ThoughtContent());
      // Blank thoughts are skipped before thought_pos moves, so they take no time entry. Thoughts
      // also leave the end time of the exchange alone.
      if (text.empty()) continue;
      Message m;
      m.ID = r.id;
      m.Timestamp = s.Index.ThoughtTimeAt(thought_pos++);
      m.Role = "agent";
      m.Content.push_back({"thinking", std::move(text)});
      ex.Open(s.CreatedAt).Messages->push_back(std::move(m));
    } else if (r.type == "backend_tool_call") {
      if (!r.kind) continue;
      Exchange& cur = ex.Open(s.CreatedAt);
      Message m = BuildBackendToolMessage(s, r);
      set_end(cur, m.Timestamp);
      cur.Messages->push_back(std::move(m));
    } else {
      log::Debug("Grok transcript: unknown record kind", {{"type", r.type}, {"sessionID", s.ID}});
    }
  }
  // The last exchange has no following prompt to close it. Without this call its prompt ID would
  // be missing from done_prompts.
  finish();
  std::vector<Exchange> done = ex.Finish();
  if (!s.Index.usage.empty()) {
    for (size_t i = 0; i < done.size(); ++i) {
      if (done_prompts[i].empty()) continue;
      auto it = s.Index.usage.find(done_prompts[i]);
      if (it == s.Index.usage.end() || done[i].Messages->empty()) continue;
      spi::schema::Usage u;
      u.InputTokens = it->second.InputTokens;
      u.OutputTokens = it->second.OutputTokens;
      u.CachedTokens = it->second.CachedReadTokens;
      u.ThoughtTokens = it->second.ReasoningTokens;
      // The usage of the whole prompt goes on the last message of its exchange.
      done[i].Messages->back().Usage = u;
    }
  }
  return done;
}

core::Result<spi::schema::SessionData> GenerateAgentSession(const GrokSession& s, const std::string& workspace_root) {
  log::Info("GenerateAgentSession: starting", {{"sessionID", s.ID}, {"records", static_cast<int64_t>(s.Records.size())}});
  if (s.Records.empty()) return core::Error::New("session has no records");
  // The session's own directory wins over the caller's root, and the process's directory is the
  // last resort. Path hints are normalized against the result.
  std::string root = !s.Cwd.empty() ? s.Cwd : workspace_root;
  if (root.empty()) {
    auto cwd = kit::ProjectOrWorkingDir("");
    if (!cwd) return cwd.error();
    root = *cwd;
  }
  auto exchanges = BuildExchanges(s, root);
  // Numbering runs after empty exchanges were dropped, so the IDs count up without gaps from
  // "sid:0".
  kit::NumberExchanges(exchanges, s.ID, [](ToolInfo& t) { t.FormattedMarkdown = FormatToolAsMarkdown(&t); });
  spi::schema::SessionData d;
  d.Provider = {kProviderID, kAgentName, "unknown"};
  d.SessionID = s.ID;
  d.CreatedAt = s.CreatedAt.empty() ? s.UpdatedAt : s.CreatedAt;
  d.UpdatedAt = s.UpdatedAt;
  d.WorkspaceRoot = root;
  d.Exchanges = std::move(exchanges);
  return d;
}

std::string GrokSlug(const GrokSession& s) {
  std::string slug = kit::GenerateFilenameFromUserMessage(s.FirstUserQuery());
  // A first prompt that yields no usable slug still gets a fixed, non-empty name.
  return slug.empty() ? "grok-session" : slug;
}

std::string GrokReadableName(const GrokSession& s) {
  // A stored title wins; otherwise the name is derived from the first prompt.
  if (!s.Title.empty()) return s.Title;
  return kit::GenerateReadableName(s.FirstUserQuery());
}

}  // namespace vellumark::providers::grokbuild
