// The chat file's own JSON decoder (jsondecode.cpp): the text of a chat
// file or logs.json decoded whole into records, and the text of content
// values. The files themselves are read by transcript.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/geminicli/records.h"

namespace vellumark::providers::geminicli {

// A chat file's text as one record (no FilePath).
core::Result<GeminiSession> ParseSessionJSON(std::string_view json);

// A chat file's or logs.json's bytes, padded by kit::kJSONPadding, decoded
// whole. `release` is called once the bytes are no longer needed, before
// the record is built, so both are not held at once.
core::Result<GeminiSession> DecodeSession(const char* data, size_t size, const std::function<void()>& release);
core::Result<std::vector<GeminiLogEntry>> DecodeLogEntries(const char* data, size_t size);

// Plain text of a message content value in any of its shapes.
std::string DecodeContent(std::string_view raw);
std::string MsgContent(const GeminiMessage& m);
// Text of a tool's result display (a string, or fileDiff/output of an object).
std::string ResultDisplayString(std::string_view raw);

// Compact JSON of a decoded value with sorted keys and HTML escaping, the
// form every re-encoded value of a chat file takes.
std::string CompactSorted(const encoding::Value& v);

}  // namespace vellumark::providers::geminicli
