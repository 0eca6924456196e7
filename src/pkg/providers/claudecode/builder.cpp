#include "pkg/providers/claudecode/builder.h"

#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

#include "pkg/core/strings.h"
#include "pkg/core/threads.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/pathhints.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"
#include "pkg/providers/claudecode/renderers.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

namespace schema = spi::schema;

namespace {

constexpr std::string_view kTodoAck =
    "Todos have been modified successfully. Ensure that you continue to use the todo list to track your progress. "
    "Please proceed with the current tasks if applicable";

Value SidechainMetadata() {
  Value m = Value::NewObject();
  m.Set("isSidechain", Value(true));
  return m;
}

void AddHint(std::vector<std::string>& hints, std::string h) {
  for (const auto& e : hints) {
    if (e == h) return;
  }
  hints.push_back(std::move(h));
}

// The text of a string value: moved out when `take` is set (the record is
// released right after it is built, so its strings need not be copied),
// else copied. The encoding layer gives strings read-only, hence the cast;
// the record itself is not const.
std::string TextOf(const Value& v, bool take) {
  if (take) return std::move(const_cast<std::string&>(v.AsString()));
  return v.AsString();
}
std::string TextOf(const Value& obj, std::string_view key, bool take) {
  const Value* v = obj.Find(key);
  return v && v->IsString() ? TextOf(*v, take) : std::string();
}

schema::Message BuildUserMessage(const RecordFields& f, bool sidechain, bool take) {
  schema::Message m;
  m.ID = std::string(RecordFields::Str(f.uuid));
  m.Timestamp = std::string(RecordFields::Str(f.timestamp));
  m.Role = sidechain ? "agent" : "user";
  if (const Value* msg = f.message && f.message->IsObject() ? f.message : nullptr) {
    if (const Value* content = msg->Find("content")) {
      if (content->IsString()) {
        m.Content.push_back({"text", TextOf(*content, take)});
      } else if (content->IsArray()) {
        for (const Value& item : content->AsArray()) {
          if (!item.IsObject()) continue;
          std::string_view type = StrOr(item, "type");
          if (type == "text") {
            m.Content.push_back({"text", TextOf(item, "text", take)});
          } else if (type == "thinking") {
            m.Content.push_back({"thinking", TextOf(item, "thinking", take)});
          }
        }
      }
    }
  }
  if (sidechain) m.Metadata = SidechainMetadata();
  return m;
}

// The record's last tool_use item's input when it is an object, and the
// item's position in the content list.
Value* LastToolInput(Value& data, size_t* index = nullptr) {
  Value* msg = data.Find("message");
  if (!msg || !msg->IsObject()) return nullptr;
  Value* content = msg->Find("content");
  if (!content || !content->IsArray()) return nullptr;
  Value* input = nullptr;
  auto& items = content->AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    Value& item = items[i];
    if (!item.IsObject() || StrOr(item, "type") != "tool_use") continue;
    Value* in = item.Find("input");
    input = in && in->IsObject() ? in : nullptr;
    if (index) *index = i;
  }
  return input;
}

// Sets "_cwd" in the input of the tool_use item at `index` of the record's
// content list, in Data and in the kept encoding.
void SetCwd(JSONLRecord& rec, Value& input, size_t index, const std::string& workspace_root) {
  const Value* old = input.Find("_cwd");
  if (old && old->IsString() && old->AsString() == workspace_root) return;
  input.Set("_cwd", Value(workspace_root));
  SetRawMember(rec, {"message", "content", index, "input"}, "_cwd", Value(workspace_root));
}

schema::Message BuildAgentMessage(JSONLRecord& rec, const RecordFields& f, const std::string& workspace_root,
                                  bool sidechain, bool take) {
  schema::Message m;
  m.ID = std::string(RecordFields::Str(f.uuid));
  m.Timestamp = std::string(RecordFields::Str(f.timestamp));
  m.Role = "agent";
  // The record is not const; its members are reached through the fields.
  Value* msg = const_cast<Value*>(f.message);
  if (msg && !msg->IsObject()) msg = nullptr;
  if (msg) m.Model = std::string(StrOr(*msg, "model"));

  // The tool is the record's last tool_use item; its input object (the
  // record's own) receives "_cwd" so that the raw data carries it too.
  Value* tool_input = nullptr;
  size_t tool_index = 0;
  if (msg) {
    Value* content = msg->Find("content");
    if (content && content->IsArray()) {
      auto& items = content->AsArray();
      for (size_t i = 0; i < items.size(); ++i) {
        Value& item = items[i];
        if (!item.IsObject()) continue;
        std::string_view type = StrOr(item, "type");
        if (type == "text") {
          const Value* t = item.Find("text");
          if (t && t->IsString() && !t->AsString().empty()) m.Content.push_back({"text", TextOf(*t, take)});
        } else if (type == "thinking") {
          const Value* t = item.Find("thinking");
          if (t && t->IsString() && !t->AsString().empty()) m.Content.push_back({"thinking", TextOf(*t, take)});
        } else if (type == "tool_use") {
          schema::ToolInfo tool;
          tool.Name = std::string(StrOr(item, "name"));
          tool.Type = ClassifyToolType(tool.Name);
          tool.UseID = std::string(StrOr(item, "id"));
          Value* input = item.Find("input");
          tool_input = input && input->IsObject() ? input : nullptr;
          tool_index = i;
          std::string_view cwd = RecordFields::Str(f.cwd);
          std::string_view wd = !cwd.empty() ? cwd : std::string_view(workspace_root);
          m.PathHints = ExtractPathHints(tool_input, wd, workspace_root);
          m.Tool = std::move(tool);
        }
      }
    }
  }
  if (m.Tool) {
    if (tool_input) {
      SetCwd(rec, *tool_input, tool_index, workspace_root);
      if (take) {
        m.Tool->Input = std::move(*tool_input);
      } else {
        m.Tool->Input = *tool_input;
      }
    }
    if (const Value* tur = f.toolUseResult && f.toolUseResult->IsObject() ? f.toolUseResult : nullptr) {
      Value out = Value::NewObject();
      const Value* type = tur->Find("type");
      const Value* path = tur->Find("filePath");
      out.Set("type", type ? *type : Value());
      out.Set("filePath", path ? *path : Value());
      m.Tool->Output = std::move(out);
    }
  }
  if (msg) {
    if (const Value* usage = ObjField(*msg, "usage")) {
      schema::Usage u;
      u.InputTokens = schema::GetIntFromMap(*usage, "input_tokens");
      u.OutputTokens = schema::GetIntFromMap(*usage, "output_tokens");
      u.CacheCreationInputTokens = schema::GetIntFromMap(*usage, "cache_creation_input_tokens");
      u.CacheReadInputTokens = schema::GetIntFromMap(*usage, "cache_read_input_tokens");
      m.Usage = u;
    }
  }
  if (sidechain) m.Metadata = SidechainMetadata();
  return m;
}

void MergeToolResultIntoExchange(schema::Exchange& ex, const Value& content, const std::string& timestamp,
                                 bool take) {
  const Value& first = content.AsArray().front();
  const std::string* use_id = StrField(first, "tool_use_id");
  if (!use_id || use_id->empty()) return;
  std::string text;
  if (const Value* c = first.Find("content")) {
    if (c->IsString()) {
      text = TextOf(*c, take);
    } else if (c->IsArray()) {
      bool any = false;
      for (const Value& item : c->AsArray()) {
        if (!item.IsObject()) continue;
        const std::string* t = StrField(item, "text");
        if (!t) continue;
        if (any) text.push_back('\n');
        text.append(*t);
        any = true;
      }
    }
  }
  bool is_error = IsTrue(first, "is_error");
  if (!ex.Messages) return;
  for (auto& msg : *ex.Messages) {
    if (msg.Tool && msg.Tool->UseID == *use_id) {
      Value out = Value::NewObject();
      out.Set("content", Value(std::move(text)));
      out.Set("is_error", Value(is_error));
      msg.Tool->Output = std::move(out);
      msg.Timestamp = timestamp;
      return;
    }
  }
}

// How a record takes part in the exchanges.
enum class Role { kNone, kOpens, kToolResult, kSidechainUser, kAgent };

// The record's role; `content` is set to its message's content list for a
// tool result.
Role RoleOf(const RecordFields& f, const Value** content) {
  std::string_view type = RecordFields::Str(f.type);
  if (type == "assistant") return Role::kAgent;
  if (type != "user") return Role::kNone;
  const Value* list = f.message && f.message->IsObject() ? ArrField(*f.message, "content") : nullptr;
  if (list && !list->Empty() && list->AsArray().front().IsObject() &&
      StrOr(list->AsArray().front(), "type") == "tool_result") {
    *content = list;
    return Role::kToolResult;
  }
  return RecordFields::True(f.isSidechain) ? Role::kSidechainUser : Role::kOpens;
}

// The exchanges of records that start with no exchange open: each record
// adds to the open exchange, and a user's own message closes it and opens
// the next.
void BuildExchangeRange(std::span<JSONLRecord> records, const std::string& workspace_root, const BuildOptions& opts,
                        std::vector<schema::Exchange>& exchanges) {
  std::optional<schema::Exchange> open;
  auto close_open = [&]() {
    if (open && open->Messages && !open->Messages->empty()) exchanges.push_back(std::move(*open));
    open.reset();
  };
  for (JSONLRecord& rec : records) {
    const RecordFields f = RecordFields::Of(rec.Data);
    std::string timestamp(RecordFields::Str(f.timestamp));
    const Value* content = nullptr;
    switch (RoleOf(f, &content)) {
      case Role::kToolResult:
        if (open) {
          MergeToolResultIntoExchange(*open, *content, timestamp, opts.release_records);
          open->EndTime = timestamp;
        }
        break;
      case Role::kOpens:
        close_open();
        open.emplace();
        open->StartTime = timestamp;
        open->Messages.emplace().push_back(BuildUserMessage(f, false, opts.release_records));
        break;
      case Role::kSidechainUser:
        if (open) {
          if (!open->Messages) open->Messages.emplace();
          open->Messages->push_back(BuildUserMessage(f, true, opts.release_records));
          open->EndTime = timestamp;
        } else {
          log::Warn("Sidechain user message with no current exchange", {{"uuid", RecordFields::Str(f.uuid)}});
        }
        break;
      case Role::kAgent:
        if (!open) {
          open.emplace();
          open->StartTime = timestamp;
        }
        if (!open->Messages) open->Messages.emplace();
        open->Messages->push_back(
            BuildAgentMessage(rec, f, workspace_root, RecordFields::True(f.isSidechain), opts.release_records));
        open->EndTime = timestamp;
        break;
      case Role::kNone:
        break;
    }
    if (opts.release_records) {
      rec.Data = Value();
      rec.RawJSON.Clear();
    }
  }
  close_open();
}

// Records that one thread builds when a session's are spread over several.
constexpr size_t kRecordsPerThread = 1024;

std::vector<schema::Exchange> BuildExchangesFromRecords(std::span<JSONLRecord> records,
                                                        const std::string& workspace_root, const BuildOptions& opts) {
  std::vector<schema::Exchange> exchanges;
  const size_t threads = spi::SessionThreadsFor(records.size(), kRecordsPerThread);
  if (threads <= 1) {
    BuildExchangeRange(records, workspace_root, opts, exchanges);
    return exchanges;
  }
  // A record that opens an exchange closes every earlier one, and what
  // follows it depends on it alone: ranges cut at such records are built
  // at once and their exchanges joined in order, as one pass would make
  // them. A large session is built while the other workers wait.
  std::vector<size_t> cut{0};
  for (size_t k = 1; k < threads; ++k) {
    size_t i = std::max(cut.back() + 1, records.size() * k / threads);
    const Value* content = nullptr;
    while (i < records.size() && RoleOf(RecordFields::Of(records[i].Data), &content) != Role::kOpens) ++i;
    if (i >= records.size()) break;
    cut.push_back(i);
  }
  cut.push_back(records.size());
  std::vector<std::vector<schema::Exchange>> parts(cut.size() - 1);
  core::RunParts(parts.size(), [&](size_t p) {
    BuildExchangeRange(records.subspan(cut[p], cut[p + 1] - cut[p]), workspace_root, opts, parts[p]);
  });
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  exchanges.reserve(total);
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(exchanges));
  return exchanges;
}

}  // namespace

std::string ClassifyToolType(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      lower.push_back(static_cast<char>(*p));  // invalid byte: kept as is
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    lower.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {"bash", "shell"},         {"killshell", "shell"},          {"taskoutput", "shell"},
      {"read", "read"},          {"cat", "read"},                 {"view_file", "read"},
      {"read_file", "read"},     {"webfetch", "read"},            {"write", "write"},
      {"edit", "write"},         {"multiedit", "write"},          {"edit_file", "write"},
      {"write_file", "write"},   {"create_file", "write"},        {"append_to_file", "write"},
      {"str_replace_editor", "write"}, {"glob", "search"},        {"grep", "search"},
      {"websearch", "search"},   {"todowrite", "task"},           {"notebookedit", "task"},
      {"task", "generic"},       {"skill", "generic"},            {"lsp", "generic"},
      {"exitplanmode", "generic"}, {"enterplanmode", "generic"},  {"askuserquestion", "generic"},
  };
  auto it = kTypes.find(lower);
  return std::string(it == kTypes.end() ? "unknown" : it->second);
}

std::vector<std::string> ExtractPathHints(const Value* input, std::string_view cwd, std::string_view root) {
  std::vector<std::string> hints;
  if (!input || !input->IsObject()) return hints;
  for (std::string_view key : {"file_path", "path", "filename", "old_path", "new_path"}) {
    const std::string* v = StrField(*input, key);
    if (v && !v->empty()) AddHint(hints, kit::NormalizePath(*v, root));
  }
  for (std::string_view key : {"paths", "files", "targets"}) {
    const Value* list = ArrField(*input, key);
    if (!list) continue;
    for (const Value& e : list->AsArray()) {
      if (e.IsString() && !e.AsString().empty()) AddHint(hints, kit::NormalizePath(e.AsString(), root));
    }
  }
  const std::string* cmd = StrField(*input, "command");
  if (cmd && !cmd->empty()) {
    for (auto& h : kit::ExtractShellPathHints(*cmd, cwd, root)) AddHint(hints, std::move(h));
  }
  return hints;
}

std::string FormatToolAsMarkdown(schema::ToolInfo& tool, std::string_view workspace_root) {
  if (!tool.Input.IsObject()) tool.Input = Value::NewObject();
  tool.Input.Set("_cwd", Value(std::string(workspace_root)));
  const Value& input = tool.Input;
  std::string_view description = StrOr(input, "description");

  std::string out;
  if (const ToolFormatter* f = FindToolFormatter(tool.Name)) {
    out = (*f)(tool.Name, input, description);
  } else {
    out = std::string(description);
  }
  if (!out.empty()) out.push_back('\n');

  if (!tool.Output.IsObject()) return out;
  const Value& output = tool.Output;
  // Appends "\n", the fenced text and "\n" in place, allocating once: tool
  // output can be megabytes, and a copy of it or growing the text by a byte
  // would double it. The margin holds fences of up to 28 backticks.
  auto fenced = [&](std::string_view text) {
    out.reserve(out.size() + text.size() + 64);
    out.push_back('\n');
    kit::AppendCodeFence(out, "text", text);
    out.push_back('\n');
  };
  // Result text without system reminders and escape sequences; most
  // results have neither and are only trimmed, without a copy.
  std::string cleaned;
  auto clean = [&](std::string_view raw) -> std::string_view {
    if (raw.find("<system-reminder>") != std::string_view::npos || raw.find('\x1b') != std::string_view::npos) {
      cleaned = StripANSIEscapeSequences(StripSystemReminders(raw));
      return cleaned;
    }
    return core::TrimRightBytes(raw, " \t\n");
  };
  if (IsTrue(output, "is_error")) {
    fenced(clean(StrOr(output, "content")));
    return out;
  }
  const std::string* content = StrField(output, "content");
  if (!content) return out;
  std::string_view text = core::TrimRightBytes(clean(*content), " \t");
  if (tool.Name == "AskUserQuestion") {
    std::string answer = ParseAskUserQuestionAnswer(text);
    if (!answer.empty()) {
      out.append("\n**Answer:** ").append(answer).push_back('\n');
    } else if (!text.empty()) {
      fenced(text);
    }
  } else if (!text.empty() && core::TrimASCIISpace(text) != kTodoAck) {
    fenced(text);
  }
  return out;
}

namespace {

// Tool output that one thread formats when a session's is spread over
// several: below it, threads cost more than they save.
constexpr size_t kToolOutputPerThread = size_t{2} << 20;

// FormatToolAsMarkdown for every tool call of the exchanges. A call's text
// depends on that call alone, and formatting (its output copied into a
// fence) is much of building a large session, which is built while the
// other workers wait: its calls are then spread over threads in ranges.
void FormatTools(std::vector<schema::Exchange>& exchanges, const std::string& workspace_root) {
  std::vector<schema::ToolInfo*> tools;
  size_t output = 0;
  for (auto& ex : exchanges) {
    if (!ex.Messages) continue;
    for (auto& m : *ex.Messages) {
      if (!m.Tool) continue;
      tools.push_back(&*m.Tool);
      if (const std::string* content = StrField(m.Tool->Output, "content")) output += content->size();
    }
  }
  auto format = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) tools[i]->FormattedMarkdown = FormatToolAsMarkdown(*tools[i], workspace_root);
  };
  const size_t threads = std::min(spi::SessionThreadsFor(output, kToolOutputPerThread), tools.size());
  if (threads <= 1) {
    format(0, tools.size());
    return;
  }
  core::RunParts(threads, [&](size_t k) { format(tools.size() * k / threads, tools.size() * (k + 1) / threads); });
}

}  // namespace

std::string SessionWorkspaceRoot(std::span<const JSONLRecord> records, const std::string& workspace_root) {
  if (!workspace_root.empty()) return workspace_root;
  for (const auto& r : records) {
    const std::string* cwd = StrField(r.Data, "cwd");
    if (cwd && !cwd->empty()) return *cwd;
  }
  return "";
}

void SetToolInputCwd(std::span<JSONLRecord> records, const std::string& workspace_root) {
  for (auto& r : records) {
    if (StrOr(r.Data, "type") != "assistant") continue;
    size_t index = 0;
    if (Value* input = LastToolInput(r.Data, &index)) SetCwd(r, *input, index, workspace_root);
  }
}

core::Result<schema::SessionData> GenerateAgentSession(const std::string& session_id, std::span<JSONLRecord> records,
                                                       const std::string& workspace_root) {
  return BuildAgentSession(session_id, records, workspace_root, BuildOptions{});
}

core::Result<schema::SessionData> BuildAgentSession(const std::string& session_id, std::span<JSONLRecord> records,
                                                    const std::string& workspace_root, const BuildOptions& options) {
  log::Info("GenerateAgentSession: Starting",
            {{"sessionID", session_id}, {"recordCount", static_cast<int64_t>(records.size())}});
  if (records.empty()) return core::Error::New("session has no records");

  schema::SessionData sd;
  sd.SchemaVersion = schema::kSchemaVersion;
  sd.Provider = {kProviderID, kProviderName, "unknown"};
  sd.SessionID = session_id;
  const std::string* first_ts = StrField(records.front().Data, "timestamp");
  // Without a time on the first record the session is as new as this
  // reading: the agent's own rule, so the local clock with its offset.
  sd.CreatedAt = first_ts && !first_ts->empty() ? *first_ts
                                                : encoding::FormatRFC3339(std::chrono::system_clock::now(), false);
  sd.WorkspaceRoot = SessionWorkspaceRoot(records, workspace_root);

  std::vector<schema::Exchange> exchanges = BuildExchangesFromRecords(records, sd.WorkspaceRoot, options);
  for (size_t i = 0; i < exchanges.size(); ++i) exchanges[i].ExchangeID = fmt::format("{}:{}", session_id, i);
  log::Info("GenerateAgentSession: Built exchanges", {{"count", static_cast<int64_t>(exchanges.size())}});
  FormatTools(exchanges, sd.WorkspaceRoot);
  if (!exchanges.empty()) sd.Exchanges = std::move(exchanges);
  return sd;
}

}  // namespace vellumark::providers::claudecode
