// One OpenCode session snapshot to the session model: exchanges built from
// the records in seq order, and the raw data (the session row and every
// message row as JSON lines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pkg/encoding/json.h"
#include "pkg/providers/opencode/transcript.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::opencode {

inline constexpr const char* kProviderID = "opencode";
inline constexpr const char* kProviderName = "OpenCode";

// UTC with three fraction digits and "Z"; "" for 0 or less.
std::string FormatMillis(int64_t ms);

// The session (none until it has a user prompt or a shell command); its
// raw data only when asked for (it needs the snapshot's row columns).
std::optional<spi::AgentChatSession> ConvertSnapshot(const SessionSnapshot* snap, const std::string& fallback_root,
                                                     bool debug_raw, bool raw_data = true);
// The session model and its prompt label ("" when there is none).
std::pair<spi::schema::SessionData, std::string> BuildSessionData(const SessionSnapshot& snap,
                                                                  const std::string& fallback_root);
std::string BuildRawData(const SessionSnapshot& snap);
// ConvertSnapshot of the session (without debug files), built while its
// rows are read instead of from a snapshot held whole; none when no session
// has the ID or it has no prompt yet.
core::Result<std::optional<spi::AgentChatSession>> ReadSession(Database& db, const std::string& session_id,
                                                                const std::string& fallback_root, bool raw_data);

// The label of a user record document ("" when it has neither text, files
// nor agents); a decoding failure is returned as an error.
core::Result<std::string> UserPromptLabel(std::string_view data);

}  // namespace vellumark::providers::opencode
