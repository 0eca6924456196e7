// One Grok Build session to the session model: a real prompt opens an
// exchange; assistant text, reasoning and tool calls (the agent's and its
// backend's) become agent messages with times, statuses and usage taken
// from the side-file index by position.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/grokbuild/transcript.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::grokbuild {

inline constexpr const char* kProviderID = "grok";
inline constexpr const char* kAgentName = "Grok Build";

core::Result<spi::schema::SessionData> GenerateAgentSession(const GrokSession& session,
                                                            const std::string& workspace_root);
std::vector<spi::schema::Exchange> BuildExchanges(const GrokSession& session, const std::string& root);
std::map<std::string, std::string> CollectToolResults(const std::vector<GrokRecord>& records);
// The tool type of a native tool name.
std::string ClassifyTool(const std::string& name);
std::vector<std::string> ExtractPathHints(const encoding::Value& input, const std::string& root);
// Fills blank todo texts from earlier calls of the same session.
void BackfillTodoText(encoding::Value& input, std::map<std::string, std::string>& memory);

// The slug (or "grok-session") and the readable name of a session.
std::string GrokSlug(const GrokSession& session);
std::string GrokReadableName(const GrokSession& session);

}  // namespace vellumark::providers::grokbuild
