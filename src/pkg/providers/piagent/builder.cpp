/*
 * Turns a parsed session snapshot into the session data that the rest of the program uses. The
 * header is checked first, and then the entries on the leaf path go one by one through a Builder.
 * Its exchange assembler is the only state carried between entries, so their order decides which
 * exchange a message joins. A second pass over the finished exchanges adds path hints and Markdown
 * to tool messages; it has to wait until results have been merged into their calls. A malformed
 * message is logged and passed over, while an unusable header ends the build with an error.
 */
#include "pkg/providers/piagent/builder.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/piagent/renderers.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::piagent {

namespace {

using encoding::Value;
namespace schema = spi::schema;

// Unicode white space counts as blank, so a summary or error text made only of it is handled like
// an empty one.
bool Blank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

// A string member ("" when absent or null); false when of another type.
bool Str(const Value& obj, std::string_view key, std::string& out, std::string& err) {
  const Value* v = obj.Find(key);
  // Absent and null succeed without touching out, so the "" result depends on the caller passing
  // in an empty string.
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) {
    err = fmt::format("json: cannot unmarshal {} into field {} of type string", encoding::TypeName(v->type()), key);
    return false;
  }
  out = v->AsString();
  return true;
}

// Checks a member's type without reading it; want only feeds the error text. Absent and null pass
// as well, so a caller must still test the type before it reads the value, as ShellMessage does
// with exitCode.
bool TypeIs(const Value& obj, std::string_view key, encoding::Type t, std::string& err, const char* want) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull() || v->type() == t) return true;
  err = fmt::format("json: cannot unmarshal {} into field {} of type {}", encoding::TypeName(v->type()), key, want);
  return false;
}

// Comes first in the callers' && chains, so that no member is looked up on an envelope that is not
// an object.
bool EnvelopeObject(const Entry& e, std::string& err) {
  if (e.message.IsObject()) return true;
  err = e.hasMessage ? fmt::format("json: cannot unmarshal {} into a message", encoding::TypeName(e.message.type()))
                     : "unexpected end of JSON input";
  return false;
}

// An envelope or role of the wrong type gives "", which matches no role in BuildExchanges, so such
// an entry is dropped without a log line.
std::string Role(const Entry& e) {
  if (!e.message.IsObject()) return {};
  const Value* r = e.message.Find("role");
  return r && r->IsString() ? r->AsString() : std::string();
}

// Holds a block of whatever kind; members that the JSON leaves out stay empty, and type tells
// which ones matter.
struct Block {
  std::string type, text, thinking, id, name;
  Value arguments;
};

// Content blocks of an array; false (with err) when it is not one.
bool DecodeBlocks(const Value& content, std::vector<Block>& out, std::string& err) {
  // Null content counts as no blocks, just as the callers treat an absent member.
  if (content.IsNull()) return true;
  if (!content.IsArray()) {
    err = fmt::format("json: cannot unmarshal {} into field content of type []contentBlock",
                      encoding::TypeName(content.type()));
    return false;
  }
  for (const Value& b : content.AsArray()) {
    // A null element still takes a slot, because Assistant builds message IDs from block
    // positions: skipping it would shift the IDs of the blocks after it.
    if (b.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!b.IsObject()) {
      err = fmt::format("json: cannot unmarshal {} into a content block", encoding::TypeName(b.type()));
      return false;
    }
    Block blk;
    // One member of the wrong type fails the whole array. Blocks decoded before it are still in
    // out, so callers must not use out after a false.
    if (!Str(b, "type", blk.type, err) || !Str(b, "text", blk.text, err) || !Str(b, "thinking", blk.thinking, err) ||
        !Str(b, "id", blk.id, err) || !Str(b, "name", blk.name, err) ||
        !TypeIs(b, "arguments", encoding::Type::Object, err, "map[string]interface {}")) {
      return false;
    }
    if (const Value* a = b.Find("arguments"); a && a->IsObject()) blk.arguments = *a;
    out.push_back(std::move(blk));
  }
  return true;
}

// Without a usage object the result is nullopt and not zero counts, which keeps "not reported"
// apart from "nothing used".
std::optional<schema::Usage> MapUsage(const Value& env) {
  const Value* u = env.Find("usage");
  if (!u || !u->IsObject()) return std::nullopt;
  schema::Usage usage;
  usage.InputTokens = schema::GetIntFromMap(*u, "input");
  usage.OutputTokens = schema::GetIntFromMap(*u, "output");
  usage.ReasoningOutputTokens = schema::GetIntFromMap(*u, "reasoning");
  usage.CacheReadInputTokens = schema::GetIntFromMap(*u, "cacheRead");
  usage.CacheCreationInputTokens = schema::GetIntFromMap(*u, "cacheWrite");
  return usage;
}

// Serves a single branch. Prompt starts a new exchange, Assistant and Compaction join the open one
// or start one, and ToolResult only ever changes an open one, so the calls must follow branch
// order.
struct Builder {
  kit::ExchangeAssembler exchanges;

  // The open exchange, or one opened at the entry and named after it.
  schema::Exchange& Open(const Entry& e) {
    // An exchange that is already open comes back unchanged. Callers that add to it have to move
    // EndTime themselves, since it is set here only for a new exchange.
    if (schema::Exchange* cur = exchanges.Current()) return *cur;
    schema::Exchange& ex = exchanges.Open(e.timestamp);
    ex.ExchangeID = e.id;
    ex.EndTime = e.timestamp;
    return ex;
  }

  void Compaction(const Entry& e) {
    // Tested before Open, so that a blank summary cannot leave an empty exchange behind.
    if (Blank(e.summary)) return;
    schema::Exchange& ex = Open(e);
    schema::Message m;
    m.ID = e.id;
    m.Timestamp = e.timestamp;
    m.Role = "agent";
    m.Content.push_back({"text", "[Conversation compacted — summary of the earlier context]\n\n" + e.summary});
    ex.Messages->push_back(std::move(m));
    ex.EndTime = e.timestamp;
  }

  // Gives nullopt only for malformed input. A prompt without usable text, such as one with just an
  // image, still returns a message with no parts and so still opens an exchange.
  std::optional<schema::Message> UserMessage(const Entry& e) {
    std::string err;
    const Value* content = nullptr;
    if (EnvelopeObject(e, err)) {
      std::string role;
      // The envelope's own timestamp only has to be a number, null or absent; the time that is
      // stored comes from the entry.
      if (Str(e.message, "role", role, err) && TypeIs(e.message, "timestamp", encoding::Type::Number, err, "int64")) {
        content = e.message.Find("content");
      }
    }
    // content is null both when it is absent and when a check failed, so err is what tells the two
    // apart.
    if (!err.empty()) {
      log::Warn("pi: skipping corrupted user message", {{"file", e.file}, {"lineNumber", e.line}, {"error", err}});
      return std::nullopt;
    }
    schema::Message m;
    m.ID = e.id;
    m.Timestamp = e.timestamp;
    m.Role = "user";
    if (content && content->IsString()) {
      // A plain string is kept even when empty, whereas empty text blocks in an array are dropped
      // below.
      m.Content.push_back({"text", content->AsString()});
    } else if (content && !content->IsNull()) {
      std::vector<Block> blocks;
      if (!DecodeBlocks(*content, blocks, err)) {
        log::Warn("pi: skipping corrupted user content", {{"file", e.file}, {"lineNumber", e.line}, {"error", err}});
        return std::nullopt;
      }
      for (auto& b : blocks) {
        if (b.type == "text" && !b.text.empty()) m.Content.push_back({"text", std::move(b.text)});
      }
    }
    return m;
  }

  // A command the user ran counts as a prompt. The command is the first content part; output, exit
  // code and flags share a second part, which is left out when there is nothing to put in it.
  std::optional<schema::Message> ShellMessage(const Entry& e) {
    std::string err;
    std::string role, command, output;
    bool ok = EnvelopeObject(e, err) && Str(e.message, "role", role, err) && Str(e.message, "command", command, err) &&
              Str(e.message, "output", output, err) &&
              TypeIs(e.message, "exitCode", encoding::Type::Number, err, "int") &&
              TypeIs(e.message, "cancelled", encoding::Type::Bool, err, "bool") &&
              TypeIs(e.message, "truncated", encoding::Type::Bool, err, "bool");
    if (!ok) {
      log::Warn("pi: skipping corrupted shell execution", {{"file", e.file}, {"lineNumber", e.line}, {"error", err}});
      return std::nullopt;
    }
    schema::Message m;
    m.ID = e.id;
    m.Timestamp = e.timestamp;
    m.Role = "user";
    m.Content.push_back({"text", BashExecutionCommandText(command)});
    std::vector<std::string> details;
    if (!output.empty()) {
      // Sanitizing comes before the cap, so removed escape sequences do not use up the limit and
      // the cut cannot fall inside one.
      details.push_back("Output:\n\n" +
                        kit::CodeFence("text", kit::CapRunes(kit::SanitizeShellOutput(output), kShellOutputCap)));
    }
    // The test is for a number and not for a non-zero value, so a 0 is reported while a null exit
    // code adds no line.
    if (const Value* code = e.message.Find("exitCode"); code && code->IsNumber()) {
      details.push_back(fmt::format("Exit code: {}", code->AsInt()));
    }
    if (const Value* c = e.message.Find("cancelled"); c && c->IsBool() && c->AsBool()) details.push_back("Cancelled.");
    if (const Value* t = e.message.Find("truncated"); t && t->IsBool() && t->AsBool()) {
      details.push_back("[Output truncated by Pi]");
    }
    if (!details.empty()) {
      m.Content.push_back({"text", kit::JoinTexts(details, "\n\n")});
    }
    return m;
  }

  void Prompt(const Entry& e, std::optional<schema::Message> m) {
    // A rejected prompt returns before Close. The earlier exchange stays open, and assistant text
    // that follows the bad entry joins that one.
    if (!m) return;
    // Without this Close, Open would hand back the previous exchange and the prompt would be
    // appended to it.
    exchanges.Close();
    Open(e).Messages->push_back(std::move(*m));
  }

  void Assistant(const Entry& e) {
    // Opened before anything is decoded, so even a corrupted assistant entry has an exchange whose
    // end time it can move.
    schema::Exchange& ex = Open(e);
    std::string err;
    std::string role, model, error_message;
    std::vector<Block> blocks;
    bool ok = EnvelopeObject(e, err) && Str(e.message, "role", role, err) && Str(e.message, "model", model, err) &&
              TypeIs(e.message, "provider", encoding::Type::String, err, "string") &&
              TypeIs(e.message, "api", encoding::Type::String, err, "string") &&
              TypeIs(e.message, "stopReason", encoding::Type::String, err, "string") &&
              Str(e.message, "errorMessage", error_message, err) &&
              TypeIs(e.message, "usage", encoding::Type::Object, err, "piUsage");
    if (ok) {
      const Value* content = e.message.Find("content");
      ok = !content || DecodeBlocks(*content, blocks, err);
    }
    if (!ok) {
      log::Warn("pi: skipping corrupted assistant message", {{"file", e.file}, {"lineNumber", e.line}, {"error", err}});
      ex.EndTime = e.timestamp;
      return;
    }
    std::vector<schema::Message> out;
    std::vector<schema::ContentPart> pending;
    int pending_first = -1;
    // Turns the run of text and thinking blocks gathered so far into one message. A run that
    // starts at block 0 takes the entry's ID, a later one adds its first block's index: in entry
    // E, a run starting at block 4 becomes "E:content:4".
    auto flush = [&]() {
      if (pending.empty()) return;
      schema::Message m;
      m.ID = pending_first == 0 ? e.id : fmt::format("{}:content:{}", e.id, pending_first);
      m.Timestamp = e.timestamp;
      m.Role = "agent";
      m.Model = model;
      m.Content = std::move(pending);
      // A moved-from vector has no guaranteed contents, and the empty() tests here and in the loop
      // rely on it being empty.
      pending.clear();
      pending_first = -1;
      out.push_back(std::move(m));
    };
    for (size_t i = 0; i < blocks.size(); ++i) {
      Block& b = blocks[i];
      if (b.type == "text" || b.type == "thinking") {
        std::string& t = b.type == "text" ? b.text : b.thinking;
        // Skipped before pending_first is set, so the ID names the first block that has text: with
        // an empty block 0 and text in block 1 it ends in ":content:1".
        if (t.empty()) continue;
        if (pending.empty()) pending_first = static_cast<int>(i);
        pending.push_back({b.type, std::move(t)});
      } else if (b.type == "toolCall") {
        // Text gathered before the call must go out first, or it would land after the call in the
        // message order.
        flush();
        schema::Message m;
        // A call without an ID uses its block index, which keeps its message ID distinct within
        // the entry.
        m.ID = b.id.empty() ? fmt::format("{}:tool:{}", e.id, i) : e.id + ":" + b.id;
        m.Timestamp = e.timestamp;
        m.Role = "agent";
        m.Model = model;
        schema::ToolInfo tool;
        tool.Name = b.name;
        tool.Type = ClassifyToolType(b.name);
        tool.UseID = b.id;
        tool.Input = std::move(b.arguments);
        m.Tool = std::move(tool);
        out.push_back(std::move(m));
      } else {
        // There is no flush here, so text on either side of an unknown block ends up in the same
        // message.
        log::Warn("pi: unknown assistant content kind", {{"file", e.file}, {"lineNumber", e.line}, {"kind", b.type}});
      }
    }
    flush();
    // The error text stands in only when the entry gave no message at all; text or tool calls take
    // precedence over it.
    if (out.empty() && !Blank(error_message)) {
      schema::Message m;
      m.ID = e.id;
      m.Timestamp = e.timestamp;
      m.Role = "agent";
      m.Model = model;
      m.Content.push_back({"text", "[error] " + error_message});
      out.push_back(std::move(m));
    }
    // Usage covers the whole entry, so only its first message carries it; on each of the split
    // messages it would be counted several times in a sum.
    if (!out.empty()) out.front().Usage = MapUsage(e.message);
    for (auto& m : out) ex.Messages->push_back(std::move(m));
    ex.EndTime = e.timestamp;
  }

  // Looks for the call in the open exchange only. A result that arrives after a new prompt, or
  // before any exchange, is dropped without a log line.
  void ToolResult(const Entry& e) {
    schema::Exchange* ex = exchanges.Current();
    if (!ex) return;
    std::string err;
    std::string role, call_id, tool_name;
    std::vector<Block> blocks;
    bool ok = EnvelopeObject(e, err) && Str(e.message, "role", role, err) &&
              Str(e.message, "toolCallId", call_id, err) && Str(e.message, "toolName", tool_name, err) &&
              TypeIs(e.message, "isError", encoding::Type::Bool, err, "bool");
    if (ok) {
      const Value* content = e.message.Find("content");
      ok = !content || DecodeBlocks(*content, blocks, err);
    }
    if (!ok) {
      log::Warn("pi: skipping corrupted tool result", {{"file", e.file}, {"lineNumber", e.line}, {"error", err}});
      return;
    }
    for (auto& m : *ex->Messages) {
      // An empty toolCallId is compared like any other, so it completes the first call that has no
      // ID. When nothing matches, the loop ends with the messages and EndTime unchanged.
      if (!m.Tool || m.Tool->UseID != call_id) continue;
      std::string text;
      bool first = true;
      for (const auto& b : blocks) {
        if (b.type != "text" || b.text.empty()) continue;
        if (!first) text += "\n";
        text += b.text;
        first = false;
      }
      // is_error is always written, and reads false when isError is absent or null; details is
      // copied in whatever JSON type it has, and only when present.
      Value output = Value::NewObject();
      output.Set("content", std::move(text));
      const Value* is_error = e.message.Find("isError");
      output.Set("is_error", is_error && is_error->IsBool() && is_error->AsBool());
      if (const Value* d = e.message.Find("details"); d) output.Set("details", *d);
      m.Tool->Output = std::move(output);
      // The call's message takes the time of its result, so it no longer shows when the call was
      // made.
      m.Timestamp = e.timestamp;
      ex->EndTime = e.timestamp;
      return;
    }
  }
};

// Names are compared in lower case, so "Bash" is handled as "bash". File tools yield at most one
// hint, from a non-empty path, and an unlisted tool yields none.
std::vector<std::string> PathHints(const schema::ToolInfo& tool, const std::string& root) {
  const std::string name = core::ASCIILower(tool.Name);
  const Value* v = nullptr;
  if (name == "bash") {
    v = tool.Input.IsObject() ? tool.Input.Find("command") : nullptr;
    if (v && v->IsString()) return kit::ExtractShellPathHints(v->AsString(), root, root);
    return {};
  }
  if (name == "edit" || name == "find" || name == "grep" || name == "ls" || name == "read" || name == "write") {
    v = tool.Input.IsObject() ? tool.Input.Find("path") : nullptr;
    if (v && v->IsString() && !v->AsString().empty()) return {kit::NormalizePath(v->AsString(), root)};
  }
  return {};
}

}  // namespace

// The whole lower-cased name must match: "GREP" is a search, but "mcp_search" is unknown.
std::string ClassifyToolType(std::string_view name) {
  const std::string n = core::ASCIILower(name);
  if (n == "bash" || n == "powershell") return "shell";
  if (n == "read" || n == "ls") return "read";
  if (n == "find" || n == "grep") return "search";
  if (n == "edit" || n == "write") return "write";
  return "unknown";
}

std::vector<schema::Exchange> BuildExchanges(const std::vector<const Entry*>& branch) {
  Builder b;
  for (const Entry* e : branch) {
    if (e->type == "compaction") {
      b.Compaction(*e);
    } else if (e->type == "message") {
      std::string role = Role(*e);
      if (role == "user") {
        // The argument is evaluated before Prompt runs, so the message is fully decoded before the
        // previous exchange is closed.
        b.Prompt(*e, b.UserMessage(*e));
      } else if (role == "bashExecution") {
        b.Prompt(*e, b.ShellMessage(*e));
      } else if (role == "assistant") {
        b.Assistant(*e);
      } else if (role == "toolResult") {
        b.ToolResult(*e);
      }
    }
  }
  return b.exchanges.Finish();
}

// Works in place and needs finished exchanges, because the Markdown shows a tool's output as well
// as its input. An empty summary or Markdown leaves that field as it was.
void EnrichToolMessages(std::vector<schema::Exchange>& exchanges, const std::string& workspace_root) {
  for (auto& ex : exchanges) {
    if (!ex.Messages) continue;
    for (auto& m : *ex.Messages) {
      if (!m.Tool) continue;
      m.PathHints = PathHints(*m.Tool, workspace_root);
      auto [summary, md] = FormatToolMarkdown(*m.Tool);
      if (!summary.empty()) m.Tool->Summary = std::move(summary);
      if (!md.empty()) m.Tool->FormattedMarkdown = std::move(md);
    }
  }
}

// Takes the first user text that is not blank, moving on to later parts and messages if needed.
// Shell runs have the user role too, so a session that begins with one is named after that command
// text.
std::string DeriveSlug(const schema::SessionData& data) {
  if (!data.Exchanges) return {};
  for (const auto& ex : *data.Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      if (m.Role != "user") continue;
      for (const auto& p : m.Content) {
        std::string_view t = core::TrimUnicodeSpace(p.Text);
        if (!t.empty()) return kit::GenerateFilenameFromUserMessage(t);
      }
    }
  }
  return {};
}

// Expects a header that has already been checked, and leaves Slug for the caller to fill in.
schema::SessionData BuildSessionData(const SessionHeader& header, const std::vector<const Entry*>& branch,
                                     const std::string& workspace_root) {
  schema::SessionData d;
  d.Provider = {kProviderID, kAgentName, "unknown"};
  d.SessionID = header.id;
  d.CreatedAt = header.timestamp;
  d.WorkspaceRoot = workspace_root;
  auto exchanges = BuildExchanges(branch);
  EnrichToolMessages(exchanges, workspace_root);
  d.Exchanges = std::move(exchanges);
  return d;
}

core::Result<schema::SessionData> BuildSessionDataFromSnapshot(const SessionSnapshot& snap, const std::string& path,
                                                               const std::string& workspace_fallback) {
  if (!snap.header) return core::Error::Format("pi: no session header in {}", path);
  const SessionHeader& h = *snap.header;
  if (h.type != "session") {
    return core::Error::Format("pi: {} is not a pi session (header type {})", path, encoding::Quote(h.type));
  }
  if (h.id.empty()) return core::Error::Format("pi: session header in {} has no id", path);
  // The ID names history files, index rows and the agent's resume argument.
  if (auto bad = kit::ValidateSessionID(h.id)) {
    return bad.Wrap(fmt::format("pi: unsafe session id {} in {}", encoding::Quote(h.id), path));
  }
  if (snap.entries.empty()) return core::Error::Format("pi: session {} has no entries", h.id);
  // The session's own directory wins, then the caller's fallback, then the process's working
  // directory. Only the last is made canonical; the other two are used as given.
  std::string root = h.cwd;
  if (root.empty()) root = workspace_fallback;
  if (root.empty()) {
    char buf[4096];
    // Also fails when the path does not fit the buffer, which ends the build with an error instead
    // of a shortened root.
    if (!getcwd(buf, sizeof buf)) {
      return kit::NewOSError("getwd", "", errno).Wrap("pi: resolving workspace fallback");
    }
    auto canon = kit::GetCanonicalPath(buf);
    if (!canon) return canon.error().Wrap("pi: canonicalizing workspace fallback");
    root = *canon;
  }
  // The branch is a list of pointers, so snap must stay unchanged until the call returns.
  return BuildSessionData(h, LeafPathEntries(snap.entries), root);
}

core::Result<spi::AgentChatSession> AgentSession(SessionSnapshot snap, const std::string& path,
                                                 const std::string& workspace_fallback, bool debug_raw) {
  auto data = BuildSessionDataFromSnapshot(snap, path, workspace_fallback);
  if (!data) return data.error();
  // The records are views, so they are written before snap.raw is moved out below. A failed dump
  // is logged and the session is still returned.
  if (debug_raw) {
    auto dir = kit::GetDebugDir(data->SessionID);
    std::vector<std::string_view> records;
    for (size_t i = 0; i < snap.rawSpans.size(); ++i) records.push_back(snap.RawRecord(i));
    core::Error err = dir ? kit::WriteDebugRecords(*dir, records) : dir.error();
    if (err) {
      log::Warn("pi: debug-raw write failed",
                {{"sessionId", data->SessionID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  data->Slug = DeriveSlug(*data);
  spi::AgentChatSession s;
  s.SessionID = data->SessionID;
  s.CreatedAt = data->CreatedAt;
  s.Slug = data->Slug;
  s.RawData = std::move(snap.raw);
  // Moved last, since the ID, creation time and slug above are copied out of data.
  s.SessionData = std::make_shared<schema::SessionData>(std::move(*data));
  return s;
}

}  // namespace vellumark::providers::piagent
