// One composer as one session of the shared model: bubbles become messages,
// grouped into exchanges at each user message; tool bubbles carry the
// rendered tool call; the editor's timing values become timestamps.
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/providers/cursoride/records.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::cursoride {

inline constexpr const char* kRegistryID = "cursoride";
inline constexpr const char* kAgentName = "Cursor IDE";

core::Result<spi::AgentChatSession> ConvertToAgentChatSession(const ComposerData& c, const std::string& workspace_root);
// The same for a composer that is not needed afterwards: its texts move
// into the session; raw data is built only when asked for.
core::Result<spi::AgentChatSession> ConvertComposer(ComposerData&& c, const std::string& workspace_root,
                                                    bool raw_data);
std::string GenerateSlug(const ComposerData& c);
// Unix milliseconds as local RFC 3339 to the second; "" when empty.
std::string FormatMillis(double ms);
std::string CalculateTimestamp(const std::optional<TimingInfo>& t);
// The creation time text: createdAt, or now when it is not positive.
std::string CreationTime(const ComposerData& c);

}  // namespace vellumark::providers::cursoride
