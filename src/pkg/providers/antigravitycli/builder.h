// An Antigravity conversation to the session model: exchanges open only at
// the user's explicit prompts, planner steps give replies and tool calls,
// and every other step is a tool result attached to a pending call (the one
// of the expected tool type first). Results lose the agent's boilerplate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/antigravitycli/transcript.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::antigravitycli {

inline constexpr const char* kProviderID = "antigravity-cli";
inline constexpr const char* kAgentName = "Antigravity CLI";

std::optional<spi::AgentChatSession> ConvertToAgentSession(AgSession session, const std::string& project_path,
                                                           bool debug_raw);
core::Result<spi::schema::SessionData> GenerateAgentSession(const AgSession& session, const std::string& project_path);
std::vector<spi::schema::Exchange> BuildExchanges(const AgSession& session, const std::string& workspace_root);
std::string CleanResultContent(const TranscriptStep& step);
std::vector<std::string> StripSharedTabIndent(std::vector<std::string> lines);
std::string CollapseBlankLines(std::string_view text);
std::string DeriveSlug(const AgSession& session);
// Whether ConvertToAgentSession gives a session, without building it.
bool HasExchanges(const AgSession& session);
std::string ClassifyToolType(const std::string& name);

bool SessionWorkspaceKnown(const AgSession& s);
bool SessionMatchesProject(const AgSession& s, const std::string& project_path);
bool WorkspacesOverlap(const std::string& workspace, const std::string& project_path);
std::vector<std::string> CollectToolPaths(const std::vector<TranscriptStep>& steps);

}  // namespace vellumark::providers::antigravitycli
