// Reading one Qwen Code chat file: its records (oversized, blank and broken
// lines skipped and counted), the session values gathered on the way (ID,
// times, working directory, version, first real prompt), and discovery of
// a project's chats.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::qwencode {

inline constexpr size_t kMaxLineBytes = 64u << 20;

struct QwenFunctionCall {
  std::string id, name;
  encoding::Value args;  // object or null
};
struct QwenFunctionResponse {
  std::string id, name;
  encoding::Value response;  // object or null
};

struct QwenPart {
  std::optional<std::string> inlineMime;  // inlineData.mimeType
  std::optional<std::pair<std::string, std::string>> fileData;  // fileUri, mimeType
  std::string text;
  bool thought = false;
  std::optional<QwenFunctionCall> functionCall;
  std::optional<QwenFunctionResponse> functionResponse;
  // Its text, else an attachment label; "" for calls and responses.
  std::string DisplayText() const;
};

struct QwenMessage {
  std::string role;
  std::vector<QwenPart> parts;
};

struct QwenUsageMetadata {
  int64_t promptTokenCount = 0, candidatesTokenCount = 0, thoughtsTokenCount = 0, cachedContentTokenCount = 0,
          totalTokenCount = 0;
};

struct QwenToolCallResult {
  std::string callId, status;
  encoding::Value resultDisplay;
  bool hasResultDisplay = false;
  std::string errorType, executionStatus;
};

struct QwenRecord {
  // The line as read, within the session's raw bytes (full reads only).
  size_t rawOffset = 0, rawLength = 0;
  std::string uuid, parentUuid, sessionId, timestamp, type, subtype, provenance, cwd, version, gitBranch, model;
  std::optional<QwenMessage> message;
  std::optional<QwenUsageMetadata> usageMetadata;
  std::optional<QwenToolCallResult> toolCallResult;

  bool IsRealUserTurn() const { return type == "user" && (provenance.empty() || provenance == "real_user"); }
  // Display texts of the non-thought parts, joined with "\n".
  std::string TextContent() const;
};

using kit::ReadStats;

struct QwenSession {
  std::string ID;
  std::string FilePath;
  std::vector<QwenRecord> Records;
  // The lines of the records one after the other, as read (full reads).
  std::string Raw;
  std::string StartTime, LastUpdated, Cwd, Version, FirstUserText;
  ReadStats stats;

  std::string FirstRealUserText() const;
  std::string RawTranscript() const;
  std::string_view RawRecord(const QwenRecord& r) const { return std::string_view(Raw).substr(r.rawOffset, r.rawLength); }
};

// Decodes one trimmed line; an error text when it is not a record.
std::optional<QwenRecord> DecodeRecord(std::string_view line, std::string* err);

// Reads a chat file; metadata_only keeps no records.
core::Result<QwenSession> ParseSessionFile(const std::string& path, bool metadata_only = false);

// The chat files of a project directory in name order; none when its chats
// directory does not exist.
core::Result<std::vector<std::string>> ChatFiles(const std::string& project_dir);
// One chat read; none (logged) when it cannot be read (`failed` set) or
// holds no real user text.
std::optional<QwenSession> ReadChat(const std::string& path, bool metadata_only, bool* failed);
// The listable sessions of a project directory, newest first.
core::Result<std::vector<QwenSession>> FindSessions(const std::string& project_dir, bool metadata_only,
                                                    const spi::ProgressCallback& progress);

// The text shown for a tool call's resultDisplay.
std::string ResultDisplayString(const encoding::Value& v);

}  // namespace vellumark::providers::qwencode
