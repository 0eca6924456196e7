/*
 * Converts one Copilot CLI event log into a chat session in a single pass. ConvertSession passes
 * the records it reads to a TranscriptBuilder, which picks a handler by kind, decodes the payload
 * and appends messages to the open exchange. A tool call is remembered by its call id so that a
 * later completion can fill in the same message. Token usage runs the other way: the usage record
 * has to come before the assistant message that names its API call. Finish comes once, after the
 * last record, because it closes the open exchange, sets the end times and moves the exchanges
 * out.
 */
#include "pkg/providers/copilotcli/builder.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/copilotcli/renderers.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::copilotcli {

using encoding::Value;
namespace schema = spi::schema;

namespace {

// Carries a decoder's message from a record handler to Add, which logs it and goes on. The
// handlers throw before they change any builder state, so a malformed record leaves the transcript
// as it was.
struct DecodeError {
  std::string text;
};

// Records kept out of the raw data: prompts and model switches of the
// agent's own machinery.
bool IsPrivateKind(std::string_view kind) { return kind == "system.message" || kind.starts_with("model."); }

Value SidechainMetadata() {
  Value m = Value::NewObject();
  m.Set("isSidechain", true);
  return m;
}

schema::Message NewMessage(std::string_view id, std::string_view ts, std::string role) {
  schema::Message m;
  m.ID = std::string(id);
  m.Timestamp = std::string(ts);
  m.Role = std::move(role);
  return m;
}

// The file's birth time when the file system keeps one, else its
// modification time: a creation time that appends do not move.
std::string StableFileTime(const SessionFile& file) {
  return encoding::FormatRFC3339(kit::BirthTime(file.Path).value_or(file.ModTime), true);
}

}  // namespace

std::string ResolveWorkspaceRoot(const std::string& cwd, const std::string& project_path) {
  if (!cwd.empty()) return cwd;
  if (!project_path.empty()) return project_path;
  char buf[4096];
  // getcwd returns null when, for example, the path does not fit the buffer. The conversion then
  // goes on with an empty root instead of failing.
  if (::getcwd(buf, sizeof buf)) return buf;
  log::Warn("Copilot CLI session has no workspace root",
            {{"error", core::Error::New("getwd: " + std::string(std::strerror(errno)))}});
  return {};
}

// ---- Exchanges ----

void TranscriptBuilder::Flush() {
  // An exchange can be opened and still get no message, as when an assistant record holds nothing
  // but a task_complete call with a blank summary. Such an exchange is dropped here. No pending
  // tool or shell can point at it, since those pointers are stored only after a message was added.
  // Testing open_ first also keeps back() off an empty deque.
  if (open_ && (!exchanges_.back().Messages || exchanges_.back().Messages->empty())) exchanges_.pop_back();
  open_ = false;
}

// The id and timestamp count only when a new exchange has to be started; an exchange already open
// keeps its own. The returned reference survives later push_back calls because exchanges_ is a
// deque.
schema::Exchange& TranscriptBuilder::EnsureExchange(std::string_view id, std::string_view ts) {
  if (!open_) {
    schema::Exchange ex;
    ex.ExchangeID = std::string(id);
    ex.StartTime = std::string(ts);
    // The message list has to exist from the start, since callers and Finish dereference it
    // without a check.
    ex.Messages.emplace();
    exchanges_.push_back(std::move(ex));
    open_ = true;
  }
  return exchanges_.back();
}

schema::Exchange& TranscriptBuilder::OpenUserExchange(std::string_view id, std::string_view ts,
                                                      schema::Message message) {
  // Closing first makes EnsureExchange start a new exchange, so the given message lands at index
  // 0. AddToolResult relies on that when it appends shell output to the first message.
  Flush();
  schema::Exchange& ex = EnsureExchange(id, ts);
  ex.Messages->push_back(std::move(message));
  return ex;
}

// ---- Records ----

bool TranscriptBuilder::Handles(std::string_view kind) {
  // Keep this list in step with the branches in Add. ConvertSession also hands it to ReadEvents,
  // and Add uses it to choose which records must carry an object or null.
  return kind == "user.message" || kind == "assistant.message" || kind == "tool.user_requested" ||
         kind == "tool.execution_complete" || kind == "session.usage_record";
}

// Dispatches on the kind and turns a handler's DecodeError into a warning and a false result.
// Usage records leave the result false as well, because they only store numbers for a later
// message.
bool TranscriptBuilder::Add(std::string_view kind, std::string_view id, std::string_view ts, Value& data) {
  std::string error;
  bool changed = false;
  auto malformed = [&](const std::string& why) {
    log::Warn("Skipping Copilot CLI record with malformed data", {{"id", id}, {"kind", kind}, {"error", why}});
    return false;
  };
  // A payload such as [1] is refused here for the handled kinds. Other kinds may carry any shape
  // without a warning, since their payload is not read.
  if (!data.IsNull() && !data.IsObject() && Handles(kind)) {
    return malformed(std::string("json: cannot unmarshal ") + encoding::TypeName(data.type()) + " into record");
  }
  try {
    if (kind == "user.message") {
      changed = AddUserMessage(id, ts, data);
    } else if (kind == "assistant.message") {
      changed = AddAssistantMessage(id, ts, data);
    } else if (kind == "tool.user_requested") {
      changed = AddUserToolRequest(id, ts, data);
    } else if (kind == "tool.execution_complete") {
      changed = AddToolResult(ts, data);
    } else if (kind == "session.usage_record") {
      AddUsageRecord(data);
    }
  } catch (const DecodeError& e) {
    return malformed(e.text);
  }
  // Records that changed nothing do not move the session's update time, and a record without a
  // timestamp keeps the previous one. This is the last time in log order, not the greatest.
  if (changed && !ts.empty()) last_timestamp_ = std::string(ts);
  return changed;
}

bool TranscriptBuilder::AddUserMessage(std::string_view id, std::string_view ts, const Value& data) {
  auto m = DecodeUserMessage(data);
  if (!m) throw DecodeError{m.error().Text()};
  // The class decides where the text goes: skipped text leaves no trace, sidechain text joins the
  // open exchange as an agent message, and prompts and cross-session messages start a new
  // exchange.
  const UserMessageClass cls = ClassifyUserMessage(m->Content, m->Source, m->TransformedContent);
  switch (cls) {
    case UserMessageClass::skip:
      return false;
    case UserMessageClass::sidechain: {
      schema::Exchange& ex = EnsureExchange(id, ts);
      schema::Message msg = NewMessage(id, ts, "agent");
      msg.Content.push_back({"text", m->Content});
      msg.Metadata = SidechainMetadata();
      ex.Messages->push_back(std::move(msg));
      return true;
    }
    case UserMessageClass::prompt:
    case UserMessageClass::crossSession: {
      const bool cross = cls == UserMessageClass::crossSession;
      schema::Message msg = NewMessage(id, ts, "user");
      msg.Content.push_back(
          {"text", cross ? SessionMessageText(m->Content, m->Source, m->TransformedContent) : m->Content});
      OpenUserExchange(id, ts, std::move(msg));
      // Only the first prompt is kept, and in its plain form, without the sender line that
      // SessionMessageText may add. The slug is made from it, and ConvertSession gives no session
      // while it is empty.
      if (!has_prompt_) {
        first_prompt_ = m->Content;
        has_prompt_ = true;
      }
      return true;
    }
  }
  return false;
}

bool TranscriptBuilder::AddUserToolRequest(std::string_view id, std::string_view ts, const Value& data) {
  std::string call_id, tool_name;
  Value raw_args;
  encoding::Decoder d(data, true);
  d.Str("toolCallId", call_id);
  d.Str("toolName", tool_name);
  d.Any("arguments", raw_args);
  if (!d.ok()) throw DecodeError{d.error()};
  auto args = DecodeArguments(raw_args);
  const std::string command = args ? kit::StringValue(*args, {"command"}) : std::string();
  // Blankness is tested on a trimmed view, while the command itself is shown untrimmed. Requests
  // turned away here are not put into shells_, so their completions find nothing to update.
  if (ToolType(tool_name) != "shell" || core::TrimUnicodeSpace(command).empty()) {
    log::Debug("Not rendering a user-started Copilot CLI tool", {{"toolName", tool_name}});
    return false;
  }
  schema::Message msg = NewMessage(id, ts, "user");
  msg.Content.push_back(
      {"text", "User ran a shell command:\n\n" + kit::CodeFence(ShellFenceLanguage(tool_name), command)});
  schema::Exchange& ex = OpenUserExchange(id, ts, std::move(msg));
  // The completion is matched by this id later, possibly after other exchanges have opened. The
  // shell command does not count as a prompt, so first_prompt_ stays untouched.
  if (!call_id.empty()) shells_[call_id] = &ex;
  return true;
}

// Decodes the whole record into locals first, then appends at most one message for reasoning and
// text, followed by the messages for the tool requests in their order.
bool TranscriptBuilder::AddAssistantMessage(std::string_view id, std::string_view ts, Value& data) {
  std::string model, content, reasoning, parent_call, api_call;
  int64_t output_tokens = 0;
  struct Request {
    std::string call_id, name, intention;
    Value arguments;
  };
  std::vector<Request> requests;
  encoding::Decoder d(data, true, true);
  d.Str("model", model);
  d.Str("content", content);
  d.Str("reasoningText", reasoning);
  d.Int("outputTokens", output_tokens);
  d.Str("parentToolCallId", parent_call);
  d.Str("apiCallId", api_call);
  if (Value* list = d.NestedMut("toolRequests", encoding::Type::Array)) {
    for (Value& item : list->AsArray()) {
      if (item.IsNull()) {
        // A null entry still counts as a request with empty fields. It becomes a tool message, but
        // without a call id no completion can reach it.
        requests.emplace_back();
        continue;
      }
      if (!item.IsObject()) {
        // One bad entry rejects the whole record: the failure set here makes the check after the
        // loop throw before any message is added.
        d.Fail(std::string("json: cannot unmarshal ") + encoding::TypeName(item.type()) +
               " into field toolRequests of type toolRequest");
        break;
      }
      Request r;
      encoding::Decoder rd(item, true, true);
      rd.Str("toolCallId", r.call_id);
      rd.Str("name", r.name);
      rd.Any("arguments", r.arguments);
      rd.Str("intentionSummary", r.intention);
      if (!rd.ok()) {
        d.Fail(rd.error());
        break;
      }
      requests.push_back(std::move(r));
    }
  }
  if (!d.ok()) throw DecodeError{d.error()};

  Value metadata = parent_call.empty() ? Value() : SidechainMetadata();
  std::vector<schema::ContentPart> parts;
  if (auto r = core::TrimUnicodeSpace(reasoning); !r.empty()) parts.push_back({"thinking", std::string(r)});
  if (auto c = core::TrimUnicodeSpace(content); !c.empty()) parts.push_back({"text", std::string(c)});
  // Returning before EnsureExchange keeps a record without content from opening an exchange.
  if (parts.empty() && requests.empty()) return false;

  schema::Exchange& ex = EnsureExchange(id, ts);
  // Remembers where this record's messages begin. Usage goes to that position, and growth past it
  // tells whether the transcript changed.
  const size_t first = ex.Messages->size();
  if (!parts.empty()) {
    schema::Message msg = NewMessage(id, ts, "agent");
    msg.Model = model;
    msg.Content = std::move(parts);
    msg.Metadata = metadata;
    ex.Messages->push_back(std::move(msg));
  }
  for (Request& r : requests) {
    auto args = DecodeArguments(r.arguments);
    // The closing summary is shown as ordinary agent text, not as a tool call. It is not entered
    // in pending_, so a completion for it is ignored.
    if (r.name == "task_complete") {
      std::string summary = args ? kit::StringValue(*args, {"summary"}) : std::string();
      if (auto s = core::TrimUnicodeSpace(summary); !s.empty()) {
        schema::Message msg = NewMessage(r.call_id, ts, "agent");
        msg.Model = model;
        msg.Content.push_back({"text", std::string(s)});
        msg.Metadata = metadata;
        ex.Messages->push_back(std::move(msg));
      }
      continue;
    }
    PendingTool pending;
    schema::ToolInfo tool = NewToolInfo(r.call_id, r.name, std::move(args), r.intention, pending.intent);
    // Rendered now without a result, so a call that never completes has its rendering too.
    // AddToolResult renders again with the same intent, which is why the intent is kept in the
    // pending entry.
    Render(tool, pending.intent);
    schema::Message msg = NewMessage(r.call_id, ts, "agent");
    msg.Model = model;
    msg.PathHints = ToolPathHints(tool, root_);
    msg.Tool = std::move(tool);
    msg.Metadata = metadata;
    pending.exchange = &ex;
    // An index stays right while the message list grows, where a pointer to the message could
    // dangle.
    pending.index = ex.Messages->size();
    ex.Messages->push_back(std::move(msg));
    if (!r.call_id.empty()) pending_[r.call_id] = std::move(pending);
  }

  std::optional<schema::Usage> usage;
  // A stored usage record wins over the message's own outputTokens: with 5 stored and 99 in the
  // message, 5 is used. Erasing the entry keeps a second message with the same API call id from
  // getting it again. An empty id finds nothing, since AddUsageRecord never stores one.
  if (auto it = usage_.find(api_call); it != usage_.end()) {
    usage = it->second;
    usage_.erase(it);
  } else if (output_tokens > 0) {
    usage.emplace();
    usage->OutputTokens = output_tokens;
  }
  // One API call can yield several messages, so the usage goes on the first alone and its tokens
  // are not counted repeatedly.
  if (usage && first < ex.Messages->size()) (*ex.Messages)[first].Usage = usage;
  return ex.Messages->size() > first;
}

// Looks the call id up among the user's shell commands first, then among the agent's pending
// tools. An entry is removed once matched, so a repeated completion does not apply twice.
bool TranscriptBuilder::AddToolResult(std::string_view ts, Value& data) {
  std::string call_id, content, error_message;
  bool success = false, has_result = false;
  int64_t exit_code = 0;
  encoding::Decoder d(data, true, true);
  d.Str("toolCallId", call_id);
  d.Bool("success", success);
  if (Value* r = d.NestedMut("result", encoding::Type::Object)) {
    has_result = true;
    encoding::Decoder rd(*r, true, true);
    rd.Str("content", content);
    if (!rd.ok()) d.Fail(rd.error());
  }
  if (const Value* e = d.Nested("error", encoding::Type::Object)) {
    encoding::Decoder ed(*e, true);
    ed.Str("message", error_message);
    if (!ed.ok()) d.Fail(ed.error());
  }
  if (const Value* s = d.Nested("shellExecution", encoding::Type::Object)) {
    encoding::Decoder sd(*s, true);
    sd.Int("exitCode", exit_code);
    if (!sd.ok()) d.Fail(sd.error());
  }
  if (!d.ok()) throw DecodeError{d.error()};
  const std::string failure = error_message.empty() ? std::string("Tool call failed") : error_message;

  if (auto it = shells_.find(call_id); it != shells_.end()) {
    schema::Exchange* ex = it->second;
    shells_.erase(it);
    std::string text = success ? content : failure;
    // Trailing blanks go before the cap is applied, so they do not use up its runes, and output of
    // nothing but blanks gives no output block.
    text = core::TrimRightBytes(kit::SanitizeShellOutput(text), " \t\n");
    std::vector<std::string> pieces;
    if (!text.empty()) pieces.push_back("Output:\n\n" + kit::CodeFence("text", kit::CapRunes(text, kMaxResultRunes)));
    if (exit_code != 0) pieces.push_back("Exit code: " + std::to_string(exit_code));
    if (!pieces.empty() && ex->Messages && !ex->Messages->empty()) {
      (*ex->Messages)[0].Content.push_back({"text", kit::JoinTexts(pieces, "\n\n")});
    }
    // Counts as a change even when there was neither output nor a nonzero exit code, so the
    // completion still moves the last timestamp.
    return true;
  }
  auto it = pending_.find(call_id);
  // Reached for a completion that comes before its call, repeats an earlier one or names a
  // task_complete request.
  if (it == pending_.end()) return false;
  PendingTool pending = std::move(it->second);
  pending_.erase(it);
  schema::Message& msg = (*pending.exchange->Messages)[pending.index];
  schema::ToolInfo& tool = *msg.Tool;
  // A failed call always gets an output object, with a fallback text when no error message was
  // given. A successful call without a result keeps its output unset.
  if (!success) {
    tool.Output = Value::NewObject();
    tool.Output.Set("result", failure);
    tool.Output.Set("is_error", true);
  } else if (has_result) {
    tool.Output = Value::NewObject();
    tool.Output.Set("result", std::move(content));
  }
  // Zero is not recorded. A nonzero code is dropped when there is no output object to hold it, as
  // for a success without a result.
  if (exit_code != 0 && tool.Output.IsObject()) tool.Output.Set("exit_code", exit_code);
  // Must follow the output and exit code, because the earlier rendering was made without them.
  Render(tool, pending.intent);
  if (!ts.empty()) msg.Timestamp = std::string(ts);
  return true;
}

void TranscriptBuilder::AddUsageRecord(const Value& data) {
  encoding::Decoder d(data, true);
  schema::Usage u;
  std::string api_call;
  if (const Value* usage = d.Nested("usage", encoding::Type::Object)) {
    encoding::Decoder ud(*usage, true);
    ud.Str("apiCallId", api_call);
    ud.Int("inputTokens", u.InputTokens);
    ud.Int("outputTokens", u.OutputTokens);
    ud.Int("cacheReadTokens", u.CachedInputTokens);
    ud.Int("cacheWriteTokens", u.CacheCreationInputTokens);
    ud.Int("reasoningTokens", u.ReasoningOutputTokens);
    if (!ud.ok()) d.Fail(ud.error());
  }
  if (!d.ok()) throw DecodeError{d.error()};
  // A later record for the same API call replaces the earlier one. Without an id no message could
  // claim the numbers, so they are dropped.
  if (!api_call.empty()) usage_[api_call] = u;
}

std::vector<schema::Exchange> TranscriptBuilder::Finish() {
  Flush();
  std::vector<schema::Exchange> out;
  out.reserve(exchanges_.size());
  for (schema::Exchange& ex : exchanges_) {
    std::string latest;
    for (const schema::Message& m : *ex.Messages) {
      // Messages take their completion's time, so the last message need not be the latest and all
      // are compared. Comparing as strings gives time order while the timestamps share one
      // fixed-width format, such as 2026-01-01T00:00:04Z.
      if (m.Timestamp > latest) latest = m.Timestamp;
    }
    ex.EndTime = std::move(latest);
    out.push_back(std::move(ex));
  }
  exchanges_.clear();
  // Both maps hold pointers into exchanges_ and so have to be emptied along with it.
  pending_.clear();
  shells_.clear();
  return out;
}

// ---- Conversion ----

core::Result<std::optional<spi::AgentChatSession>> ConvertSession(const SessionFile& file,
                                                                  const SessionHeader& header,
                                                                  const std::string& project_path, bool debug_raw,
                                                                  bool tolerate_partial) {
  const std::string root = ResolveWorkspaceRoot(header.Cwd, project_path);
  TranscriptBuilder builder(root);
  std::string raw;
  // Only a hint: a sparse or lying size must not reserve gigabytes.
  raw.reserve(static_cast<size_t>(std::clamp<int64_t>(file.Size, 0, int64_t{64} << 20)) + 64);
  std::vector<std::string> debug_lines;
  std::set<std::string, std::less<>> unknown_kinds;
  auto err = ReadEvents(file.Path, tolerate_partial,
                        [&](std::string_view kind, std::string_view id, std::string_view ts, Value& data,
                            std::string_view line) {
                          // The debug copy takes the private kinds too; the raw data below leaves
                          // them out.
                          if (debug_raw) debug_lines.emplace_back(core::TrimUnicodeSpace(line));
                          if (!IsPrivateKind(kind)) {
                            raw.append(line);
                            if (line.empty() || line.back() != '\n') raw.push_back('\n');
                          }
                          // The set lets each unknown kind be logged once per conversion, however
                          // often it occurs.
                          if (!IsKnownKind(kind) && unknown_kinds.emplace(kind).second) {
                            log::Debug("convertSession: Unknown Copilot CLI record kind",
                                       {{"sessionId", file.SessionID}, {"kind", kind}});
                          }
                          builder.Add(kind, id, ts, data);
                          return true;
                        },
                        1u << 20, TranscriptBuilder::Handles);
  if (err) return err;
  // Sub-agent input and user-run commands do not count as prompts. Having none is a normal outcome
  // with an empty optional, not an error, and it returns before any debug file is written.
  if (builder.FirstPrompt().empty()) {
    log::Debug("convertSession: Copilot CLI session has no input yet", {{"sessionId", file.SessionID}});
    return std::optional<spi::AgentChatSession>();
  }

  auto data = std::make_shared<schema::SessionData>();
  data->SchemaVersion = schema::kSchemaVersion;
  data->Provider = {kRegistryID, kAgentName, header.CopilotVersion.empty() ? "unknown" : header.CopilotVersion};
  data->SessionID = file.SessionID;
  // The creation time names the history file, so it must not move while
  // the agent appends: the recorded start, else the header record's own
  // time, else the file's birth time.
  if (!header.StartTime.empty()) {
    data->CreatedAt = header.StartTime;
  } else if (!header.Timestamp.empty()) {
    data->CreatedAt = header.Timestamp;
  } else {
    data->CreatedAt = StableFileTime(file);
  }
  data->UpdatedAt = builder.LastTimestamp();
  data->Slug = kit::GenerateFilenameFromUserMessage(builder.FirstPrompt());
  if (data->Slug.empty()) data->Slug = "copilot-session";
  data->WorkspaceRoot = root;
  data->Exchanges = builder.Finish();

  if (debug_raw) {
    auto dir = kit::GetDebugDir(file.SessionID);
    // A failure to find the directory or write the records ends in a warning; the session is still
    // returned.
    core::Error werr = dir ? kit::WriteDebugRecords(*dir, debug_lines) : dir.error();
    if (werr) {
      log::Warn("convertSession: Failed to write debug files",
                {{"sessionId", file.SessionID}, {"path", dir ? *dir : std::string()}, {"error", werr}});
    }
  }

  spi::AgentChatSession s;
  s.SessionID = data->SessionID;
  s.CreatedAt = data->CreatedAt;
  s.Slug = data->Slug;
  s.RawData = std::move(raw);
  // Moved last, because the fields above are copied out of data.
  s.SessionData = std::move(data);
  return std::optional<spi::AgentChatSession>(std::move(s));
}

}  // namespace vellumark::providers::copilotcli
