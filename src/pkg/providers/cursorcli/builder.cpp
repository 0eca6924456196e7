#include "pkg/providers/cursorcli/builder.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcli/renderers.h"
#include "pkg/spi/pathhints.h"

namespace vellumark::providers::cursorcli {

namespace schema = spi::schema;
using encoding::Value;

core::SysTime MessageTimestampCache::Stamp(const std::string& chat_id, const std::string& message_id) {
  std::string key = chat_id;
  key.push_back('\0');
  key += message_id;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end()) return it->second;
  core::SysTime now = clock_ ? clock_->Now() : core::RealClock()->Now();
  seen_.emplace(std::move(key), now);
  return now;
}

namespace {

// A string field: absent or null leaves it empty; another type fails.
bool StrField(const Value& obj, std::string_view key, std::string_view& out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = v->AsString();
  return true;
}

struct Message {
  std::string_view role;
  const Value* content = nullptr;  // array with at least one part
};

// role, id, content; a known key of the wrong type makes the message
// unreadable.
bool ParseMessage(const Value& v, Message& m, std::string& err) {
  if (!v.IsObject()) {
    err = "message is not a JSON object";
    return false;
  }
  std::string_view id;
  if (!StrField(v, "role", m.role) || !StrField(v, "id", id)) {
    err = "role or id is not a string";
    return false;
  }
  const Value* c = v.Find("content");
  if (c && !c->IsNull() && !c->IsArray()) {
    err = "content is not an array";
    return false;
  }
  m.content = c && c->IsArray() ? c : nullptr;
  return true;
}

// Views into the parsed message, which outlives the part.
struct Part {
  std::string_view type, text, tool_name, tool_call_id, result;
  const Value* args = nullptr;
};

bool ParsePart(const Value& v, Part& p) {
  if (!v.IsObject()) return false;
  if (!StrField(v, "type", p.type) || !StrField(v, "text", p.text) || !StrField(v, "toolName", p.tool_name) ||
      !StrField(v, "toolCallId", p.tool_call_id) || !StrField(v, "result", p.result)) {
    return false;
  }
  p.args = v.Find("args");
  return true;
}

struct Pending {
  size_t exchange_idx = 0;
  size_t message_idx = 0;
};

void AddHint(std::vector<std::string>& hints, std::string h) {
  if (h.empty() || std::find(hints.begin(), hints.end(), h) != hints.end()) return;
  hints.push_back(std::move(h));
}

void cleanTodoResult(std::string& s) {
  // Removes every " (id: <anything but ')'>)".
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 6, " (id: ") == 0) {
      size_t close = s.find(')', i + 6);
      if (close != std::string::npos && close > i + 6) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  s = std::move(out);
}

void mergeToolResultIntoMessage(schema::Exchange& ex, size_t pos, std::string result, std::string_view tool_name) {
  if (!ex.Messages || pos >= ex.Messages->size()) return;
  schema::Message& m = (*ex.Messages)[pos];
  if (!m.Tool) return;
  if (tool_name == "TodoWrite") {
    if (result.rfind("Invalid arguments:", 0) == 0) return;
    cleanTodoResult(result);
  }
  Value out = Value::NewObject();
  out.Set("content", Value(std::move(result)));
  m.Tool->Output = std::move(out);
}

std::vector<schema::Message> buildAgentMessagesFromBlob(const Value& content, int64_t rowid,
                                                        const std::string& root) {
  std::vector<schema::ContentPart> parts;
  std::vector<schema::Message> tools;
  int k = 0;
  for (const Value& pv : content.AsArray()) {
    Part p;
    if (!ParsePart(pv, p)) continue;
    if (p.type == "text" && !p.text.empty()) {
      parts.push_back({"text", std::string(p.text)});
    } else if (p.type == "reasoning" && !p.text.empty()) {
      parts.push_back({"thinking", std::string(p.text)});
    } else if (p.type == "tool-call") {
      Value input;
      if (!p.args || !(p.args->IsObject() || p.args->IsNull())) continue;
      if (p.args->IsObject()) input = *p.args;
      schema::Message m;
      m.ID = fmt::format("row-{}-tool-{}", rowid, k);
      m.Role = "agent";
      schema::ToolInfo t;
      t.Name = p.tool_name;
      t.Type = cursorToolType(t.Name);
      t.UseID = p.tool_call_id;
      t.Input = std::move(input);
      m.PathHints = extractCursorPathHints(t.Input, root);
      m.Tool = std::move(t);
      tools.push_back(std::move(m));
      ++k;
    }
  }
  std::vector<schema::Message> out;
  if (!parts.empty() || tools.empty()) {
    schema::Message text;
    text.ID = fmt::format("row-{}", rowid);
    text.Role = "agent";
    text.Content = std::move(parts);
    out.push_back(std::move(text));
  }
  for (auto& t : tools) out.push_back(std::move(t));
  return out;
}

// With release, each record's data is freed once read: the session's
// messages then replace its blobs in memory instead of joining them.
std::vector<schema::Exchange> buildExchangesFromBlobs(const std::vector<BlobRecord>& records, const std::string& root,
                                                      std::vector<BlobRecord>* release = nullptr) {
  std::vector<schema::Exchange> done;
  std::optional<schema::Exchange> cur;
  std::unordered_map<std::string, Pending> pending;
  auto finish = [&] {
    if (cur && cur->Messages && !cur->Messages->empty()) done.push_back(std::move(*cur));
    cur.reset();
  };
  for (size_t ri = 0; ri < records.size(); ++ri) {
    const BlobRecord& r = records[ri];
    auto parsed = encoding::Parse(r.Data);
    if (release) std::string().swap((*release)[ri].Data);
    Message msg;
    std::string err;
    if (!parsed) err = parsed.error().Text();
    if (!parsed || !ParseMessage(*parsed, msg, err)) {
      log::Debug("Failed to parse blob record", {{"rowid", r.RowID}, {"error", err}});
      continue;
    }
    if (!msg.content || msg.content->AsArray().empty()) continue;
    const auto& content = msg.content->AsArray();
    if (msg.role == "tool") {
      if (!cur) continue;
      for (const Value& pv : content) {
        Part p;
        if (!ParsePart(pv, p) || p.type != "tool-result" || p.tool_call_id.empty()) continue;
        auto it = pending.find(std::string(p.tool_call_id));
        if (it == pending.end()) continue;
        schema::Exchange& ex = it->second.exchange_idx < done.size() ? done[it->second.exchange_idx] : *cur;
        mergeToolResultIntoMessage(ex, it->second.message_idx, std::string(p.result), p.tool_name);
        pending.erase(it);
      }
    } else if (msg.role == "user") {
      Part first;
      if (ParsePart(content.front(), first) && first.type == "text" &&
          core::TrimSpace(first.text).rfind("<user_info>", 0) == 0) {
        continue;
      }
      finish();
      cur.emplace();
      cur->Messages.emplace();
      schema::Message m;
      m.ID = fmt::format("row-{}", r.RowID);
      m.Role = "user";
      for (const Value& pv : content) {
        Part p;
        if (!ParsePart(pv, p) || p.type != "text" || p.text.empty()) continue;
        std::string s = stripUserQueryTags(p.text);
        if (!s.empty()) m.Content.push_back({"text", std::move(s)});
      }
      cur->Messages->push_back(std::move(m));
    } else if (msg.role == "assistant") {
      if (!cur) {
        cur.emplace();
        cur->Messages.emplace();
      }
      for (schema::Message& m : buildAgentMessagesFromBlob(*msg.content, r.RowID, root)) {
        if (m.Tool && !m.Tool->UseID.empty()) {
          pending[m.Tool->UseID] = Pending{done.size(), cur->Messages->size()};
        }
        cur->Messages->push_back(std::move(m));
      }
    }
  }
  finish();
  return done;
}

void assignTimestamps(schema::SessionData& s, MessageTimestampCache& cache) {
  for (schema::Exchange& ex : *s.Exchanges) {
    if (!ex.Messages) continue;
    for (schema::Message& m : *ex.Messages) {
      if (m.Timestamp.empty()) m.Timestamp = encoding::FormatRFC3339(cache.Stamp(s.SessionID, m.ID), true);
    }
    if (!ex.Messages->empty()) {
      if (ex.StartTime.empty()) ex.StartTime = ex.Messages->front().Timestamp;
      if (ex.EndTime.empty()) ex.EndTime = ex.Messages->back().Timestamp;
    }
  }
}

}  // namespace

std::vector<std::string> extractCursorPathHints(const Value& input, const std::string& root) {
  std::vector<std::string> hints;
  if (!input.IsObject()) return hints;
  for (const char* key : {"path", "file_path"}) {
    const Value* v = input.Find(key);
    if (v && v->IsString() && !v->AsString().empty()) AddHint(hints, spi::NormalizePath(v->AsString(), root));
  }
  if (const Value* paths = input.Find("paths"); paths && paths->IsArray()) {
    for (const Value& e : paths->AsArray()) {
      if (!e.IsObject()) continue;
      const Value* fp = e.Find("file_path");
      if (fp && fp->IsString() && !fp->AsString().empty()) AddHint(hints, spi::NormalizePath(fp->AsString(), root));
    }
  }
  if (const Value* cmd = input.Find("command"); cmd && cmd->IsString() && !cmd->AsString().empty()) {
    for (std::string& h : spi::ExtractShellPathHints(cmd->AsString(), root, root)) AddHint(hints, std::move(h));
  }
  return hints;
}

namespace {

core::Result<schema::SessionData> Generate(const std::vector<BlobRecord>& records, std::vector<BlobRecord>* release,
                                           const std::string& workspace_root, const std::string& session_id,
                                           const std::string& created_at, const std::string& slug,
                                           MessageTimestampCache* cache) {
  if (records.empty()) return core::Error::New("no blob records to process");
  log::Info("GenerateAgentSession: Starting",
            {{"sessionID", session_id}, {"blobCount", static_cast<int64_t>(records.size())}});
  schema::SessionData s;
  s.Exchanges = buildExchangesFromBlobs(records, workspace_root, release);
  log::Info("GenerateAgentSession: Built exchanges", {{"count", static_cast<int64_t>(s.Exchanges->size())}});
  for (size_t i = 0; i < s.Exchanges->size(); ++i) {
    schema::Exchange& ex = (*s.Exchanges)[i];
    ex.ExchangeID = fmt::format("{}:{}", session_id, i);
    if (!ex.Messages) continue;
    for (schema::Message& m : *ex.Messages) {
      if (!m.Tool) continue;
      auto [summary, md] = formatCursorToolWithSummary(*m.Tool);
      if (!summary.empty()) m.Tool->Summary = std::move(summary);
      if (!md.empty()) m.Tool->FormattedMarkdown = std::move(md);
    }
  }
  s.Provider = {kProviderID, kAgentName, "unknown"};
  s.SessionID = session_id;
  s.CreatedAt = created_at;
  s.Slug = slug;
  s.WorkspaceRoot = workspace_root;
  if (cache) assignTimestamps(s, *cache);
  return s;
}

}  // namespace

core::Result<schema::SessionData> GenerateAgentSession(const std::vector<BlobRecord>& records,
                                                       const std::string& workspace_root,
                                                       const std::string& session_id, const std::string& created_at,
                                                       const std::string& slug, MessageTimestampCache* cache) {
  return Generate(records, nullptr, workspace_root, session_id, created_at, slug, cache);
}

core::Result<schema::SessionData> GenerateAgentSession(std::vector<BlobRecord>&& records,
                                                       const std::string& workspace_root,
                                                       const std::string& session_id, const std::string& created_at,
                                                       const std::string& slug, MessageTimestampCache* cache) {
  return Generate(records, &records, workspace_root, session_id, created_at, slug, cache);
}

}  // namespace vellumark::providers::cursorcli
