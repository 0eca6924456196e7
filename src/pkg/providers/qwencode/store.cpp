/*
 * Locates Qwen Code chats on disk and decides which files and sessions belong to a project. The
 * storage root comes from the environment, "projects" is joined to it, and the project's canonical
 * path is turned into a directory name below that. ResolveQwenProjectDir requires this directory
 * to exist and explains what is missing, whereas ChatsDirFor just composes the path. Because the
 * directory name loses information, SessionBelongsToProject compares a session's recorded cwd with
 * the project itself. The environment is read again on every lookup, with no cached root.
 */
#include "pkg/providers/qwencode/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::qwencode {

namespace {

// Decodes one UTF-8 code point at s[i]; invalid bytes give U+FFFD and
// advance by one.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte; the loop adds six bits per continuation byte. F0 9F
  // 98 80 grows from 0 to 0x1F, 0x7D8 and finally 0x1F600.
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 80, for example, would
  // decode to 0 in three bytes, below the 0x800 minimum for that length.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

core::Result<std::string> ResolveQwenStoragePath(const std::string& raw) {
  std::string p = raw;
  constexpr kit::TildeRule kRule{.bare = true, .backslash = true, .rest_slashes = true};
  // The home directory is looked up only for a path with a tilde, so an absolute setting works
  // even when no home is known. Expansion must precede AbsPath, which would otherwise treat the
  // tilde as a directory name.
  if (kit::HasTilde(p, kRule)) {
    auto home = kit::KnownHomeDir("$HOME is not defined");
    if (!home) return home.error().Wrap("get Qwen home");
    p = kit::ExpandTilde(p, *home, kRule);
  }
  auto abs = kit::AbsPath(p);
  if (!abs) return abs.error().Wrap("resolve Qwen storage root");
  return *abs;
}

// The first non-empty setting wins: QWEN_RUNTIME_DIR, then QWEN_HOME, then the default under the
// home directory.
core::Result<std::string> QwenStorageRoot() {
  const char* runtime = std::getenv("QWEN_RUNTIME_DIR");
  if (runtime && *runtime) return ResolveQwenStoragePath(runtime);
  const char* home = std::getenv("QWEN_HOME");
  if (home && *home) return ResolveQwenStoragePath(home);
  return ResolveQwenStoragePath("~/.qwen");
}

core::Result<std::string> GetQwenProjectsDir() {
  auto root = QwenStorageRoot();
  if (!root) return root.error();
  return kit::JoinPath(*root, "projects");
}

// ASCII letters and digits are kept and the rest becomes dashes. Different paths can collide:
// "/a/b" and "/a-b" both give "-a-b", so a matching directory name does not prove that a session
// belongs to the project.
std::string SanitizeQwenCwd(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    char32_t cp = NextCodePoint(path, i);
    if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
      out.push_back(static_cast<char>(cp));
    } else {
      // Code points above U+FFFF need a surrogate pair in UTF-16 and so give two dashes.
      out.append(cp > 0xFFFF ? "--" : "-");  // one per UTF-16 unit
    }
  }
  return out;
}

core::Result<std::string> DefaultProjectPath(const std::string& project_path) {
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  return kit::CanonicalizePathOrClean(*project);
}

core::Result<std::vector<std::string>> ListQwenProjectDirs() {
  auto projects = GetQwenProjectsDir();
  if (!projects) return projects.error();
  auto names = kit::ListDirNames(*projects, kit::DirNames::kFolders);
  if (!names) return names.error().Wrap("failed to read Qwen projects directory " + encoding::Quote(*projects));
  return names;
}

// The argument must already be canonical, because the directory name is derived from its text and
// another spelling of the path gives another name. A missing directory becomes a QwenPathError
// with guidance; other stat failures are passed on as system errors.
core::Result<std::string> ResolveQwenProjectDir(const std::string& canonical_project) {
  auto projects = GetQwenProjectsDir();
  if (!projects) return projects.error();
  struct stat st;
  if (::stat(projects->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      log::Debug("ResolveQwenProjectDir: Qwen projects directory not found", {{"projectsDir", *projects}});
      return core::Error::Make<QwenPathError>(
          "projects_missing", *projects, std::vector<std::string>{},
          fmt::format("Qwen Code projects directory {} not found. Run the Qwen Code CLI at least once or verify "
                      "~/.qwen exists.",
                      encoding::Quote(*projects)));
    }
    return kit::NewOSError("stat", *projects, errno)
        .Wrap("failed to read Qwen projects directory " + encoding::Quote(*projects));
  }
  std::string dir = kit::JoinPath(*projects, SanitizeQwenCwd(canonical_project));
  int rc = ::stat(dir.c_str(), &st);
  if (rc == 0 && S_ISDIR(st.st_mode)) {
    log::Debug("ResolveQwenProjectDir: Resolved Qwen project directory", {{"projectPath", canonical_project}, {"dir", dir}});
    return dir;
  }
  // Success here means that the path exists but is not a directory, which is treated as missing.
  // errno is read only when stat failed.
  if (rc == 0 || errno == ENOENT || errno == ENOTDIR) {
    auto known = ListQwenProjectDirs();
    // Listing the known projects merely enriches the message, so a failure there is dropped and
    // the text says that none were discovered.
    std::vector<std::string> names = known ? *known : std::vector<std::string>{};
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    if (list.empty()) list = "(none discovered)";
    log::Debug("ResolveQwenProjectDir: Qwen project directory not found", {{"expected", dir}, {"knownDirs", list}});
    return core::Error::Make<QwenPathError>(
        "project_missing", dir, names,
        fmt::format("No Qwen Code data found for this project (expected {}). Known project directories: {}. Start a "
                    "Qwen Code session in your repo to create it.",
                    encoding::Quote(dir), list));
  }
  return kit::NewOSError("stat", dir, errno).Wrap("read Qwen project directory " + encoding::Quote(dir));
}

core::Result<std::string> ChatsDirFor(const std::string& canonical_project) {
  auto projects = GetQwenProjectsDir();
  if (!projects) return projects.error();
  return kit::JoinPath({*projects, SanitizeQwenCwd(canonical_project), "chats"});
}

bool SessionBelongsToProject(const std::string& cwd_in, const std::string& canonical_project) {
  if (cwd_in.empty()) return true;
  std::string cwd = cwd_in;
  std::string slashed = cwd;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // The slashed copy has the same length as cwd, so the offset found in it is valid for the
  // original. "/p/.qwen/worktrees/x" is cut to "/p", with the last marker deciding if there are
  // several.
  if (size_t at = slashed.rfind("/.qwen/worktrees/"); at != std::string::npos) cwd = cwd.substr(0, at);
  if (kit::CleanPath(cwd) == kit::CleanPath(canonical_project)) return true;
  struct stat a, b;
  // Text that differs may still name one directory, for instance through a symlink, so device and
  // inode are compared. Both paths must exist for this; a deleted cwd can match by text alone.
  if (::stat(cwd.c_str(), &a) != 0 || ::stat(canonical_project.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Refuses separators, colons, NUL bytes and the special directory names, so an accepted name stays
// a single path component when joined to a directory.
bool ValidSessionFilename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

bool IsSessionFile(std::string_view name) {
  constexpr std::string_view ext = ".jsonl";
  if (name.size() < ext.size() || name.substr(name.size() - ext.size()) != ext) return false;
  // The stem may not contain a dot, which keeps out names like "notes.backup.jsonl". An empty stem
  // passes.
  return name.substr(0, name.size() - ext.size()).find('.') == std::string_view::npos;
}

bool IsProjectTranscriptPath(const std::string& path, const std::string& projects_dir) {
  if (!IsSessionFile(kit::BaseName(path))) return false;
  std::string chats = kit::DirName(path);
  if (kit::BaseName(chats) != "chats") return false;
  // Two steps up from the chats directory must give the projects directory: "/q/projects/p/chats"
  // leads to "/q/projects". The comparison is textual, so both paths need the same spelling.
  return kit::DirName(kit::DirName(chats)) == kit::CleanPath(projects_dir);
}

}  // namespace vellumark::providers::qwencode
