/*
 * Turns the records of one Codex CLI session into session data made of exchanges, each usually a
 * user prompt with the agent's messages and tool calls that follow it. Generate reads the metadata
 * from the first record, settles the workspace root, lets BuildExchanges walk the records once in
 * order, and then numbers the exchanges and renders their tools. During the walk, the current
 * model, the open exchange and a map of calls awaiting output carry state from record to record.
 * The public entry points differ in whether strings may be moved out of the records.
 */
#include "pkg/providers/codexcli/builder.h"

#include <fmt/core.h>

#include <unordered_map>

#include "pkg/log/log.h"
#include "pkg/providers/codexcli/renderers.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/pathhints.h"

namespace vellumark::providers::codexcli {

namespace schema = spi::schema;

namespace {

// Returns null both for a missing key and for a value of another type; the pointer refers into
// parent.
const Value* Obj(const Value& parent, std::string_view key) {
  const Value* v = parent.Find(key);
  return v && v->IsObject() ? v : nullptr;
}

// A missing key, a value of another type and an empty string all look the same to callers. The
// reference points into obj or to the shared empty string, so it must not outlive or survive a
// change of obj.
const std::string& StrRef(const Value& obj, std::string_view key) {
  static const std::string empty;
  const Value* v = obj.Find(key);
  return v && v->IsString() ? v->AsString() : empty;
}

// Where a pending call's ToolInfo lives: exchange (finished list index, or
// the current one) and message index.
struct PendingToolCall {
  // While true, the exchange index is meaningless, since the open exchange has no place in the
  // finished list yet.
  bool current = false;
  size_t exchange = 0;
  // An index rather than a pointer, because the message list may reallocate as it grows.
  size_t message = 0;
};

}  // namespace

// Records must not be empty, as front() is undefined then; Generate checks this first.
core::Result<SessionMetaFields> ExtractSessionMetadata(const Records& records) {
  const Value& first = records.front();
  const std::string& type = StrRef(first, "type");
  if (type != "session_meta") return core::Error::Format("first record is not session_meta: {}", type);
  const Value* payload = Obj(first, "payload");
  if (!payload) return core::Error::New("session_meta payload is missing or invalid");
  SessionMetaFields m;
  m.SessionID = StrRef(*payload, "id");
  m.CreatedAt = StrRef(*payload, "timestamp");
  m.CWD = StrRef(*payload, "cwd");
  // The ID is the one field that must be present. An empty working directory is accepted, and the
  // creation time falls back to the record's own timestamp.
  if (m.SessionID.empty()) return core::Error::New("session_meta is missing session ID");
  if (m.CreatedAt.empty()) m.CreatedAt = StrRef(first, "timestamp");
  return m;
}

// Joins the parts without a separator: parts with the texts "Hel" and "lo" give "Hello". Parts
// that are not objects, or have no text string, add nothing.
std::string CodexItemText(const Value& item) {
  std::string out;
  const Value* content = item.Find("content");
  if (!content || !content->IsArray()) return out;
  for (const Value& el : content->AsArray()) {
    if (!el.IsObject()) continue;
    out += StrRef(el, "text");
  }
  return out;
}

// The two lists are never mixed: raw_content is read only when summary_text is missing or yields
// no text.
std::string CodexItemReasoningText(const Value& item) {
  for (std::string_view key : {"summary_text", "raw_content"}) {
    const Value* list = item.Find(key);
    if (!list || !list->IsArray()) continue;
    std::string out;
    for (const Value& el : list->AsArray()) {
      if (el.IsString()) {
        out += el.AsString();
      } else if (el.IsObject()) {
        out += StrRef(el, "text");
      }
    }
    if (!out.empty()) return out;
  }
  return "";
}

// Rewrites a completed item into the older event shape, so that BuildExchanges handles both with
// the same branches. Other item types return the default event, which matches none of them and is
// dropped.
LegacyEvent CodexItemAsLegacyEvent(const Value& payload) {
  LegacyEvent ev;
  const Value* item = Obj(payload, "item");
  if (!item) return ev;
  const std::string& type = StrRef(*item, "type");
  if (type == "UserMessage" || type == "AgentMessage") {
    ev.kind = type == "UserMessage" ? "user_message" : "agent_message";
    ev.payload = Value::NewObject();
    ev.payload.Set("type", ev.kind);
    ev.payload.Set("message", CodexItemText(*item));
  } else if (type == "Reasoning") {
    ev.kind = "agent_reasoning";
    ev.payload = Value::NewObject();
    ev.payload.Set("type", ev.kind);
    // The key is text here but message above, matching what each branch of BuildExchanges reads.
    ev.payload.Set("text", CodexItemReasoningText(*item));
  }
  return ev;
}

std::vector<std::string> ExtractPathHints(std::string_view tool_name, const Value& input,
                                          std::string_view custom_input, std::string_view workspace_root) {
  std::vector<std::string> out;
  // A patch names its files in its text, so the generic keys are not consulted. The text comes
  // from a custom call directly, or from the input argument of a function call.
  if (tool_name == "apply_patch") {
    if (!custom_input.empty()) return kit::ExtractPatchPathHints(custom_input, workspace_root);
    const Value* in = input.IsObject() ? input.Find("input") : nullptr;
    if (in && in->IsString()) return kit::ExtractPatchPathHints(in->AsString(), workspace_root);
    return out;
  }
  if (!input.IsObject()) return out;
  // Arguments that could not be parsed arrive as an object holding only raw, which matches none of
  // these keys or the command keys below.
  for (std::string_view key : {"path", "file", "filename", "file_path"}) {
    const std::string& v = StrRef(input, key);
    if (!v.empty()) kit::AddPathHint(out, kit::NormalizePath(v, workspace_root));
  }
  // A copy rather than a reference, so that cmd can take its place when command is absent or not a
  // string.
  std::string command = StrRef(input, "command");
  if (command.empty()) command = StrRef(input, "cmd");
  if (!command.empty()) kit::AddShellPathHints(out, command, StrRef(input, "workdir"), workspace_root);
  return out;
}

// Returns none rather than zeros when the counts are absent, so the caller leaves the message's
// usage untouched.
std::optional<schema::Usage> ExtractUsageFromTokenCount(const Value& payload) {
  const Value* info = Obj(payload, "info");
  if (!info) return std::nullopt;
  const Value* last = Obj(*info, "last_token_usage");
  if (!last) return std::nullopt;
  schema::Usage u;
  u.InputTokens = schema::GetIntFromMap(*last, "input_tokens");
  u.OutputTokens = schema::GetIntFromMap(*last, "output_tokens");
  u.CachedInputTokens = schema::GetIntFromMap(*last, "cached_input_tokens");
  u.ReasoningOutputTokens = schema::GetIntFromMap(*last, "reasoning_output_tokens");
  return u;
}

namespace {
// Declared ahead because the public functions below call them before their definitions.
std::vector<schema::Exchange> BuildExchanges(Records& records, const std::string& workspace_root, bool consume);
core::Result<schema::SessionData> Generate(Records& records, const std::string& workspace_root, bool consume);
}  // namespace

std::vector<schema::Exchange> BuildExchangesFromRecords(const Records& records, const std::string& workspace_root) {
  // Nothing is modified without consume.
  return BuildExchanges(const_cast<Records&>(records), workspace_root, false);
}

core::Result<schema::SessionData> GenerateAgentSession(const Records& records, const std::string& workspace_root) {
  return Generate(const_cast<Records&>(records), workspace_root, false);
}

// Custom tool inputs are moved out of the records, so the same records must not be used for a
// second build.
core::Result<schema::SessionData> GenerateAgentSessionConsuming(Records& records, const std::string& workspace_root) {
  return Generate(records, workspace_root, true);
}

namespace {

std::vector<schema::Exchange> BuildExchanges(Records& records, const std::string& workspace_root, bool consume) {
  std::vector<schema::Exchange> finished;
  std::optional<schema::Exchange> current;
  std::string model;
  // Keyed by call ID. A repeated ID replaces the earlier entry, so an output goes to the latest
  // call that carries it.
  std::unordered_map<std::string, PendingToolCall> pending;

  auto messages = [](schema::Exchange& ex) -> std::vector<schema::Message>& {
    if (!ex.Messages) ex.Messages.emplace();
    return *ex.Messages;
  };
  // Every exchange enters the finished list through here; one without messages is dropped.
  auto close_current = [&] {
    if (current && current->Messages && !current->Messages->empty()) {
      // Pending calls of the current exchange now live in the finished list.
      for (auto& [id, p] : pending) {
        if (p.current) {
          p.current = false;
          // The size before the push is the index the exchange is about to get: with two finished,
          // it becomes number 2.
          p.exchange = finished.size();
        }
      }
      finished.push_back(std::move(*current));
    } else {
      // Calls of a dropped exchange go with it, so no entry refers to a message that no longer
      // exists.
      for (auto it = pending.begin(); it != pending.end();) it = it->second.current ? pending.erase(it) : std::next(it);
    }
    // Moving the exchange out leaves the optional engaged; only the reset makes the checks for an
    // open exchange fail.
    current.reset();
  };
  auto open = [&](const std::string& ts) {
    current.emplace();
    current->StartTime = ts;
  };
  // Agent output before any prompt opens an exchange of its own. The record index makes the ID
  // unique: text from record 7 becomes a_7, reasoning r_7.
  auto agent_text = [&](size_t i, const std::string& ts, const char* prefix, const char* part_type,
                        const std::string& text) {
    if (!current) open(ts);
    schema::Message m;
    m.ID = fmt::format("{}{}", prefix, i);
    m.Timestamp = ts;
    m.Role = "agent";
    m.Model = model;
    m.Content.push_back(schema::ContentPart{part_type, text});
    messages(*current).push_back(std::move(m));
    current->EndTime = ts;
  };

  for (size_t i = 0; i < records.size(); ++i) {
    Value& rec = records[i];
    const std::string& type = StrRef(rec, "type");
    const std::string& ts = StrRef(rec, "timestamp");
    Value* payload = rec.Find("payload");
    if (payload && !payload->IsObject()) payload = nullptr;
    if (type == "turn_context") {
      if (payload) {
        const Value* m = payload->Find("model");
        if (m && m->IsString()) {
          // Applies to messages built from here on; earlier ones keep the model they were given.
          model = m->AsString();
          log::Debug("Updated current model", {{"model", model}});
        }
      }
    } else if (type == "response_item") {
      if (!payload) continue;
      const std::string& ptype = StrRef(*payload, "type");
      if (ptype == "function_call" || ptype == "custom_tool_call") {
        const bool custom = ptype == "custom_tool_call";
        // Opened before the name is checked, so a nameless call can leave an exchange without
        // messages, which close_current drops if nothing follows.
        if (!current) open(ts);
        const std::string& name = StrRef(*payload, "name");
        if (name.empty()) continue;
        const std::string& call_id = StrRef(*payload, "call_id");
        schema::ToolInfo tool;
        tool.Name = name;
        tool.Type = ClassifyToolType(name);
        tool.UseID = call_id;
        std::string custom_input;
        if (custom) {
          Value* in = payload->Find("input");
          // With consume the text leaves the record, so everything below must use custom_input
          // instead of reading the payload again.
          if (in && in->IsString()) custom_input = consume ? std::move(in->MutableString()) : in->AsString();
          tool.Input = Value::NewObject();
          tool.Input.Set("input", custom_input);
        } else {
          const std::string& args = StrRef(*payload, "arguments");
          if (!args.empty()) {
            auto parsed = encoding::Parse(args);
            // Arguments are JSON inside a string. An object becomes the input as it is, while
            // empty text or null leaves the input unset. Anything else, such as [1] or broken
            // JSON, is logged and kept as text under raw, so the call itself is not lost.
            if (parsed && parsed->IsObject()) {
              tool.Input = std::move(parsed).value();
            } else if (!(parsed && parsed->IsNull())) {
              core::Error err = parsed ? core::Error::Format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                                             encoding::TypeName(parsed->type()))
                                       : parsed.error();
              log::Warn("Failed to parse function call arguments", {{"error", err}, {"arguments", args}});
              tool.Input = Value::NewObject();
              tool.Input.Set("raw", args);
            }
          }
        }
        schema::Message m;
        m.ID = fmt::format("{}{}", custom ? "ct_" : "t_", i);
        m.Timestamp = ts;
        m.Role = "agent";
        m.Model = model;
        // The hints must be taken before the tool is moved into the message on the next line.
        m.PathHints = ExtractPathHints(name, tool.Input, custom_input, workspace_root);
        m.Tool = std::move(tool);
        auto& list = messages(*current);
        list.push_back(std::move(m));
        current->EndTime = ts;
        // The exchange index of 0 is a placeholder until close_current sets it. Calls without an
        // ID are not tracked, since no output could be matched to them.
        if (!call_id.empty()) pending[call_id] = PendingToolCall{true, 0, list.size() - 1};
      } else if (ptype == "function_call_output" || ptype == "custom_tool_call_output") {
        const std::string& call_id = StrRef(*payload, "call_id");
        if (call_id.empty()) continue;
        auto it = pending.find(call_id);
        if (it == pending.end()) continue;
        auto out = ParseToolOutput(payload->Find("output"), consume);
        // The entry stays pending, so a later output record with the same ID can still fill the
        // call.
        if (!out) continue;
        const PendingToolCall& p = it->second;
        // The output may arrive after a new prompt: a call made in exchange 0 is then found in the
        // finished list and still receives it.
        schema::Exchange& ex = p.current ? *current : finished[p.exchange];
        (*ex.Messages)[p.message].Tool->Output = std::move(*out);
        // Ends the life of p as well. A second output for the same ID then finds no entry and is
        // ignored.
        pending.erase(it);
      }
    } else if (type == "event_msg") {
      if (!payload) continue;
      std::string_view ptype = StrRef(*payload, "type");
      const Value* body = payload;
      LegacyEvent rewritten;
      if (ptype == "item_completed") {
        // The variable is declared outside this block because the event kind and body refer into
        // it for the rest of the record.
        rewritten = CodexItemAsLegacyEvent(*payload);
        ptype = rewritten.kind;
        body = &rewritten.payload;
      }
      if (ptype == "user_message") {
        const std::string& text = StrRef(*body, "message");
        // An empty prompt does not end the exchange in progress.
        if (text.empty()) continue;
        close_current();
        open(ts);
        schema::Message m;
        m.ID = fmt::format("u_{}", i);
        m.Timestamp = ts;
        m.Role = "user";
        m.Content.push_back(schema::ContentPart{"text", text});
        // The end time is not set here; agent messages and tool calls set it, so a prompt with no
        // reply leaves it unset.
        messages(*current).push_back(std::move(m));
      } else if (ptype == "agent_message") {
        const std::string& text = StrRef(*body, "message");
        if (!text.empty()) agent_text(i, ts, "a_", "text", text);
      } else if (ptype == "agent_reasoning") {
        const std::string& text = StrRef(*body, "text");
        if (!text.empty()) agent_text(i, ts, "r_", "thinking", text);
      } else if (ptype == "token_count") {
        if (!current || !current->Messages || current->Messages->empty()) continue;
        auto usage = ExtractUsageFromTokenCount(*body);
        if (!usage) continue;
        auto& list = *current->Messages;
        // Walks backwards to the newest agent message, which can also be a tool call. Testing
        // before decrementing keeps the unsigned index from wrapping: three messages are visited
        // as 2, 1, 0.
        for (size_t k = list.size(); k-- > 0;) {
          if (list[k].Role != "agent") continue;
          log::Debug("Attached token usage to agent message",
                     {{"messageID", list[k].ID},
                      {"inputTokens", usage->InputTokens},
                      {"outputTokens", usage->OutputTokens},
                      {"cachedInputTokens", usage->CachedInputTokens},
                      {"reasoningOutputTokens", usage->ReasoningOutputTokens}});
          // A further token count before the next agent message replaces this one; the numbers are
          // not added up.
          list[k].Usage = *usage;
          break;
        }
      }
    }
  }
  // No prompt follows the last exchange, so it has to be closed here. Calls still pending simply
  // remain without output.
  close_current();
  return finished;
}

core::Result<schema::SessionData> Generate(Records& records, const std::string& workspace_root, bool consume) {
  log::Info("GenerateAgentSession: Starting", {{"recordCount", static_cast<int64_t>(records.size())}});
  if (records.empty()) return core::Error::New("no records provided");
  auto meta = ExtractSessionMetadata(records);
  if (!meta) return meta.error().Wrap("failed to extract session metadata");
  // Path hints and the stored workspace root both use this value, so they stay consistent when the
  // caller gives none.
  const std::string root = workspace_root.empty() ? meta->CWD : workspace_root;
  log::Info("GenerateAgentSession: Session metadata",
            {{"sessionID", meta->SessionID}, {"createdAt", meta->CreatedAt}, {"workspaceRoot", root}});
  std::vector<schema::Exchange> exchanges = BuildExchanges(records, root, consume);
  // Rendering waits until the whole walk is done, because a tool's output can come many records
  // after its call. Empty results leave the summary and markdown fields as they were.
  kit::NumberExchanges(exchanges, meta->SessionID, [](schema::ToolInfo& tool) {
    auto [summary, markdown] = FormatToolWithSummary(tool);
    if (!summary.empty()) tool.Summary = std::move(summary);
    if (!markdown.empty()) tool.FormattedMarkdown = std::move(markdown);
  });
  log::Info("GenerateAgentSession: Built exchanges", {{"count", static_cast<int64_t>(exchanges.size())}});
  schema::SessionData sd;
  sd.SchemaVersion = schema::kSchemaVersion;
  sd.Provider = schema::ProviderInfo{kSessionProviderID, "Codex CLI", "unknown"};
  sd.SessionID = meta->SessionID;
  sd.CreatedAt = meta->CreatedAt;
  sd.WorkspaceRoot = root;
  sd.Exchanges = std::move(exchanges);
  return sd;
}

}  // namespace

}  // namespace vellumark::providers::codexcli
