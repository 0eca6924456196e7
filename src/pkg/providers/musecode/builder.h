// One Muse Code session to the session model: a "started" event opens an
// exchange; committed reasoning, replies and tool calls become agent
// messages, results are joined to their calls by call ID wherever they lie,
// and token usage goes to the agent message it follows (or the next one).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/musecode/transcript.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::musecode {

inline constexpr const char* kProviderID = "muse";
inline constexpr const char* kAgentName = "Muse Code";

core::Result<spi::schema::SessionData> GenerateAgentSession(const MuseSession& session,
                                                            const std::string& workspace_root);
std::vector<spi::schema::Exchange> BuildExchanges(const std::vector<MuseConversationEvent>& events,
                                                  const std::string& model, const std::string& root);
std::string ClassifyMuseToolType(const std::string& name);
encoding::Value DecodeToolArgs(const std::string& args);
encoding::Value BuildToolOutput(const std::string& result);
std::vector<std::string> ExtractPathHints(const encoding::Value& input, const std::string& root);

std::string MuseSessionSlug(const MuseSession& session);

}  // namespace vellumark::providers::musecode
