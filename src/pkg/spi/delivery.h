// How a provider hands over what it read: a session by pointer or its
// machine-wide reference.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/spi/provider.h"

namespace vellumark::spi {

// Null when there is no session.
SessionPtr ShareSession(std::optional<AgentChatSession> session);

GlobalSessionRef MakeGlobalSessionRef(SessionMetadata meta, std::string native_path, std::string origin_cwd);

}  // namespace vellumark::spi
