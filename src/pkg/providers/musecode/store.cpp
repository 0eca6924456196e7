/*
 * Locates session logs on disk and decides which of them belong to a project. A project scan walks
 * the store, gets the workspace root recorded near the start of each log and compares it, in
 * canonical form, with the project path. Those roots pass through a process-wide memo guarded by a
 * mutex, so a later scan reopens a log when its stamp has changed or its last read failed. Lookup
 * by ID leaves the headers alone and probes the day folders for a directory of that name.
 */
#include "pkg/providers/musecode/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "pkg/core/home.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::musecode {

namespace {

// 262,144 bytes, used twice by ReadSessionWorkspaceRoot: as the cap on a single line, which is an
// error, and as the cap on the lines added up, which ends the search with "".
constexpr size_t kHeaderScan = 256 * 1024;

// lstat does not follow a final symlink, so a link to a directory does not count as one.
bool IsDir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What tells a session file's header apart from the one read before: a
// file rewritten or appended to gets a new size or change time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // The change time also catches a rewrite that keeps the size and puts the old modification time
  // back.
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, kit::ModNanos(st), kit::Nanos(st.st_ctim)};
}

struct FoundFile {
  std::string path;
  FileStamp stamp;
};

// Directory types come from the listing itself; only the session files are
// stat'ed (their stamps key the header memo).
void Walk(const std::string& dir, std::vector<FoundFile>& out) {
  auto entries = kit::ReadDirEntries(dir, {.order = kit::DirOrder::kByName, .keep_read_on_failure = true});
  // A directory that cannot be listed adds nothing and does not stop the walk of its siblings.
  if (!entries) return;
  for (const kit::DirEntry& e : *entries) {
    if (e.is_dir) {
      if (e.name != "subagent") Walk(kit::JoinPath(dir, e.name), out);
      continue;
    }
    if (e.name != "session.jsonl") continue;
    const std::string p = kit::JoinPath(dir, e.name);
    struct stat st;
    // The stamp is taken here, before the header is read. If the file changes in between, the memo
    // holds the older stamp and the next scan reads the file again.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back({p, StampOf(st)});
  }
}

// The workspace roots of session headers already read in this process, by
// path and stamp: each project's scan reads only new or changed files.
struct HeaderMemo {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<FileStamp, std::string>> roots;
};

HeaderMemo& Headers() {
  // Allocated once and not freed, so no destructor runs at exit while another thread may still
  // hold the mutex.
  static HeaderMemo* memo = new HeaderMemo;
  return *memo;
}

core::Result<std::string> WorkspaceRootOf(const FoundFile& f) {
  HeaderMemo& memo = Headers();
  {
    // The lock covers the lookup but not the file read below. Two threads may therefore read the
    // same header at once; the later store replaces the earlier one.
    std::lock_guard<std::mutex> lk(memo.mu);
    auto it = memo.roots.find(f.path);
    if (it != memo.roots.end() && it->second.first == f.stamp) return it->second.second;
  }
  auto ws = ReadSessionWorkspaceRoot(f.path);
  // Errors are not stored, so an unreadable file is tried again on the next scan. An empty root is
  // stored and stands until the stamp changes.
  if (ws) {
    std::lock_guard<std::mutex> lk(memo.mu);
    memo.roots[f.path] = {f.stamp, *ws};
  }
  return ws;
}

}  // namespace

core::Result<std::string> GetMuseSessionsDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A value of blanks alone counts as unset and falls through to the home directory.
  std::string v = xdg ? core::TrimSpace(xdg) : std::string();
  if (!v.empty()) return kit::JoinPath({v, "muse", "sessions"});
  auto home = kit::KnownHomeDir("failed to get user home directory: $HOME is not defined", core::HomeLookup::kEnvOnly);
  if (!home) return home.error();
  return kit::JoinPath({*home, ".local", "share", "muse", "sessions"});
}

bool IsSubagentTranscript(std::string_view path) { return path.find("/subagent/") != std::string_view::npos; }

std::vector<std::string> WalkMuseSessionFiles(const std::string& root) {
  std::vector<FoundFile> found;
  Walk(root, found);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

// Three outcomes: an error when the file cannot be read or a line is too long, "" when no root
// turns up within the limit, else the root.
core::Result<std::string> ReadSessionWorkspaceRoot(const std::string& path) {
  auto opened = kit::OpenRegularFile(path, "open");
  if (!opened) return opened.error().Wrap("failed to open session file");
  const int fd = *opened;
  // The metadata record is near the start: a small buffer reads little more
  // than it of each file a project scan opens.
  kit::BufferedReader reader(fd, true, 16 * 1024);
  size_t used = 0;
  for (;;) {
    kit::RecordLine rl = kit::ReadRecordLine(reader, kHeaderScan);
    if (rl.err) return rl.err.Wrap("failed to read session header");
    if (rl.too_long) return core::Error::New("line exceeds the header scan limit").Wrap("failed to read session header");
    if (rl.eof && rl.line.empty()) return std::string();
    used += rl.line.size();
    // The line that crosses the limit is not examined. With lines of 200 KiB and 60 KiB the sum is
    // 260 KiB, so the second is passed over even if it holds the metadata.
    if (used > kHeaderScan) return std::string();
    // A cheap text search spares most lines a JSON parse. The same text may occur inside a prompt,
    // so the parsed payload_type is checked as well.
    if (rl.line.find("runtime.session.metadata") != std::string_view::npos) {
      auto v = encoding::Parse(rl.line);
      if (v && v->IsObject()) {
        const encoding::Value* pt = v->Find("payload_type");
        const encoding::Value* payload = v->Find("payload");
        if (pt && pt->IsString() && pt->AsString() == "runtime.session.metadata" && payload && payload->IsObject()) {
          const encoding::Value* rec = payload->Find("record");
          if (rec && rec->IsObject()) {
            const encoding::Value* ws = rec->Find("workspace_root");
            // A metadata record with a missing or empty root does not end the search; a later
            // record may still supply one.
            if (ws && ws->IsString() && !ws->AsString().empty()) return ws->AsString();
          }
        }
      }
    }
    // Tested after the line was examined, so a last line without a newline is still used.
    if (rl.eof) return std::string();
  }
}

bool WorkspaceMatchesProject(const std::string& root, const std::string& project_path) {
  // The empty test comes first: a log that records no root matches no project, whatever an empty
  // path would resolve to.
  return !root.empty() && kit::CanonicalizePathOrClean(root) == kit::CanonicalizePathOrClean(project_path);
}

bool SessionFileBelongsToProject(const std::string& path, const std::string& project_path) {
  auto root = ReadSessionWorkspaceRoot(path);
  if (!root) {
    log::Debug("sessionFileBelongsToProject: Skipping unreadable transcript", {{"path", path}, {"error", root.error()}});
    return false;
  }
  return WorkspaceMatchesProject(*root, project_path);
}

core::Result<std::vector<MuseSessionFile>> FindMuseSessions(const std::string& project_path) {
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  auto root = GetMuseSessionsDir();
  if (!root) return root.error();
  struct stat st;
  if (::stat(root->c_str(), &st) != 0) {
    // A store that does not exist yet is an empty result; other stat failures are returned as
    // errors.
    if (errno == ENOENT || errno == ENOTDIR) {
      log::Debug("findMuseSessions: Muse sessions directory does not exist", {{"sessionsRoot", *root}});
      return std::vector<MuseSessionFile>{};
    }
    return kit::NewOSError("stat", *root, errno)
        .Wrap(fmt::format("failed to read Muse sessions directory {}", encoding::Quote(*root)));
  }
  const std::string canonical = kit::CanonicalizePathOrClean(*project);
  std::vector<FoundFile> files;
  Walk(*root, files);
  // Many sessions share a workspace root: resolve each root once.
  std::unordered_map<std::string, bool> matches;
  std::vector<MuseSessionFile> out;
  for (const auto& f : files) {
    auto ws = WorkspaceRootOf(f);
    if (!ws) {
      log::Debug("findMuseSessions: Skipping unreadable transcript", {{"path", f.path}, {"error", ws.error()}});
      continue;
    }
    if (ws->empty()) continue;
    auto [it, fresh] = matches.try_emplace(*ws, false);
    // try_emplace reports fresh when a root is first seen, so ten logs of one workspace cost one
    // canonicalization.
    if (fresh) it->second = kit::CanonicalizePathOrClean(*ws) == canonical;
    if (!it->second) continue;
    out.push_back({f.path, SessionIDFromDirOrFilename(f.path), *ws});
  }
  // Descending path order is newest day first, because the date folders are zero-padded:
  // 2025/03/10 sorts above 2025/03/09. Within a day the order is that of the session names.
  std::sort(out.begin(), out.end(), [](const MuseSessionFile& a, const MuseSessionFile& b) { return a.Path > b.Path; });
  log::Debug("findMuseSessions: Completed scan", {{"sessionsRoot", *root},
                                                  {"projectPath", *project},
                                                  {"transcripts", static_cast<int64_t>(files.size())},
                                                  {"matches", static_cast<int64_t>(out.size())}});
  return out;
}

core::Result<std::string> FindMuseSessionPathByID(const std::string& session_id) {
  if (session_id.empty()) return std::string();
  // The ID names a directory: one that could be read as a path or a pattern
  // matches nothing.
  if (kit::ValidateSessionID(session_id)) return std::string();
  auto root = GetMuseSessionsDir();
  if (!root) return root.error();
  std::vector<std::string> matches;
  for (const auto& y : kit::SortedDirNames(*root)) {
    const std::string yd = kit::JoinPath(*root, y);
    if (!IsDir(yd)) continue;
    for (const auto& m : kit::SortedDirNames(yd)) {
      const std::string md = kit::JoinPath(yd, m);
      if (!IsDir(md)) continue;
      for (const auto& d : kit::SortedDirNames(md)) {
        // The ID is joined into the path and probed, so the session folders of a day need no
        // listing. A plain file in place of the day folder makes the probe fail.
        const std::string f = kit::JoinPath({md, d, session_id, "session.jsonl"});
        if (IsRegular(f)) matches.push_back(f);
      }
    }
  }
  if (matches.empty()) return std::string();
  // The same ID may exist under several days; descending order makes the latest day the first
  // match.
  std::sort(matches.begin(), matches.end(), std::greater<>());
  return matches[0];
}

std::string SessionIDFromStoreLayout(const std::string& path) {
  // For .../2025/03/09/<id>/session.jsonl this is <id>, the folder that holds the file.
  std::string dir = kit::BaseName(kit::DirName(path));
  return kit::IsCanonicalUUID(dir) ? dir : std::string();
}

std::string SessionIDFromDirOrFilename(const std::string& path) {
  std::string dir = kit::BaseName(kit::DirName(path));
  if (!dir.empty() && dir != "." && dir != "/") return dir;
  std::string base = kit::BaseName(path);
  // 6 is the length of ".jsonl".
  if (base.ends_with(".jsonl")) base.resize(base.size() - 6);
  return base;
}

std::string MuseTimeToISO(int64_t micros) {
  return encoding::FormatEpoch(std::chrono::microseconds(micros), {.millis = true});
}

}  // namespace vellumark::providers::musecode
