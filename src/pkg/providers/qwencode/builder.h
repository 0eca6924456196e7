// One Qwen Code chat to the session model: a typed prompt opens an
// exchange, assistant parts become text, thinking and tool messages, and
// every tool call is joined with its result and with the background-task
// notifications that report on it (a shell started in the background is
// followed through its task ID).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/qwencode/transcript.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::qwencode {

inline constexpr const char* kProviderID = "qwen";
inline constexpr const char* kAgentName = "Qwen Code";

struct ToolOutcome {
  const QwenFunctionResponse* response = nullptr;
  const QwenToolCallResult* result = nullptr;
  std::vector<encoding::Value> notifications;
};
using OutcomeTable = std::map<std::string, ToolOutcome>;

core::Result<spi::schema::SessionData> GenerateAgentSession(const QwenSession& session,
                                                            const std::string& workspace_root);
std::vector<spi::schema::Exchange> BuildExchangesFromRecords(const std::vector<QwenRecord>& records,
                                                             const std::string& workspace_root);
OutcomeTable CollectToolOutcomes(const std::vector<QwenRecord>& records);
// The field map of a notification's root children.
encoding::Value NotificationFields(const struct XMLElement& root);
encoding::Value BuildToolOutput(const ToolOutcome* outcome);

// The slug (or "qwen-session") and the display name of a session.
std::string QwenSlug(const QwenSession& session);
std::string QwenDisplayName(const QwenSession& session);

}  // namespace vellumark::providers::qwencode
