// Reading one Grok Build session directory: the summary, the transcript
// records, the side-file index (times, statuses, usage) and the subagent
// descriptions; listing the sessions of a group directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/kit/jsonrecord.h"

namespace vellumark::providers::grokbuild {

inline constexpr size_t kMaxLineBytes = 64u << 20;
// summary.json and meta.json are read whole: larger ones count as
// undecodable.
inline constexpr int64_t kMaxSideFileBytes = 64 << 20;

struct GrokToolCall {
  std::string id, name, arguments;
  // The decoded arguments: an object, or {"arguments": raw} when they are
  // not one; null when blank.
  encoding::Value Args() const;
};

struct GrokBackendSource {
  std::string type, url;
};
struct GrokBackendAct {
  std::string type, query, url, pattern;
  std::vector<GrokBackendSource> sources;
};
struct GrokBackendKind {
  std::string tool_type, name, input, call_id, id, status;
  std::optional<GrokBackendAct> action;
};

struct GrokRecord {
  std::string type;
  encoding::Value content;
  bool synthetic = false;  // synthetic_reason present and not null
  std::optional<int64_t> prompt_index;
  std::string model_id, tool_call_id, id;
  std::vector<GrokToolCall> tool_calls;
  std::vector<std::string> summary_texts;
  std::optional<GrokBackendKind> kind;
  std::string Raw;

  std::string TextContent() const;
  // Whether the record becomes a message of the session model.
  bool MakesMessage() const;
  // The prompt inside <user_query>…</user_query>; nullopt when this is no
  // real prompt.
  std::optional<std::string> UserQuery() const;
  std::string ThoughtContent() const;
};

struct GrokSubagentMeta {
  std::string subagent_id, child_session_id, subagent_type, description, prompt, status;
  int64_t duration_ms = 0, tool_calls = 0, turns = 0;
  std::string Raw{};
};

struct GrokUsage {
  int64_t InputTokens = 0, OutputTokens = 0, CachedReadTokens = 0, ReasoningTokens = 0;
};

// Times, statuses and usage from updates.jsonl and events.jsonl.
struct SessionIndex {
  std::vector<std::string> rawUpdates, rawEvents;
  std::map<int64_t, std::string> userTime;
  std::vector<std::string> userTimes;
  std::set<std::string> unindexedPrompts;
  std::vector<std::string> agentTime, agentPrompt, thoughtTime;
  std::map<std::string, std::string> toolTime, toolStatus;
  std::set<std::string> toolError;
  std::map<std::string, GrokUsage> usage;

  std::string AgentTimeAt(int64_t i) const;
  std::string AgentPromptAt(int64_t i) const;
  std::string ThoughtTimeAt(int64_t i) const;
  std::string UserTimeAtOrdinal(int64_t i) const;
  std::string UserTimeForPrompt(int64_t index) const;
};

struct GrokSummaryInfo {
  bool decoded = false;
  std::string id, cwd, generated_title, session_summary, created_at, updated_at, session_kind;
  std::string Raw;
};

using kit::ReadStats;

struct GrokSession {
  std::string ID, Dir, Cwd, CreatedAt, UpdatedAt, Title, Kind;
  std::string RawSummary;
  std::vector<GrokRecord> Records;
  SessionIndex Index;
  std::map<std::string, GrokSubagentMeta> Subagents;
  ReadStats stats;
  // Bytes read from the session's files (benchmarks).
  int64_t bytesRead = 0;

  bool IsSubagent() const { return Kind == "subagent"; }
  std::string FirstUserQuery() const;
};

// Walks a JSONL file: oversized, blank and malformed lines are skipped (the
// first and last with a warning, counted in stats); visit answers false to
// stop. A missing file yields nothing.
core::Error VisitJSONLines(const std::string& path, size_t cap, ReadStats* stats, int64_t* bytes,
                           const std::function<bool(std::string_view line, encoding::Value& parsed)>& visit);
// The same without a generic tree: the record as read (valid during visit).
core::Error VisitJSONNodes(const std::string& path, size_t cap, ReadStats* stats, int64_t* bytes,
                           const std::function<bool(std::string_view line, const kit::JSONNode& record)>& visit);

std::optional<GrokRecord> DecodeRecord(std::string_view line, std::string* err);
std::optional<GrokRecord> DecodeRecord(encoding::Value& parsed, std::string* err);
// nullopt when summary.json is missing; an error when it cannot be read.
core::Result<std::optional<GrokSummaryInfo>> ReadSummary(const std::string& path);
std::map<std::string, GrokSubagentMeta> ReadSubagentMeta(const std::string& subagents_dir);
// keep_raw: whether rawUpdates and rawEvents are filled.
SessionIndex BuildSessionIndex(const std::string& session_dir, int64_t* bytes = nullptr, bool keep_raw = true);
std::string IsoFromMillis(int64_t ms, int64_t secs);

// What a full read keeps besides the model's inputs: the records' lines
// (raw data) and the side files' lines (debug files only).
struct ReadOptions {
  bool record_raw = true;
  bool side_raw = true;
  // Only whether the session has anything to show: the transcript is read
  // up to the first record that makes a message (the one record kept), the
  // side files not at all.
  bool probe = false;
};

core::Result<GrokSession> ParseSessionDir(const std::string& dir, bool first_query_only, ReadOptions options = {});
// The listable sessions of a group directory, newest first; one that cannot
// be read is skipped with a warning.
core::Result<std::vector<GrokSession>> FindSessions(const std::string& group_dir, bool first_query_only);
// The session directories of a group directory, in name order (a missing
// group lists none).
core::Result<std::vector<std::string>> ListSessionDirs(const std::string& group_dir);
// One listed session directory read; none for anything but a directory, a
// session that cannot be read (warned), a subagent's or an empty one.
std::optional<GrokSession> ReadListedSession(const std::string& dir, bool first_query_only, ReadOptions options);

}  // namespace vellumark::providers::grokbuild
