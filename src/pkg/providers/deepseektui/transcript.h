// How one DeepSeek TUI session file is read: the whole pretty-printed JSON
// file decoded into its record, straight from the parser where it can
// (jsondecode.cpp), else through the generic JSON tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::providers::deepseektui {

struct DsContentPart {
  std::string type;
  std::string text;
  std::string thinking;
  std::string name;
  std::string id;
  encoding::Value input;  // object or null
  std::string content;
  std::string tool_use_id;
};

struct DsMessage {
  std::string role;
  std::vector<DsContentPart> content;
};

struct DsMetadata {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  int64_t message_count = 0;
  int64_t total_tokens = 0;
  std::string model;
  std::string workspace;
  std::string mode;
};

struct DsSession {
  int64_t schema_version = 0;
  DsMetadata metadata;
  std::vector<DsMessage> messages;
  std::string system_prompt;
  std::string raw;  // the file's text, only when asked for
};

core::Result<DsSession> ParseSessionFile(const std::string& path, bool keep_raw);
// Decodes the text of one session file.
core::Result<DsSession> DecodeSession(std::string_view text);
// The same through the generic JSON tree: the reference for every file the
// direct decoder leaves to it.
core::Result<DsSession> DecodeSessionTree(std::string_view text);
// Zero bytes the direct decoder needs after the text.
inline constexpr size_t kDecodePadding = 64;
// A buffer kept between files larger than this is given back.
inline constexpr size_t kKeepBuffer = 64u << 20;
// The direct decoder: false (out untouched) when the text is left to
// DecodeSessionTree. `capacity` bytes are readable from data, at least
// size + kDecodePadding.
bool DecodeSessionFast(const char* data, size_t size, size_t capacity, DsSession& out);

}  // namespace vellumark::providers::deepseektui
