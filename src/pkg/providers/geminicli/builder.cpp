/*
 * Turns a parsed Gemini CLI session into the provider-neutral chat session.
 * ConvertToAgentChatSession is the entry: it checks the session, takes the creation time, slug and
 * raw JSON, writes debug files if asked, and only then gives the session up to
 * GenerateAgentSession. That function groups messages into exchanges, with user messages starting
 * them and Gemini messages adding thoughts, tool calls and replies. Tool arguments and results are
 * moved out of the parsed messages on the way, so whatever needs the originals has to run first.
 */
#include "pkg/providers/geminicli/builder.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/providers/geminicli/parser.h"
#include "pkg/providers/geminicli/renderers.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::geminicli {

namespace schema = spi::schema;
using encoding::Value;

namespace {

// File contents that were inlined in a prompt are shown as if the agent had read them: a "read"
// tool call with the section as its input, stamped with the time of the user message it came from.
schema::Message BuildReferencedFilesMessage(const std::string& section, const std::string& timestamp) {
  schema::Message m;
  m.Timestamp = timestamp;
  m.Role = "agent";
  schema::ToolInfo tool;
  tool.Name = "referenced_files";
  tool.Type = "read";
  tool.UseID = "ref_" + timestamp;
  tool.Input = Value::NewObject();
  tool.Input.Set("content", section);
  tool.FormattedMarkdown = FormatReferencedFilesMarkdown(section);
  m.Tool = std::move(tool);
  return m;
}

// Absent counts stay absent, so a message without token data is not reported as having used zero
// tokens.
std::optional<schema::Usage> ConvertTokensToUsage(const std::optional<GeminiTokens>& t) {
  if (!t) return std::nullopt;
  schema::Usage u;
  u.InputTokens = t->Input;
  u.OutputTokens = t->Output;
  u.CachedTokens = t->Cached;
  u.ThoughtTokens = t->Thoughts;
  u.ToolTokens = t->Tool;
  return u;
}

// Moves the arguments and the response out of the call, so afterwards the call must not be used
// for either. Path hints have to be taken before this.
schema::ToolInfo ConvertToolCall(GeminiToolCall& call) {
  schema::ToolInfo tool;
  tool.Name = call.Name;
  tool.Type = ClassifyGeminiToolType(call.Name);
  tool.UseID = call.ID;
  tool.Input = std::move(call.Args);
  // Only the first result entry is considered. Its function response is preferred because it is
  // structured; the display string is the fallback, wrapped as an object with an "output" key.
  // With neither, Output keeps its default.
  if (call.Result && !call.Result->empty() && (*call.Result)[0].FunctionResponse &&
      !(*call.Result)[0].FunctionResponse->Response.IsNull()) {
    tool.Output = std::move((*call.Result)[0].FunctionResponse->Response);
  } else if (std::string display = ResultDisplayString(call.ResultDisplay); !display.empty()) {
    tool.Output = Value::NewObject();
    tool.Output.Set("output", std::move(display));
  }
  return tool;
}

// One Gemini message can become several: first a single message for all thoughts, then one per
// tool call, then the reply. Tool messages carry the call's own ID and timestamp, the others those
// of the parent message. The result is empty when there are no thoughts, calls or reply text.
std::vector<schema::Message> BuildAgentMessages(const std::string& root, GeminiMessage& m) {
  std::vector<schema::Message> out;
  if (m.Thoughts && !m.Thoughts->empty()) {
    std::string text;
    for (const auto& t : *m.Thoughts) {
      std::string subject(core::TrimUnicodeSpace(t.Subject));
      std::string desc(core::TrimUnicodeSpace(t.Description));
      // A thought with both fields blank still gives a line, "- **Thought** — (no description)".
      text += fmt::format("- **{}** — {}\n", subject.empty() ? "Thought" : subject,
                          desc.empty() ? "(no description)" : desc);
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    schema::Message msg;
    msg.ID = m.ID;
    msg.Timestamp = m.Timestamp;
    msg.Role = "agent";
    msg.Model = m.Model;
    msg.Content.push_back({"thinking", std::move(text)});
    out.push_back(std::move(msg));
  }
  if (m.ToolCalls) {
    for (auto& call : *m.ToolCalls) {
      schema::Message msg;
      msg.ID = call.ID;
      msg.Timestamp = call.Timestamp;
      msg.Role = "agent";
      msg.Model = m.Model;
      // Reads the arguments that ConvertToolCall moves away on the next line, so these two steps
      // cannot be swapped.
      msg.PathHints = ExtractPathHintsFromTool(root, call);
      msg.Tool = ConvertToolCall(call);
      out.push_back(std::move(msg));
    }
  }
  std::string reply(core::TrimUnicodeSpace(MsgContent(m)));
  if (!reply.empty()) {
    schema::Message msg;
    msg.ID = m.ID;
    msg.Timestamp = m.Timestamp;
    msg.Role = "agent";
    msg.Model = m.Model;
    msg.Content.push_back({"text", std::move(reply)});
    out.push_back(std::move(msg));
  }
  // The counts cover the whole Gemini message, so they go on one part only; repeating them would
  // inflate any sum. With two tool calls and a reply, the reply carries them. If nothing was
  // produced, they are dropped.
  if (m.Tokens && !out.empty()) out.back().Usage = ConvertTokensToUsage(m.Tokens);
  return out;
}

// Splits the prompt into the user's own words and the referenced file sections, which follow as
// separate agent messages. A prompt that holds nothing but references still gives a user message,
// with empty content.
void AddUserMessage(schema::Exchange& ex, const GeminiMessage& m) {
  auto [text, sections] = ExtractReferencedSections(core::TrimUnicodeSpace(MsgContent(m)));
  schema::Message user;
  user.ID = m.ID;
  user.Timestamp = m.Timestamp;
  user.Role = "user";
  std::string rest(core::TrimUnicodeSpace(text));
  if (!rest.empty()) user.Content.push_back({"text", std::move(rest)});
  ex.Messages->push_back(std::move(user));
  for (const auto& section : sections) ex.Messages->push_back(BuildReferencedFilesMessage(section, m.Timestamp));
}

}  // namespace

// Returns the text before the first marker and the trimmed section after each marker. For "ask", a
// newline, the marker and " a ", the result is "ask" and one section "a". Without a marker the
// input comes back unchanged with no sections, and an empty section is left out.
std::pair<std::string, std::vector<std::string>> ExtractReferencedSections(std::string_view input) {
  const std::string_view marker = kReferencedFilesMarker;
  std::string text(input);
  std::vector<std::string> sections;
  size_t at;
  // Each pass removes the first marker, so the text gets shorter every time and the loop ends.
  while ((at = text.find(marker)) != std::string::npos) {
    std::string head(core::TrimRightBytes(std::string_view(text).substr(0, at), "\n "));
    std::string_view rest = std::string_view(text).substr(at + marker.size());
    size_t next = rest.find(marker);
    std::string section;
    std::string remaining;
    if (next != std::string_view::npos) {
      section = core::TrimUnicodeSpace(rest.substr(0, next));
      // The user's words are put back in front of the next marker, so the following pass finds
      // them as its head again.
      remaining = head + std::string(core::TrimUnicodeSpace(rest.substr(next)));
    } else {
      section = core::TrimUnicodeSpace(rest);
      remaining = std::move(head);
    }
    if (!section.empty()) sections.push_back(std::move(section));
    // The views above point into text, so the section and the remainder are copied out before it
    // is replaced.
    text = std::move(remaining);
  }
  return {std::move(text), std::move(sections)};
}

// Escaping keeps markup inside the file, such as a closing code tag, from ending the block early.
std::string FormatReferencedFilesMarkdown(std::string_view section) {
  return "\n\n<pre><code>" + kit::HTMLEscape(section) + "</code></pre>\n";
}

// Names are matched exactly, case included. "generic" is for listed tools that fit no other class,
// while "unknown" means the name is not in the table.
std::string ClassifyGeminiToolType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"glob", "search"},          {"google_web_search", "search"}, {"search_file_content", "search"},
      {"read_file", "read"},       {"read_many_files", "read"},     {"web_fetch", "read"},
      {"replace", "write"},        {"smart_edit", "write"},         {"write_file", "write"},
      {"run_shell_command", "shell"}, {"list_directory", "shell"},  {"write_todos", "task"},
      {"save_memory", "generic"},  {"delegate_to_agent", "generic"}, {"codebase_investigator", "generic"},
  };
  for (const auto& [n, t] : kTypes) {
    if (n == name) return std::string(t);
  }
  return "unknown";
}

// Collects paths from the direct path arguments, normalized against the root, and then from the
// shell command if there is one. The command's hints are worked out with dir_path at hand. Needs
// the call's arguments intact, so it must run before ConvertToolCall.
std::vector<std::string> ExtractPathHintsFromTool(const std::string& root, const GeminiToolCall& call) {
  std::vector<std::string> hints;
  for (const char* key : {"file_path", "dir_path", "path"}) {
    std::string v = InputAsString(call.Args, key);
    if (!v.empty()) kit::AddPathHint(hints, kit::NormalizePath(v, root));
  }
  std::string command = InputAsString(call.Args, "command");
  if (!command.empty()) kit::AddShellPathHints(hints, command, InputAsString(call.Args, "dir_path"), root);
  return hints;
}

// Messages are taken in the order given, and types other than "user" and "gemini" are skipped. The
// vector is modified: tool arguments and responses are moved into the exchanges, so it should not
// be read for them afterwards.
std::vector<schema::Exchange> BuildExchangesFromMessages(std::vector<GeminiMessage>& messages,
                                                         const std::string& root) {
  kit::ExchangeAssembler ex;
  for (auto& m : messages) {
    if (m.Type == "user") {
      AddUserMessage(ex.Start(m.Timestamp), m);
    } else if (m.Type == "gemini") {
      schema::Exchange& cur = ex.Open(m.Timestamp);
      for (auto& msg : BuildAgentMessages(root, m)) cur.Messages->push_back(std::move(msg));
      // Overwritten by each Gemini message, so the exchange ends at the time of its last one.
      cur.EndTime = m.Timestamp;
    }
  }
  return ex.Finish();
}

// Prefers the recorded start time, then the earliest message timestamp, then the last update.
// Timestamps are compared as text, which matches time order as long as they share one ISO 8601
// format and zone. Empty ones are passed over, since they would sort before all others.
std::string SessionCreatedAt(const GeminiSession& s) {
  if (!s.StartTime.empty()) return s.StartTime;
  const std::string* earliest = nullptr;
  if (s.Messages) {
    for (const auto& m : *s.Messages) {
      if (!m.Timestamp.empty() && (!earliest || m.Timestamp < *earliest)) earliest = &m.Timestamp;
    }
  }
  return earliest ? *earliest : s.LastUpdated;
}

std::string SessionSlug(const GeminiSession& s) {
  if (s.Messages) {
    for (const auto& m : *s.Messages) {
      if (m.Type != "user") continue;
      std::string slug = kit::GenerateFilenameFromUserMessage(MsgContent(m));
      // The first user message decides alone: if it gives no usable slug, the default is returned
      // and later messages are not tried.
      return slug.empty() ? std::string(kDefaultSlug) : slug;
    }
  }
  return kDefaultSlug;
}

// Takes the session by value because it uses it up: the caller should move it in. The slug is not
// set here; ConvertToAgentChatSession fills it in.
core::Result<schema::SessionData> GenerateAgentSession(GeminiSession session, const std::string& root) {
  if (!session.HasMessages()) return core::Error::New("session has no messages");
  log::Info("GenerateAgentSession: Starting",
            {{"sessionID", session.ID}, {"messageCount", session.Messages->size()}});
  schema::SessionData sd;
  // May have to scan the message timestamps, so it comes before the messages are released below.
  sd.CreatedAt = SessionCreatedAt(session);
  auto exchanges = BuildExchangesFromMessages(*session.Messages, root);
  // The exchanges now own what they need, so the parsed messages are freed before the markdown is
  // rendered, which keeps both from being in memory together.
  session.Messages.reset();
  kit::NumberExchanges(exchanges, session.ID,
                       [](schema::ToolInfo& t) { t.FormattedMarkdown = FormatToolAsMarkdown(&t); });
  log::Info("GenerateAgentSession: Built exchanges", {{"count", exchanges.size()}});
  sd.SchemaVersion = schema::kSchemaVersion;
  sd.Provider = {kProviderID, "Gemini CLI", "unknown"};
  sd.SessionID = session.ID;
  sd.WorkspaceRoot = root;
  sd.Exchanges = std::move(exchanges);
  return sd;
}

// Writes one record per message with both the flattened text and the original structure. It must
// see the session before conversion, which moves tool arguments and results away.
core::Error WriteDebugRawFiles(const GeminiSession& s) {
  auto dir = kit::GetDebugDir(s.ID);
  if (!dir) return dir.error();
  std::vector<Value> records;
  if (s.Messages) {
    records.reserve(s.Messages->size());
    for (size_t i = 0; i < s.Messages->size(); ++i) {
      const GeminiMessage& m = (*s.Messages)[i];
      std::string content = MsgContent(m);
      Value r = Value::NewObject();
      // Numbering starts at 1, so the first message has index 1.
      r.Set("index", static_cast<int64_t>(i + 1));
      r.Set("type", m.Type);
      r.Set("timestamp", m.Timestamp);
      r.Set("model", m.Model);
      r.Set("content", content);
      // Stays null when the content is empty or does not parse, so a bad message does not stop the
      // dump.
      Value raw;
      if (!m.Content.empty()) {
        if (auto parsed = encoding::Parse(m.Content); parsed.ok()) raw = std::move(*parsed);
      }
      r.Set("rawContent", std::move(raw));
      r.Set("toolCalls", ToolCallsValue(m.ToolCalls));
      r.Set("thoughts", ThoughtsValue(m.Thoughts));
      r.Set("tokens", TokensValue(m.Tokens));
      // Logs are looked up by the message's text, and a message with none gets null instead of an
      // empty array.
      auto logs = s.LogsForMessage(content);
      if (logs.empty()) {
        r.Set("logs", Value());
      } else {
        Value arr = Value::NewArray();
        for (const auto& e : logs) arr.Push(LogEntryValue(e));
        r.Set("logs", std::move(arr));
      }
      records.push_back(std::move(r));
    }
  }
  return kit::WriteDebugRecords(*dir, records);
}

// Returns nothing when the session has no messages, its ID is refused or generation fails, and
// each case is logged. The ID check stands ahead of the debug step because the debug directory is
// derived from the ID.
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(GeminiSession session, const std::string& root,
                                                               bool debug_raw) {
  if (!session.HasMessages()) {
    log::Error("convertToAgentChatSession: failed to generate session data",
               {{"sessionId", session.ID}, {"error", "session has no messages"}});
    return std::nullopt;
  }
  // The ID names history, debug and index entries downstream: an unsafe one
  // from a crafted chat file is refused.
  if (auto bad = kit::ValidateSessionID(session.ID)) {
    log::Warn("convertToAgentChatSession: skipping session with an unsafe ID",
              {{"sessionId", session.ID}, {"error", bad}});
    return std::nullopt;
  }
  spi::AgentChatSession out;
  out.SessionID = session.ID;
  // The creation time, slug and raw JSON are all read from the session here, because it is moved
  // away further down.
  out.CreatedAt = SessionCreatedAt(session);
  out.Slug = SessionSlug(session);
  out.RawData = SessionRawJSON(session);
  if (debug_raw) {
    // Debug output is an extra: a failure is logged as a warning and the conversion goes on.
    if (auto err = WriteDebugRawFiles(session)) {
      auto dir = kit::GetDebugDir(session.ID);
      log::Warn("convertToAgentChatSession: failed to write debug files",
                {{"sessionId", session.ID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  auto sd = GenerateAgentSession(std::move(session), root);
  if (!sd) {
    // The session has been moved from, so the log takes the ID from the copy in out.
    log::Error("convertToAgentChatSession: failed to generate session data",
               {{"sessionId", out.SessionID}, {"error", sd.error()}});
    return std::nullopt;
  }
  sd->Slug = out.Slug;
  // Shared as const, so holders of the pointer cannot change the data; the slug therefore has to
  // be set before this.
  out.SessionData = std::make_shared<const schema::SessionData>(std::move(*sd));
  return out;
}

}  // namespace vellumark::providers::geminicli
