// The chat file's own JSON decoder (jsondecode.cpp): one chat file or
// logs.json read whole into records, and the text of content values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/geminicli/records.h"

namespace vellumark::providers::geminicli {

// One chat file, read whole. Errors: "failed to read file: ...",
// "failed to parse JSON: ...".
core::Result<GeminiSession> ParseSessionFile(const std::string& path);
// A chat file's text as one record (no FilePath).
core::Result<GeminiSession> ParseSessionJSON(std::string_view json);

// logs.json of the project directory by session ID; empty on any problem.
std::map<std::string, std::vector<GeminiLogEntry>> ReadGeminiLogs(const std::string& project_dir);

// Plain text of a message content value in any of its shapes.
std::string DecodeContent(std::string_view raw);
std::string MsgContent(const GeminiMessage& m);
// Text of a tool's result display (a string, or fileDiff/output of an object).
std::string ResultDisplayString(std::string_view raw);

// Compact JSON of a decoded value with sorted keys and HTML escaping, the
// form every re-encoded value of a chat file takes.
std::string CompactSorted(const encoding::Value& v);

}  // namespace vellumark::providers::geminicli
