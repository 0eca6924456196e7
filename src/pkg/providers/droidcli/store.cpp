#include "pkg/providers/droidcli/store.h"
#include "pkg/providers/droidcli/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/patterns.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/kit/turns.h"

namespace vellumark::providers::droidcli {

namespace fs = std::filesystem;
using encoding::Decoder;
using encoding::Type;
using encoding::Value;

// The base name without its last extension.
std::string Stem(const std::string& path) {
  std::string base = kit::BaseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

core::Result<std::string> ResolveSessionsDir() {
  auto home = kit::KnownHomeDir("droidcli: cannot resolve home dir: $HOME is not defined");
  if (!home) return home.error();
  return kit::JoinPath({*home, ".factory", "sessions"});
}

std::string ProjectPathToSessionDirName(std::string_view path) {
  std::string name(path);
  RE2::GlobalReplace(&name, SessionDirNamePattern(), "-");
  if (name.empty() || name[0] != '-') name.insert(name.begin(), '-');
  return name;
}

core::Result<std::string> ResolveProjectSessionDir(const std::string& project_path) {
  if (core::TrimSpace(project_path).empty()) return std::string();
  auto root = ResolveSessionsDir();
  if (!root) return root.error();
  std::string path = project_path;
  if (auto canonical = kit::GetCanonicalPath(project_path); canonical.ok()) path = *canonical;
  return kit::JoinPath(*root, ProjectPathToSessionDirName(path));
}

bool IsTargetProjectDir(const std::string& dir, const std::string& project_path) {
  if (project_path.empty()) return true;
  auto want = ResolveProjectSessionDir(project_path);
  if (!want || want->empty()) return true;
  return kit::CleanPath(dir) == *want;
}

core::Result<std::vector<SessionFile>> ListSessionFiles() {
  auto root = ResolveSessionsDir();
  if (!root) return root.error();
  std::vector<SessionFile> files;
  std::error_code ec;
  // Its own walk: sessions sit at any depth, unreadable entries are passed
  // over, and equal mtimes keep the folder order through the stable sort.
  fs::recursive_directory_iterator it(*root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return files;  // a missing or unreadable root holds no sessions
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or device named like a session would block a read forever.
      log::Warn("droidcli: skipping session path that is not a regular file", {{"path", p.string()}});
      continue;
    }
    SessionFile f;
    f.Path = p.string();
    f.ModTime = kit::ModNanos(st);
    f.Size = st.st_size;
    f.FileName = p.filename().string();
    files.push_back(std::move(f));
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.ModTime > b.ModTime; });
  return files;
}

core::Result<std::string> FindSessionFileByID(const std::string& session_id) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  for (const SessionFile& f : *files) {
    if (f.FileName == session_id || Stem(f.Path) == session_id) return f.Path;
  }
  return std::string();
}

std::string SettingsPathFromSession(const std::string& session_path) {
  return kit::JoinPath(kit::DirName(session_path), Stem(session_path) + ".settings.json");
}

std::optional<TokenUsage> ReadSessionSettings(const std::string& session_path) {
  const std::string path = SettingsPathFromSession(session_path);
  std::string text;
  {
    auto reader = kit::BufferedReader::Open(path, 64 << 10);
    if (!reader) {
      log::Debug("droidcli: settings file not found", {{"path", path}});
      return std::nullopt;
    }
    bool ends = false;
    for (std::string_view piece = (*reader)->NextPiece(ends); !piece.empty(); piece = (*reader)->NextPiece(ends)) {
      text.append(piece);
      if (text.size() > kMaxLineBytes) break;
    }
  }
  auto v = encoding::Parse(text);
  if (!v.ok() || v->type() != Type::Object) {
    log::Warn("droidcli: failed to parse settings file",
              {{"path", path}, {"error", v.ok() ? std::string("not a JSON object") : v.error().Text()}});
    return std::nullopt;
  }
  Decoder d(*v, true);
  const Value* usage = d.Nested("tokenUsage", Type::Object);
  if (!d.ok()) {
    log::Warn("droidcli: failed to parse settings file", {{"path", path}, {"error", d.error()}});
    return std::nullopt;
  }
  if (!usage) {
    log::Debug("droidcli: no token usage in settings file", {{"path", path}});
    return std::nullopt;
  }
  TokenUsage u;
  Decoder ud(*usage, true);
  ud.Int("inputTokens", u.InputTokens);
  ud.Int("outputTokens", u.OutputTokens);
  ud.Int("cacheCreationTokens", u.CacheCreationTokens);
  ud.Int("cacheReadTokens", u.CacheReadTokens);
  ud.Int("thinkingTokens", u.ThinkingTokens);
  if (!ud.ok()) {
    log::Warn("droidcli: failed to parse settings file", {{"path", path}, {"error", ud.error()}});
    return std::nullopt;
  }
  log::Debug("droidcli: loaded token usage from settings",
             {{"path", path},
              {"inputTokens", u.InputTokens},
              {"outputTokens", u.OutputTokens},
              {"cacheCreationTokens", u.CacheCreationTokens},
              {"cacheReadTokens", u.CacheReadTokens},
              {"thinkingTokens", u.ThinkingTokens}});
  return u;
}


namespace {

// A session file read for the membership checks: first only its head
// (where the session_start record sits), the whole text only when the head
// does not settle the question. The buffer is reused per thread.
class SessionText {
 public:
  explicit SessionText(const std::string& path) {
    struct stat st;
    auto fd = kit::OpenRegularFile(path, {}, &st);
    if (!fd) return;
    fd_ = *fd;
    size_ = static_cast<size_t>(st.st_size);
    ok_ = Fill(std::min<size_t>(size_, kHeadBytes));
  }
  ~SessionText() {
    if (fd_ >= 0) ::close(fd_);
  }
  SessionText(const SessionText&) = delete;
  SessionText& operator=(const SessionText&) = delete;
  bool ok() const { return ok_; }
  bool Complete() const { return Buffer().size() >= size_; }
  std::string_view Head() const { return Buffer(); }
  // The whole file (read on first use).
  std::string_view All() {
    if (!Complete()) ok_ = ok_ && Fill(size_);
    return Buffer();
  }

 private:
  static constexpr size_t kHeadBytes = 16 << 10;
  static std::string& Buffer() {
    thread_local std::string buf;
    return buf;
  }
  bool Fill(size_t want) {
    std::string& buf = Buffer();
    buf.resize(want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd_, buf.data() + got, want - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    size_ = std::min(size_, got == want ? size_ : got);
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  size_t size_ = 0;
};

// memmem: the two-way search of the C library, much faster than a
// first-character scan on text full of that character.
size_t Find(std::string_view text, std::string_view needle, size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const void* p = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - text.data()) : std::string_view::npos;
}

// The line of text that holds position pos.
std::string_view LineAt(std::string_view text, size_t pos, size_t* next) {
  size_t begin = text.rfind('\n', pos);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  *next = end + 1;
  return text.substr(begin, end - begin);
}

// The workspace root of the first session_start record; found says whether
// one was decoded (else the text may need reading further).
std::string WorkspaceRootOf(std::string_view text, bool whole, bool* found) {
  // Only a line naming the record type can be the one sought; the others
  // (all of a file that has no session_start) are never decoded.
  *found = false;
  size_t pos = 0;
  while ((pos = Find(text, "session_start", pos)) != std::string_view::npos) {
    size_t next = 0;
    std::string_view line = LineAt(text, pos, &next);
    if (!whole && next > text.size()) return {};  // the line goes on past the head
    pos = next;
    if (line.size() > kMaxLineBytes) continue;
    std::optional<std::string> root = StartLineWorkspaceRoot(core::TrimSpace(line));
    if (!root) continue;
    *found = true;
    return *root;
  }
  return {};
}

std::string WorkspaceRootOf(SessionText& file) {
  bool found = false;
  std::string root = WorkspaceRootOf(file.Head(), file.Complete(), &found);
  if (found || file.Complete()) return root;
  return WorkspaceRootOf(file.All(), true, &found);
}

bool MentionsProjectText(std::string_view text, const std::string& project, bool count_base_name) {
  std::string doubled;
  for (char c : project) {
    doubled.push_back(c);
    if (c == '\\') doubled.push_back('\\');
  }
  // A path holds no line break, so a line holds it exactly when the file does.
  if (Find(text, project) != std::string_view::npos || Find(text, doubled) != std::string_view::npos) return true;
  if (!count_base_name) return false;
  std::string base = kit::BaseName(project);
  if (base.empty() || base == "/" || base == ".") return false;
  int lines = 0;
  size_t pos = 0;
  while ((pos = Find(text, base, pos)) != std::string_view::npos) {
    if (++lines >= 3) return true;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

}  // namespace

std::string ExtractSessionWorkspaceRoot(const std::string& session_path) {
  SessionText file(session_path);
  if (!file.ok()) return {};
  return WorkspaceRootOf(file);
}

ProjectMembership::ProjectMembership(const std::string& project_path)
    : project_(core::TrimSpace(project_path)), canonical_project_(kit::CanonicalizePathOrClean(project_)) {
  if (auto dir = ResolveProjectSessionDir(project_); dir.ok()) project_dir_ = *dir;
}

bool ProjectMembership::Contains(const std::string& session_path) {
  if (project_.empty()) return false;
  SessionText file(session_path);
  if (!file.ok()) return false;
  const std::string root = WorkspaceRootOf(file);
  if (!root.empty()) {
    // Sessions of one project name the same few roots: each is made
    // canonical once (that walks the directories of the path).
    auto it = canonical_roots_.find(root);
    if (it == canonical_roots_.end()) it = canonical_roots_.emplace(root, kit::CanonicalizePathOrClean(root)).first;
    if (!it->second.empty() && !canonical_project_.empty()) return it->second == canonical_project_;
    return core::TrimSpace(root) == project_;
  }
  // Base-name hits ("app", "api") would pull other projects' conversations
  // in; they count only for files filed under this project's own directory.
  const bool own_dir = !project_dir_.empty() && kit::CleanPath(kit::DirName(session_path)) == project_dir_;
  return MentionsProjectText(file.All(), project_, own_dir);
}

bool SessionMentionsProject(const std::string& session_path, const std::string& project_path) {
  return ProjectMembership(project_path).Contains(session_path);
}

}  // namespace vellumark::providers::droidcli
