// The DeepSeek TUI store: one pretty-printed JSON file per session, named
// by its ID, in ~/.deepseek/sessions (shared by every project). The file's
// metadata comes before its messages, so the project of a file is decided
// from its head without decoding the conversation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::deepseektui {

struct DsContentPart {
  std::string type;
  std::string text;
  std::string thinking;
  std::string name;
  std::string id;
  encoding::Value input;  // object or null
  std::string content;
  std::string tool_use_id;
};

struct DsMessage {
  std::string role;
  std::vector<DsContentPart> content;
};

struct DsMetadata {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  int64_t message_count = 0;
  int64_t total_tokens = 0;
  std::string model;
  std::string workspace;
  std::string mode;
};

struct DsSession {
  int64_t schema_version = 0;
  DsMetadata metadata;
  std::vector<DsMessage> messages;
  std::string system_prompt;
  std::string raw;  // the file's text, only when asked for
};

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
core::Result<DsSession> ParseSessionFile(const std::string& path, bool keep_raw);
// Decodes the text of one session file.
core::Result<DsSession> DecodeSession(std::string_view text);
// The same through the generic JSON tree: the reference for every file the
// direct decoder leaves to it.
core::Result<DsSession> DecodeSessionTree(std::string_view text);
// Zero bytes the direct decoder needs after the text.
inline constexpr size_t kDecodePadding = 64;
// A buffer kept between files larger than this is given back.
inline constexpr size_t kKeepBuffer = 64u << 20;
// The direct decoder: false (out untouched) when the text is left to
// DecodeSessionTree. `capacity` bytes are readable from data, at least
// size + kDecodePadding.
bool DecodeSessionFast(const char* data, size_t size, size_t capacity, DsSession& out);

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
