/*
 * Locates a repository from a directory inside it and reads its origin URL or current branch
 * straight from git's own files. GitOriginURL and GitHeadBranch both go through FindGitRoot and
 * then ResolveGitDirs. The first then reads config in the common directory and the second reads
 * HEAD in the git directory, so linked worktrees share remotes while each keeps its own branch. A
 * step that fails ends the call with an empty result, and nothing is kept between calls.
 */
#include "pkg/kit/git.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "pkg/core/strings.h"
#include "pkg/kit/paths.h"

namespace vellumark::kit {

namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink named ".git" still counts as an entry;
  // IsDir uses stat and does follow them.
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> FindGitRoot(std::string_view dir) {
  auto abs = AbsPath(dir);
  std::string cur = abs.ok() ? *abs : std::string(dir);
  for (;;) {
    if (Exists(JoinPath(cur, ".git"))) return cur;
    std::string parent = DirName(cur);
    // The walk ends where DirName gives its argument back unchanged; without this test the loop
    // would not stop at the top.
    if (parent == cur) return std::nullopt;
    cur = std::move(parent);
  }
}

std::optional<GitDirs> ResolveGitDirs(std::string_view repo_root) {
  std::string dotgit = JoinPath(repo_root, ".git");
  GitDirs d;
  if (IsDir(dotgit)) {
    d.git_dir = dotgit;
  } else {
    auto content = ReadSmallFile(dotgit);
    if (!content) return std::nullopt;
    std::string_view t = core::TrimASCIISpace(*content);
    if (!t.starts_with("gitdir:")) return std::nullopt;
    std::string_view gd = core::TrimASCIISpace(t.substr(7));
    if (gd.empty()) return std::nullopt;
    // A relative path counts from the directory that holds the ".git" file, not from the process's
    // working directory.
    d.git_dir = IsAbs(gd) ? CleanPath(gd) : JoinPath(repo_root, gd);
  }
  // Without a usable "commondir" file, as in an ordinary repository, both directories are the
  // same.
  d.common_dir = d.git_dir;
  if (auto common = ReadSmallFile(JoinPath(d.git_dir, "commondir"))) {
    std::string_view c = core::TrimASCIISpace(*common);
    if (!c.empty()) d.common_dir = IsAbs(c) ? CleanPath(c) : JoinPath(d.git_dir, c);
  }
  return d;
}

std::string GitOriginURL(std::string_view dir) {
  auto root = FindGitRoot(dir);
  if (!root) return {};
  auto dirs = ResolveGitDirs(*root);
  if (!dirs) return {};
  auto config = ReadSmallFile(JoinPath(dirs->common_dir, "config"));
  if (!config) return {};
  std::string_view text = *config;
  static constexpr std::string_view kHeader = "[remote \"origin\"]";
  size_t h = text.find(kHeader);
  if (h == std::string_view::npos) return {};
  std::string_view rest = text.substr(h + kHeader.size());
  size_t next = rest.find('[');
  // Cutting at the next "[" keeps a url of a later section from being taken for origin's; in the
  // last section next is npos and the rest of the text is used.
  std::string_view section = rest.substr(0, next);
  // The first "url", optional white space, "=", optional white space and a
  // value up to the end of the line.
  for (size_t pos = section.find("url"); pos != std::string_view::npos; pos = section.find("url", pos + 1)) {
    size_t i = pos + 3;
    while (i < section.size() && IsSpaceChar(section[i])) ++i;
    if (i >= section.size() || section[i] != '=') continue;
    ++i;
    while (i < section.size() && IsSpaceChar(section[i])) ++i;
    size_t end = section.find_first_of("\r\n", i);
    std::string_view value = section.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (value.empty()) continue;
    return std::string(core::TrimASCIISpace(value));
  }
  return {};
}

std::string GitHeadBranch(std::string_view dir) {
  auto root = FindGitRoot(dir);
  if (!root) return {};
  auto dirs = ResolveGitDirs(*root);
  if (!dirs) return {};
  auto head = ReadSmallFile(JoinPath(dirs->git_dir, "HEAD"));
  if (!head) return {};
  std::string_view h = core::TrimASCIISpace(*head);
  static constexpr std::string_view kPrefix = "ref: refs/heads/";
  // A detached HEAD holds a bare commit hash and stops here. substr shortens to what is there, so
  // a text shorter than the prefix is fine.
  if (h.substr(0, kPrefix.size()) != kPrefix) return {};
  return std::string(h.substr(kPrefix.size()));
}

std::string NormalizeGitRemoteURL(std::string_view url) {
  std::string_view u = url;
  if (u.size() >= 4 && u.substr(u.size() - 4) == ".git") u.remove_suffix(4);
  if (u.find('@') != std::string_view::npos && u.find(':') != std::string_view::npos) {
    std::string_view after = u.substr(u.find('@') + 1);
    size_t colon = after.find(':');
    if (colon != std::string_view::npos) {
      return std::string(after.substr(0, colon)) + "/" + std::string(after.substr(colon + 1));
    }
  }
  size_t scheme = u.find("://");
  if (scheme != std::string_view::npos) return std::string(u.substr(scheme + 3));
  return std::string(u);
}

}  // namespace vellumark::kit
