#include "pkg/kit/fileio.h"
#include "pkg/kit/staletemps.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "pkg/kit/oserror.h"

namespace vellumark::kit {

namespace {

// MkdirAll's work; `created` tells whether this call made the directory itself.
core::Error MakeDirs(const std::string& path, mode_t mode, bool& created) {
  created = false;
  if (path.empty()) return NewOSError("mkdir", path, ENOENT);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewOSError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this directory.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    bool parent_created;
    if (core::Error e = MakeDirs(path.substr(0, slash), mode, parent_created)) return e;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewOSError("mkdir", path, err);
  }
  created = true;
  return {};
}

}  // namespace

int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t ModNanos(const struct stat& st) { return Nanos(st.st_mtim); }

void AppendFingerprintLine(std::string& value, const std::string& path, const struct stat& st) {
  fmt::format_to(std::back_inserter(value), "{}:{} {} {}.{:09d} {}\n", path.size(), path,
                 static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                 static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ino));
}

core::SysTime ModTime(const struct stat& st) {
  return core::SysTime(std::chrono::duration_cast<core::SysTime::duration>(std::chrono::nanoseconds(ModNanos(st))));
}

std::optional<core::SysTime> BirthTime(const std::string& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  // The clock type counts nanoseconds in 64 bits: years 1678 to 2261.
  const int64_t secs = sx.stx_btime.tv_sec;
  if (secs <= -9223372036LL || secs >= 9223372035LL) return std::nullopt;
  return core::SysTime(std::chrono::duration_cast<core::SysTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
}

bool Present(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{static_cast<int64_t>(st.st_size), ModNanos(st), S_ISDIR(st.st_mode)};
}

core::Result<FileStamp> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return NewOSError("stat", path, errno);
  return StampOf(st);
}

core::Error MkdirAll(const std::string& path, mode_t mode) {
  bool created;
  return MakeDirs(path, mode, created);
}

core::Error MkdirAllGitIgnored(const std::string& path, mode_t mode) {
  bool created;
  if (core::Error e = MakeDirs(path, mode, created)) return e;
  if (!created) return {};
  std::string ignore = path;
  while (ignore.size() > 1 && ignore.back() == '/') ignore.pop_back();
  return WriteFileAtomic(ignore + "/.gitignore", "*\n", 0644);
}

namespace {

std::atomic<bool> g_unnamed_off_for_test{false};

// The directory and the base name of path.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A new temporary name for `base` in dir, of the pattern
// RemoveStaleTempFiles looks for.
std::string TempNameFor(const std::string& dir, const std::string& base) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return dir + "/." + base + ".tmp" + std::to_string(rng() % 1000000000ULL);
}

// Creates and locks a temporary file named after `base` in dir. The lock
// marks it as being written: RemoveStaleTempFiles leaves it alone.
core::Result<std::pair<std::string, int>> CreateTempName(const std::string& dir, const std::string& base,
                                                         const std::string& path, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = TempNameFor(dir, base);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return NewOSError("open", path, errno);
    if (fd < 0) continue;
    // A cleaner that got in between open and flock has unlinked the file:
    // start again under a new name.
    struct stat st;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      continue;
    }
    return std::pair{std::move(tmp), fd};
  }
  return NewOSError("open", path, EEXIST);
}

// A file with no name in dir, or -1 where the file system or the kernel has
// none, or where it could not be named later (no /proc).
int CreateUnnamed(const std::string& dir, mode_t mode) {
  static const bool named_by_proc = access("/proc/self/fd", X_OK) == 0;
  if (!named_by_proc || g_unnamed_off_for_test.load()) return -1;
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // Locked like a named one, for the moment Place gives it a temporary name.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

core::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewOSError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

void SetUnnamedStagingOffForTest(bool off) { g_unnamed_off_for_test = off; }

core::Result<StagedFile> StagedFile::Write(const std::string& path, std::string_view data, mode_t mode,
                                           Durability durability) {
  return Stage(path, data, mode, durability, true);
}

core::Result<StagedFile> StagedFile::Stage(const std::string& path, std::string_view data, mode_t mode,
                                           Durability durability, bool unnamed) {
  auto [dir, base] = SplitPath(path);
  StagedFile staged;
  // A file with no name until it is placed: nothing is left behind by a
  // kill, and creating it does not lock the directory, where a sync's
  // workers creating their files held up the one that places them.
  staged.fd_ = unnamed ? CreateUnnamed(dir, mode) : -1;
  if (staged.fd_ < 0) {
    auto named = CreateTempName(dir, base, path, mode);
    if (!named.ok()) return named.error();
    std::tie(staged.tmp_, staged.fd_) = std::move(named).value();
  }
  if (core::Error e = WriteAll(staged.fd_, data, path)) return e;
  // On disk before the rename: a crash right after it must not leave an
  // empty or partial file under the final name.
  if (durability == Durability::kEach && fdatasync(staged.fd_) != 0 && errno != EINVAL && errno != EROFS) {
    return NewOSError("fsync", path, errno);
  }
  // The batch's flush then finds these bytes on their way to the disk
  // instead of writing them all at its call: the disk works while the
  // rest of the batch is made. Only a hint; a failure changes nothing.
  if (durability == Durability::kBatch) (void)sync_file_range(staged.fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return staged;
}

StagedFile::StagedFile(StagedFile&& o) noexcept : tmp_(std::move(o.tmp_)), fd_(o.fd_) { o.fd_ = -1; }

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    Drop();
    tmp_ = std::move(o.tmp_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

StagedFile::~StagedFile() { Drop(); }

void StagedFile::Drop() {
  if (fd_ < 0) return;
  // Removed while still locked, so no cleaner takes a new file of that name
  // for this one. A file with no name goes with its descriptor.
  if (!tmp_.empty()) unlink(tmp_.c_str());
  close(fd_);
  fd_ = -1;
  tmp_.clear();
}

core::Error StagedFile::LinkAs(const std::string& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return NewOSError("link", path, errno);
  }
  return {};
}

core::Error StagedFile::Close(const std::string& path) {
  // Closing drops the lock; the temp name no longer exists by now.
  const int fd = fd_;
  fd_ = -1;
  tmp_.clear();
  if (close(fd) != 0) return NewOSError("close", path, errno);
  return {};
}

core::Error StagedFile::Place(const std::string& path) {
  if (fd_ < 0) return NewOSError("rename", path, EBADF);
  if (tmp_.empty()) {
    core::Error linked = LinkAs(path);
    if (!linked) return Close(path);
    if (ErrnoOf(linked) != EEXIST) {
      Drop();
      return linked;
    }
    // Something is there: the file takes a temporary name and replaces it.
    auto [dir, base] = SplitPath(path);
    for (int attempt = 0; attempt < 16 && tmp_.empty(); ++attempt) {
      std::string tmp = TempNameFor(dir, base);
      linked = LinkAs(tmp);
      if (!linked) tmp_ = std::move(tmp);
      if (linked && ErrnoOf(linked) != EEXIST) break;
    }
    if (tmp_.empty()) {
      Drop();
      return linked ? linked : NewOSError("link", path, EEXIST);
    }
  }
  if (rename(tmp_.c_str(), path.c_str()) != 0) {
    int err = errno;
    Drop();
    return NewOSError("rename", path, err);
  }
  return Close(path);
}

core::Error StagedFile::PlaceNew(const std::string& path) {
  if (fd_ < 0) return NewOSError("rename", path, EBADF);
  if (auto err = tmp_.empty() ? LinkAs(path) : RenameNoReplace(tmp_, path)) {
    Drop();
    return err;
  }
  return Close(path);
}

core::Error RenameNoReplace(const std::string& from, const std::string& path) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return NewOSError("rename", path, err);
  // A hard link fails the same way on an existing target.
  if (link(from.c_str(), path.c_str()) != 0) return NewOSError("link", path, errno);
  unlink(from.c_str());
  return {};
}

core::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
  // Most such files replace one: named at once, they take one rename.
  auto staged = StagedFile::Stage(path, data, mode, durability, false);
  if (!staged.ok()) return staged.error();
  return staged->Place(path);
}

core::Error FlushWrittenFiles(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewOSError("open", dir, errno);
  int err = 0;
  if (syncfs(fd) != 0) err = errno;
  if (!err && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  close(fd);
  return err ? NewOSError("fsync", dir, err) : core::Error();
}

namespace {
// Each flush of a file waits for the disk: a few at once let the file
// system commit them together.
constexpr int kFlushThreads = 4;
}  // namespace

struct WrittenFilesFlusher::State {
  std::string dir;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::vector<std::thread> threads;
  bool closing = false, finished = false;
  core::Error err;

  void Run() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return closing || !queue.empty(); });
      if (queue.empty()) return;
      std::string path = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      core::Error e;
      auto fd = OpenRegularFile(path);
      if (!fd.ok()) {
        if (Present(path)) e = fd.error();
      } else {
        if (fdatasync(*fd) != 0 && errno != EINVAL && errno != EROFS) e = NewOSError("fsync", path, errno);
        close(*fd);
      }
      lk.lock();
      if (e && !err) err = e;
    }
  }
};

WrittenFilesFlusher::WrittenFilesFlusher(std::string dir) : s_(std::make_unique<State>()) { s_->dir = std::move(dir); }

WrittenFilesFlusher::~WrittenFilesFlusher() { (void)Finish(); }

void WrittenFilesFlusher::Add(std::string path) {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->closing) return;
  if (s_->threads.empty()) {
    for (int i = 0; i < kFlushThreads; ++i) s_->threads.emplace_back([s = s_.get()] { s->Run(); });
  }
  s_->queue.push_back(std::move(path));
  s_->cv.notify_one();
}

core::Error WrittenFilesFlusher::Finish() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->finished) return s_->err;
    s_->finished = s_->closing = true;
    threads.swap(s_->threads);
  }
  s_->cv.notify_all();
  for (auto& t : threads) t.join();
  core::Error e;
  int fd = open(s_->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    e = NewOSError("open", s_->dir, errno);
  } else {
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) e = NewOSError("fsync", s_->dir, errno);
    close(fd);
  }
  std::lock_guard<std::mutex> lk(s_->mu);
  if (e && !s_->err) s_->err = e;
  return s_->err;
}

bool IsNotRegularFile(const core::Error& err) { return err.As<NotRegularFileError>() != nullptr; }

std::string FileKindName(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISLNK(mode)) return "symbolic link";
  return "special file";
}

core::Result<int> OpenRegularFile(const std::string& path, std::string_view refusal_verb, struct stat* st) {
  // O_NONBLOCK keeps open(2) of a FIFO from waiting for a writer; O_NOCTTY
  // keeps a terminal device from becoming ours.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return NewOSError("open", path, errno);
  struct stat own;
  if (!st) st = &own;
  if (fstat(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    return NewOSError("stat", path, err);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return core::Error::Make<NotRegularFileError>(path, FileKindName(st->st_mode), std::string(refusal_verb));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

core::Result<int> OpenSequentialFile(const std::string& path, std::string_view refusal_verb) {
  auto fd = OpenRegularFile(path, refusal_verb);
  if (fd) (void)::posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

core::Result<std::string> ReadToEndAndClose(int fd, const std::string& path) {
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return NewOSError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

core::Result<std::string> ReadRegularFile(const std::string& path, const ReadFileOptions& options) {
  struct stat st;
  auto fd = OpenRegularFile(path, options.refusal_verb, &st);
  if (!fd) return fd.error();
  if (options.max_bytes && static_cast<size_t>(st.st_size) > options.max_bytes) {
    ::close(*fd);
    return core::Error::Make<FileTooLargeError>(path, static_cast<size_t>(st.st_size));
  }
  return ReadToEndAndClose(*fd, path);
}

core::Error CheckRegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return NewOSError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return core::Error::Make<NotRegularFileError>(path, FileKindName(st.st_mode));
  return {};
}

core::Error RefuseNonRegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return core::Error::Make<NotRegularFileError>(path, FileKindName(st.st_mode));
  }
  return {};
}

core::Error RefuseNonRegularDatabase(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal"}) {
    if (core::Error bad = RefuseNonRegularFile(path + suffix)) return bad;
  }
  return {};
}

namespace {

// "." + base + ".tmp" + one or more digits, base ending in one of suffixes.
bool IsOurTempName(std::string_view name, const std::vector<std::string>& suffixes) {
  if (name.size() < 2 || name[0] != '.') return false;
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == name.size()) return false;
  std::string_view head = name.substr(1, digits - 1);
  constexpr std::string_view kTmp = ".tmp";
  if (head.size() <= kTmp.size() || head.substr(head.size() - kTmp.size()) != kTmp) return false;
  std::string_view base = head.substr(0, head.size() - kTmp.size());
  for (const auto& suf : suffixes) {
    if (base.size() > suf.size() && base.substr(base.size() - suf.size()) == suf) return true;
  }
  return false;
}

}  // namespace

core::Result<std::vector<std::string>> ListDirNames(const std::string& dir, DirNames which, std::string_view suffix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return NewOSError("open", dir, errno);
  std::vector<std::string> out;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == ".." || !n.ends_with(suffix)) continue;
    if (which != DirNames::kAll) {
      bool folder = de->d_type == DT_DIR;
      if (de->d_type == DT_UNKNOWN || de->d_type == DT_LNK) {
        struct stat st;
        folder = ::stat((dir + "/").append(n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (folder != (which == DirNames::kFolders)) continue;
    }
    out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> SortedDirNames(const std::string& dir, bool* failed) {
  auto names = ListDirNames(dir);
  if (names) return std::move(*names);
  if (failed) *failed = true;
  return {};
}

core::Result<std::vector<DirEntry>> ReadDirEntries(const std::string& dir, DirReadOptions opts) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return NewOSError("open", dir, errno);
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{.name = std::string(name), .is_dir = e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      const std::string path = dir + "/" + de.name;
      const int got = opts.follow_untyped_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
      de.is_dir = got == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err && !opts.keep_read_on_failure) return NewOSError("readdirent", dir, err);
  if (opts.order == DirOrder::kByName) {
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  } else if (opts.order == DirOrder::kByNameDesc) {
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name > b.name; });
  }
  return out;
}

int RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& suffixes, int min_age_seconds) {
  return RemoveStaleTempFiles(
      dir, [&](std::string_view name) { return IsOurTempName(name, suffixes); }, min_age_seconds);
}

int RemoveStaleTempFiles(const std::string& dir, const std::function<bool(std::string_view)>& is_temp_name,
                         int min_age_seconds) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    if (is_temp_name(de->d_name)) names.emplace_back(de->d_name);
  }
  ::closedir(d);
  int removed = 0;
  const time_t now = time(nullptr);
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st, now_st;
    // A writer holds the lock until its rename: only unlocked files are
    // debris, and only the very file that was locked is removed. With no
    // age asked the clock is not read: a file just written may carry a time
    // a little past time()'s coarse clock and would count as too new.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (min_age_seconds <= 0 || now - st.st_mtime >= min_age_seconds) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(p.c_str(), &now_st) == 0 && now_st.st_ino == st.st_ino && now_st.st_dev == st.st_dev) {
      if (::unlink(p.c_str()) == 0) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace vellumark::kit
