// The DeepSeek TUI store: one pretty-printed JSON file per session, named
// by its ID, in ~/.deepseek/sessions (shared by every project): listing,
// lookup, the project of a file and a session's first prompt and slug.
// The file's metadata comes before its messages, so the project of a file
// is decided from its head without decoding the conversation; the read of
// a whole file is transcript.h's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/deepseektui/transcript.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::deepseektui {

struct SessionFile {
  std::string path;
  int64_t mod_time = 0;  // ns since the epoch
  std::string file_name;
  int64_t size = 0;
};

core::Result<std::string> ResolveSessionsDir();
// Newest first; a missing directory is an empty list.
core::Result<std::vector<SessionFile>> ListSessionFiles();
// "" when the file does not exist. The ID is checked before it names a path.
core::Result<std::string> FindSessionFileByID(const std::string& session_id);
// The workspace value of the file's head (up to "messages"), decoded; "".
std::string ExtractWorkspaceFast(const std::string& path);
// The workspace value in one piece of text, JSON escapes decoded; "".
std::string MatchWorkspace(std::string_view text);
bool SessionMentionsProject(const std::string& path, const std::string& project_path);

// SessionMentionsProject over many files: the project and each distinct
// workspace are made canonical once (that walks their directories).
class ProjectMatcher {
 public:
  explicit ProjectMatcher(const std::string& project_path);
  // A blank project matches no file.
  bool Matches(const std::string& path);
  bool MatchesWorkspace(const std::string& workspace);

 private:
  std::string project_;
  std::map<std::string, bool, std::less<>> seen_;
};

std::string MsgContentText(const std::vector<DsContentPart>& parts);
std::string FirstUserMessageText(const DsSession& s);
std::string DeriveSlug(const DsSession& s);
core::Result<std::optional<spi::SessionMetadata>> ExtractSessionMetadata(const std::string& path);

bool StartsWithTurnMeta(std::string_view text);

}  // namespace vellumark::providers::deepseektui
