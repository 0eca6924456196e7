// The Antigravity store watcher, on the kit's watch of session files.
// Conversations that exist when it starts are seeded as known; a create or
// write of a transcript or task log re-reads that conversation (judged by
// its preferred transcript) and delivers it when it belongs to the project
// and its time has advanced. Its own rules: watches are not recursive, so
// `brain`, each conversation directory and its `.system_generated`, `logs`
// and `tasks` are watched (while `brain` is missing its nearest existing
// ancestor, moving down as levels appear), and a sweep reads the workspace
// indexes once for all conversations.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::antigravitycli {

// Transcript path to the modification time last seeded or delivered.
using KnownConversations = kit::KnownFiles;

void SeedProcessedConversations(KnownConversations& known);
core::Error ScanAndProcessConversations(const std::string& project_path, bool debug_raw,
                                        const spi::SessionCallback& callback, KnownConversations& known);
core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback);
// The conversation of brain/{id}/.system_generated/{logs,tasks}/file.
std::string ConversationIDFromTranscriptPath(const std::string& path);

}  // namespace vellumark::providers::antigravitycli
