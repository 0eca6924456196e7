// The records of a Gemini CLI chat file and of logs.json, as read. Lists and
// records that the file left out stay absent (raw data writes them as null).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.h"

namespace vellumark::providers::geminicli {

struct GeminiThought {
  std::string Subject;
  std::string Description;
  std::string Timestamp;
};

struct GeminiTokens {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Cached = 0;
  int64_t Thoughts = 0;
  int64_t Tool = 0;
  int64_t Total = 0;
};

struct GeminiFunctionResponse {
  std::string ID;
  std::string Name;
  encoding::Value Response;  // null when absent
};

struct GeminiToolResult {
  std::optional<GeminiFunctionResponse> FunctionResponse;
};

struct GeminiToolCall {
  std::string ID;
  std::string Name;
  encoding::Value Args;  // object, or null when absent
  std::optional<std::vector<GeminiToolResult>> Result;
  std::string Status;
  std::string Timestamp;
  std::string ResultDisplay;  // raw JSON text of the value, "" when absent
  std::string DisplayName;
  std::string Description;
  bool RenderOutputAsMarkdown = false;
};

struct GeminiMessage {
  std::string ID;
  std::string Timestamp;
  std::string Type;
  std::string Content;  // raw JSON text of the value, "" when absent
  std::optional<std::vector<GeminiToolCall>> ToolCalls;
  std::optional<std::vector<GeminiThought>> Thoughts;
  std::string Model;
  std::optional<GeminiTokens> Tokens;
};

struct GeminiLogEntry {
  std::string SessionID;
  int64_t MessageID = 0;
  std::string Type;
  std::string Message;
  std::string Timestamp;
};

struct GeminiSession {
  std::string ID;
  std::string ProjectHash;
  std::string StartTime;
  std::string LastUpdated;
  std::optional<std::vector<GeminiMessage>> Messages;
  std::string FilePath;
  std::vector<GeminiLogEntry> Logs;

  bool HasMessages() const { return Messages && !Messages->empty(); }
  // The log entries whose text equals the given text after trimming and
  // lower-casing; the index is built on the first call and never rebuilt.
  std::vector<GeminiLogEntry> LogsForMessage(std::string_view text) const;

 private:
  mutable std::shared_ptr<std::map<std::string, std::vector<GeminiLogEntry>>> log_index_;
};

// The lookup key of a logs.json message: trimmed, ASCII letters lower-cased.
std::string NormalizeLogKey(std::string_view text);

// The record with the keys of the chat file (raw data of a delivery).
std::string SessionRawJSON(const GeminiSession& s);
// Writers of the chat-file forms of tool calls, thoughts and tokens.
encoding::Value ToolCallsValue(const std::optional<std::vector<GeminiToolCall>>& calls);
encoding::Value ThoughtsValue(const std::optional<std::vector<GeminiThought>>& thoughts);
encoding::Value TokensValue(const std::optional<GeminiTokens>& tokens);
encoding::Value LogEntryValue(const GeminiLogEntry& e);

}  // namespace vellumark::providers::geminicli
