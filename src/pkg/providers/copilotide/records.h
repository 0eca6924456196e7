// The records of a Copilot chat as the editor writes them: the chat session
// (composer) with its requests and results, and the editing state; decoded
// from the JSON tree and written back with the editor's omission rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::providers::copilotide {

struct VSCodeUri {
  std::string Scheme, Path, FsPath;
  // The local path when there is one, else the URI path.
  const std::string& LocalPath() const { return FsPath.empty() ? Path : FsPath; }
};

struct VSCodeToolCallInfo {
  std::string ID, Name, Arguments;
};
struct VSCodeToolCallRound {
  std::string Response;
  std::optional<std::vector<VSCodeToolCallInfo>> ToolCalls;
};
struct VSCodeToolCallContent {
  std::optional<encoding::Value> Value;
};
struct VSCodeToolCallResult {
  std::vector<VSCodeToolCallContent> Content;
};
struct VSCodeMetadataMessage {
  std::string Role, Content;
};
struct VSCodeResultMetadata {
  std::vector<VSCodeToolCallRound> ToolCallRounds;
  std::map<std::string, VSCodeToolCallResult> ToolCallResults;
  std::vector<VSCodeMetadataMessage> Messages;
};
struct VSCodeResult {
  VSCodeResultMetadata Metadata;
  int64_t FirstProgress = 0, TotalElapsed = 0;
};
struct VSCodeMessage {
  std::string Text;
  std::vector<std::string> PartKinds;
};
struct VSCodeRequestBlock {
  std::string RequestID;
  int64_t Timestamp = 0;
  VSCodeMessage Message;
  std::optional<std::vector<encoding::Value>> Response;  // raw items
  VSCodeResult Result;
  std::string ModelID;
};
struct VSCodeComposer {
  std::string Host;
  std::string SessionID;
  std::string Name;
  std::string CustomTitle;
  int64_t Version = 0;
  std::string RequesterUsername, ResponderUsername;
  int64_t CreationDate = 0, LastMessageDate = 0;
  std::string InitialLocation;
  bool IsImported = false;
  std::optional<std::vector<VSCodeRequestBlock>> Requests;

  size_t RequestCount() const { return Requests ? Requests->size() : 0; }
};

struct VSCodeOperation {
  std::string Type;
  std::optional<VSCodeUri> Uri;
  size_t EditCount = 0;
};
struct VSCodeStateFile {
  int64_t Version = 0;
  std::string SessionID;
  std::optional<encoding::Value> RecentSnapshot, PendingSnapshot;
  // Present when the file has a timeline object.
  std::optional<std::vector<VSCodeOperation>> Timeline;
};

core::Result<VSCodeComposer> DecodeComposer(const encoding::Value& v);
// Decodes a tree the caller gives up: responses and results are moved out.
core::Result<VSCodeComposer> DecodeComposerFrom(encoding::Value& v);
core::Result<VSCodeStateFile> DecodeStateFile(const encoding::Value& v);
core::Result<VSCodeUri> DecodeUri(const encoding::Value& v);
// The record with the editor's omission rules; `indent` 0 is compact.
std::string EncodeComposer(const VSCodeComposer& c, int indent = 0);

// The JSON type of a value as decode errors name it, and the error of a
// value of the wrong type (shared with the replay of a .jsonl log).
std::string ValueTypeName(const encoding::Value& v);
core::Error TypeError(const encoding::Value& v, std::string_view what);

}  // namespace vellumark::providers::copilotide
