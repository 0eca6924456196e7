// Reconstruction turns: a session reduced to a plain list of role/text turns
// that any agent's native format can express, for resume in another agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::kit {

// Key under which a reconstructed native session records its source session.
inline constexpr const char* kSourceSessionIDKey = "vellumarkSourceSessionId";

struct Turn {
  std::string Role;  // "user" or "agent"
  std::string Text;  // full text, not trimmed
  bool operator==(const Turn&) const = default;
};

// The conversation as turns, opened by the trimmed migration note when it is
// not blank; synthetic and blank messages are left out.
std::vector<Turn> FlattenSessionData(const spi::schema::SessionData* session, std::string_view migration_note);
// Entry point of every ReconstructSession.
core::Result<std::vector<Turn>> PrepareTurns(const spi::schema::SessionData* session, const spi::ReconstructOptions& options);
// Title for a reconstructed session where the native format has one.
std::string ResumedSessionTitle(const spi::schema::SessionData* session);

// True when the text holds a command wrapper or an interruption marker.
bool IsSyntheticTurnText(std::string_view text);
std::string MessageTurnText(const spi::schema::Message& message);
// Appends MessageTurnText(message) to out without a copy of its own.
void AppendMessageTurnText(std::string& out, const spi::schema::Message& message);
std::string ToolTurnText(const spi::schema::ToolInfo& tool);

// "user" stays "user"; every other role becomes "assistant".
std::string ReconstructRole(std::string_view role);
std::string ResolveWorkspaceRoot(const spi::ReconstructOptions& options, const spi::schema::SessionData* session);
// UTC with exactly three fraction digits: 2025-01-02T03:04:05.060Z.
std::string RFC3339Millis(encoding::SysTime t);

// Appends one record of a reconstructed JSONL file as its line.
void AppendJSONLine(std::string& content, const encoding::Value& record, const encoding::EncodeOptions& opts);
// Where a resumed session's file may go: the file names a store is handed.
// A store that takes a plain base name refuses anything else ("invalid
// session file name %q"): the name must not leave the store.
core::Error CheckPlainFileName(std::string_view file_name);
// The session part of "<session>/<leaf>" (the name a store with a folder
// per session is handed); empty for any other name. The caller validates it.
std::string_view SessionFolderOf(std::string_view file_name, std::string_view leaf);
// <root>/YYYY/MM/DD/<file_name> for today's local date, for a store filed
// by day.
std::string TodayFolderPath(const std::string& root, const std::string& file_name);

// What a reconstruction hands back: the session's file and its bytes.
spi::ReconstructedSession ReconstructedFile(std::string session_id, std::string filename, std::string content);

}  // namespace vellumark::kit
