/*
 * Builds the session data and the raw JSON of a cloud agent from a snapshot of its runs.
 * BuildSessionData walks the runs in order and makes at most one exchange of each: ParseRunEvents
 * folds the event stream into a RunTranscript, which ExchangeFromStream turns into messages, while
 * ExchangeFromConversation supplies plain text where the stream is absent or incomplete. The
 * conversation is matched to runs by turn number, so AlignedConversation must accept it first.
 * BuildRawData works separately and joins the stored JSON pieces. No state is kept between calls.
 */
#include "pkg/providers/cursorcloud/builder.h"

#include <map>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcloud/renderers.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::cursorcloud {

namespace {

using encoding::Value;
using spi::schema::ContentPart;
using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::SessionData;

constexpr const char* kRetention =
    "Cursor keeps a run's full transcript for only 24 hours, so only the conversation text is shown.";

enum class SegmentKind { thinking, text, tool };

// Gathered from several events with the same callID. The segment list and the lookup map share the
// object, so a late event still updates the segment already in place.
struct ToolCall {
  std::string callID, name, status, time;
  Value args, result;  // objects, or null
};

// For thinking and text, text holds the joined deltas and call is null; for a tool, text is empty
// and call is set. time belongs to the first event of the segment.
struct Segment {
  SegmentKind kind;
  std::string text;
  std::string time;
  std::shared_ptr<ToolCall> call;
};

struct RunTranscript {
  std::string prompt, promptTime, firstTime, resultTime;
  std::vector<Segment> segments;
};

bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Joins neighbouring deltas of one kind: text "Hel" and text "lo" give one segment "Hello" with
// the time of the first. A tool call or a change of kind in between starts a new segment.
void AppendDelta(RunTranscript& t, SegmentKind kind, std::string text, const std::string& time) {
  if (!t.segments.empty() && t.segments.back().kind == kind) {
    t.segments.back().text += text;
    return;
  }
  t.segments.push_back({kind, std::move(text), time, nullptr});
}

// The value of a JSON object's member when the data decodes as an object.
core::Result<Value> DecodeObject(const std::string& data) {
  if (data.empty()) return core::Error::New("unexpected end of JSON input");
  auto v = encoding::Parse(data);
  if (!v) return v.error();
  // A bare null reads as an object without members, so the field lookups that follow find nothing
  // and report no error.
  if (v->IsNull()) return Value::NewObject();
  if (!v->IsObject()) return core::Error::Format("json: cannot unmarshal {} into Go value", encoding::TypeName(v->type()));
  return v;
}

// A text member of event data (valid JSON already) without building a tree:
// the hot path of every text and thinking delta.
core::Error RawStringField(const std::string& data, std::string_view key, std::string& out) {
  if (data.empty()) return core::Error::New("unexpected end of JSON input");
  auto members = RawMembers(data);
  if (!members) {
    if (data == "null") return {};
    return core::Error::New("json: cannot unmarshal non-object into Go value");
  }
  // Runs through to the end, so with duplicate keys the last value wins. A missing key leaves out
  // unchanged.
  for (const auto& [k, raw] : *members) {
    if (k != key) continue;
    if (raw == "null") {
      out.clear();
    } else if (raw.empty() || raw[0] != '"') {
      return core::Error::Format("json: cannot unmarshal non-string into Go struct field .{} of type string", key);
    } else if (raw.find('\\') == std::string_view::npos) {
      // Without a backslash there are no escapes to decode, so the bytes between the quotes are
      // the value: raw "hi" is 4 bytes, of which 2 are copied starting at index 1.
      out.assign(raw.substr(1, raw.size() - 2));
    } else {
      auto v = encoding::Parse(raw);
      if (!v) return v.error();
      out = v->AsString();
    }
  }
  return {};
}

// A missing or null member is no error and leaves out as it was; another type is an error.
core::Error StringField(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return core::Error::Format("json: cannot unmarshal {} into Go struct field .{} of type string",
                                                 encoding::TypeName(v->type()), key);
  out = v->AsString();
  return {};
}

void MergeToolCall(RunTranscript& t, std::map<std::string, std::shared_ptr<ToolCall>>& calls, const SseEvent& ev,
                   size_t index, const std::string& time, const std::string& source) {
  auto obj = DecodeObject(ev.Data);
  std::string call_id, name, status;
  // The first error stops the chain, so obj is dereferenced only after it decoded.
  core::Error err = obj ? core::Error() : obj.error();
  if (!err) err = StringField(*obj, "callId", call_id);
  if (!err) err = StringField(*obj, "name", name);
  if (!err) err = StringField(*obj, "status", status);
  // Without a callId there is nothing to merge by, so the event is dropped even when it decoded
  // well.
  if (err || call_id.empty()) {
    log::Warn("Skipping undecodable tool_call event",
              {{"source", source}, {"index", static_cast<long long>(index)}, {"error", err ? err.Text() : ""}});
    return;
  }
  // The lookup adds a null entry for a new id, and the reference lets the new object be stored in
  // it. The first event of a call fixes its place and time in the transcript.
  auto& call = calls[call_id];
  if (!call) {
    call = std::make_shared<ToolCall>();
    call->callID = call_id;
    call->time = time;
    t.segments.push_back({SegmentKind::tool, "", time, call});
  }
  // Members missing from this event keep what an earlier one gave.
  if (!name.empty()) call->name = name;
  if (!status.empty()) call->status = status;
  if (const Value* a = obj->Find("args"); a && !a->IsNull() && a->IsObject()) call->args = *a;
  // Tests the status of this event, not the merged one: a result sent along with "running" is not
  // taken over.
  if (const Value* r = obj->Find("result"); r && !r->IsNull() && status != "running" && r->IsObject()) {
    call->result = *r;
  }
}

// An undecodable event is logged and skipped, so one bad entry does not cost the rest of the run.
RunTranscript ParseRunEvents(const std::vector<SseEvent>& events, const std::string& source) {
  RunTranscript t;
  std::map<std::string, std::shared_ptr<ToolCall>> calls;
  // Serves the log alone: these types add nothing to the transcript, and types not listed are
  // noted at debug level.
  static const char* known[] = {"token-delta",        "text-delta",           "thinking-delta",     "thinking-completed",
                                "step-started",       "step-completed",       "tool-call-started",  "tool-call-completed",
                                "tool-requests-listed", "partial-tool-call", "turn-ended"};
  for (size_t n = 0; n < events.size(); ++n) {
    const SseEvent& ev = events[n];
    std::string time = EventTime(ev.ID);
    // Placed before the skip below, so even a heartbeat or status event can supply the start time.
    if (t.firstTime.empty() && !time.empty()) t.firstTime = time;
    const std::string& name = ev.Event;
    if (name == "done" || name == "status" || name == "heartbeat") continue;
    if (name == "result") {
      t.resultTime = time;
    } else if (name == "assistant" || name == "thinking") {
      std::string text;
      core::Error err = RawStringField(ev.Data, "text", text);
      if (err) {
        log::Warn("Skipping undecodable stream event", {{"source", source},
                                                        {"index", static_cast<long long>(n)},
                                                        {"event", name},
                                                        {"error", err}});
        continue;
      }
      AppendDelta(t, name == "assistant" ? SegmentKind::text : SegmentKind::thinking, std::move(text), time);
    } else if (name == "tool_call") {
      MergeToolCall(t, calls, ev, n, time, source);
    } else if (name == "interaction_update") {
      auto obj = DecodeObject(ev.Data);
      std::string type, text;
      core::Error err = obj ? StringField(*obj, "type", type) : obj.error();
      if (!err) {
        if (const Value* um = obj->Find("userMessage"); um && !um->IsNull()) {
          if (!um->IsObject()) {
            err = core::Error::New("json: cannot unmarshal into Go struct field .userMessage");
          } else {
            err = StringField(*um, "text", text);
          }
        }
      }
      if (err) {
        log::Warn("Skipping undecodable stream event", {{"source", source},
                                                        {"index", static_cast<long long>(n)},
                                                        {"event", name},
                                                        {"error", err}});
        continue;
      }
      // When several such events arrive, the last prompt and its time are kept.
      if (type == "user-message-appended") {
        t.prompt = text;
        t.promptTime = time;
        continue;
      }
      bool is_known = false;
      for (const char* k : known) is_known = is_known || type == k;
      if (!is_known) log::Debug("Unknown interaction_update type", {{"source", source}, {"type", type}});
    } else {
      log::Debug("Unknown stream event", {{"source", source}, {"event", name}});
    }
  }
  return t;
}

// A name missing from the table gives "unknown", which differs from "generic", the type of tools
// that are known but fit no other group.
std::string ToolType(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"run_terminal_cmd", "shell"}, {"edit_file", "write"},      {"delete_file", "write"},
      {"read_file", "read"},         {"web_fetch", "read"},       {"grep_search", "search"},
      {"file_search", "search"},     {"web_search", "search"},    {"todo_write", "task"},
      {"mcp", "generic"},            {"await", "generic"},        {"read_canvas", "generic"},
      {"write_canvas", "generic"},   {"get_mcp_tools", "generic"}, {"generate_image", "generic"}};
  auto it = types.find(name);
  return it == types.end() ? "unknown" : it->second;
}

// Only shell and write calls give hints; for other types the list is empty.
std::vector<std::string> PathHints(const std::string& type, const Value& input, const std::string& root) {
  std::vector<std::string> out;
  if (type == "shell") {
    std::string command = kit::StringValue(input, {"command"});
    std::string wd = LocalPath(kit::StringValue(input, {"workingDirectory"}), root);
    // Relative paths in the command need a base, so a missing working directory falls back to the
    // workspace root.
    if (wd.empty()) wd = root;
    for (auto& h : kit::ExtractShellPathHints(command, wd, root)) {
      // Drops repeats and keeps the order of first appearance.
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
  } else if (type == "write") {
    std::string path = kit::StringValue(input, {"path"});
    if (!path.empty()) out.push_back(kit::NormalizePath(LocalPath(path, root), root));
  }
  return out;
}

Message ToolMessage(const ToolCall& call, const std::string& root) {
  spi::schema::ToolInfo info;
  info.Name = call.name;
  info.Type = ToolType(call.name);
  info.UseID = call.callID;
  if (call.args.IsObject()) info.Input = kit::WithoutKeys(call.args, {"toolCallId", "conversationId", "requestId"});
  info.Output = call.result;
  // Formatting reads the finished info, so input and output have to be set before this call.
  std::string md = FormatTool(&info);
  if (!md.empty()) info.FormattedMarkdown = md;
  Message m;
  m.ID = call.callID;
  m.Timestamp = call.time;
  m.Role = "agent";
  // Has to come before info is moved into the message.
  m.PathHints = PathHints(info.Type, info.Input, root);
  m.Tool = std::move(info);
  if (!call.status.empty()) m.Metadata.Set("status", call.status);
  return m;
}

std::optional<Exchange> ExchangeFromStream(const std::string& root, const RunTranscript& t, const ApiRun& run) {
  // Having no exchange lets BuildExchange fall back to the conversation text.
  if (t.prompt.empty() && t.segments.empty()) return std::nullopt;
  Exchange ex;
  ex.ExchangeID = run.ID;
  ex.StartTime = t.firstTime;
  ex.EndTime = t.resultTime;
  std::vector<Message> msgs;
  if (!t.prompt.empty()) {
    Message u;
    u.ID = run.ID + ":user";
    u.Timestamp = t.promptTime.empty() ? run.CreatedAt : t.promptTime;
    u.Role = "user";
    u.Content.push_back({"text", t.prompt});
    msgs.push_back(std::move(u));
  }
  // Collects consecutive thinking and text segments into one agent message. A tool call closes it,
  // because the tool gets a message of its own at that point.
  std::optional<Message> pending;
  auto close = [&] {
    if (pending && !pending->Content.empty()) msgs.push_back(std::move(*pending));
    pending.reset();
  };
  for (const auto& seg : t.segments) {
    if (seg.kind == SegmentKind::tool) {
      close();
      msgs.push_back(ToolMessage(*seg.call, root));
      continue;
    }
    // Blank text neither opens a message nor ends the pending one.
    if (Blank(seg.text)) continue;
    if (!pending) {
      pending.emplace();
      // The number is the position the message will take in msgs. With a prompt at 0, the first
      // agent message ends in :1; after a tool call at 2, the next one ends in :3.
      pending->ID = fmt::format("{}:{}", run.ID, msgs.size());
      pending->Timestamp = seg.time;
      pending->Role = "agent";
    }
    pending->Content.push_back({seg.kind == SegmentKind::thinking ? "thinking" : "text", seg.text});
  }
  // Text after the last tool call is still pending here and would otherwise be lost.
  close();
  ex.Messages = std::move(msgs);
  return ex;
}

// The pointers refer into conv, which must outlive them. Without a conversation the list is empty.
std::vector<const V0Message*> V0TurnMessages(const V0Conversation* conv, int i) {
  std::vector<const V0Message*> out;
  if (!conv) return out;
  for (const auto& m : conv->Messages) {
    if (V0MessageTurn(m.ID) == i) out.push_back(&m);
  }
  return out;
}

std::optional<Exchange> ExchangeFromConversation(const V0Conversation* conv, int i, const ApiRun& run) {
  auto turn = V0TurnMessages(conv, i);
  if (turn.empty()) return std::nullopt;
  Exchange ex;
  ex.ExchangeID = run.ID;
  ex.StartTime = run.CreatedAt;
  ex.EndTime = run.UpdatedAt;
  // BuildSessionData counts this mark to word the note about missing tool calls.
  ex.Metadata.Set("source", "v0-conversation");
  std::vector<Message> msgs;
  for (const V0Message* m : turn) {
    if (Blank(m->Text)) continue;
    Message msg;
    msg.ID = m->ID;
    msg.Content.push_back({"text", m->Text});
    if (m->Type == "user_message") {
      msg.Role = "user";
      // Only the user message gets a time, that of the run's creation; agent messages from this
      // source are left without one.
      msg.Timestamp = run.CreatedAt;
    } else {
      if (m->Type != "assistant_message") log::Debug("Unknown v0 message type", {{"type", m->Type}, {"id", m->ID}});
      msg.Role = "agent";
    }
    msgs.push_back(std::move(msg));
  }
  // A turn made of blank messages counts as no content.
  if (msgs.empty()) return std::nullopt;
  ex.Messages = std::move(msgs);
  return ex;
}

void ExchangeMetadata(Exchange& ex, const ApiRun& run, const ApiAgent& agent) {
  // Exchanges from the stream arrive without metadata, while those from the conversation already
  // hold their source mark, which must survive.
  if (!ex.Metadata.IsObject()) ex.Metadata = Value::NewObject();
  ex.Metadata.Set("runId", run.ID);
  if (!run.Status.empty()) ex.Metadata.Set("status", run.Status);
  if (run.DurationMs > 0) ex.Metadata.Set("durationMs", run.DurationMs);
  // Only the first branch of the run is recorded.
  if (!run.Branches.empty()) {
    if (!run.Branches[0].Branch.empty()) ex.Metadata.Set("branch", run.Branches[0].Branch);
    if (!run.Branches[0].PrURL.empty()) ex.Metadata.Set("prUrl", run.Branches[0].PrURL);
  }
  if (!agent.URL.empty()) ex.Metadata.Set("agentUrl", agent.URL);
}

// Turn numbers serve as indexes into the runs, so a conversation is used only if its highest turn
// plus one equals the number of runs. Turns 0 to 2 need exactly 3 runs; with 2, the whole
// conversation is ignored, as its text could land on the wrong run. The pointer refers into s.
const V0Conversation* AlignedConversation(const AgentSnapshot& s) {
  if (!s.conversation) return nullptr;
  int turns = 0;
  for (const auto& m : s.conversation->Messages) {
    int t = V0MessageTurn(m.ID);
    if (t >= 0) turns = std::max(turns, t + 1);
  }
  if (turns == static_cast<int>(s.runs.size())) return &*s.conversation;
  log::Warn("Ignoring v0 conversation whose turns do not match the mirrored runs",
            {{"agentId", s.agent.ID}, {"turns", turns}, {"runs", static_cast<int>(s.runs.size())}});
  return nullptr;
}

std::optional<Exchange> BuildExchange(const AgentSnapshot& s, const V0Conversation* conv, int i,
                                      const RunSnapshot& r, const std::string& root) {
  std::string source = s.dir + "/runs/" + r.run.ID;
  std::optional<Exchange> ex;
  // The conversation is preferred to recorded events only when the run has ended, its events are
  // incomplete and the turn has messages. A run still going is shown from the events recorded so
  // far.
  bool use_conversation = !r.events.empty() && IsTerminal(r.run.Status) && !EventsAreWhole(r.events) &&
                          !V0TurnMessages(conv, i).empty();
  if (!use_conversation && !r.events.empty()) ex = ExchangeFromStream(root, ParseRunEvents(r.events, source), r.run);
  // Reached without a result when the run has no events, when its stream held no content, or when
  // the conversation was preferred above.
  if (!ex) ex = ExchangeFromConversation(conv, i, r.run);
  if (!ex) {
    log::Debug("Run has no recorded content yet", {{"agentId", s.agent.ID}, {"runId", r.run.ID}});
    return std::nullopt;
  }
  ExchangeMetadata(*ex, r.run, s.agent);
  return ex;
}

std::string FirstUserText(const Exchange& ex) {
  if (!ex.Messages) return {};
  for (const auto& m : *ex.Messages) {
    if (m.Role != "user") continue;
    for (const auto& p : m.Content) {
      if (p.Type == "text" && !Blank(p.Text)) return p.Text;
    }
    // Only the first user message counts; if it has no text, later ones are not searched.
    return {};
  }
  return {};
}

}  // namespace

// "turn-3:x" gives 3, and an id without the prefix gives 0. "turn-" and "turn-x" give -1, which
// matches no run.
int V0MessageTurn(std::string_view id) {
  if (!id.starts_with("turn-")) return 0;
  std::string_view rest = id.substr(5);
  rest = rest.substr(0, rest.find(':'));
  size_t i = 0;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    i = 1;
  }
  if (i >= rest.size()) return -1;
  int64_t v = 0;
  for (; i < rest.size(); ++i) {
    // The limit is tested before the multiplication, so the largest result is 1000000009, which
    // still fits an int.
    if (rest[i] < '0' || rest[i] > '9' || v > 100000000) return -1;
    v = v * 10 + (rest[i] - '0');
  }
  return static_cast<int>(neg ? -v : v);
}

// Maps the remote /workspace to the local root: with root "/p/", "/workspace/src/a.c" becomes
// "/p/src/a.c". "/workspace2/a" lacks the slash after the prefix and is returned unchanged, as is
// any path when root is empty.
std::string LocalPath(const std::string& path, const std::string& root) {
  if (root.empty()) return path;
  std::string r(core::TrimRightBytes(root, "/\\"));
  if (path == "/workspace") return r;
  // 11 is the length of "/workspace/" with its closing slash.
  if (path.starts_with("/workspace/")) return r + "/" + path.substr(11);
  return path;
}

bool IsVellumarkPrompt(std::string_view text) {
  std::string t = core::TrimSpace(text);
  // The start prompt must match as a whole, the resume prompt only at its beginning, so text may
  // follow it.
  return t == kStartedPrompt || t.starts_with(kResumedPrompt);
}

// 1 of 1 speaks of this run, 3 of 3 of this session's runs, and 2 of 5 gives both numbers.
std::string TextOnlyNote(int text_only, int exchanges) {
  if (text_only == exchanges && exchanges == 1) {
    return std::string("Tool calls for this run are not available. ") + kRetention;
  }
  if (text_only == exchanges) return std::string("Tool calls for this session's runs are not available. ") + kRetention;
  return fmt::format("Tool calls for {} of this session's {} runs are not available. {}", text_only, exchanges,
                     kRetention);
}

// Returns the session and its first real user prompt. The pointer is null and the text empty when
// no run holds one, so callers must check before use.
std::pair<std::shared_ptr<SessionData>, std::string> BuildSessionData(const AgentSnapshot& s,
                                                                      const std::string& workspace_root) {
  auto sd = std::make_shared<SessionData>();
  sd->SchemaVersion = "1.0";
  sd->Provider = {kProviderID, kProviderName, "unknown"};
  sd->SessionID = s.agent.ID;
  sd->CreatedAt = s.agent.CreatedAt;
  sd->UpdatedAt = s.agent.UpdatedAt;
  sd->WorkspaceRoot = workspace_root;
  std::vector<Exchange> exchanges;
  const V0Conversation* conv = AlignedConversation(s);
  std::string first;
  int text_only = 0;
  for (size_t i = 0; i < s.runs.size(); ++i) {
    // Passes the position among the runs, not among the exchanges, since runs without content are
    // left out below and turns are matched by run.
    auto ex = BuildExchange(s, conv, static_cast<int>(i), s.runs[i], workspace_root);
    if (!ex) continue;
    std::string text = FirstUserText(*ex);
    // Prompts sent by the program itself are marked but supply neither the slug nor the returned
    // text, which come from the first other prompt.
    if (IsVellumarkPrompt(text)) {
      ex->Metadata.Set("openedByVellumark", true);
    } else if (first.empty() && !text.empty()) {
      first = text;
    }
    if (const Value* src = ex->Metadata.Find("source"); src && src->IsString() && src->AsString() == "v0-conversation") {
      ++text_only;
    }
    exchanges.push_back(std::move(*ex));
  }
  if (first.empty()) return {nullptr, ""};
  // Has to come before exchanges is moved away. The total is the number of exchanges shown,
  // without the runs that gave none.
  if (text_only > 0) sd->Notes.push_back(TextOnlyNote(text_only, static_cast<int>(exchanges.size())));
  sd->Exchanges = std::move(exchanges);
  sd->Slug = kit::GenerateFilenameFromUserMessage(first);
  return {sd, first};
}

std::string SessionName(const std::string& first_prompt, const ApiAgent& agent) {
  std::string name = core::TrimSpace(agent.Name);
  // The name of a fresh agent says nothing about the chat, so it is treated like an empty one and
  // the name is made from the first prompt.
  if (!name.empty() && name != kFreshAgentName) return name;
  return kit::GenerateReadableName(first_prompt);
}

// Writes {"agent":…,"runs":[{"run":…,"events":[…]}]}, followed by "conversation" and "usage" when
// the snapshot has them; absent ones are left out, not written as null.
core::Result<std::string> BuildRawData(const AgentSnapshot& s) {
  std::string out;
  // Only sizes the first allocation to avoid repeated copying; conversation and usage are not
  // counted, and the string grows for them if needed.
  size_t estimate = s.agentRaw.size() + 64;
  for (const auto& r : s.runs) {
    estimate += r.runRaw.size() + 32;
    for (const auto& e : r.events) estimate += e.ID.size() + e.Event.size() + e.Data.size() + 32;
  }
  out.reserve(estimate);
  auto raw = [&](const std::string& bytes) -> core::Error {
    // A piece that cannot be compacted fails the whole result, so no partly built JSON is
    // returned.
    auto c = encoding::Compact(bytes);
    if (!c) return c.error().Wrap("marshal raw data");
    out += *c;
    return {};
  };
  out += "{\"agent\":";
  if (auto e = raw(s.agentRaw)) return e;
  out += ",\"runs\":[";
  for (size_t i = 0; i < s.runs.size(); ++i) {
    if (i) out += ',';
    out += "{\"run\":";
    if (auto e = raw(s.runs[i].runRaw)) return e;
    out += ",\"events\":[";
    for (size_t j = 0; j < s.runs[i].events.size(); ++j) {
      if (j) out += ',';
      AppendEventLine(out, s.runs[i].events[j]);
      // Events are joined by commas inside an array here, not written one per line.
      out.pop_back();  // the line feed
    }
    out += "]}";
  }
  out += ']';
  if (s.conversationRaw) {
    out += ",\"conversation\":";
    if (auto e = raw(*s.conversationRaw)) return e;
  }
  if (s.usageRaw) {
    out += ",\"usage\":";
    if (auto e = raw(*s.usageRaw)) return e;
  }
  out += '}';
  return out;
}

}  // namespace vellumark::providers::cursorcloud
