// Git routines that read a repository's files directly, without running git:
// the repository root, the origin remote URL and the current branch. They
// never fail; anything unreadable gives an empty result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::kit {

// The first directory upwards from the absolute, cleaned form of dir that
// contains an entry ".git" of any kind; nullopt when none is found.
std::optional<std::string> FindGitRoot(std::string_view dir);

// Where a repository keeps its files: the git directory (HEAD) and the
// common directory (config). A ".git" file ("gitdir: <path>") of a linked
// worktree or submodule names the git directory, whose "commondir" file
// names the common directory.
struct GitDirs {
  std::string git_dir;
  std::string common_dir;
};
std::optional<GitDirs> ResolveGitDirs(std::string_view repo_root);

// The URL of the "origin" remote of the repository that contains dir, or "".
std::string GitOriginURL(std::string_view dir);
// The current branch ("ref: refs/heads/<name>" in HEAD), or "" for a
// detached head or no repository.
std::string GitHeadBranch(std::string_view dir);
// The remote URL reduced to host and path: "git@host:team/app.git" and
// "https://host/team/app.git" both give "host/team/app".
std::string NormalizeGitRemoteURL(std::string_view url);

}  // namespace vellumark::kit
