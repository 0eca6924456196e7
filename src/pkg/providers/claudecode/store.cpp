#include "pkg/providers/claudecode/store.h"
#include "pkg/spi/provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/ordered.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"
#include "pkg/kit/uuid.h"
#include "pkg/spi/readpass.h"

namespace vellumark::providers::claudecode {

namespace {

core::Error PathError(std::string_view op, std::string_view path, int err) {
  return kit::NewOSError(std::string(op), std::string(path), err);
}

std::string JoinPath(std::string_view a, std::string_view b) { return kit::JoinPath(a, b); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

core::Result<std::string> Getwd() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return kit::NewOSError("getwd", "", errno);
    buf.resize(buf.size() * 2);
  }
}

core::Result<std::string> EvalSymlinks(const std::string& input) {
  // Component-by-component walk that replaces each symbolic link by its
  // target; a relative path stays relative.
  std::string path = input;
  size_t vol_len = !path.empty() && path[0] == '/' ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  auto last_sep = [&](const std::string& d) -> long {
    long r = static_cast<long>(d.size()) - 1;
    for (; r >= static_cast<long>(vol_len); --r) {
      if (d[static_cast<size_t>(r)] == '/') break;
    }
    return r;
  };
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    std::string_view comp(path.data() + start, end - start);
    if (comp == ".") continue;
    if (comp == "..") {
      long r = last_sep(dest);
      if (r < static_cast<long>(vol_len) || std::string_view(dest).substr(static_cast<size_t>(r + 1)) == "..") {
        if (dest.size() > vol_len) dest.push_back('/');
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest.push_back('/');
    dest.append(comp);
    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return PathError("lstat", dest, errno);
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return PathError("lstat", dest, ENOTDIR);
      continue;
    }
    if (++links > 255) return core::Error::New("EvalSymlinks: too many links");
    std::string link(4096, '\0');
    ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
    if (n < 0) return PathError("readlink", dest, errno);
    link.resize(static_cast<size_t>(n));
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      end = 1;
      vol = "/";
      vol_len = 1;
    } else {
      long r = last_sep(dest);
      if (r < static_cast<long>(vol_len)) {
        dest = vol;
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      end = 0;
    }
  }
  return kit::CleanPath(dest);
}

core::Result<std::string> ClaudeConfigDir() {
  const char* env = std::getenv("CLAUDE_CONFIG_DIR");
  if (env) {
    std::string_view t = core::TrimASCIISpace(env);
    if (!t.empty()) return std::string(t);
  }
  auto h = kit::KnownHomeDir("failed to get user home directory: $HOME is not defined");
  if (!h) return h.error();
  return JoinPath(*h, ".claude");
}

core::Result<std::string> GetClaudeCodeProjectsDir() {
  auto cfg = ClaudeConfigDir();
  if (!cfg) return cfg.error();
  std::string dir = JoinPath(*cfg, "projects");
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Error::Format("claude projects directory not found at {}", dir);
    return core::Error::Format("error checking Claude projects directory: {}", PathError("stat", dir, errno).Text());
  }
  return dir;
}

std::string EncodeProjectDirName(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      out.push_back(keep ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    // One "-" per code point; an invalid byte counts as one code point.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    bool valid = n > 1 && i + n <= path.size();
    for (size_t k = 1; valid && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(path[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
    }
    if (valid && n >= 3) {
      unsigned char c1 = static_cast<unsigned char>(path[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) valid = false;          // overlong
      if (c == 0xED && c1 >= 0xA0) valid = false;         // surrogate
      if (c == 0xF0 && c1 < 0x90) valid = false;          // overlong
      if (c == 0xF4 && c1 >= 0x90) valid = false;         // above U+10FFFF
    }
    out.push_back('-');
    i += valid ? n : 1;
  }
  return out;
}

core::Result<std::string> GetClaudeCodeProjectDir(const std::string& project_path) {
  std::string cwd = project_path;
  if (cwd.empty()) {
    auto wd = Getwd();
    if (!wd) return core::Error::Format("failed to get current working directory: {}", wd.error().Text());
    cwd = *wd;
  }
  auto resolved = EvalSymlinks(cwd);
  if (!resolved) return core::Error::Format("failed to resolve symlinks in working directory: {}", resolved.error().Text());
  if (*resolved != cwd) {
    log::Debug("GetClaudeCodeProjectDir: Resolved symlinks in working directory",
               {{"original", cwd}, {"resolved", *resolved}});
  }
  std::string name = EncodeProjectDirName(*resolved);
  log::Debug("GetClaudeCodeProjectDir: Transformed working directory to project name",
             {{"cwd", cwd}, {"projectDirName", name}});
  auto projects = GetClaudeCodeProjectsDir();
  if (!projects) return core::Error::Format("failed to get Claude projects directory: {}", projects.error().Text());
  std::string full = JoinPath(*projects, name);
  log::Debug("GetClaudeCodeProjectDir: Constructed full project path", {{"projectPath", full}});
  return full;
}

core::Result<std::string> ResolveClaudeProjectDir(const std::string& project_path) {
  auto cfg = ClaudeConfigDir();
  if (!cfg) return cfg.error();
  std::string cwd = project_path;
  if (cwd.empty()) {
    auto wd = Getwd();
    if (!wd) return core::Error::Format("failed to get current working directory: {}", wd.error().Text());
    cwd = *wd;
  }
  auto resolved = EvalSymlinks(cwd);
  std::string p = resolved ? *resolved : cwd;
  return JoinPath(JoinPath(*cfg, "projects"), EncodeProjectDirName(p));
}

std::string_view FindSessionIDInLine(std::string_view line) {
  static constexpr std::string_view kKey = "\"sessionId\"";
  size_t from = 0;
  while (from < line.size()) {
    const void* hit = ::memmem(line.data() + from, line.size() - from, kKey.data(), kKey.size());
    if (!hit) return {};
    size_t p = static_cast<size_t>(static_cast<const char*>(hit) - line.data()) + kKey.size();
    from = p - kKey.size() + 1;
    while (p < line.size() && IsSpace(line[p])) ++p;
    if (p >= line.size() || line[p] != ':') continue;
    ++p;
    while (p < line.size() && IsSpace(line[p])) ++p;
    if (p >= line.size() || line[p] != '"') continue;
    ++p;
    if (p + 37 > line.size()) continue;
    std::string_view id = line.substr(p, 36);
    if (kit::IsCanonicalUUID(id) && line[p + 36] == '"') return id;
  }
  return {};
}

core::Result<std::string> ExtractSessionIDFromFile(const std::string& path) {
  // Most files name their session on their first lines: a small buffer.
  auto opened = kit::BufferedReader::Open(path, 64u << 10);
  if (!opened) return opened.error().Wrap("failed to open file");
  std::string id;
  kit::ReadStats stats;
  core::Error err = kit::ForEachRecordLine(**opened, kMaxLineBytes, stats, nullptr,
                                           [&](int64_t, std::string_view line) {
                                             id = FindSessionIDInLine(line);
                                             return id.empty() ? kit::LineUse::kPassed : kit::LineUse::kStop;
                                           });
  if (err) return err.Wrap("error reading file");
  return id;
}

namespace {

// What a file held when it was scanned, and the stat that version had.
struct ScannedFile {
  off_t size = 0;
  struct timespec mtime {};
  ino_t ino = 0;
  std::string session_id;
};

bool SameVersion(const ScannedFile& f, const struct stat& st) {
  return f.size == st.st_size && f.mtime.tv_sec == st.st_mtim.tv_sec && f.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         f.ino == st.st_ino;
}

// Reading one session looks at every file of its folder; without this a
// folder of n sessions is read n times over during a reindex.
class SessionIDCache {
 public:
  core::Result<std::string> Get(const std::string& path) {
    struct stat st;
    // Stat before scanning: a file that grows during the scan is stored under
    // its older stat and so is scanned again next time.
    if (::stat(path.c_str(), &st) != 0) return ExtractSessionIDFromFile(path);
    {
      std::shared_lock lock(mu_);
      auto it = files_.find(path);
      if (it != files_.end() && SameVersion(it->second, st)) return it->second.session_id;
    }
    auto id = ExtractSessionIDFromFile(path);
    if (!id) return id;
    std::unique_lock lock(mu_);
    // Files that were removed are never evicted one by one; a bound keeps a
    // long-lived process from growing without end.
    if (files_.size() >= kMaxFiles && !files_.count(path)) files_.clear();
    files_[path] = ScannedFile{st.st_size, st.st_mtim, st.st_ino, *id};
    return id;
  }

 private:
  static constexpr size_t kMaxFiles = 1u << 18;
  std::shared_mutex mu_;
  std::unordered_map<std::string, ScannedFile> files_;
};

}  // namespace

core::Result<std::string> CachedSessionIDOfFile(const std::string& path) {
  static SessionIDCache* cache = new SessionIDCache;  // never destroyed: used until exit
  return cache->Get(path);
}

namespace {

// One directory entry of the walk.
struct WalkEntry {
  std::string path;
  bool dir;
  bool regular = false;  // known to be a regular file from the listing
  // A regular transcript stat'd from its folder (see ListEntries).
  bool stated = false;
  StatedFile stat{};
};

// What a walk found, in walk order, and the entries it left out with why;
// the caller logs those, so that walks run at once log in order. With
// `stat_files`, `stats` holds each file's stat(2).
struct WalkFound {
  bool stat_files = false;
  std::vector<std::string> files;
  std::vector<StatedFile> stats;
  std::vector<std::pair<std::string, core::Error>> skipped;
};

bool IsJSONL(std::string_view p) { return p.size() >= 6 && p.substr(p.size() - 6) == ".jsonl"; }

// A directory's entries, sorted by name (the walk is lexical). With
// `stat_files`, its regular transcripts are stat'd through the open folder.
core::Result<std::vector<WalkEntry>> ListEntries(const std::string& dir, bool stat_files = false) {
  // Not the kit's listing: an entry that cannot be lstat'd fails the walk, and each entry's regular bit is kept.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return PathError("open", dir, errno);
  std::vector<WalkEntry> out;  // names only until sorted
  for (;;) {
    // Reset before each call: the loop body may leave errno set.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) break;
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir, is_reg;
    if (de->d_type == DT_UNKNOWN) {
      struct stat es;
      std::string p = JoinPath(dir, n);
      if (::lstat(p.c_str(), &es) != 0) {
        int err = errno;
        ::closedir(d);
        return PathError("lstat", p, err);
      }
      is_dir = S_ISDIR(es.st_mode);
      is_reg = S_ISREG(es.st_mode);
    } else {
      is_dir = de->d_type == DT_DIR;
      is_reg = de->d_type == DT_REG;
    }
    WalkEntry e{std::string(n), is_dir, is_reg};
    if (stat_files && is_reg && IsJSONL(n)) {
      e.stated = true;
      if (::fstatat(::dirfd(d), de->d_name, &e.stat.st, 0) != 0) e.stat.err = errno;
    }
    out.push_back(std::move(e));
  }
  int err = errno;
  ::closedir(d);
  if (err) return PathError("readdirent", dir, err);
  std::sort(out.begin(), out.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  for (auto& e : out) e.path = JoinPath(dir, e.path);
  return out;
}

// A non-directory entry: kept when it is a transcript.
void TakeFile(WalkEntry& e, WalkFound& found) {
  if (!IsJSONL(e.path)) return;
  // A FIFO, device or socket named like a transcript (or a link to one)
  // would block or never end: leave it out.
  if (!e.regular) {
    if (core::Error bad = kit::CheckRegularFile(e.path)) {
      found.skipped.emplace_back(std::move(e.path), std::move(bad));
      return;
    }
  }
  if (found.stat_files) {
    // A link to a transcript is stat'd through its whole path.
    if (!e.stated && ::stat(e.path.c_str(), &e.stat.st) != 0) e.stat.err = errno;
    found.stats.push_back(e.stat);
  }
  found.files.push_back(std::move(e.path));
}

// The walk below `dir`, depth first in lexical order.
core::Error WalkBelow(const std::string& dir, WalkFound& found) {
  // Explicit stack of directories still to list.
  std::vector<WalkEntry> stack{{dir, true}};
  while (!stack.empty()) {
    WalkEntry e = std::move(stack.back());
    stack.pop_back();
    if (!e.dir) {
      TakeFile(e, found);
      continue;
    }
    auto entries = ListEntries(e.path, found.stat_files);
    if (!entries) return entries.error();
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) stack.push_back(std::move(*it));
  }
  return {};
}

void LogSkipped(const WalkFound& found) {
  for (const auto& [path, bad] : found.skipped) {
    log::Warn("Skipping transcript path that is not a regular file", {{"file", path}, {"error", bad}});
  }
}

// From this many folders under the top one, they are walked on several
// threads: one folder at a time, the walk of a project of 2,000 sessions
// (1,500 folders) took some 25 ms, a seventh of a sync of it that had
// nothing to do.
constexpr size_t kWalkAtOnceDirs = 64;

// WalkJSONLFiles, with each file's stat(2) when `stat_files` is set.
core::Result<WalkFound> WalkFolder(const std::string& folder, bool stat_files) {
  WalkFound found;
  found.stat_files = stat_files;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return PathError("lstat", folder, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (IsJSONL(folder) && S_ISREG(st.st_mode)) {
      found.files.push_back(folder);
      if (stat_files) found.stats.push_back({st, 0});
    }
    return found;
  }
  auto top = ListEntries(folder, stat_files);
  if (!top) return top.error();
  std::vector<size_t> dirs;
  for (size_t i = 0; i < top->size(); ++i) {
    if ((*top)[i].dir) dirs.push_back(i);
  }
  // The folders under the top one are walked at once (one after another
  // when they are few), and what they hold joins the top one's files in
  // walk order; the first failure in that order ends the walk as it would
  // one folder at a time.
  const int workers = dirs.size() < kWalkAtOnceDirs ? 1 : spi::SessionWorkerCount();
  core::Error err;
  std::atomic<bool> failed{false};  // folders after a failure are not walked
  size_t next = 0;                  // the top entry to take next
  struct Below {
    WalkFound found;
    core::Error err;
  };
  kit::RunOrdered<Below>(
      dirs.size(), {.workers = workers, .window = 256}, nullptr,
      [&](size_t k) {
        Below b;
        b.found.stat_files = stat_files;
        if (!failed.load(std::memory_order_relaxed)) b.err = WalkBelow((*top)[dirs[k]].path, b.found);
        return b;
      },
      [&](size_t k, Below&& b) {
        if (err) return;
        for (; next < dirs[k]; ++next) TakeFile((*top)[next], found);
        next = dirs[k] + 1;
        for (auto& s : b.found.skipped) found.skipped.push_back(std::move(s));
        for (auto& f : b.found.files) found.files.push_back(std::move(f));
        found.stats.insert(found.stats.end(), b.found.stats.begin(), b.found.stats.end());
        err = std::move(b.err);
        if (err) failed = true;
      });
  if (!err) {
    for (; next < top->size(); ++next) TakeFile((*top)[next], found);
  }
  LogSkipped(found);
  if (err) return err;
  return found;
}

}  // namespace

core::Result<std::vector<std::string>> WalkJSONLFiles(const std::string& folder) {
  auto found = WalkFolder(folder, false);
  if (!found) return found.error();
  return std::move(found->files);
}

core::Result<std::pair<std::vector<std::string>, std::vector<StatedFile>>> ListStatedTranscriptFiles(
    const std::string& folder) {
  auto found = WalkFolder(folder, true);
  if (!found) return found.error();
  return std::make_pair(std::move(found->files), std::move(found->stats));
}

namespace {
// A folder's transcripts with their session IDs, listed once for a whole
// read pass; each session looks up its own files instead of going through
// the folder's thousands again.
struct PassListing {
  std::vector<std::string> files;  // in walk order
  // Positions in `files`, ascending: by session ID, and of the files whose
  // ID could not be read (with why).
  std::unordered_map<std::string, std::vector<size_t>> by_id;
  std::vector<std::pair<size_t, core::Error>> unreadable;
};
}  // namespace

core::Result<std::vector<std::string>> ListTranscriptFiles(const std::string& folder,
                                                          const std::string& session_filter) {
  if (spi::ReadPass* pass = spi::CurrentReadPass(); pass && !session_filter.empty()) {
    auto memo = pass->Memo("claude-transcripts:" + folder, [&]() -> std::shared_ptr<const void> {
      auto files = WalkJSONLFiles(folder);
      if (!files) return nullptr;
      auto listing = std::make_shared<PassListing>();
      // The pass's first session waits for the head of every file: they
      // are read on several threads.
      kit::RunOrdered<core::Result<std::string>>(
          files->size(), {.workers = spi::SessionWorkerCount(), .window = 256}, nullptr,
          [&](size_t i) { return CachedSessionIDOfFile((*files)[i]); },
          [&](size_t i, core::Result<std::string>&& id) {
            if (id) {
              listing->by_id[*id].push_back(i);
            } else {
              listing->unreadable.emplace_back(i, id.error());
            }
          });
      listing->files = std::move(files).value();
      return listing;
    });
    if (memo) {
      const auto& listing = *std::static_pointer_cast<const PassListing>(memo);
      static const std::vector<size_t> kNone;
      auto found = listing.by_id.find(session_filter);
      const std::vector<size_t>& ids = found == listing.by_id.end() ? kNone : found->second;
      // The session's files and the unreadable ones, in walk order.
      std::vector<std::string> out;
      size_t k = 0;
      for (const auto& [at, err] : listing.unreadable) {
        for (; k < ids.size() && ids[k] < at; ++k) out.push_back(listing.files[ids[k]]);
        log::Warn("ParseProjectSessions: Failed to check session ID, parsing anyway",
                  {{"file", listing.files[at]}, {"error", err}});
        out.push_back(listing.files[at]);
      }
      for (; k < ids.size(); ++k) out.push_back(listing.files[ids[k]]);
      return out;
    }
  }
  auto files = WalkJSONLFiles(folder);
  if (!files || session_filter.empty()) return files;
  std::vector<std::string> out;
  for (auto& f : *files) {
    auto id = CachedSessionIDOfFile(f);
    if (!id) {
      log::Warn("ParseProjectSessions: Failed to check session ID, parsing anyway", {{"file", f}, {"error", id.error()}});
      out.push_back(std::move(f));
    } else if (*id == session_filter) {
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace vellumark::providers::claudecode
