// Where Grok Build keeps its sessions: the store root, the per-working-
// directory group directories (named by percent-encoding the path) and the
// UUID-named session directories inside them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::grokbuild {

// The store has no data for a project: kind "sessions_missing" or
// "project_missing"; the text is the sentence for the user.
struct GrokPathError : core::ErrorDetail {
  std::string Kind;
  std::string Path;
  std::vector<std::string> KnownCwds;
  std::string Message;
  GrokPathError(std::string kind, std::string path, std::vector<std::string> known, std::string message)
      : Kind(std::move(kind)), Path(std::move(path)), KnownCwds(std::move(known)), Message(std::move(message)) {}
  std::string Text() const override { return Message; }
};

// GROK_HOME trimmed and made absolute, else ~/.grok.
core::Result<std::string> GetGrokHome();
// <home>/sessions.
core::Result<std::string> GetGrokSessionsDir();

// Every byte but A-Za-z0-9 and "-._~" becomes "%XX" (upper-case hex).
std::string EncodeCwdDirname(std::string_view path);
// The working directory of a group directory: its decoded name when that is
// an absolute path, else the trimmed content of its ".cwd" file.
std::pair<std::string, bool> DecodeCwdDirname(const std::string& group_dir);

// The group directory of a project (first match in name order), or a
// GrokPathError.
core::Result<std::string> ResolveGrokProjectDir(const std::string& project_path);

// RFC 3339 in any zone to UTC with three fractional digits and "Z"; "" when
// empty or unparsable.
std::string NormalizeTime(std::string_view text);

}  // namespace vellumark::providers::grokbuild
