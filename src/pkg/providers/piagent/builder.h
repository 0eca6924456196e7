// One Pi session file to the session model: the active branch walked in
// order; a prompt or a user shell command opens an exchange, assistant
// text, thinking and tool calls join it, a tool result completes the call
// it answers in the open exchange, and a compaction becomes an agent note.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::piagent {

inline constexpr const char* kProviderID = "pi";
inline constexpr const char* kAgentName = "Pi";
// User shell output is cut to this many code points.
inline constexpr int kShellOutputCap = 5000;

core::Result<spi::schema::SessionData> BuildSessionDataFromSnapshot(const SessionSnapshot& snap,
                                                                    const std::string& path,
                                                                    const std::string& workspace_fallback);
// Takes the snapshot over: its raw lines become the session's raw data.
core::Result<spi::AgentChatSession> AgentSession(SessionSnapshot snap, const std::string& path,
                                                 const std::string& workspace_fallback, bool debug_raw);

spi::schema::SessionData BuildSessionData(const SessionHeader& header, const std::vector<const Entry*>& branch,
                                          const std::string& workspace_root);
std::vector<spi::schema::Exchange> BuildExchanges(const std::vector<const Entry*>& branch);
void EnrichToolMessages(std::vector<spi::schema::Exchange>& exchanges, const std::string& workspace_root);
std::string DeriveSlug(const spi::schema::SessionData& data);
std::string ClassifyToolType(std::string_view name);

}  // namespace vellumark::providers::piagent
