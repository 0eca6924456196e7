// Where Copilot CLI keeps its sessions: the store root, the session
// listing and the listing summary (header and first prompt) of a log.
// Nothing else in the package touches the store directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/copilotcli/transcript.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::copilotcli {

inline constexpr const char* kEventsFile = "events.jsonl";

// One event log found on disk.
struct SessionFile {
  std::string SessionID;  // the name of the directory holding the log
  std::string Path;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
};

struct SessionSummary {
  SessionHeader Header;
  std::string Name;  // the first prompt as typed; "" when there is none
  std::optional<spi::SessionMetadata> Metadata(const std::string& session_id) const;
};

// COPILOT_HOME (trimmed, made absolute) or ~/.copilot.
core::Result<std::string> CopilotHome();
// <home>/session-state.
core::Result<std::string> SessionsRoot();
// Not empty, not "." or "..", no slash or backslash.
bool IsValidSessionID(std::string_view id);

// The log at path; not found (no error) when it is missing or a directory.
core::Result<std::optional<SessionFile>> StatSessionFile(const std::string& path);
// Every session's log, newest first; a missing store gives none.
core::Result<std::vector<SessionFile>> ListSessionFiles();

// The header and first prompt of a log.
core::Result<SessionSummary> ReadSessionSummary(const std::string& path);

}  // namespace vellumark::providers::copilotcli
