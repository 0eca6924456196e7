// Where Qwen Code keeps its chats and which belong to a project: the
// storage root, the per-project directory named by the sanitized project
// path, membership by the recorded working directory (worktrees of the
// agent count for their repository) and the chat-file name rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::qwencode {

// The store has no data for a project: kind "projects_missing" or
// "project_missing"; the text is the sentence for the user.
struct QwenPathError : core::ErrorDetail {
  std::string Kind;
  std::string Path;
  std::vector<std::string> KnownDirs;
  std::string Message;
  QwenPathError(std::string kind, std::string path, std::vector<std::string> known, std::string message)
      : Kind(std::move(kind)), Path(std::move(path)), KnownDirs(std::move(known)), Message(std::move(message)) {}
  std::string Text() const override { return Message; }
};

// A raw root value with "~" expanded, made absolute.
core::Result<std::string> ResolveQwenStoragePath(const std::string& raw);
// QWEN_RUNTIME_DIR, else QWEN_HOME, else ~/.qwen; absolute.
core::Result<std::string> QwenStorageRoot();
// <root>/projects.
core::Result<std::string> GetQwenProjectsDir();
// Every UTF-16 unit of the path that is not an ASCII letter or digit
// becomes "-".
std::string SanitizeQwenCwd(std::string_view path);
// The canonical project path (the current directory for "").
core::Result<std::string> DefaultProjectPath(const std::string& project_path);
// The existing project directory, or a QwenPathError.
core::Result<std::string> ResolveQwenProjectDir(const std::string& canonical_project);
core::Result<std::vector<std::string>> ListQwenProjectDirs();
// <projects>/<sanitized>/chats, whether or not it exists.
core::Result<std::string> ChatsDirFor(const std::string& canonical_project);

bool SessionBelongsToProject(const std::string& cwd, const std::string& canonical_project);

bool ValidSessionFilename(std::string_view name);
bool IsSessionFile(std::string_view name);
bool IsProjectTranscriptPath(const std::string& path, const std::string& projects_dir);

}  // namespace vellumark::providers::qwencode
