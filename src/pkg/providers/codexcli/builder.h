// A rollout's records to the session model: exchanges opened by user
// messages, agent text and reasoning, tool calls matched to their outputs
// by call ID across the whole session, token usage on the latest agent
// message, and the tool Markdown of renderers.h in a final pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/codexcli/transcript.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::codexcli {

// SessionData's provider ID (the registry knows the provider as "codex").
inline constexpr const char* kSessionProviderID = "codex-cli";

struct SessionMetaFields {
  std::string SessionID;
  std::string CreatedAt;
  std::string CWD;
};
// The header fields of the first record, or why it is no session_meta.
core::Result<SessionMetaFields> ExtractSessionMetadata(const Records& records);

// The newer item_completed form rewritten as the older event: kind is
// "user_message", "agent_message" or "agent_reasoning", or empty for other
// items.
struct LegacyEvent {
  std::string kind;
  Value payload;
};
LegacyEvent CodexItemAsLegacyEvent(const Value& payload);
std::string CodexItemText(const Value& item);
std::string CodexItemReasoningText(const Value& item);

std::vector<std::string> ExtractPathHints(std::string_view tool_name, const Value& input,
                                          std::string_view custom_input, std::string_view workspace_root);
std::optional<spi::schema::Usage> ExtractUsageFromTokenCount(const Value& payload);

std::vector<spi::schema::Exchange> BuildExchangesFromRecords(const Records& records,
                                                             const std::string& workspace_root);

// The session model of the records; an empty workspace root takes the
// session's own cwd.
core::Result<spi::schema::SessionData> GenerateAgentSession(const Records& records,
                                                            const std::string& workspace_root);
// The same, moving tool outputs and inputs out of the records instead of
// copying them (the records are left emptied where moved).
core::Result<spi::schema::SessionData> GenerateAgentSessionConsuming(Records& records,
                                                                     const std::string& workspace_root);

}  // namespace vellumark::providers::codexcli
