/*
 * Keeps small record files whose flock marks their writer as alive, and settles the ones nobody
 * holds. Create opens, locks, writes and flushes a record; the lock then lives as long as the
 * descriptor in fd_, so a crash frees it while the file stays. SettlePendingRecords tries the lock
 * of each matching file and hands over those it gets. Both check after locking that the path still
 * names the file they hold.
 */
#include "pkg/kit/pending.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/home.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::kit {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether fd is still the file named path: a settler may have removed the
// name between our open and our lock.
bool StillNamed(int fd, const std::string& path) {
  // lstat and not stat, so that a link put in the file's place does not pass for it.
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(held, named);
}

// Flushes the directory entry, without which a crash could lose the name of a record whose data is
// on disk. Failures are ignored.
void SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  (void)::fsync(dfd);
  ::close(dfd);
}

core::Error WriteFully(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewOSError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string ReadFully(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace

std::string PendingRecordsDir() {
  // Without HOME the path is empty, and SettlePendingRecords then does nothing.
  const std::string home = core::HomeDir(core::HomeLookup::kEnvOnly);
  if (home.empty()) return "";
  return JoinPath({home, ".vellumark", "pending"});
}

core::Result<PendingRecord> PendingRecord::Create(const std::string& dir, const std::string& name,
                                                  std::string_view content) {
  const std::string path = JoinPath(dir, name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Repeated on each attempt, because whoever removes the last record also removes the folder.
    if (auto err = MkdirAll(dir, 0700)) return err;
    // O_EXCL makes an existing record an error, and O_CLOEXEC keeps a program started later from
    // inheriting the descriptor and with it the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The folder of records went with another run's last record.
      if (errno == ENOENT) continue;
      return NewOSError("open", path, errno);
    }
    // A settler can lock the new, still empty file first and unlink it; the lock won here would
    // then guard a file without a name, so the attempt starts over.
    if (::flock(fd, LOCK_EX) != 0 || !StillNamed(fd, path)) {
      ::close(fd);
      continue;
    }
    PendingRecord rec;
    rec.dir_ = dir;
    rec.path_ = path;
    rec.fd_ = fd;
    if (auto err = WriteFully(fd, content, path)) {
      rec.Done();
      return err;
    }
    // The record is on disk before the work it names begins.
    if (::fdatasync(fd) != 0) {
      // Built before Done, whose system calls may overwrite errno.
      core::Error err = NewOSError("sync", path, errno);
      rec.Done();
      return err;
    }
    SyncDir(dir);
    return rec;
  }
  return NewOSError("open", path, EAGAIN);
}

PendingRecord::PendingRecord(PendingRecord&& o) noexcept
    : dir_(std::move(o.dir_)), path_(std::move(o.path_)), fd_(o.fd_) {
  o.fd_ = -1;
}

PendingRecord& PendingRecord::operator=(PendingRecord&& o) noexcept {
  if (this != &o) {
    // Closing drops the lock on the record held so far but leaves its file for a later settle.
    if (fd_ >= 0) ::close(fd_);
    dir_ = std::move(o.dir_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

PendingRecord::~PendingRecord() {
  if (fd_ >= 0) ::close(fd_);
}

void PendingRecord::Done() {
  if (fd_ < 0) return;
  // Unlinked while still locked: no settler reads a record whose work is
  // whole.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  ::rmdir(dir_.c_str());  // only when empty
}

void SettlePendingRecords(const std::string& dir, std::string_view prefix,
                          const std::function<bool(const std::string& name, const std::string& content)>& settle) {
  if (dir.empty()) return;
  for (const std::string& name : SortedDirNames(dir)) {
    if (!name.starts_with(prefix)) continue;
    const std::string path = JoinPath(dir, name);
    // O_NONBLOCK keeps the open from hanging on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // LOCK_NB skips a held record instead of waiting for its run. The lock belongs to the open
    // file, so a record held by this same process is skipped too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        !StillNamed(fd, path)) {
      ::close(fd);  // another kind of file, or a living run's record
      continue;
    }
    if (settle(name, ReadFully(fd))) ::unlink(path.c_str());
    ::close(fd);
  }
  ::rmdir(dir.c_str());  // only when empty
}

}  // namespace vellumark::kit
