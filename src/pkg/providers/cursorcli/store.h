// The Cursor CLI chat store: where a project's chats lie, one store.db per
// chat.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/cursorcli/transcript.h"

namespace vellumark::providers::cursorcli {

inline constexpr const char* kStoreFile = "store.db";

// <home>/.cursor/chats
core::Result<std::string> GetCursorChatsDir();
// MD5 hex of the canonical absolute project path; "" when it cannot be made
// absolute.
std::string ProjectHash(const std::string& project_path);
core::Result<std::string> GetProjectHashDir(const std::string& project_path);
// Subdirectory names, sorted.
core::Result<std::vector<std::string>> GetCursorSessionDirs(const std::string& hash_dir);
bool HasStoreDB(const std::string& hash_dir, const std::string& session_id);
// The project hash directory name two levels above a store path, or "".
std::string CursorProjectHash(const std::string& native_path);
bool IsMD5Hex(std::string_view s);

}  // namespace vellumark::providers::cursorcli
