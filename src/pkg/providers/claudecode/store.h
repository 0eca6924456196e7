// Where Claude Code keeps its transcripts and how the files of a project
// folder are found: the configuration and projects directories, the folder
// name of a project path, the transcript listing and the session-ID scan.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::claudecode {

// Lines longer than this (newline included) are skipped, never held.
inline constexpr size_t kMaxLineBytes = 64u << 20;
// Lines longer than this are read normally after a debug note.
inline constexpr size_t kLargeLineBytes = 10u << 20;

// CLAUDE_CONFIG_DIR (trimmed, used as is) or ~/.claude.
core::Result<std::string> ClaudeConfigDir();
// <config>/projects; fails when it does not exist.
core::Result<std::string> GetClaudeCodeProjectsDir();
// The transcript folder of a project (symlinks of the path resolved) for
// reading. An empty project path means the current directory.
core::Result<std::string> GetClaudeCodeProjectDir(const std::string& project_path);
// The same folder for writing: nothing needs to exist, an unresolvable path
// is used as given.
core::Result<std::string> ResolveClaudeProjectDir(const std::string& project_path);
// Every code point outside [a-zA-Z0-9-] (and every invalid UTF-8 byte)
// becomes one "-".
std::string EncodeProjectDirName(std::string_view path);

// The first session ID named by a `"sessionId": "<uuid>"` pair on any line
// of the file (without decoding JSON), or "" when none.
core::Result<std::string> ExtractSessionIDFromFile(const std::string& path);
// ExtractSessionIDFromFile answered from a process-wide, thread-safe cache
// keyed by the file's path and checked against its size, modification time
// and inode, so a changed or replaced file is scanned again. Failures are
// never cached.
core::Result<std::string> CachedSessionIDOfFile(const std::string& path);
// The same match on one line of text; "" when the line names none.
std::string_view FindSessionIDInLine(std::string_view line);

// The transcripts of a folder in walk order (lexical, depth first, no
// symlinked directories). With a non-empty filter, only files whose
// session ID equals it (unreadable ones are kept with a warning); the IDs
// come from CachedSessionIDOfFile.
core::Result<std::vector<std::string>> ListTranscriptFiles(const std::string& folder,
                                                          const std::string& session_filter = "");
// Every regular-or-other non-directory entry ending in ".jsonl", in walk
// order; the walk error is returned unwrapped.
core::Result<std::vector<std::string>> WalkJSONLFiles(const std::string& folder);

// A transcript as ListTranscriptFiles lists it, with what stat(2) said of
// it (err: its errno, 0 when it succeeded).
struct StatedFile {
  struct stat st {};
  int err = 0;
};
// ListTranscriptFiles(folder) with each file stat'd as the walk meets it,
// from the folder it is in (one lookup instead of the whole path's).
core::Result<std::pair<std::vector<std::string>, std::vector<StatedFile>>> ListStatedTranscriptFiles(
    const std::string& folder);

// Resolves every symbolic link in path; a relative path gives a relative
// result. Fails when a component does not exist.
core::Result<std::string> EvalSymlinks(const std::string& path);
// The current working directory.
core::Result<std::string> Getwd();

}  // namespace vellumark::providers::claudecode
