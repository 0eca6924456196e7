#include "pkg/providers/deepseektui/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::deepseektui {

core::Result<std::string> ResolveSessionsDir() {
  auto home = kit::KnownHomeDir("deepseek: cannot resolve home dir: $HOME is not defined");
  if (!home) return home.error();
  return kit::JoinPath({*home, ".deepseek", "sessions"});
}

core::Result<std::vector<SessionFile>> ListSessionFiles() {
  auto dir = ResolveSessionsDir();
  if (!dir) return dir.error();
  std::vector<SessionFile> out;
  // In the folder's own order, as the sort by time below has always been given it.
  auto entries = kit::ReadDirEntries(*dir, {.keep_read_on_failure = true});
  if (!entries) {
    if (kit::ErrnoOf(entries.error()) == ENOENT) return out;
    return entries.error().Wrap("deepseek: unable to read sessions dir");
  }
  for (kit::DirEntry& e : *entries) {
    if (!e.name.ends_with(".json")) continue;
    std::string path = kit::JoinPath(*dir, e.name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(SessionFile{std::move(path), kit::ModNanos(st), std::move(e.name), static_cast<int64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(), [](const SessionFile& a, const SessionFile& b) { return a.mod_time > b.mod_time; });
  return out;
}

core::Result<std::string> FindSessionFileByID(const std::string& session_id) {
  auto dir = ResolveSessionsDir();
  if (!dir) return dir.error();
  // The ID comes from the command line or the index: it must stay a plain
  // file name inside the store and never read as an option later.
  if (auto bad = kit::ValidateSessionID(session_id)) return bad.Wrap("deepseek: invalid session id");
  std::string name = session_id;
  if (name.find('.') == std::string::npos) name += ".json";
  std::string path = kit::JoinPath(*dir, name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return kit::NewOSError("stat", path, errno);
  }
  return path;
}

std::string MatchWorkspace(std::string_view text) {
  static constexpr std::string_view kKey = "\"workspace\"";
  size_t k = text.find(kKey);
  if (k == std::string_view::npos) return "";
  std::string_view rest = text.substr(k + kKey.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return "";
  rest = rest.substr(colon + 1);
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r')) ++i;
  if (i >= rest.size() || rest[i] != '"') return "";
  // The closing quote is the first one not escaped by a backslash, and the
  // value is read as the JSON string it is, so an escaped character in the
  // path compares as the path itself.
  size_t j = i + 1;
  while (j < rest.size() && rest[j] != '"') {
    if (rest[j] == '\\') ++j;
    ++j;
  }
  if (j >= rest.size()) return "";
  auto v = encoding::Parse(rest.substr(i, j - i + 1));
  if (!v || !v->IsString()) return "";
  return v->AsString();
}

std::string ExtractWorkspaceFast(const std::string& path) {
  auto opened = kit::OpenRegularFile(path);
  if (!opened) return "";
  const int fd = *opened;
  // Only the head up to "messages" is read, whatever the length of its
  // lines: a compact file is one long line and still has its workspace
  // before the conversation. The metadata is small, so a first small read
  // usually holds it; the buffer is kept by the thread for the next file.
  static constexpr std::string_view kMessages = "\"messages\"";
  static constexpr size_t kFirst = 4096;
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kMaxHead = kit::kMaxRecordLineBytes;
  thread_local std::string head;
  head.clear();
  size_t from = 0;  // where the search for the key goes on
  size_t cut = std::string::npos;
  while (cut == std::string::npos && head.size() < kMaxHead) {
    size_t old = head.size();
    size_t want = old == 0 ? kFirst : kChunk;
    head.resize(old + want);
    ssize_t n = ::read(fd, head.data() + old, want);
    if (n <= 0) {
      head.resize(old);
      break;
    }
    head.resize(old + static_cast<size_t>(n));
    // Only the key counts: "messages" may also be a value (a title, say),
    // which a colon never follows.
    const std::string_view text(head);
    for (size_t at = text.find(kMessages, from);; at = text.find(kMessages, at + 1)) {
      if (at == std::string::npos) {
        from = head.size() >= kMessages.size() ? head.size() - kMessages.size() + 1 : 0;
        break;
      }
      size_t k = at + kMessages.size();
      while (k < head.size() && (head[k] == ' ' || head[k] == '\t' || head[k] == '\n' || head[k] == '\r')) ++k;
      if (k == head.size()) {  // undecided until more is read
        from = at;
        break;
      }
      if (head[k] == ':') {
        cut = at;
        break;
      }
    }
  }
  ::close(fd);
  std::string ws = MatchWorkspace(std::string_view(head).substr(0, cut));
  if (head.capacity() > kChunk * 16) std::string().swap(head);
  return ws;
}

ProjectMatcher::ProjectMatcher(const std::string& project_path) {
  std::string project = core::TrimSpace(project_path);
  if (!project.empty()) project_ = kit::CanonicalizePathOrClean(project);
}

bool ProjectMatcher::MatchesWorkspace(const std::string& workspace) {
  if (project_.empty() || workspace.empty()) return false;
  auto it = seen_.find(workspace);
  if (it == seen_.end()) it = seen_.emplace(workspace, kit::CanonicalizePathOrClean(workspace) == project_).first;
  return it->second;
}

bool ProjectMatcher::Matches(const std::string& path) {
  if (project_.empty()) return false;
  return MatchesWorkspace(ExtractWorkspaceFast(path));
}

bool SessionMentionsProject(const std::string& path, const std::string& project_path) {
  return ProjectMatcher(project_path).Matches(path);
}

bool StartsWithTurnMeta(std::string_view text) {
  std::string t = core::TrimSpace(text);
  return t.starts_with("<turn_meta>");
}

std::string MsgContentText(const std::vector<DsContentPart>& parts) {
  for (const auto& p : parts) {
    if (p.type == "text" && !p.text.empty() && !StartsWithTurnMeta(p.text)) return p.text;
  }
  for (const auto& p : parts) {
    std::string t = core::TrimSpace(p.text);
    if (t.empty()) t = core::TrimSpace(p.thinking);
    if (!t.empty()) return t;
  }
  return "";
}

std::string FirstUserMessageText(const DsSession& s) {
  for (const auto& m : s.messages) {
    if (m.role != "user") continue;
    std::string t = MsgContentText(m.content);
    if (!t.empty()) return t;
  }
  return "";
}

std::string DeriveSlug(const DsSession& s) {
  for (const auto& m : s.messages) {
    if (m.role != "user") continue;
    std::string t = MsgContentText(m.content);
    if (!t.empty()) return kit::GenerateFilenameFromUserMessage(t);
  }
  return "deepseek-session";
}

core::Result<std::optional<spi::SessionMetadata>> ExtractSessionMetadata(const std::string& path) {
  auto s = ParseSessionFile(path, false);
  if (!s) return s.error();
  std::string text = FirstUserMessageText(*s);
  if (text.empty()) return std::optional<spi::SessionMetadata>();
  spi::SessionMetadata md;
  md.SessionID = s->metadata.id;
  md.CreatedAt = s->metadata.created_at;
  md.Slug = kit::GenerateFilenameFromUserMessage(text);
  if (md.Slug.empty()) md.Slug = "deepseek-session";
  md.Name = kit::GenerateReadableName(text);
  return std::optional<spi::SessionMetadata>(std::move(md));
}

}  // namespace vellumark::providers::deepseektui
