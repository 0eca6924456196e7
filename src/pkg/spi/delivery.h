// How a provider hands over what it read: a session by pointer, its
// machine-wide reference, or sessions read up front as sync jobs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/spi/provider.h"

namespace vellumark::spi {

// Null when there is no session.
SessionPtr ShareSession(std::optional<AgentChatSession> session);

GlobalSessionRef MakeGlobalSessionRef(SessionMetadata meta, std::string native_path, std::string origin_cwd);

// The provider's GetAgentChatSessions with debug files, as jobs: for a
// SessionJobLister asked for debug files, which are written as the
// sessions are read.
core::Result<std::vector<SessionJob>> DebugSessionJobs(Provider& provider, const std::string& project_path,
                                                       ProgressCallback progress);

}  // namespace vellumark::spi
