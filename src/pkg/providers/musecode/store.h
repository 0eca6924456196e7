// Where Muse Code keeps its sessions: a store organised by calendar day
// (<root>/YYYY/MM/DD/<session>/session.jsonl), which files belong to a
// project (by the workspace root their metadata records), and finding a
// session file by its ID.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::musecode {

// $XDG_DATA_HOME/muse/sessions, else ~/.local/share/muse/sessions.
core::Result<std::string> GetMuseSessionsDir();
bool IsSubagentTranscript(std::string_view path);

struct MuseSessionFile {
  std::string Path, SessionID, WorkspaceRoot;
};

// Every session.jsonl under the root (subagent directories skipped), in
// lexical order.
std::vector<std::string> WalkMuseSessionFiles(const std::string& root);
// The project's session files, newest first.
core::Result<std::vector<MuseSessionFile>> FindMuseSessions(const std::string& project_path);
// The session file whose directory is named by the ID (matched literally);
// "" when none. An unsafe ID matches nothing.
core::Result<std::string> FindMuseSessionPathByID(const std::string& session_id);
// The workspace root of the first metadata record in the first 256 KiB.
core::Result<std::string> ReadSessionWorkspaceRoot(const std::string& path);
bool WorkspaceMatchesProject(const std::string& root, const std::string& project_path);
bool SessionFileBelongsToProject(const std::string& path, const std::string& project_path);

// The session directory's name when it is a UUID, else "".
std::string SessionIDFromStoreLayout(const std::string& path);
// The session directory's name, else the file name without ".jsonl".
std::string SessionIDFromDirOrFilename(const std::string& path);
// Microseconds since the epoch to RFC 3339 UTC with three fraction digits.
std::string MuseTimeToISO(int64_t micros);

}  // namespace vellumark::providers::musecode
