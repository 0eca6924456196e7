// Reading a Gemini project directory (parser.cpp): chat files grouped by
// their short id, read (transcript.h), merged into one record per session,
// given their logs.json entries, sorted and trimmed of leading warm-up input.
// Nothing is cached: every call reads the files again, whole, one session at
// a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/geminicli/jsondecode.h"
#include "pkg/providers/geminicli/records.h"
#include "pkg/providers/geminicli/transcript.h"

namespace vellumark::providers::geminicli {

// What a scan of a chats directory passed over.
struct ScanStats {
  int groups = 0;          // sessions (short ids) found
  int skipped_files = 0;   // chat files whose name carries no short id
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

// The chat files of a project directory grouped by their short id, with the
// project's logs.json entries.
struct ChatGroups {
  std::string project_dir;
  // Whether the chats directory exists (a missing one holds no sessions).
  bool exists = false;
  // Short ids in the order of their first file name, and their files.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> files;
  std::map<std::string, std::vector<GeminiLogEntry>> logs;
  // Entries of the chats directory.
  int entries = 0;
  ScanStats stats;
};

// Lists and groups the chat files of a project directory. A listing failure
// is "failed to read chats directory: ...".
core::Result<ChatGroups> GroupChatFiles(const std::string& project_dir);
// One group merged, given its logs, normalised; a failure is logged.
core::Result<GeminiSession> ReadChatGroup(const ChatGroups& groups, const std::string& short_id);
// Every group read in turn and handed to visit, with the closing line.
void ReadChatGroups(const ChatGroups& groups, const std::function<void(GeminiSession&&)>& visit);
// The closing line of a pass over the groups, of which `failures` could not
// be read.
void LogScanCompleted(const ChatGroups& groups, int failures);

}  // namespace vellumark::providers::geminicli
