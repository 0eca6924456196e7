/*
 * Builds the shared session model from a decoded session and decides which sessions give one.
 * ConvertToAgentSession calls GenerateAgentSession, which settles the workspace root and the slug
 * and has BuildExchanges walk the messages in order. A user message starts an exchange, unless it
 * only carries tool results, which fill in tool calls already in the current one; other roles add
 * to the open exchange. Building moves replies, tool inputs and results out of the session, so a
 * session can be built once. HasExchanges only reads, and has to follow the same rules.
 */
#include "pkg/providers/deepseektui/builder.h"

#include <unistd.h>

#include <map>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/renderers.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::deepseektui {

namespace schema = spi::schema;

// One real text part settles the answer as false, wherever it stands; blank text and turn metadata
// do not count as real. At least one tool_result is needed too, so a message with no parts, or
// with metadata alone, gives false.
bool IsToolResultOnly(const DsMessage& m) {
  bool result = false;
  for (const auto& p : m.content) {
    if (p.type == "tool_result") result = true;
    if (p.type == "text" && !core::TrimSpace(p.text).empty() && !StartsWithTurnMeta(p.text)) return false;
  }
  return result;
}

// The lookup is exact and case-sensitive: "read_file" gives "read", while "Read_File" or a tool
// not listed here gives "generic".
std::string ClassifyToolType(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"write_file", "write"},       {"edit_file", "write"},          {"apply_patch", "write"},
      {"read_file", "read"},         {"list_dir", "read"},            {"retrieve_tool_result", "read"},
      {"grep_files", "search"},      {"file_search", "search"},       {"web_search", "search"},
      {"fetch_url", "search"},       {"exec_shell", "shell"},         {"task_shell_start", "shell"},
      {"task_shell_wait", "shell"},  {"exec_shell_wait", "shell"},    {"exec_interact", "shell"},
      {"exec_shell_interact", "shell"}, {"update_plan", "task"},      {"todo_write", "task"},
      {"checklist_write", "task"},   {"task_create", "task"},         {"task_read", "task"},
      {"task_list", "task"},
  };
  auto it = kTypes.find(name);
  return it == kTypes.end() ? "generic" : it->second;
}

namespace {

// Worked out once per session by BuildExchanges and shared by its messages, as single messages
// have no time or model of their own. The model is taken untrimmed.
struct Times {
  std::string created;  // trimmed
  std::string updated;  // trimmed, else created
  std::string model;
};

// Copies the texts, so the session's prompts stay readable after building. The test for a kept
// part is the one HasExchanges uses for user messages; change both together. Whitespace alone
// passes it, as only an empty text is dropped.
std::vector<schema::ContentPart> UserContentParts(const DsMessage& m) {
  std::vector<schema::ContentPart> out;
  for (const auto& p : m.content) {
    if (p.type == "text" && !p.text.empty() && !StartsWithTurnMeta(p.text)) out.push_back({"text", p.text});
  }
  return out;
}

schema::Message ConvertToolUse(DsContentPart& p, const Times& t, const std::string& root) {
  schema::Message m;
  m.Role = "agent";
  m.Timestamp = t.updated;
  m.Model = t.model;
  schema::ToolInfo tool;
  tool.Name = p.name.empty() ? "unknown" : p.name;
  tool.Type = ClassifyToolType(tool.Name);
  tool.UseID = p.id;
  // The hints read the input, so they have to be taken before the next line moves it away.
  m.PathHints = ExtractPathHints(p.input, root);
  tool.Input = std::move(p.input);
  // A first rendering, without output; AttachToolResults renders again once a result is found.
  if (std::string md = FormatToolCall(&tool); !md.empty()) tool.FormattedMarkdown = std::move(md);
  m.Tool = std::move(tool);
  return m;
}

// Gives at most one message with all texts and thoughts, then one message per tool use. Text "A",
// a tool use and text "B" thus become a message with A and B, followed by the tool message.
void ConvertAssistant(DsMessage& msg, const Times& t, const std::string& root, std::vector<schema::Message>& out) {
  std::vector<schema::ContentPart> parts;
  // Pointers into msg.content, valid because the vector is not resized before they are used.
  std::vector<DsContentPart*> uses;
  // Replies and tool results are most of a session's bytes: each text is
  // trimmed where it is and handed over, not copied.
  for (auto& p : msg.content) {
    if (p.type == "text") {
      std::string s = core::TrimASCIISpace(std::move(p.text));
      // Either field may hold the words whatever the type says: a "text" part with an empty text
      // and thinking "t" becomes the text "t". HasExchanges checks both fields for this reason.
      if (s.empty()) s = core::TrimASCIISpace(std::move(p.thinking));
      if (!s.empty()) parts.push_back({"text", std::move(s)});
    } else if (p.type == "thinking") {
      std::string s = core::TrimASCIISpace(std::move(p.thinking));
      if (s.empty()) s = core::TrimASCIISpace(std::move(p.text));
      if (!s.empty()) parts.push_back({"thinking", std::move(s)});
    } else if (p.type == "tool_use") {
      uses.push_back(&p);
    }
  }
  if (!parts.empty()) {
    schema::Message m;
    m.Role = "agent";
    m.Timestamp = t.updated;
    m.Model = t.model;
    m.Content = std::move(parts);
    out.push_back(std::move(m));
  }
  for (auto* p : uses) out.push_back(ConvertToolUse(*p, t, root));
}

// Matches results to tool calls by ID, within the given exchange only. The index points into the
// exchange's vector, so no message may be added while it is in use. If two calls share an ID the
// later one gets the result, and calls without an ID are not indexed.
void AttachToolResults(DsMessage& msg, std::vector<schema::Message>& exchange) {
  std::map<std::string, schema::Message*, std::less<>> by_id;
  for (auto& m : exchange) {
    if (m.Tool && !m.Tool->UseID.empty()) by_id[m.Tool->UseID] = &m;
  }
  for (auto& p : msg.content) {
    if (p.type != "tool_result") continue;
    auto it = by_id.find(p.tool_use_id);
    if (it == by_id.end()) {
      log::Debug("deepseek: tool_result has no matching tool_use", {{"toolUseId", p.tool_use_id}});
      continue;
    }
    std::string text = core::TrimASCIISpace(std::move(p.content));
    // A blank result leaves the tool without new output and keeps its present markdown.
    if (text.empty()) continue;
    schema::ToolInfo& tool = *it->second->Tool;
    // A new object each time, so a second result for the same ID replaces the first.
    tool.Output = encoding::Value::NewObject();
    tool.Output.Set("content", std::move(text));
    if (std::string md = FormatToolCall(&tool); !md.empty()) tool.FormattedMarkdown = std::move(md);
  }
}

}  // namespace

std::vector<schema::Exchange> BuildExchanges(DsSession& session, const std::string& workspace_root) {
  Times t;
  t.created = core::TrimSpace(session.metadata.created_at);
  t.updated = core::TrimSpace(session.metadata.updated_at);
  if (t.updated.empty()) t.updated = t.created;
  t.model = session.metadata.model;

  kit::ExchangeAssembler ex;
  for (auto& msg : session.messages) {
    if (msg.role == "user") {
      if (IsToolResultOnly(msg)) {
        // Results that come before any exchange have no call to answer and are dropped.
        if (schema::Exchange* cur = ex.Current()) AttachToolResults(msg, *cur->Messages);
        continue;
      }
      schema::Exchange& cur = ex.Start();
      auto parts = UserContentParts(msg);
      if (!parts.empty()) {
        schema::Message m;
        m.Role = "user";
        m.Timestamp = t.created;
        m.Content = std::move(parts);
        cur.Messages->push_back(std::move(m));
        if (cur.StartTime.empty()) cur.StartTime = t.created;
        cur.EndTime = t.created;
      }
      continue;
    }
    // Any role other than "user" lands here and is treated as the agent's. Open also serves a
    // session that begins with a reply and has no prompt before it.
    schema::Exchange& cur = ex.Open();
    ConvertAssistant(msg, t, workspace_root, *cur.Messages);
    cur.EndTime = t.updated;
  }
  std::vector<schema::Exchange> out = ex.Finish();
  kit::NumberExchanges(out, session.metadata.id);
  kit::DefaultExchangeTimes(out, session.metadata.created_at);
  return out;
}

// Stops at the first part that would give a message. Results alone do not count, since they only
// complete calls made elsewhere; a tool use counts even without a name or input.
bool HasExchanges(const DsSession& session) {
  for (const auto& m : session.messages) {
    if (m.role == "user") {
      if (IsToolResultOnly(m)) continue;
      for (const auto& p : m.content) {
        if (p.type == "text" && !p.text.empty() && !StartsWithTurnMeta(p.text)) return true;
      }
      continue;
    }
    for (const auto& p : m.content) {
      if (p.type == "tool_use") return true;
      if ((p.type == "text" || p.type == "thinking") &&
          (!core::TrimSpace(p.text).empty() || !core::TrimSpace(p.thinking).empty())) {
        return true;
      }
    }
  }
  return false;
}

core::Result<schema::SessionData> GenerateAgentSession(DsSession& session, const std::string& project_path) {
  std::string root = core::TrimSpace(session.metadata.workspace);
  if (root.empty()) root = core::TrimSpace(project_path);
  if (root.empty()) {
    // With a null buffer getcwd allocates the string itself, so it has to be freed here. If it
    // fails, the root stays empty.
    if (char* cwd = ::getcwd(nullptr, 0)) {
      root = cwd;
      ::free(cwd);
    }
  }
  // The slug reads the user's texts, which building leaves in place; it is
  // taken first all the same.
  std::string slug = DeriveSlug(session);
  // From here on the session's replies, inputs and results are moved out; its metadata and raw
  // text are still whole, and the caller uses both.
  auto exchanges = BuildExchanges(session, root);
  if (exchanges.empty()) return core::Error::New("session contains no conversational exchanges");
  schema::SessionData d;
  d.SchemaVersion = "1.0";
  d.Provider = {kProviderID, kAgentName, "unknown"};
  d.SessionID = session.metadata.id;
  d.CreatedAt = core::TrimSpace(session.metadata.created_at);
  d.UpdatedAt = core::TrimSpace(session.metadata.updated_at);
  if (d.UpdatedAt.empty()) d.UpdatedAt = d.CreatedAt;
  d.Slug = std::move(slug);
  d.WorkspaceRoot = std::move(root);
  d.Exchanges = std::move(exchanges);
  return d;
}

namespace {

// The raw text is parsed to be indented, so text that is not valid JSON ends in an error and no
// file is written, though the directory may already exist.
core::Error WriteDebugRaw(const std::string& session_id, const std::string& raw) {
  auto dir = kit::GetDebugDir(session_id);
  if (!dir) return dir.error();
  if (auto err = kit::MkdirAll(*dir, 0755)) return err.Wrap(fmt::format("create debug directory {}", *dir));
  std::string file = kit::JoinPath(*dir, "raw-session.json");
  auto pretty = encoding::Indent(raw, 2);
  if (!pretty) return pretty.error().Wrap(fmt::format("format debug file {}", file));
  if (auto err = kit::WriteFileAtomic(file, *pretty, 0644)) return err.Wrap(fmt::format("write debug file {}", file));
  return {};
}

}  // namespace

// Takes the session by value because it is used up. A session that cannot be converted is logged
// at debug level and gives none, so one bad session does not fail the caller.
std::optional<spi::AgentChatSession> ConvertToAgentSession(DsSession session, const std::string& project_path,
                                                           bool debug_raw) {
  if (session.messages.empty()) return std::nullopt;
  auto data = GenerateAgentSession(session, project_path);
  if (!data) {
    log::Debug("deepseek: skipping session due to conversion error",
               {{"sessionId", session.metadata.id}, {"error", data.error()}});
    return std::nullopt;
  }
  std::string slug = data->Slug.empty() ? std::string("deepseek-session") : data->Slug;
  if (debug_raw) {
    // A failed debug file is only a warning; the session is still returned. This must run before
    // session.raw is moved into the result.
    if (auto err = WriteDebugRaw(session.metadata.id, session.raw)) {
      auto dir = kit::GetDebugDir(session.metadata.id);
      log::Warn("deepseek: failed to write debug raw file",
                {{"sessionId", session.metadata.id}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  spi::AgentChatSession out;
  out.SessionID = session.metadata.id;
  out.CreatedAt = data->CreatedAt;
  out.Slug = std::move(slug);
  // Moves the data away, so the slug and creation time are copied out above.
  out.SessionData = std::make_shared<const schema::SessionData>(std::move(*data));
  out.RawData = std::move(session.raw);
  return out;
}

}  // namespace vellumark::providers::deepseektui
