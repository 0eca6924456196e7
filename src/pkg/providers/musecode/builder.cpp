/*
 * Converts the event list of one session into exchanges of messages and wraps them in session
 * data. GenerateAgentSession is the entry: BuildExchanges walks the events twice, first to index
 * tool results and then to build messages in event order, after which the exchanges are numbered
 * and the tools rendered to Markdown. The second walk carries the current model name and at most
 * one usage record still waiting for an agent message. The small helpers turn tool names,
 * arguments and results into the fields of a tool message.
 */
#include "pkg/providers/musecode/builder.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/providers/musecode/renderers.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::musecode {

using encoding::Value;
using spi::schema::Exchange;
using spi::schema::Message;

// The lookup is exact and case-sensitive: "bash" gives "shell", while "Bash" gives "unknown".
std::string ClassifyMuseToolType(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {"bash", "shell"},          {"bash_input", "shell"},          {"read_file", "read"},
      {"edit_file", "write"},     {"write_file", "write"},          {"search", "search"},
      {"web_search", "search"},   {"write_todos", "task"},          {"subagent_spawn", "task"},
      {"subagent_wait", "task"},  {"subagent_cancel", "task"},      {"subagent_status", "task"},
      {"subagent_read_result", "task"}, {"subagent_send_message", "task"}, {"get_goal", "generic"},
      {"create_goal", "generic"}, {"update_goal", "generic"},       {"cron_list", "generic"},
      {"cron_create", "generic"}, {"cron_delete", "generic"},       {"read_skill", "generic"},
      {"add_memory", "generic"},  {"edit_memory", "generic"},       {"read_memory", "generic"},
      {"report_progress", "generic"}, {"snooze_reminder", "generic"}, {"list_peer_sessions", "generic"},
      {"request_user_input", "generic"}, {"send_session_message", "generic"},
  };
  auto it = kTypes.find(name);
  return it == kTypes.end() ? "unknown" : it->second;
}

// Blank arguments give a null value and an object is returned as parsed. Anything else is kept as
// text, so "[1]" becomes {"raw": "[1]"} and nothing the model sent is lost.
Value DecodeToolArgs(const std::string& args) {
  if (core::TrimSpace(args).empty()) return Value();
  auto v = encoding::Parse(args);
  if (v && v->IsObject()) return std::move(*v);
  log::Warn("decodeToolArgs: Tool args are not a JSON object, preserving raw",
            {{"error", v ? std::string("not a JSON object") : v.error().Text()}});
  Value out = Value::NewObject();
  out.Set("raw", args);
  return out;
}

// Blank text gives a null value. Otherwise the untouched text is stored under "error" or "output",
// depending on how it starts: "  Tool FAILED: boom" is an error, "The tool failed" is output.
Value BuildToolOutput(const std::string& result) {
  size_t at = 0;
  while (at < result.size() && std::isspace(static_cast<unsigned char>(result[at]))) ++at;
  if (at == result.size()) return Value();
  // Only the start decides: no copy of a large result.
  static constexpr std::string_view kFailed = "tool failed";
  // The length test keeps the index at + i in the loop below within the text.
  bool failed = result.size() - at >= kFailed.size();
  for (size_t i = 0; failed && i < kFailed.size(); ++i) {
    // The cast matters: tolower is undefined for a negative char, which a byte of UTF-8 text can
    // be.
    failed = std::tolower(static_cast<unsigned char>(result[at + i])) == kFailed[i];
  }
  Value out = Value::NewObject();
  out.Set(failed ? "error" : "output", result);
  return out;
}

// The explicit path comes first, then those found in the shell command, which are resolved with
// its workdir. For path /w/b.go, command "touch a.txt" and root /w the result is b.go, a.txt.
std::vector<std::string> ExtractPathHints(const Value& input, const std::string& root) {
  std::vector<std::string> out;
  std::string path = InputAsString(input, "path");
  if (!path.empty()) out.push_back(kit::NormalizePath(path, root));
  std::string cmd = InputAsString(input, "command");
  if (!cmd.empty()) kit::AddShellPathHints(out, cmd, InputAsString(input, "workdir"), root);
  return out;
}

namespace {

std::string MessageID(const MuseConversationEvent& e) {
  return e.Event.message_id.empty() ? e.RecordID : e.Event.message_id;
}

}  // namespace

std::vector<Exchange> BuildExchanges(const std::vector<MuseConversationEvent>& events, const std::string& model_in,
                                     const std::string& root) {
  // Results by call ID, the last one winning; pointed to, not copied.
  std::unordered_map<std::string_view, const std::string*> results;
  for (const auto& e : events) {
    if (e.Kind() != "tool_result_batch_committed") continue;
    for (const auto& r : e.Event.results) {
      if (!r.tool_call_id.empty()) results[r.tool_call_id] = &r.text;
    }
  }
  static const std::string kNone;
  kit::ExchangeAssembler ex;
  std::string model = model_in;
  std::optional<spi::schema::Usage> pending;
  for (const auto& e : events) {
    const std::string& k = e.Kind();
    if (k == "started") {
      std::string prompt = core::TrimSpace(e.Event.prompt);
      // A blank prompt opens no exchange, so what follows joins the current one and a waiting
      // usage is kept.
      if (prompt.empty()) continue;
      Message m;
      m.ID = MessageID(e);
      m.Timestamp = e.Timestamp;
      m.Role = "user";
      m.Content.push_back({"text", std::move(prompt)});
      ex.Start(e.Timestamp).Messages->push_back(std::move(m));
      // Usage still waiting belongs to the exchange before and must not reach the new one.
      pending.reset();
    } else if (k == "reasoning_committed" || k == "assistant_message_committed") {
      std::string text = core::TrimSpace(e.Event.text);
      if (text.empty()) continue;
      // Agent output that comes before any prompt still gets an exchange to go into.
      Exchange& cur = ex.Open(e.Timestamp);
      Message m;
      m.ID = MessageID(e);
      m.Timestamp = e.Timestamp;
      m.Role = "agent";
      m.Model = model;
      m.Content.push_back({k == "reasoning_committed" ? "thinking" : "text", std::move(text)});
      if (pending) {
        m.Usage = pending;
        pending.reset();
      }
      cur.Messages->push_back(std::move(m));
      cur.EndTime = e.Timestamp;
    } else if (k == "assistant_tool_calls_committed") {
      Exchange& cur = ex.Open(e.Timestamp);
      for (const auto& call : e.Event.tool_calls) {
        Message m;
        // Calls of one event share this ID; UseID tells them apart.
        m.ID = MessageID(e);
        m.Timestamp = e.Timestamp;
        m.Role = "agent";
        m.Model = model;
        spi::schema::ToolInfo t;
        t.Name = call.name.empty() ? "unknown" : call.name;
        t.Type = ClassifyMuseToolType(t.Name);
        t.UseID = call.call_id;
        t.Input = DecodeToolArgs(call.args);
        auto it = results.find(call.call_id);
        // A call without a result, or with an empty call ID, gets a null output.
        t.Output = BuildToolOutput(it == results.end() ? kNone : *it->second);
        // The hints read t.Input, so they are taken before t is moved into the message.
        m.PathHints = ExtractPathHints(t.Input, root);
        m.Tool = std::move(t);
        if (pending) {
          m.Usage = pending;
          // Cleared at once, so only the first call of a batch carries the usage and the tokens
          // are not counted twice.
          pending.reset();
        }
        cur.Messages->push_back(std::move(m));
        cur.EndTime = e.Timestamp;
      }
    } else if (k == "terminal") {
      if (Exchange* cur = ex.Current()) cur->EndTime = e.Timestamp;
    } else if (k == "model_completed") {
      if (e.Event.usage) {
        const MuseUsage& u = *e.Event.usage;
        spi::schema::Usage usage;
        usage.InputTokens = u.input_tokens;
        usage.OutputTokens = u.output_tokens;
        // The sum stops at the limit of the type instead of overflowing.
        usage.CachedTokens = encoding::SaturatingAdd(u.cached_tokens, u.cache_read_tokens);
        usage.ThoughtTokens = u.reasoning_tokens;
        if (Exchange* cur = ex.Current(); cur && !(usage == spi::schema::Usage())) {
          auto& msgs = *cur->Messages;
          // Usage goes back to the last message if that is an agent's without usage. Otherwise it
          // waits for the next agent message, and a newer record replaces a waiting one: after 6
          // and then 7, only 7 is placed. What still waits at the end is dropped.
          if (!msgs.empty() && msgs.back().Role == "agent" && !msgs.back().Usage) {
            msgs.back().Usage = usage;
          } else {
            pending = usage;
          }
        }
      }
      // Applies to later messages only; those already built keep the model they were given.
      if (!e.Event.model.empty()) model = e.Event.model;
    }
  }
  return ex.Finish();
}

core::Result<spi::schema::SessionData> GenerateAgentSession(const MuseSession& s, const std::string& workspace_root) {
  log::Info("GenerateAgentSession: Starting", {{"sessionID", s.ID}, {"eventCount", static_cast<int64_t>(s.Events.size())}});
  if (s.Events.empty()) return core::Error::New("session has no conversation events");
  auto exchanges = BuildExchanges(s.Events, s.ModelID, workspace_root);
  log::Info("GenerateAgentSession: Built exchanges", {{"count", static_cast<int64_t>(exchanges.size())}});
  // The callback formats each tool in place, which may also set the tool's summary.
  kit::NumberExchanges(exchanges, s.ID,
                       [](spi::schema::ToolInfo& t) { t.FormattedMarkdown = FormatToolAsMarkdown(&t); });
  spi::schema::SessionData d;
  d.Provider = {kProviderID, kAgentName, s.Version.empty() ? "unknown" : s.Version};
  d.SessionID = s.ID;
  d.CreatedAt = s.StartTime.empty() ? s.LastUpdated : s.StartTime;
  d.UpdatedAt = s.LastUpdated;
  d.WorkspaceRoot = workspace_root;
  d.Exchanges = std::move(exchanges);
  return d;
}

// The fallback covers both a session without a prompt and a prompt that yields an empty name.
std::string MuseSessionSlug(const MuseSession& s) {
  std::string p = s.FirstUserPrompt();
  std::string slug = p.empty() ? std::string() : kit::GenerateFilenameFromUserMessage(p);
  return slug.empty() ? "muse-session" : slug;
}

}  // namespace vellumark::providers::musecode
