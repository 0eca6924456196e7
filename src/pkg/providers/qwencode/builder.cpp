/*
 * Turns a chat's decoded records into session data. The tool outcomes are collected over the whole
 * list first, because a result or notification comes later in the log than the call it belongs to;
 * a second walk then builds the exchanges and attaches each outcome to its call by call ID. The
 * outcome table holds pointers into the records, so these must stay in place and unchanged until
 * the exchanges are built. Numbering and Markdown rendering come last, once every tool message has
 * its output.
 */
#include "pkg/providers/qwencode/builder.h"

#include <algorithm>
#include <map>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/qwencode/renderers.h"
#include "pkg/providers/qwencode/xmldecode.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::qwencode {

namespace {

using encoding::Value;
namespace schema = spi::schema;

// The <task-notification> blocks of a text, shortest first match each.
std::vector<std::string_view> NotificationBlocks(std::string_view text) {
  // The views point into the caller's text, which must outlive them. An opening tag with no
  // closing tag after it ends the scan, so a cut-off block is dropped while the blocks before it
  // are kept.
  static constexpr std::string_view open = "<task-notification>";
  static constexpr std::string_view close = "</task-notification>";
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t a = text.find(open, pos);
    if (a == std::string_view::npos) break;
    size_t b = text.find(close, a + open.size());
    if (b == std::string_view::npos) break;
    out.push_back(text.substr(a, b + close.size() - a));
    pos = b + close.size();
  }
  return out;
}

// Each key is looked up on its own, so a call that carries several of them yields a hint for each.
// With root "/w", file_path "/w/a.go" and command "touch b.txt" give "a.go" and "b.txt".
std::vector<std::string> PathHints(const QwenFunctionCall& call, const std::string& root) {
  std::vector<std::string> hints;
  for (const char* key : {"file_path", "path", "dir_path", "notebook_path"}) {
    std::string v = kit::StringValue(call.args, {key});
    if (!v.empty()) kit::AddPathHint(hints, kit::NormalizePath(v, root));
  }
  std::string command = kit::StringValue(call.args, {"command"});
  if (!command.empty()) kit::AddShellPathHints(hints, command, kit::StringValue(call.args, {"directory"}), root);
  return hints;
}

schema::Usage ConvertUsage(const QwenUsageMetadata& u) {
  schema::Usage usage;
  usage.InputTokens = u.promptTokenCount;
  usage.OutputTokens = u.candidatesTokenCount;
  usage.CachedTokens = u.cachedContentTokenCount;
  usage.ThoughtTokens = u.thoughtsTokenCount;
  return usage;
}

// Makes one message per part, except for blank text parts. The ID uses the part's position in the
// record, not the message's position in the output, so skipping a part doesn't shift the IDs after
// it: with a blank part 1, the messages of a1 are a1:0 and a1:2.
std::vector<schema::Message> BuildAgentMessages(const QwenRecord& r, const OutcomeTable& outcomes,
                                                const std::string& root) {
  std::vector<schema::Message> out;
  if (!r.message) return out;
  const auto& parts = r.message->parts;
  for (size_t i = 0; i < parts.size(); ++i) {
    const QwenPart& p = parts[i];
    schema::Message m;
    m.ID = fmt::format("{}:{}", r.uuid, i);
    m.Timestamp = r.timestamp;
    m.Role = "agent";
    m.Model = r.model;
    if (p.functionCall) {
      const QwenFunctionCall& call = *p.functionCall;
      m.PathHints = PathHints(call, root);
      schema::ToolInfo tool;
      tool.Name = call.name;
      tool.Type = ClassifyQwenToolType(call.name);
      tool.UseID = call.id;
      tool.Input = call.args;
      // A call with no outcome yet still becomes a message; its output is then a null value.
      auto it = outcomes.find(call.id);
      tool.Output = BuildToolOutput(it == outcomes.end() ? nullptr : &it->second);
      m.Tool = std::move(tool);
    } else {
      std::string text = p.DisplayText();
      // Trimming only decides whether the part is blank; the text is stored with its outer
      // whitespace intact.
      if (core::TrimUnicodeSpace(text).empty()) continue;
      m.Content.push_back({p.thought ? "thinking" : "text", std::move(text)});
    }
    out.push_back(std::move(m));
  }
  // Usage is counted per record, so it goes on one message only, and adding up the messages
  // doesn't count it twice. A record that yields no messages loses its usage.
  if (r.usageMetadata && !out.empty()) out.back().Usage = ConvertUsage(*r.usageMetadata);
  return out;
}

}  // namespace

// Walks the tree depth first. A leaf becomes a string, an element with children becomes an object,
// and either is wrapped as {text, attributes} when it has attributes. The root's own name and
// attributes are not part of the result, and a root without children gives an empty object.
Value NotificationFields(const XMLElement& root) {
  // Built bottom-up without recursion: the reader caps the depth, but the
  // fields of deep trees are still assembled with an explicit stack.
  struct Frame {
    const XMLElement* el;
    size_t next = 0;
    Value fields = Value::NewObject();
  };
  std::vector<Frame> stack;
  stack.push_back({&root});
  Value result;
  // Tracks which keys already became lists (a first value may itself be a
  // list only through repetition).
  std::vector<std::map<std::string, bool>> listed(1);
  // The first value of a key is stored plain, the second turns it into a list and later ones are
  // appended: x=1, x=2, x=3 goes from "1" to ["1","2"] to ["1","2","3"]. The flag is needed
  // because the stored value's type alone is not used to tell a repeated key from a single one.
  auto add_tracked = [&](size_t level, Value& fields, const std::string& key, Value v) {
    auto& seen = listed[level];
    auto it = seen.find(key);
    if (it == seen.end()) {
      seen[key] = false;
      fields.Set(key, std::move(v));
    } else if (!it->second) {
      it->second = true;
      Value* existing = fields.Find(key);
      Value list = Value::NewArray();
      list.Push(std::move(*existing));
      list.Push(std::move(v));
      *existing = std::move(list);
    } else {
      fields.Find(key)->Push(std::move(v));
    }
  };
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.el->children.size()) {
      const XMLElement& child = f.el->children[f.next++];
      if (!child.children.empty()) {
        // The push may reallocate the stack and leave f dangling, so the loop restarts at once.
        // The child reference stays valid because it points into the XML tree. The listed vector
        // must grow and shrink in step with the stack.
        stack.push_back({&child});
        listed.emplace_back();
        continue;
      }
      // These two carry command or agent output, where leading and trailing whitespace is kept;
      // other leaves are trimmed.
      Value v(child.name == "result" || child.name == "output-tail" ? child.text : std::string(core::TrimBytes(child.text, " \t\n\r")));
      if (!child.attributes.empty()) {
        Value attrs = Value::NewObject();
        for (const auto& [k, val] : child.attributes) attrs.Set(k, val);
        Value wrap = Value::NewObject();
        wrap.Set("text", std::move(v));
        wrap.Set("attributes", std::move(attrs));
        v = std::move(wrap);
      }
      add_tracked(stack.size() - 1, f.fields, child.name, std::move(v));
      continue;
    }
    // This element is complete: its value is its field map.
    Value v = std::move(f.fields);
    // The element pointer and the fields are taken out before the pop, which destroys the frame f
    // refers to.
    const XMLElement* el = f.el;
    stack.pop_back();
    listed.pop_back();
    if (stack.empty()) {
      result = std::move(v);
      break;
    }
    if (!el->attributes.empty()) {
      Value attrs = Value::NewObject();
      for (const auto& [k, val] : el->attributes) attrs.Set(k, val);
      Value wrap = Value::NewObject();
      wrap.Set("text", std::move(v));
      wrap.Set("attributes", std::move(attrs));
      v = std::move(wrap);
    }
    // After the pop, the top of the stack is the parent, so the finished value lands in the
    // parent's fields under this element's name.
    add_tracked(stack.size() - 1, stack.back().fields, el->name, std::move(v));
  }
  return result;
}

// Three passes, each relying on the one before: results by call ID, then background task IDs read
// from those results, then notifications, which may need the task IDs to find their call. The
// returned pointers refer into the given records.
OutcomeTable CollectToolOutcomes(const std::vector<QwenRecord>& records) {
  OutcomeTable table;
  for (const auto& r : records) {
    if (r.type != "tool_result" || !r.message) continue;
    for (const auto& p : r.message->parts) {
      if (!p.functionResponse) continue;
      std::string id = p.functionResponse->id;
      // The ID on the response part wins; the record's own call ID is only a fallback, and a
      // response with neither is left out.
      if (id.empty() && r.toolCallResult) id = r.toolCallResult->callId;
      if (id.empty()) continue;
      ToolOutcome o;
      o.response = &*p.functionResponse;
      o.result = r.toolCallResult ? &*r.toolCallResult : nullptr;
      // A later response with the same ID replaces the earlier one. No notifications are lost,
      // since they are added only in the last pass.
      table[id] = std::move(o);
    }
  }
  std::map<std::string, std::string> shells;  // task ID -> call ID ("" when claimed twice)
  for (const auto& r : records) {
    if (r.type != "assistant" || !r.message) continue;
    for (const auto& p : r.message->parts) {
      if (!p.functionCall || p.functionCall->name != "run_shell_command") continue;
      auto it = table.find(p.functionCall->id);
      if (it == table.end() || !it->second.response) continue;
      std::string task = BackgroundShellTaskID(kit::StringValue(it->second.response->response, {"output"}));
      if (task.empty()) continue;
      auto [at, inserted] = shells.emplace(task, p.functionCall->id);
      // A task ID claimed by two different calls is ambiguous, so it is blanked and stays blank;
      // its notifications then match no call. The same call seen twice keeps its claim.
      if (!inserted && at->second != p.functionCall->id) at->second.clear();
    }
  }
  for (const auto& r : records) {
    if (r.type != "user" || r.provenance != "system" || r.subtype != "notification" || !r.message) continue;
    for (const auto& p : r.message->parts) {
      for (std::string_view block : NotificationBlocks(p.text)) {
        auto root = ParseXMLElement(block);
        if (!root) {
          log::Debug("Skipping malformed Qwen task notification", {{"recordID", r.uuid}, {"error", root.error()}});
          continue;
        }
        Value fields = NotificationFields(*root);
        std::string target;
        // A direct call ID takes precedence; the task ID is consulted only for shell notifications
        // without one.
        if (const Value* t = fields.Find("tool-use-id"); t && t->IsString() && !t->AsString().empty()) {
          target = t->AsString();
        } else if (const Value* k = fields.Find("kind"); k && k->IsString() && k->AsString() == "shell") {
          auto it = shells.find(kit::StringValue(fields, {"task-id"}));
          if (it != shells.end()) target = it->second;
        }
        if (target.empty()) continue;
        Value entry = Value::NewObject();
        entry.Set("timestamp", r.timestamp);
        entry.Set("fields", std::move(fields));
        // This creates an entry when the call has no result, so response and result can both be
        // null in an outcome that has notifications.
        table[target].notifications.push_back(std::move(entry));
      }
    }
  }
  return table;
}

// Merges response fields, result details and notifications into one object. A missing outcome and
// one with nothing to show both give a null value, so callers need not tell them apart. A response
// that isn't an object is ignored.
Value BuildToolOutput(const ToolOutcome* o) {
  if (!o) return Value();
  Value out = Value::NewObject();
  if (o->response && o->response->response.IsObject()) {
    for (const auto& [k, v] : o->response->response.AsObject()) out.Set(k, v);
  }
  if (o->result) {
    if (!o->result->status.empty()) out.Set("status", o->result->status);
    if (!o->result->errorType.empty()) out.Set("errorType", o->result->errorType);
    if (std::string d = ResultDisplayString(o->result->resultDisplay); !d.empty()) out.Set("resultDisplay", d);
  }
  if (!o->notifications.empty()) out.Set("notifications", Value(encoding::Array(o->notifications)));
  if (out.Empty()) return Value();
  return out;
}

// Only a real user turn with visible text starts an exchange. After a blank prompt, assistant
// records continue the exchange already open, and assistant records before the first prompt get
// one of their own.
std::vector<schema::Exchange> BuildExchangesFromRecords(const std::vector<QwenRecord>& records,
                                                        const std::string& root) {
  OutcomeTable outcomes = CollectToolOutcomes(records);
  kit::ExchangeAssembler ex;
  for (const auto& r : records) {
    if (r.IsRealUserTurn()) {
      std::string text(core::TrimUnicodeSpace(r.TextContent()));
      if (text.empty()) continue;
      schema::Message m;
      m.ID = r.uuid;
      m.Timestamp = r.timestamp;
      m.Role = "user";
      m.Content.push_back({"text", std::move(text)});
      ex.Start(r.timestamp).Messages->push_back(std::move(m));
    } else if (r.type == "assistant") {
      schema::Exchange& cur = ex.Open(r.timestamp);
      for (auto& m : BuildAgentMessages(r, outcomes, root)) cur.Messages->push_back(std::move(m));
      cur.EndTime = r.timestamp;
    } else if (r.type == "tool_result") {
      // A result adds no message, as its content is already on the tool call; it only extends the
      // exchange's end time, and does nothing when no exchange is open.
      if (auto* cur = ex.Current()) cur->EndTime = r.timestamp;
    }
  }
  return ex.Finish();
}

// Fails on a session without records. A missing version becomes "unknown", and a missing start
// time falls back to the last update.
core::Result<schema::SessionData> GenerateAgentSession(const QwenSession& s, const std::string& root) {
  log::Debug("GenerateAgentSession: Starting",
             {{"sessionID", s.ID}, {"recordCount", static_cast<int64_t>(s.Records.size())}});
  if (s.Records.empty()) return core::Error::New("session has no records");
  auto exchanges = BuildExchangesFromRecords(s.Records, root);
  log::Debug("GenerateAgentSession: Built exchanges", {{"count", static_cast<int64_t>(exchanges.size())}});
  kit::NumberExchanges(exchanges, s.ID, [](schema::ToolInfo& t) { RenderToolMarkdown(&t); });
  schema::SessionData d;
  d.Provider = {kProviderID, kAgentName, s.Version.empty() ? "unknown" : s.Version};
  d.SessionID = s.ID;
  d.CreatedAt = s.StartTime.empty() ? s.LastUpdated : s.StartTime;
  d.UpdatedAt = s.LastUpdated;
  d.WorkspaceRoot = root;
  d.Exchanges = std::move(exchanges);
  return d;
}

std::string QwenSlug(const QwenSession& s) {
  std::string slug = kit::GenerateFilenameFromUserMessage(s.FirstRealUserText());
  return slug.empty() ? "qwen-session" : slug;
}

// Built from the same prompt text as the slug, but without a fallback of its own here.
std::string QwenDisplayName(const QwenSession& s) { return kit::GenerateReadableName(s.FirstRealUserText()); }

}  // namespace vellumark::providers::qwencode
