// Debug dumps (the hidden debug-raw switch): an agent's raw records,
// re-indented and numbered 1.json, 2.json, ..., and the normalised session
// data as session-data.json, in one directory per session. The files hold
// unredacted agent data; they are written only on request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::kit {

// Sets the process-wide debug directory override (--debug-dir); an empty
// value leaves it unchanged.
void SetDebugBaseDir(const std::string& dir);
// The override, empty when none was set.
std::string DebugBaseDir();
// Test-only: clears the override.
void ResetDebugBaseDirForTest();
// The per-session debug directory: <override>/<id>, else
// .vellumark/debug/<id> relative to the current directory. The session ID
// must be a safe path element (ValidateSessionID, and not "."); otherwise a
// validation error is returned.
core::Result<std::string> GetDebugDir(std::string_view session_id);

// Creates a per-session debug directory with its parents. The default debug
// directory lies inside the project, which users commit with .vellumark/,
// and dumps hold unredacted prompts: when it is created here, it gets a
// .gitignore that ignores everything in it.
core::Error MkdirDebugDir(const std::string& dir);

// Whether a file name matches ^[1-9][0-9]*\.json$.
bool IsNumberedDebugFile(std::string_view name);

// Creates the directory (with parents) and deletes every entry directly in
// it that is not a directory and that the selector picks. Nothing outside
// the directory is touched; symbolic links are removed, not followed.
core::Error PrepareDebugDir(const std::string& dir, const std::function<bool(std::string_view name)>& selector);

// Writes the records as 1.json, 2.json, ... after removing every numbered
// file of an earlier dump. encode(i) gives the indented JSON of record i
// (0-based) or an error, reported as "format debug file <path>: <cause>".
core::Error WriteDebugRecordsWith(const std::string& dir, size_t count,
                                  const std::function<core::Result<std::string>(size_t)>& encode);
// Raw JSON texts (one transcript line each): member order, number literals
// and string escapes are kept, only the layout changes. Invalid JSON stops
// the dump at that record.
core::Error WriteDebugRecords(const std::string& dir, const std::vector<std::string>& raw_json);
core::Error WriteDebugRecords(const std::string& dir, const std::vector<std::string_view>& raw_json);
// Decoded values (maps and values of any kind): objects with sorted keys.
core::Error WriteDebugRecords(const std::string& dir, const std::vector<encoding::Value>& values);
// Table-and-row pairs: {"table": ..., "row": {...}}.
struct DebugTableRow {
  std::string table;
  encoding::Value row;
};
core::Error WriteDebugRecords(const std::string& dir, const std::vector<DebugTableRow>& rows);
// Every non-blank line of a JSONL text as one raw record.
core::Error WriteDebugJSONL(const std::string& dir, std::string_view jsonl);

// Writes the session data, indented, to session-data.json in the session's
// debug directory (nothing else there is cleared).
core::Error WriteDebugSessionData(std::string_view session_id, const spi::schema::SessionData* data);

}  // namespace vellumark::kit
