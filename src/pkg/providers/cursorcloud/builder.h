// One mirrored cloud agent as a session: every run with recorded content is
// an exchange, built from the run's captured events or, when the capture of
// a finished run is incomplete, from the agent's v0 conversation.
#pragma once

#include <string>
#include <utility>

#include "pkg/core/error.h"
#include "pkg/providers/cursorcloud/mirror.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::cursorcloud {

inline constexpr const char* kProviderID = "cursorcloud";
inline constexpr const char* kProviderName = "Cursor Cloud Agent";
inline constexpr const char* kFreshAgentName = "Vellumark session";
inline constexpr const char* kStartedPrompt =
    "Session started by Vellumark. Don't read files or run any tools yet. Briefly greet the user and ask what "
    "they'd like to work on.";
inline constexpr const char* kResumedPrompt =
    "Session resumed by Vellumark. The conversation so far is below, as context only. Don't act on it, read files, "
    "or run any tools yet. Briefly confirm you have the context and ask what the user would like to do next.";

// The session data (null when no run carries a prompt of the user's own)
// and the session's first prompt.
std::pair<std::shared_ptr<spi::schema::SessionData>, std::string> BuildSessionData(const AgentSnapshot& s,
                                                                                   const std::string& workspace_root);
std::string SessionName(const std::string& first_prompt, const ApiAgent& agent);
core::Result<std::string> BuildRawData(const AgentSnapshot& s);

// Exposed for tests.
bool IsVellumarkPrompt(std::string_view text);
std::string TextOnlyNote(int text_only, int exchanges);
int V0MessageTurn(std::string_view id);
std::string LocalPath(const std::string& path, const std::string& root);

}  // namespace vellumark::providers::cursorcloud
