// A DeepSeek TUI session file to the session model. The files carry no
// per-message times or IDs: user messages take the session's creation time,
// agent messages its update time. Tool results, stored in later user
// messages, are attached to the tool use they answer in the same exchange.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/deepseektui/store.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::deepseektui {

inline constexpr const char* kProviderID = "deepseek-tui";
inline constexpr const char* kAgentName = "DeepSeek TUI";

// None when the session has no messages or no exchange.
std::optional<spi::AgentChatSession> ConvertToAgentSession(DsSession session, const std::string& project_path,
                                                           bool debug_raw);
// Both move the tool inputs, results and replies out of the session.
core::Result<spi::schema::SessionData> GenerateAgentSession(DsSession& session, const std::string& project_path);
std::vector<spi::schema::Exchange> BuildExchanges(DsSession& session, const std::string& workspace_root);
bool IsToolResultOnly(const DsMessage& m);
// Whether ConvertToAgentSession gives a session, without building it.
bool HasExchanges(const DsSession& session);
std::string ClassifyToolType(const std::string& name);

}  // namespace vellumark::providers::deepseektui
