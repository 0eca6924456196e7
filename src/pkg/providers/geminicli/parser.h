// Reading a Gemini project directory (parser.cpp): chat files grouped by
// their short id, parsed (jsondecode.h), merged into one record per session,
// given their logs.json entries, sorted and trimmed of leading warm-up input.
// Nothing is cached: every call reads the files again, whole, one session at
// a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/geminicli/jsondecode.h"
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

// The files of one short id merged into one record.
core::Result<GeminiSession> ParseAndMergeSessionFiles(const std::string& short_id,
                                                      const std::vector<std::string>& paths);

// Sorts the messages by timestamp (stable) and drops leading warm-up input.
void NormalizeGeminiSession(GeminiSession& session);
std::vector<GeminiMessage> TrimWarmupMessages(std::vector<GeminiMessage> messages);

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

}  // namespace vellumark::providers::geminicli
