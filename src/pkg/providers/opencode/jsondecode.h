// An OpenCode message record's JSON document to its fields: a strict fast
// reader straight from the parsed document, and the tree decoder it falls
// back to (which also words the error). Used by the builder only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/kit/jsonrecord.h"
#include "pkg/providers/opencode/transcript.h"

namespace vellumark::providers::opencode {

struct RecordTime {
  int64_t Created = 0;
  int64_t Completed = 0;
};
struct Attachment {
  std::string Name, Mime, Description;
};
struct ModelRef {
  std::string ID, ProviderID, Variant;
};
struct StructuredError {
  bool Present = false;
  std::string Type, Message;
  int64_t Status = 0;
};
struct TokenUsage {
  bool Present = false;
  double Input = 0, Output = 0, Reasoning = 0, CacheRead = 0, CacheWrite = 0;
};
struct ToolContent {
  std::string Type, Text, URI, Mime, Name;
};
struct ToolState {
  std::string Status;
  encoding::Value Input;
  std::vector<ToolContent> Content;
  StructuredError Error;
  encoding::Value Metadata;
};
struct ContentPart {
  std::string Type, Text, ID, Name;
  std::optional<ToolState> State;
  std::optional<RecordTime> Time;
};
struct NativeMessage {
  RecordTime Time;
  std::string Text;
  std::vector<Attachment> Files;
  std::vector<std::string> Agents;
  ModelRef Model;
  std::vector<ContentPart> Content;
  StructuredError Error;
  TokenUsage Tokens;
  std::string Command, Status;
  encoding::Value Exit;
  bool HasOutput = false;
  std::string OutputText;
  bool OutputTruncated = false;
  std::string Reason, Summary;
};

core::Error DecodeNative(std::string_view data, NativeMessage& m);
core::Error DecodeRecord(const MessageRecord& r, NativeMessage& m);

// Reads a document kit::ParseStrictJSON parsed (root, and its text);
// false sends it to the tree decoder (with m reset).
bool DecodeParsed(const kit::JSONNode& root, std::string_view text, NativeMessage& m);

}  // namespace vellumark::providers::opencode
