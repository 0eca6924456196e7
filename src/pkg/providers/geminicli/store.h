// Where Gemini CLI keeps a project's data: ~/.gemini/tmp/<dir>, where <dir>
// is the project's basename (claimed by its .project_root) or the SHA-256
// of its canonical path, or any directory whose .project_root names it.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::geminicli {

inline constexpr const char* kKindTmpMissing = "tmp_missing";
inline constexpr const char* kKindProjectMissing = "project_missing";

// A project without Gemini data; its text is Message.
struct GeminiPathError : core::ErrorDetail {
  std::string Kind;  // tmp_missing or project_missing
  std::string Path;  // the missing tmp directory, or the expected hash directory
  std::string ProjectHash;
  std::vector<std::string> KnownHashes;
  std::string Message;
  std::string Text() const override { return Message; }
};

// Lower-case hex SHA-256 of the project's canonical absolute path.
core::Result<std::string> HashProjectPath(const std::string& project_path);
// ~/.gemini/tmp
core::Result<std::string> GetGeminiTmpDir();
// The hash directory of the project ("" = the current directory); nothing on
// disk is consulted.
core::Result<std::string> GetGeminiProjectDir(const std::string& project_path);
// The existing Gemini project directory of the project ("" = the current
// directory): the basename directory claimed by .project_root, else the hash
// directory, else the first directory whose .project_root names it.
core::Result<std::string> ResolveGeminiProjectDir(const std::string& project_path);
// Names of the tmp directory's subdirectories, sorted.
core::Result<std::vector<std::string>> ListGeminiProjectHashes();

// GetCanonicalPath of the path, or the path as given when that fails.
std::string CanonicalizeProjectPath(const std::string& path);
// Whether dir/.project_root names the canonical project path.
bool MatchesProjectRoot(const std::string& dir, const std::string& canonical_project);
// The basename directory when it is a directory claimed by the project.
std::string FindProjectDirByBasename(const std::string& tmp_dir, const std::string& project_path,
                                     const std::string& canonical_project);
// The first subdirectory (in name order) whose .project_root names the project.
core::Result<std::string> FindProjectDirByProjectRoot(const std::string& tmp_dir, const std::string& project_path);

}  // namespace vellumark::providers::geminicli
