// Reading a Gemini project directory: chat files grouped by their short id,
// parsed, merged into one record per session, given their logs.json entries,
// sorted and trimmed of leading warm-up input. Nothing is cached: every call
// reads the files again, whole, one session at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/geminicli/records.h"

namespace vellumark::providers::geminicli {

// What a scan of a chats directory passed over.
struct ScanStats {
  int groups = 0;          // sessions (short ids) found
  int skipped_files = 0;   // chat files whose name carries no short id
  int parse_failures = 0;  // groups of which no file could be read
  // Chat files in the newer JSONL form ("session-*.jsonl"), which this
  // reader does not read.
  int jsonl_chats = 0;
};

// The short id of a chat file name ("" when it is not one).
std::string ExtractSessionIDFromFilename(std::string_view name);
// True for a chat file of the newer JSONL form.
bool IsJSONLChatFileName(std::string_view name);

// One chat file, read whole. Errors: "failed to read file: ...",
// "failed to parse JSON: ...".
core::Result<GeminiSession> ParseSessionFile(const std::string& path);
// A chat file's text as one record (no FilePath).
core::Result<GeminiSession> ParseSessionJSON(std::string_view json);
// The files of one short id merged into one record.
core::Result<GeminiSession> ParseAndMergeSessionFiles(const std::string& short_id,
                                                      const std::vector<std::string>& paths);

// logs.json of the project directory by session ID; empty on any problem.
std::map<std::string, std::vector<GeminiLogEntry>> ReadGeminiLogs(const std::string& project_dir);

// Sorts the messages by timestamp (stable) and drops leading warm-up input.
void NormalizeGeminiSession(GeminiSession& session);
std::vector<GeminiMessage> TrimWarmupMessages(std::vector<GeminiMessage> messages);
std::string NormalizeLogKey(std::string_view text);

// Calls visit with each session of the project directory (merged,
// normalised, logs attached), group by group in file-name order. A missing
// chats directory gives none; a listing failure is
// "failed to read chats directory: ...".
// progress, when given, is called after each session (read or not) with
// (sessions handled, sessions found).
core::Error VisitSessions(const std::string& project_dir, const std::function<void(GeminiSession&&)>& visit,
                          ScanStats* stats = nullptr, const std::function<void(int, int)>& progress = nullptr);
// VisitSessions collected and sorted by lastUpdated, newest first.
core::Result<std::vector<GeminiSession>> FindSessions(const std::string& project_dir, ScanStats* stats = nullptr);

// Plain text of a message content value in any of its shapes.
std::string DecodeContent(std::string_view raw);
std::string MsgContent(const GeminiMessage& m);
// Text of a tool's result display (a string, or fileDiff/output of an object).
std::string ResultDisplayString(std::string_view raw);

// Compact JSON of a decoded value with sorted keys and HTML escaping, the
// form every re-encoded value of a chat file takes.
std::string CompactSorted(const encoding::Value& v);

// The record with the keys of the chat file (raw data of a delivery).
std::string SessionRawJSON(const GeminiSession& s);
// Writers of the chat-file forms of tool calls, thoughts and tokens.
encoding::Value ToolCallsValue(const std::optional<std::vector<GeminiToolCall>>& calls);
encoding::Value ThoughtsValue(const std::optional<std::vector<GeminiThought>>& thoughts);
encoding::Value TokensValue(const std::optional<GeminiTokens>& tokens);
encoding::Value LogEntryValue(const GeminiLogEntry& e);

}  // namespace vellumark::providers::geminicli
