// The side files' index: updates.jsonl and events.jsonl give the times,
// tool outcomes and token usage that the transcript lacks.
#include <cmath>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/grokbuild/transcript.h"
#include "pkg/kit/jsonrecord.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::grokbuild {

using encoding::Value;

namespace {

// An index below zero or past the end gives an empty string, so a caller can ask for the time of a
// message that the side files never recorded.
std::string At(const std::vector<std::string>& v, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(v.size())) return {};
  return v[static_cast<size_t>(i)];
}

using kit::JSONNode;

// A number member truncated toward zero; 0 when missing or not a number.
int64_t Count(const JSONNode& obj, std::string_view key) {
  const JSONNode v = obj.Find(key);
  if (!v.IsNumber()) return 0;
  return encoding::SaturatingInt(v.AsDouble());
}

std::string StrOf(const JSONNode& v) { return v.IsString() ? std::string(v.AsString()) : std::string(); }

// Checks the whole envelope before touching the index: a timestamp, agentTimestampMs or promptId
// of the wrong type drops the line, while a null one leaves 0 or an empty string. What is stored
// then depends on the sessionUpdate kind, and other kinds are ignored.
void IndexUpdate(SessionIndex& idx, const JSONNode& line) {
  if (!line.IsObject()) return;
  const JSONNode params = line.Find("params");
  if (!params.IsObject()) return;
  const JSONNode update = params.Find("update");
  if (!update.IsObject()) return;
  int64_t secs = 0, ms = 0;
  std::string prompt_id;
  if (const JSONNode ts = line.Find("timestamp"); ts.IsNumber()) {
    if (!ts.IsIntegral()) return;
    secs = ts.AsInt();
  } else if (!ts.IsNull()) {
    return;
  }
  if (const JSONNode meta = params.Find("_meta"); !meta.IsNull()) {
    if (!meta.IsObject()) return;
    if (const JSONNode a = meta.Find("agentTimestampMs"); !a.IsNull()) {
      if (!a.IsNumber() || !a.IsIntegral()) return;
      ms = a.AsInt();
    }
    if (const JSONNode p = meta.Find("promptId"); !p.IsNull()) {
      if (!p.IsString()) return;
      prompt_id = p.AsString();
    }
  }
  const std::string_view kind = update.Find("sessionUpdate").AsString();
  // Only what is kept needs its time as text.
  if (kind == "tool_call") {
    std::string id = StrOf(update.Find("toolCallId"));
    // The first tool_call for an id sets its time; repeats are ignored.
    if (id.empty() || idx.toolTime.count(id)) return;
    const std::string t = IsoFromMillis(ms, secs);
    if (!t.empty()) idx.toolTime[id] = t;
  } else if (kind == "tool_call_update") {
    std::string id = StrOf(update.Find("toolCallId")), status = StrOf(update.Find("status"));
    if (id.empty() || status.empty()) return;
    // Two statuses are renamed, "failed" to "error" and "completed" to "success"; others are
    // stored as they come. Each later update overwrites the one before, so the last status stands.
    if (status == "failed") status = "error";
    else if (status == "completed") status = "success";
    idx.toolStatus[id] = status;
  } else if (kind == "turn_completed") {
    const JSONNode u = update.Find("usage");
    std::string pid = StrOf(update.Find("prompt_id"));
    if (!u.IsObject() || pid.empty()) return;
    // A second turn_completed for the same prompt replaces these counts; they are not added up.
    idx.usage[pid] = GrokUsage{Count(u, "inputTokens"), Count(u, "outputTokens"), Count(u, "cachedReadTokens"),
                               Count(u, "reasoningTokens")};
  } else if (kind == "user_message_chunk") {
    const std::string t = IsoFromMillis(ms, secs);
    if (t.empty()) return;
    if (const JSONNode um = update.Find("_meta"); um.IsObject()) {
      const JSONNode pi = um.Find("promptIndex");
      if (pi.IsNumber()) {
        double d = pi.AsDouble();
        // Below 2^53 every whole number has an exact double, so the cast loses nothing. 3.0
        // becomes index 3, while 1.5, -1 and NaN fail the test and are handled as chunks without
        // an index.
        if (d >= 0 && d < 9007199254740992.0 && std::trunc(d) == d) {
          int64_t index = static_cast<int64_t>(d);
          // The first chunk of a prompt gives its time. The return also applies to repeats, so an
          // indexed prompt never adds an entry to the ordinal list below.
          if (!idx.userTime.count(index)) idx.userTime[index] = t;
          return;
        }
      }
    }
    // Several chunks with one promptId count as a single message, otherwise the ordinals would
    // shift. A chunk without a promptId cannot be matched and adds an entry of its own.
    if (!prompt_id.empty()) {
      if (idx.unindexedPrompts.count(prompt_id)) return;
      idx.unindexedPrompts.insert(prompt_id);
    }
    idx.userTimes.push_back(t);
  } else if (kind == "agent_message_chunk") {
    std::string t = IsoFromMillis(ms, secs);
    if (t.empty()) return;
    // Both vectors grow together, so one position names the time and the prompt of the same chunk.
    // A chunk without a time must add to neither.
    idx.agentTime.push_back(std::move(t));
    idx.agentPrompt.push_back(prompt_id);
  } else if (kind == "agent_thought_chunk") {
    std::string t = IsoFromMillis(ms, secs);
    if (!t.empty()) idx.thoughtTime.push_back(std::move(t));
  }
}

// Takes only completion events that carry a tool_call_id. A member of the wrong type drops the
// event before the index changes.
void IndexEvent(SessionIndex& idx, const JSONNode& line) {
  if (!line.IsObject()) return;
  std::string ts, type, id, outcome;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"ts", &ts}, {"type", &type}, {"tool_call_id", &id},
                          {"outcome", &outcome}}) {
    const JSONNode v = line.Find(key);
    if (v.IsNull()) continue;
    if (!v.IsString()) return;
    *out = v.AsString();
  }
  if (id.empty()) return;
  if (type != "tool_completed" && type != "mcp_tool_call_completed") return;
  if (!outcome.empty()) {
    // Replaces a status that IndexUpdate stored, because events.jsonl is read after updates.jsonl.
    idx.toolStatus[id] = outcome;
    if (outcome == "error") idx.toolError.insert(id);
  }
  const std::string t = NormalizeTime(ts);
  // This is the completion time, so it only fills in when no tool_call gave a time.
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
  // Milliseconds win when positive: ms 1500 with secs 9 gives 1.5 seconds after the epoch, ms 0
  // with secs 9 gives 9 seconds.
  if (ms > 0) return encoding::FormatEpoch(std::chrono::milliseconds(ms), {.millis = true});
  return encoding::FormatEpoch(std::chrono::seconds(secs), {.millis = true});
}

SessionIndex BuildSessionIndex(const std::string& session_dir, int64_t* bytes, bool keep_raw) {
  SessionIndex idx;
  // The order matters: events must come second, since their outcomes override statuses and their
  // times only fill gaps.
  for (const char* name : {"updates.jsonl", "events.jsonl"}) {
    const bool updates = std::string_view(name) == "updates.jsonl";
    const std::string path = kit::JoinPath(session_dir, name);
    auto err = VisitJSONNodes(path, kMaxLineBytes, nullptr, bytes, [&](std::string_view line, const JSONNode& v) {
      if (keep_raw) {
        line = core::TrimRightBytes(line, "\r\n");
        (updates ? idx.rawUpdates : idx.rawEvents).emplace_back(line);
      }
      if (updates) {
        IndexUpdate(idx, v);
      } else {
        IndexEvent(idx, v);
      }
      return true;
    });
    // A failed read is only logged; what was indexed up to then is kept and the next file is still
    // read.
    if (err) log::Warn("Failed to read Grok sidecar", {{"path", path}, {"error", err}});
  }
  return idx;
}

}  // namespace vellumark::providers::grokbuild
