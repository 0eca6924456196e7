// Reading a chat file or logs.json (transcript.cpp): the file read whole,
// within its size limit, and decoded by jsondecode.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/geminicli/records.h"

namespace vellumark::providers::geminicli {

// One chat file, read whole. Errors: "failed to read file: ...",
// "failed to parse JSON: ...".
core::Result<GeminiSession> ParseSessionFile(const std::string& path);

// logs.json of the project directory by session ID; empty on any problem.
std::map<std::string, std::vector<GeminiLogEntry>> ReadGeminiLogs(const std::string& project_dir);

}  // namespace vellumark::providers::geminicli
