// The side files' index: updates.jsonl and events.jsonl give the times,
// tool outcomes and token usage that the transcript lacks.
#include <cmath>

#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/grokbuild/transcript.h"
#include "pkg/spi/paths.h"

namespace vellumark::providers::grokbuild {

using encoding::Value;

namespace {

std::string At(const std::vector<std::string>& v, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(v.size())) return {};
  return v[static_cast<size_t>(i)];
}

// A number member truncated toward zero; 0 when missing or not a number.
int64_t Count(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (!v || !v->IsNumber()) return 0;
  return static_cast<int64_t>(std::trunc(v->AsDouble()));
}

std::string StrOf(const Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

void IndexUpdate(SessionIndex& idx, const Value& line) {
  if (!line.IsObject()) return;
  const Value* params = line.Find("params");
  if (!params || !params->IsObject()) return;
  const Value* update = params->Find("update");
  if (!update || !update->IsObject()) return;
  int64_t secs = 0, ms = 0;
  std::string prompt_id;
  if (const Value* ts = line.Find("timestamp"); ts && ts->IsNumber()) {
    if (!ts->IsIntegral()) return;
    secs = ts->AsInt();
  } else if (ts && !ts->IsNull()) {
    return;
  }
  if (const Value* meta = params->Find("_meta"); meta && !meta->IsNull()) {
    if (!meta->IsObject()) return;
    if (const Value* a = meta->Find("agentTimestampMs"); a && !a->IsNull()) {
      if (!a->IsNumber() || !a->IsIntegral()) return;
      ms = a->AsInt();
    }
    if (const Value* p = meta->Find("promptId"); p && !p->IsNull()) {
      if (!p->IsString()) return;
      prompt_id = p->AsString();
    }
  }
  const std::string t = IsoFromMillis(ms, secs);
  const std::string kind = StrOf(update->Find("sessionUpdate"));
  if (kind == "tool_call") {
    std::string id = StrOf(update->Find("toolCallId"));
    if (id.empty()) return;
    if (!t.empty() && !idx.toolTime.count(id)) idx.toolTime[id] = t;
  } else if (kind == "tool_call_update") {
    std::string id = StrOf(update->Find("toolCallId")), status = StrOf(update->Find("status"));
    if (id.empty() || status.empty()) return;
    if (status == "failed") status = "error";
    else if (status == "completed") status = "success";
    idx.toolStatus[id] = status;
  } else if (kind == "turn_completed") {
    const Value* u = update->Find("usage");
    std::string pid = StrOf(update->Find("prompt_id"));
    if (!u || !u->IsObject() || pid.empty()) return;
    idx.usage[pid] = GrokUsage{Count(*u, "inputTokens"), Count(*u, "outputTokens"), Count(*u, "cachedReadTokens"),
                               Count(*u, "reasoningTokens")};
  } else if (kind == "user_message_chunk") {
    if (t.empty()) return;
    if (const Value* um = update->Find("_meta"); um && um->IsObject()) {
      const Value* pi = um->Find("promptIndex");
      if (pi && pi->IsNumber()) {
        double d = pi->AsDouble();
        if (d >= 0 && std::trunc(d) == d) {
          int64_t index = static_cast<int64_t>(d);
          if (!idx.userTime.count(index)) idx.userTime[index] = t;
          return;
        }
      }
    }
    if (!prompt_id.empty()) {
      if (idx.unindexedPrompts.count(prompt_id)) return;
      idx.unindexedPrompts.insert(prompt_id);
    }
    idx.userTimes.push_back(t);
  } else if (kind == "agent_message_chunk") {
    if (t.empty()) return;
    idx.agentTime.push_back(t);
    idx.agentPrompt.push_back(prompt_id);
  } else if (kind == "agent_thought_chunk") {
    if (!t.empty()) idx.thoughtTime.push_back(t);
  }
}

void IndexEvent(SessionIndex& idx, const Value& line) {
  if (!line.IsObject()) return;
  std::string ts, type, id, outcome;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"ts", &ts}, {"type", &type}, {"tool_call_id", &id},
                          {"outcome", &outcome}}) {
    const Value* v = line.Find(key);
    if (!v || v->IsNull()) continue;
    if (!v->IsString()) return;
    *out = v->AsString();
  }
  if (id.empty()) return;
  if (type != "tool_completed" && type != "mcp_tool_call_completed") return;
  if (!outcome.empty()) {
    idx.toolStatus[id] = outcome;
    if (outcome == "error") idx.toolError.insert(id);
  }
  const std::string t = NormalizeTime(ts);
  if (!t.empty() && !idx.toolTime.count(id)) idx.toolTime[id] = t;
}

}  // namespace

std::string SessionIndex::AgentTimeAt(int64_t i) const { return At(agentTime, i); }
std::string SessionIndex::AgentPromptAt(int64_t i) const { return At(agentPrompt, i); }
std::string SessionIndex::ThoughtTimeAt(int64_t i) const { return At(thoughtTime, i); }
std::string SessionIndex::UserTimeAtOrdinal(int64_t i) const { return At(userTimes, i); }
std::string SessionIndex::UserTimeForPrompt(int64_t index) const {
  auto it = userTime.find(index);
  return it == userTime.end() ? std::string() : it->second;
}

std::string IsoFromMillis(int64_t ms, int64_t secs) {
  if (ms > 0) return FormatUTCMillis(ms * 1000000);
  if (secs > 0) return FormatUTCMillis(secs * 1000000000);
  return {};
}

SessionIndex BuildSessionIndex(const std::string& session_dir, int64_t* bytes) {
  SessionIndex idx;
  for (const char* name : {"updates.jsonl", "events.jsonl"}) {
    const bool updates = std::string_view(name) == "updates.jsonl";
    const std::string path = spi::JoinPath(session_dir, name);
    auto err = VisitJSONLines(path, kMaxLineBytes, nullptr, bytes, [&](std::string_view line, Value& v) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      (updates ? idx.rawUpdates : idx.rawEvents).push_back(std::move(text));
      if (updates) {
        IndexUpdate(idx, v);
      } else {
        IndexEvent(idx, v);
      }
      return true;
    });
    if (err) log::Warn("Failed to read Grok sidecar", {{"path", path}, {"error", err}});
  }
  return idx;
}

}  // namespace vellumark::providers::grokbuild
