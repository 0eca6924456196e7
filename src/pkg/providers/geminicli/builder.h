// One merged Gemini chat record to the session model: every user input opens
// an exchange; a model turn adds a thinking message, one message per tool
// call and its reply text. Files that Gemini inlined into an input become
// separate read-tool messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/geminicli/records.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::geminicli {

inline constexpr const char* kProviderID = "gemini-cli";
inline constexpr const char* kDefaultSlug = "gemini-session";
inline constexpr const char* kReferencedFilesMarker = "--- Content from referenced files ---";

// The session model of a record; the record's tool inputs and outputs are
// moved into it. Error: "session has no messages".
core::Result<spi::schema::SessionData> GenerateAgentSession(GeminiSession session, const std::string& workspace_root);
std::vector<spi::schema::Exchange> BuildExchangesFromMessages(std::vector<GeminiMessage>& messages,
                                                              const std::string& workspace_root);

// The input text without its referenced files, and the sections split off.
std::pair<std::string, std::vector<std::string>> ExtractReferencedSections(std::string_view text);
std::string FormatReferencedFilesMarkdown(std::string_view section);
std::string ClassifyGeminiToolType(std::string_view name);
std::vector<std::string> ExtractPathHintsFromTool(const std::string& workspace_root, const GeminiToolCall& call);

// When the session began: startTime; without it the earliest message
// timestamp, so the history file name does not move with every write; then
// lastUpdated.
std::string SessionCreatedAt(const GeminiSession& session);
// The slug: of the first "user" message's text, else "gemini-session".
std::string SessionSlug(const GeminiSession& session);

// The delivery of a record; none when it has no messages.
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(GeminiSession session,
                                                               const std::string& workspace_root, bool debug_raw);
// One numbered debug file per message.
core::Error WriteDebugRawFiles(const GeminiSession& session);

}  // namespace vellumark::providers::geminicli
