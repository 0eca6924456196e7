// The Cursor editor's records as its state databases hold them: composers
// (conversations), bubbles (messages), header pages and tool calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::providers::cursoride {

struct BubbleConversation {  // one tool call
  int64_t Tool = 0;
  std::string Name, RawArgs, Params, Result, Status, Error;
  encoding::Value AdditionalData;  // object or null
  std::string UserDecision;
};

struct TimingInfo {
  double ClientStartTime = 0, ClientRpcSendTime = 0, ClientSettleTime = 0, ClientEndTime = 0;
};

struct ComposerConversation {  // one bubble
  std::string BubbleID;
  int64_t Type = 0;
  std::string Text;
  std::optional<std::string> Thinking;  // ThinkingData.text
  int64_t CapabilityType = 0;
  int64_t UnifiedMode = 0;
  std::optional<TimingInfo> Timing;
  std::optional<BubbleConversation> ToolFormerData;
  std::optional<std::string> ModelInfo;  // modelName
};

struct BubbleGrouping {
  bool IsRenderable = false;
  bool HasText = false;
};

struct ComposerConversationHeader {
  std::string BubbleID;
  int64_t Type = 0;
  std::optional<BubbleGrouping> Grouping;
  int64_t ContentHeightHint = 0;
  std::string CreatedAt;
};

struct CapabilityData {
  std::string CustomInstructions;
  encoding::Value BubbleDataMap;  // absent when null
  bool HasBubbleDataMap = false;
  std::string Result;
  std::optional<std::map<std::string, BubbleConversation>> ParsedBubbleMap;  // never in JSON
};

struct Capability {
  int64_t Type = 0;
  CapabilityData Data;
};

struct ComposerWorkspaceIdentifier {
  std::string ID;
  std::optional<std::string> FsPath;  // uri.fsPath; nullopt when uri absent
};

struct ComposerData {
  std::string ComposerID;
  std::string Name;
  int64_t Version = 0;
  std::vector<ComposerConversation> Conversation;
  std::optional<std::vector<ComposerConversationHeader>> FullConversationHeadersOnly;
  std::vector<Capability> Capabilities;
  std::optional<std::string> ModelConfig;  // modelName
  int64_t CreatedAt = 0;
  int64_t LastUpdatedAt = 0;
  std::optional<ComposerWorkspaceIdentifier> WorkspaceIdentifier;

  bool HasHeaders() const { return FullConversationHeadersOnly && !FullConversationHeadersOnly->empty(); }
};

// Strict decoding: a member of the wrong JSON type fails the whole record.
core::Result<ComposerData> DecodeComposerData(std::string_view json);
core::Result<ComposerConversation> DecodeConversation(std::string_view json);
core::Result<std::vector<ComposerConversationHeader>> DecodeHeaderPage(std::string_view json);
core::Result<BubbleConversation> DecodeBubbleConversation(const encoding::Value& v);

// Compact JSON with the editor's keys, empty members left out as the editor
// leaves them out, <, > and & escaped.
std::string EncodeComposerData(const ComposerData& c);
std::string EncodeConversation(const ComposerConversation& b);
void EncodeHeader(encoding::Writer& w, const ComposerConversationHeader& h);

}  // namespace vellumark::providers::cursoride
