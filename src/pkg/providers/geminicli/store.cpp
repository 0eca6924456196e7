/*
 * Finds the directory under ~/.gemini/tmp that holds a project's data. ResolveGeminiProjectDir
 * computes the hash directory, checks that the tmp directory exists, then tries the basename
 * directory, the hash directory and a scan of all subdirectories, in that order. The basename and
 * scan steps accept a directory only if its .project_root leads to the same canonical path as the
 * project; the hash step asks only that the path exists. If nothing fits, the error carries a
 * GeminiPathError whose kind tells a missing tmp directory from a missing project. No result is
 * cached, so each call looks at the disk afresh.
 */
#include "pkg/providers/geminicli/store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::geminicli {

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// Reads a small text file; false when it is not a readable regular file.
bool ReadSmallFile(const std::string& path, std::string& out) {
  auto text = kit::ReadRegularFile(path, {.max_bytes = 1 << 20});
  // On failure out is left untouched.
  if (!text) return false;
  out = std::move(*text);
  return true;
}

bool IsDir(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory counts, and a path that cannot be examined counts
  // as no directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

core::Result<std::string> HashProjectPath(const std::string& project_path) {
  // An empty path is an error here; callers that let it mean the current directory resolve it with
  // ProjectOrWorkingDir first.
  if (project_path.empty()) return core::Error::New("project path is empty");
  auto abs = kit::AbsPath(project_path);
  if (!abs) {
    return abs.error().Wrap(fmt::format("failed to resolve absolute path for {}", encoding::Quote(project_path)));
  }
  std::string path = *abs;
  if (auto canonical = kit::GetCanonicalPath(*abs); canonical.ok()) {
    if (*canonical != *abs) {
      log::Debug("HashProjectPath: Resolved path to canonical form", {{"original", *abs}, {"canonical", *canonical}});
    }
    // Hashing the canonical form makes a link and its target share one hash. If that form cannot
    // be had, the absolute path is hashed instead of failing.
    path = *canonical;
  } else {
    log::Warn("HashProjectPath: Failed to get canonical path, using absolute path",
              {{"absPath", *abs}, {"error", canonical.error()}});
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first, so byte 0xA7 becomes "a7"; the 32 digest bytes give 64 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

core::Result<std::string> GetGeminiTmpDir() {
  auto home = kit::KnownHomeDir("failed to get user home directory: $HOME is not defined");
  if (!home) return home.error();
  return kit::JoinPath({*home, ".gemini", "tmp"});
}

core::Result<std::string> GetGeminiProjectDir(const std::string& project_path) {
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  const std::string& path = *project;
  auto tmp = GetGeminiTmpDir();
  if (!tmp) return tmp.error();
  auto hash = HashProjectPath(path);
  if (!hash) return hash.error();
  std::string dir = kit::JoinPath(*tmp, *hash);
  log::Debug("GetGeminiProjectDir: Computed Gemini project directory",
             {{"projectPath", path}, {"projectHash", *hash}, {"tmpDir", *tmp}, {"resolvedDir", dir}});
  return dir;
}

std::string CanonicalizeProjectPath(const std::string& path) {
  auto c = kit::GetCanonicalPath(path);
  if (c.ok()) return *c;
  log::Warn("canonicalizeProjectPath: Failed to canonicalize, using as-is", {{"projectPath", path}, {"error", c.error()}});
  return path;
}

bool MatchesProjectRoot(const std::string& dir, const std::string& canonical_project) {
  std::string text;
  if (!ReadSmallFile(dir + "/.project_root", text)) return false;
  // Trimming lets a file that ends in a newline match.
  std::string stored(core::TrimUnicodeSpace(text));
  // A blank file names no project (canonicalising "" would name the
  // current directory).
  if (stored.empty()) return false;
  std::string canonical = stored;
  if (auto c = kit::GetCanonicalPath(stored); c.ok()) {
    canonical = *c;
  } else {
    log::Warn("matchesProjectRoot: Failed to canonicalize stored path, using as-is",
              {{"storedPath", stored}, {"error", c.error()}});
  }
  // This is a plain text comparison, so the caller must pass a path that is already canonical.
  return canonical == canonical_project;
}

std::string FindProjectDirByBasename(const std::string& tmp_dir, const std::string& project_path,
                                     const std::string& canonical_project) {
  // The name comes from the path as given, not its canonical form: a project reached through a
  // link is looked up under the link's name.
  std::string base = kit::BaseName(project_path);
  // Joined to the tmp directory, such names would point to that directory itself or its parent
  // rather than to a project's directory.
  if (base.empty() || base == "." || base == "/" || base == "..") return {};
  std::string dir = kit::JoinPath(tmp_dir, base);
  if (!IsDir(dir) || !MatchesProjectRoot(dir, canonical_project)) return {};
  log::Info("findProjectDirByBasename: Matched project directory via basename hint",
            {{"dir", dir}, {"projectPath", project_path}});
  return dir;
}

core::Result<std::string> FindProjectDirByProjectRoot(const std::string& tmp_dir, const std::string& project_path) {
  auto names = kit::ListDirNames(tmp_dir, kit::DirNames::kFolders);
  if (!names) return names.error();
  const std::string canonical = CanonicalizeProjectPath(project_path);
  for (const auto& name : *names) {
    std::string dir = kit::JoinPath(tmp_dir, name);
    if (MatchesProjectRoot(dir, canonical)) {
      log::Info("findProjectDirByProjectRoot: Found matching project directory via .project_root",
                {{"dir", dir}, {"projectPath", project_path}});
      return dir;
    }
  }
  // An empty string means that no directory matched; an error means that the listing failed.
  // Callers have to check both.
  return std::string();
}

core::Result<std::vector<std::string>> ListGeminiProjectHashes() {
  auto tmp = GetGeminiTmpDir();
  if (!tmp) return tmp.error();
  auto names = kit::ListDirNames(*tmp, kit::DirNames::kFolders);
  // The list holds every folder name, so basename directories appear beside real hashes.
  if (!names) return names.error().Wrap(fmt::format("failed to read Gemini tmp directory {}", encoding::Quote(*tmp)));
  return names;
}

core::Result<std::string> ResolveGeminiProjectDir(const std::string& project_path) {
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  const std::string& path = *project;
  auto hash_dir = GetGeminiProjectDir(path);
  if (!hash_dir) return hash_dir.error();
  // The hash directory sits directly in the tmp directory, so its parent is the tmp path.
  const std::string tmp_dir = kit::DirName(*hash_dir);
  log::Debug("ResolveGeminiProjectDir: Checking for Gemini directories", {{"tmpDir", tmp_dir}, {"hashDir", *hash_dir}});

  struct stat st;
  if (::stat(tmp_dir.c_str(), &st) != 0) {
    // errno is saved at once, because the logging and allocation below may change it.
    int e = errno;
    // ENOTDIR means that a parent, such as .gemini, is a plain file. A plain file at the tmp path
    // itself passes this check and ends as project_missing.
    if (e == ENOENT || e == ENOTDIR) {
      log::Warn("ResolveGeminiProjectDir: Gemini tmp directory not found", {{"tmpDir", tmp_dir}});
      auto detail = std::make_shared<GeminiPathError>();
      detail->Kind = kKindTmpMissing;
      detail->Path = tmp_dir;
      detail->Message = fmt::format(
          "Gemini tmp directory {} not found. Run the Gemini CLI at least once or verify ~/.gemini exists.",
          encoding::Quote(tmp_dir));
      return core::Error::FromDetail(detail);
    }
    return kit::NewOSError("stat", tmp_dir, e)
        .Wrap(fmt::format("failed to read Gemini tmp directory {}", encoding::Quote(tmp_dir)));
  }

  const std::string canonical = CanonicalizeProjectPath(path);
  // The claimed basename directory wins even when a hash directory exists too.
  if (std::string dir = FindProjectDirByBasename(tmp_dir, path, canonical); !dir.empty()) return dir;

  // Existence is enough: no .project_root is needed, and even a plain file at this path is
  // accepted.
  if (::stat(hash_dir->c_str(), &st) == 0) {
    log::Info("ResolveGeminiProjectDir: Successfully resolved via hash directory", {{"hashDir", *hash_dir}});
    return *hash_dir;
  } else if (errno != ENOENT) {
    // An unexpected error is only logged, so the scan below still gets its chance.
    log::Warn("ResolveGeminiProjectDir: Unexpected error checking hash directory",
              {{"hashDir", *hash_dir}, {"error", kit::NewOSError("stat", *hash_dir, errno)}});
  }

  auto scanned = FindProjectDirByProjectRoot(tmp_dir, path);
  // A failed scan is not returned either; the search ends in the project_missing error.
  if (!scanned) {
    log::Warn("ResolveGeminiProjectDir: Error during .project_root scan", {{"tmpDir", tmp_dir}, {"error", scanned.error()}});
  } else if (!scanned->empty()) {
    log::Info("ResolveGeminiProjectDir: Found project via .project_root scan", {{"dir", *scanned}});
    return *scanned;
  }

  std::vector<std::string> known;
  // A failed listing leaves the list empty, and the message then says "(none discovered)".
  if (auto listed = ListGeminiProjectHashes(); listed.ok()) known = std::move(*listed);
  std::string joined = known.empty() ? std::string("(none discovered)") : JoinNames(known);
  log::Warn("ResolveGeminiProjectDir: Gemini project directory not found",
            {{"hashDir", *hash_dir}, {"knownHashes", joined}});
  auto detail = std::make_shared<GeminiPathError>();
  detail->Kind = kKindProjectMissing;
  detail->Path = *hash_dir;
  detail->ProjectHash = kit::BaseName(*hash_dir);
  // The list is moved away here, so the joined text for the message has to be built before this
  // point.
  detail->KnownHashes = std::move(known);
  detail->Message = fmt::format(
      "No Gemini data found for this project (expected {}). Known project hashes: {}. Start a Gemini CLI session in "
      "your repo to create it.",
      encoding::Quote(*hash_dir), joined);
  return core::Error::FromDetail(detail);
}

}  // namespace vellumark::providers::geminicli
