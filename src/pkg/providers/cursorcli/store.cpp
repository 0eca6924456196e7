/*
 * Maps a project path to the directory of its chats and back to the hash that names it.
 * GetProjectHashDir joins the chats directory with ProjectHash; its result feeds
 * GetCursorSessionDirs, whose names HasStoreDB can then check. CursorProjectHash goes the other
 * way, from a store path.
 */
#include "pkg/providers/cursorcli/store.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "pkg/encoding/text.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::cursorcli {

core::Result<std::string> GetCursorChatsDir() {
  auto home = kit::KnownHomeDir("$HOME is not defined");
  if (!home) return home.error();
  return kit::JoinPath({*home, ".cursor", "chats"});
}

std::string ProjectHash(const std::string& project_path) {
  auto abs = kit::AbsPath(project_path);
  if (!abs) return "";
  std::string path = kit::CleanPath(*abs);
  // Links resolve to their target, so both spellings hash alike; if that fails, the cleaned
  // absolute path is hashed instead.
  if (auto canonical = kit::GetCanonicalPath(path)) path = *canonical;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(path.data(), path.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  return HexOf(digest, len);
}

core::Result<std::string> GetProjectHashDir(const std::string& project_path) {
  auto chats = GetCursorChatsDir();
  if (!chats) return chats.error();
  std::string hash = ProjectHash(project_path);
  if (hash.empty()) {
    return core::Error::New(fmt::format("failed to resolve cursor project hash for {}", encoding::Quote(project_path)));
  }
  return kit::JoinPath(*chats, hash);
}

core::Result<std::vector<std::string>> GetCursorSessionDirs(const std::string& hash_dir) {
  return kit::ListDirNames(hash_dir, kit::DirNames::kFolders);
}

bool HasStoreDB(const std::string& hash_dir, const std::string& session_id) {
  struct stat st;
  // lstat does not follow links, so a dangling store.db link counts as present.
  return ::lstat(kit::JoinPath({hash_dir, session_id, kStoreFile}).c_str(), &st) == 0;
}

bool IsMD5Hex(std::string_view s) {
  if (s.size() != 32) return false;
  // Uppercase digits are refused.
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string CursorProjectHash(const std::string& native_path) {
  if (native_path.empty()) return "";
  // For ".../chats/<hash>/<id>/store.db", two DirName steps leave ".../chats/<hash>", whose base
  // name is the hash.
  std::string name = kit::BaseName(kit::DirName(kit::DirName(native_path)));
  return IsMD5Hex(name) ? name : "";
}

}  // namespace vellumark::providers::cursorcli
