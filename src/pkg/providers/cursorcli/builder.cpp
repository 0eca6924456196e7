#include "pkg/providers/cursorcli/builder.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcli/renderers.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/pathhints.h"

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

// Views into the parsed message, which outlives the part. `valid` is false
// for an element that is not an object or holds a known key of the wrong
// type (the element is then skipped).
struct Part {
  bool valid = false;
  std::string_view type, text, tool_name, tool_call_id, result;
  const Value* args = nullptr;
  // The fast reader's args of a tool call (has_fast_args: present); only
  // whether they are an object or null counts for any other type.
  bool has_fast_args = false;
  std::optional<Value> owned_args;
  // The args as the tree gives them (null when absent).
  const Value* Args() { return has_fast_args ? &*owned_args : args; }
};

bool ParsePart(const Value& v, Part& p) {
  if (!v.IsObject()) return false;
  if (!StrField(v, "type", p.type) || !StrField(v, "text", p.text) || !StrField(v, "toolName", p.tool_name) ||
      !StrField(v, "toolCallId", p.tool_call_id) || !StrField(v, "result", p.result)) {
    return false;
  }
  p.args = v.Find("args");
  p.valid = true;
  return true;
}

// One message blob read: its role and its content parts (none when content
// is absent, null or empty).
struct Record {
  std::string_view role;
  std::vector<Part> parts;
};

// From the JSON tree; false (with err) when the record is unreadable.
bool ReadTreeRecord(const Value& v, Record& rec, std::string& err) {
  Message msg;
  if (!ParseMessage(v, msg, err)) return false;
  rec.role = msg.role;
  if (!msg.content) return true;
  const auto& items = msg.content->AsArray();
  rec.parts.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) ParsePart(items[i], rec.parts[i]);
  return true;
}

// ---- The fast reader ----
// Reads a blob's JSON straight into views of the kit's strict parse. It
// gives up (false) where the tree might read differently or the record is
// unreadable (the tree then also words the error): a known key twice, a
// role, id or content of the wrong type, a tool call's args whose numbers
// only their text keeps, a document the strict check did not pass. The
// views stay valid until the thread's next strict parse.
namespace fast {

using kit::JSONNode;

constexpr std::string_view kMessageKeys[] = {"role", "id", "content"};
constexpr std::string_view kPartKeys[] = {"type", "text", "toolName", "toolCallId", "result", "args"};

// A string, null (left empty) or anything else (false).
bool Str(const JSONNode& v, std::string_view& out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out = v.AsString();
  return true;
}

bool ReadPart(const JSONNode& v, kit::JSONText& doc, Part& p) {
  if (!v.IsObject()) return true;  // not valid: skipped
  bool ok = true;
  JSONNode args;
  std::string_view* strs[] = {&p.type, &p.text, &p.tool_name, &p.tool_call_id, &p.result};
  kit::UniqueFields fields(kPartKeys, false);
  const bool read = v.EachMember([&](std::string_view k, const JSONNode& x) {
    const int i = fields.Match(k);
    if (i == kit::UniqueFields::kUnsure) return false;
    if (i < 0) return true;
    if (i < 5) {
      if (!Str(x, *strs[i])) ok = false;
      return true;
    }
    p.has_fast_args = true;
    args = x;
    return true;
  });
  if (!read) return false;
  p.valid = ok;
  if (p.has_fast_args) {
    // Only a valid tool call's args are read, and only their type matters
    // when they are no object.
    if (!args.IsObject()) {
      p.owned_args = args.IsNull() ? Value() : Value(false);
    } else if (ok && p.type == "tool-call") {
      if (!args.ToValue(p.owned_args.emplace(), doc)) return false;
    } else {
      p.owned_args = Value::NewObject();
    }
  }
  return true;
}

bool Read(const BlobRecord& r, Record& rec) {
  thread_local std::string padded;  // for data that is not padded already
  const char* buf = r.Data.data();
  size_t cap = r.Data.capacity();
  if (!kit::IsPadded(r.Data)) {
    kit::AssignPadded(padded, r.Data);
    buf = padded.data();
    cap = padded.capacity();
  }
  JSONNode root;
  if (kit::ParseStrictJSON(buf, r.Data.size(), cap, root) == kit::JSONCheck::kUnsure || !root.IsObject()) {
    return false;
  }
  kit::JSONText doc(r.Data);
  kit::UniqueFields fields(kMessageKeys, false);
  return root.EachMember([&](std::string_view k, const JSONNode& x) {
    const int i = fields.Match(k);
    if (i == kit::UniqueFields::kUnsure) return false;
    if (i < 0) return true;
    if (i < 2) {
      std::string_view out;
      if (!Str(x, out)) return false;
      if (i == 0) rec.role = out;
      return true;
    }
    if (x.IsNull()) return true;
    if (!x.IsArray()) return false;
    return x.EachItem([&](const JSONNode& item) { return ReadPart(item, doc, rec.parts.emplace_back()); });
  });
}

}  // namespace fast

struct Pending {
  size_t exchange_idx = 0;
  size_t message_idx = 0;
};

void AddHint(std::vector<std::string>& hints, std::string h) {
  if (h.empty() || std::find(hints.begin(), hints.end(), h) != hints.end()) return;
  hints.push_back(std::move(h));
}

void CleanTodoResult(std::string& s) {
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

void MergeToolResultIntoMessage(schema::Exchange& ex, size_t pos, std::string result, std::string_view tool_name) {
  if (!ex.Messages || pos >= ex.Messages->size()) return;
  schema::Message& m = (*ex.Messages)[pos];
  if (!m.Tool) return;
  if (tool_name == "TodoWrite") {
    if (result.starts_with("Invalid arguments:")) return;
    CleanTodoResult(result);
  }
  Value out = Value::NewObject();
  out.Set("content", Value(std::move(result)));
  m.Tool->Output = std::move(out);
}

std::vector<schema::Message> BuildAgentMessagesFromBlob(std::vector<Part>& content, const std::string& base_id,
                                                        const std::string& root) {
  std::vector<schema::ContentPart> parts;
  std::vector<schema::Message> tools;
  int k = 0;
  for (Part& p : content) {
    if (!p.valid) continue;
    if (p.type == "text" && !p.text.empty()) {
      parts.push_back({"text", std::string(p.text)});
    } else if (p.type == "reasoning" && !p.text.empty()) {
      parts.push_back({"thinking", std::string(p.text)});
    } else if (p.type == "tool-call") {
      Value input;
      const Value* args = p.Args();
      if (!args || !(args->IsObject() || args->IsNull())) continue;
      if (args->IsObject()) input = p.owned_args ? std::move(*p.owned_args) : *args;
      schema::Message m;
      m.ID = fmt::format("{}-tool-{}", base_id, k);
      m.Role = "agent";
      schema::ToolInfo t;
      t.Name = p.tool_name;
      t.Type = CursorToolType(t.Name);
      t.UseID = p.tool_call_id;
      t.Input = std::move(input);
      m.PathHints = ExtractCursorPathHints(t.Input, root);
      m.Tool = std::move(t);
      tools.push_back(std::move(m));
      ++k;
    }
  }
  std::vector<schema::Message> out;
  if (!parts.empty() || tools.empty()) {
    schema::Message text;
    text.ID = base_id;
    text.Role = "agent";
    text.Content = std::move(parts);
    out.push_back(std::move(text));
  }
  for (auto& t : tools) out.push_back(std::move(t));
  return out;
}

// With release, each record's data is freed once read: the session's
// messages then replace its blobs in memory instead of joining them.
std::vector<schema::Exchange> BuildExchangesFromBlobs(const std::vector<BlobRecord>& records, const std::string& root,
                                                      std::vector<BlobRecord>* release = nullptr) {
  kit::ExchangeAssembler exchanges;
  std::unordered_map<std::string, Pending> pending;
  std::optional<encoding::Value> tree;
  // A blob the conversation holds several times (identical turns) gives
  // each later turn its own message ids.
  std::unordered_map<int64_t, int> uses;
  // Frees a record's data once its step is done (the views of its parts
  // may point into it until then).
  struct Release {
    std::vector<BlobRecord>* records;
    size_t i;
    ~Release() {
      if (records) std::string().swap((*records)[i].Data);
    }
  };
  for (size_t ri = 0; ri < records.size(); ++ri) {
    Release done_with{release, ri};
    const BlobRecord& r = records[ri];
    Record rec;
    tree.reset();
    if (!r.Strict || !fast::Read(r, rec)) {
      rec = Record();
      auto parsed = encoding::Parse(r.Data);
      std::string err;
      if (!parsed) err = parsed.error().Text();
      if (parsed) tree = std::move(*parsed);
      if (!parsed || !ReadTreeRecord(*tree, rec, err)) {
        log::Debug("Failed to parse blob record", {{"rowid", r.RowID}, {"error", err}});
        continue;
      }
    }
    if (rec.parts.empty()) continue;
    std::vector<Part>& content = rec.parts;
    const int use = ++uses[r.RowID];
    const std::string base_id = use == 1 ? fmt::format("row-{}", r.RowID) : fmt::format("row-{}-{}", r.RowID, use);
    if (rec.role == "tool") {
      if (!exchanges.Current()) continue;
      for (Part& p : content) {
        if (!p.valid || p.type != "tool-result" || p.tool_call_id.empty()) continue;
        auto it = pending.find(std::string(p.tool_call_id));
        if (it == pending.end()) continue;
        auto& kept = exchanges.Kept();
        schema::Exchange& ex =
            it->second.exchange_idx < kept.size() ? kept[it->second.exchange_idx] : *exchanges.Current();
        MergeToolResultIntoMessage(ex, it->second.message_idx, std::string(p.result), p.tool_name);
        pending.erase(it);
      }
    } else if (rec.role == "user") {
      const Part& first = content.front();
      if (first.valid && first.type == "text" && core::TrimSpace(first.text).starts_with("<user_info>")) {
        continue;
      }
      schema::Message m;
      m.ID = base_id;
      m.Role = "user";
      for (const Part& p : content) {
        if (!p.valid || p.type != "text" || p.text.empty()) continue;
        std::string s = StripUserQueryTags(p.text);
        if (!s.empty()) m.Content.push_back({"text", std::move(s)});
      }
      exchanges.Start().Messages->push_back(std::move(m));
    } else if (rec.role == "assistant") {
      std::vector<schema::Message>& messages = exchanges.Messages();
      for (schema::Message& m : BuildAgentMessagesFromBlob(content, base_id, root)) {
        if (m.Tool && !m.Tool->UseID.empty()) {
          pending[m.Tool->UseID] = Pending{exchanges.Kept().size(), messages.size()};
        }
        messages.push_back(std::move(m));
      }
    }
  }
  return exchanges.Finish();
}

void AssignTimestamps(schema::SessionData& s, MessageTimestampCache& cache) {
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

std::vector<std::string> ExtractCursorPathHints(const Value& input, const std::string& root) {
  std::vector<std::string> hints;
  if (!input.IsObject()) return hints;
  for (const char* key : {"path", "file_path"}) {
    const Value* v = input.Find(key);
    if (v && v->IsString() && !v->AsString().empty()) AddHint(hints, kit::NormalizePath(v->AsString(), root));
  }
  if (const Value* paths = input.Find("paths"); paths && paths->IsArray()) {
    for (const Value& e : paths->AsArray()) {
      if (!e.IsObject()) continue;
      const Value* fp = e.Find("file_path");
      if (fp && fp->IsString() && !fp->AsString().empty()) AddHint(hints, kit::NormalizePath(fp->AsString(), root));
    }
  }
  if (const Value* cmd = input.Find("command"); cmd && cmd->IsString() && !cmd->AsString().empty()) {
    for (std::string& h : kit::ExtractShellPathHints(cmd->AsString(), root, root)) AddHint(hints, std::move(h));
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
  s.Exchanges = BuildExchangesFromBlobs(records, workspace_root, release);
  // The strict parser is kept for the next store unless a very large blob
  // grew it.
  kit::ReleaseJSONBuffers();
  log::Info("GenerateAgentSession: Built exchanges", {{"count", static_cast<int64_t>(s.Exchanges->size())}});
  kit::NumberExchanges(*s.Exchanges, session_id, [](schema::ToolInfo& tool) {
    auto [summary, md] = FormatCursorToolWithSummary(tool);
    if (!summary.empty()) tool.Summary = std::move(summary);
    if (!md.empty()) tool.FormattedMarkdown = std::move(md);
  });
  s.Provider = {kProviderID, kAgentName, "unknown"};
  s.SessionID = session_id;
  s.CreatedAt = created_at;
  s.Slug = slug;
  s.WorkspaceRoot = workspace_root;
  if (cache) AssignTimestamps(s, *cache);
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
