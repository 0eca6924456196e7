// Reading one Muse Code session log: the envelope of every line, the
// metadata that names the workspace, model and version, and the seven kinds
// of run events that the builder turns into exchanges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::providers::musecode {

inline constexpr size_t kMaxLineBytes = 64u << 20;

struct MuseToolCall {
  std::string id, call_id, name, args;
};
struct MuseToolResult {
  int64_t tool_call_index = 0;
  std::string tool_call_id, text;
};
struct MuseUsage {
  int64_t input_tokens = 0, output_tokens = 0, cached_tokens = 0, cache_write_tokens = 0, cache_read_tokens = 0,
          reasoning_tokens = 0;
};

struct MuseEvent {
  std::string kind, prompt, message_id, text, batch_id, finish_reason, model, terminal;
  std::vector<MuseToolCall> tool_calls;
  std::vector<MuseToolResult> results;
  std::optional<MuseUsage> usage;
  int64_t duration_ms = 0, turn_duration_ms = 0, time_to_first_token_ms = 0;
};

struct MuseConversationEvent {
  std::string RecordID, RunID, Timestamp;
  MuseEvent Event;
  const std::string& Kind() const { return Event.kind; }
};

// The decoded lines of a log as read, held in one buffer: their
// concatenation is the session's raw data.
struct RawLines {
  std::string bytes;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  void Add(std::string_view line) {
    bytes.append(line);
    ends.push_back(bytes.size());
  }
  std::vector<std::string_view> Views() const;
};

struct MuseSession {
  std::string ID, FilePath, WorkspaceRoot, ProviderID, ModelID, Version, StartTime, LastUpdated;
  std::vector<MuseConversationEvent> Events;
  RawLines RawRecords;
  int64_t ForeignStreamRecords = 0;
  int64_t SkippedLines = 0;  // oversized, malformed or undecodable: the line reader's count
  int64_t BytesRead = 0;

  std::string FirstUserPrompt() const;
  // Whether the ID may name files, index rows and the agent's resume
  // argument (it can come from a record inside the file).
  bool SafeID() const;
};

// keep_raw: whether RawRecords is filled (only raw data and debug files
// need it).
// How much of a log a read needs; the values read are those of a whole
// read as far as the purpose goes.
enum class ReadUntil {
  kEnd,
  // Whether the session has events: up to the first one, once the ID is
  // known.
  kFirstEvent,
  // Listing (ID, start time, first prompt, workspace root): up to the first
  // prompt, once the ID and the workspace root are known.
  kFirstPrompt,
};

core::Result<MuseSession> ParseSessionFile(const std::string& path, bool keep_raw = true,
                                           ReadUntil until = ReadUntil::kEnd);

}  // namespace vellumark::providers::musecode
