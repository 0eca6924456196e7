// One parsed Droid session to the session model: blocks grouped into
// exchanges (prompts in a row share one), a message per block, tool
// information with path hints, and the settings file's usage on the last
// message.
#pragma once

#include <optional>
#include <string>

#include "pkg/core/error.h"
#include "pkg/providers/droidcli/transcript.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::droidcli {

inline constexpr const char* kSessionProviderID = "droid-cli";
inline constexpr const char* kSessionProviderName = "Factory Droid CLI";

core::Result<spi::schema::SessionData> GenerateAgentSession(const Session* session, const std::string& workspace_root);

// The delivered form of a parsed session; nullopt when it has no blocks or
// no exchange. Writes the raw dump when debug_raw is set. The raw data is
// moved out of the session.
std::optional<spi::AgentChatSession> ConvertToAgentSession(Session* session, const std::string& workspace_root,
                                                           bool debug_raw);

}  // namespace vellumark::providers::droidcli
