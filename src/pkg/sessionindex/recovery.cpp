#include "pkg/sessionindex/recovery.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "pkg/encoding/calendar.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/db.h"

namespace vellumark::sessionindex::detail {

namespace {

// SQLite's unix locking layout: the database file's lock bytes start at the
// pending byte (1 GiB) and span the pending, reserved and shared bytes; the
// -shm file's lock bytes are the eight WAL locks from offset 120 followed by
// the byte every connection read-locks while it has the file open.
constexpr off_t kDbLockStart = 0x40000000;
constexpr off_t kDbLockLen = 512;
constexpr off_t kShmLockStart = 120;
constexpr off_t kShmLockLen = 9;

core::Error ErrnoError(const std::string& what, int err) {
  return core::Error::Format("{}: {}", what, std::strerror(err));
}

// Takes a write lock without waiting; 1 held by us, 0 held by another,
// -1 failed (errno set).
int TryWriteLock(int fd, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 1;
  if (errno == EAGAIN || errno == EACCES) return 0;
  return -1;
}

std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, int>& Registry() {
  static std::map<std::string, int> m;
  return m;
}

std::string UtcStamp() {
  return encoding::FormatTime(std::chrono::system_clock::now(), encoding::Zone::kUTC, "%Y%m%dT%H%M%SZ");
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

void Tighten(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  if ((st.st_mode & 077) == 0) return;
  if (chmod(p.c_str(), st.st_mode & 0600) != 0) {
    log::Warn("sessions.db: could not restrict file permissions", {{"path", p}, {"error", std::strerror(errno)}});
  }
}

std::mutex& DamagedMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& Damaged() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

void NoteDamaged(const std::string& path) {
  std::lock_guard<std::mutex> lk(DamagedMu());
  Damaged().insert(path);
}

bool NotedDamaged(const std::string& path) {
  std::lock_guard<std::mutex> lk(DamagedMu());
  return Damaged().count(path) > 0;
}

void ForgetDamaged(const std::string& path) {
  std::lock_guard<std::mutex> lk(DamagedMu());
  Damaged().erase(path);
}

bool IsDiskIOError(const core::Error& e) { return PrimaryCode(e) == SQLITE_IOERR; }

bool IsCorruptionError(const core::Error& e) {
  int c = PrimaryCode(e);
  return c == SQLITE_CORRUPT || c == SQLITE_NOTADB;
}

core::Error EnsurePrivateDir(const std::string& dir) {
  if (dir.empty()) return {};
  // Create missing components from the top down, each owner-only.
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir " + cur, errno);
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return ErrnoError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return core::Error::Format("mkdir {}: not a directory", dir);
  return {};
}

void SecureDatabaseFiles(const std::string& path) {
  // A file that does not exist yet is open nowhere in this process, so
  // creating it through a descriptor and closing that is safe.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) Tighten(path + suffix);
}

void OpenRegistry::Add(const std::string& path) {
  std::lock_guard<std::mutex> lk(RegistryMu());
  ++Registry()[path];
}

void OpenRegistry::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lk(RegistryMu());
  auto it = Registry().find(path);
  if (it != Registry().end() && --it->second <= 0) Registry().erase(it);
}

int OpenRegistry::Users(const std::string& path) {
  std::lock_guard<std::mutex> lk(RegistryMu());
  auto it = Registry().find(path);
  return it == Registry().end() ? 0 : it->second;
}

bool OpenRegistry::RunIfSoleUser(const std::string& path, const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lk(RegistryMu());
  auto it = Registry().find(path);
  if (it == Registry().end() || it->second != 1) return false;
  fn();
  return true;
}

bool OpenRegistry::RunIfUnused(const std::string& path, const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lk(RegistryMu());
  if (Registry().count(path)) return false;
  fn();
  return true;
}

core::Result<std::unique_ptr<ExclusiveLock>> ExclusiveLock::TryAcquire(const std::string& path) {
  std::unique_ptr<ExclusiveLock> l(new ExclusiveLock());
  l->db_fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (l->db_fd_ < 0 && errno != ENOENT) return ErrnoError("open " + path, errno);
  if (l->db_fd_ >= 0) {
    int r = TryWriteLock(l->db_fd_, kDbLockStart, kDbLockLen);
    if (r < 0) return ErrnoError("lock " + path, errno);
    if (r == 0) return std::unique_ptr<ExclusiveLock>();
  }
  std::string shm = path + "-shm";
  l->shm_fd_ = open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (l->shm_fd_ < 0 && errno != ENOENT) {
    // An -shm that cannot even be opened (wrong type, foreign owner) is
    // locked by no live connection of this user's either; the database lock
    // above already proves nobody is inside.
    l->shm_fd_ = -1;
  }
  if (l->shm_fd_ >= 0) {
    struct stat st;
    if (fstat(l->shm_fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      int r = TryWriteLock(l->shm_fd_, kShmLockStart, kShmLockLen);
      if (r < 0) return ErrnoError("lock " + shm, errno);
      if (r == 0) return std::unique_ptr<ExclusiveLock>();
    }
  }
  return l;
}

ExclusiveLock::~ExclusiveLock() {
  if (shm_fd_ >= 0) close(shm_fd_);
  if (db_fd_ >= 0) close(db_fd_);
}

RecoveryOutcome ClearSharedMemory(const std::string& path) {
  RecoveryOutcome out;
  auto lock = ExclusiveLock::TryAcquire(path);
  if (!lock.ok()) {
    out.err = lock.error();
    return out;
  }
  if (!*lock) return out;
  std::string shm = path + "-shm";
  if (unlink(shm.c_str()) != 0 && errno != ENOENT) {
    out.err = ErrnoError("remove " + shm, errno);
    log::Warn("failed to remove WAL sidecar", {{"path", shm}, {"error", out.err}});
    return out;
  }
  out.action = RecoveryAction::kClearedSharedMemory;
  return out;
}

RecoveryOutcome MoveAside(const std::string& path) {
  RecoveryOutcome out;
  auto lock = ExclusiveLock::TryAcquire(path);
  if (!lock.ok()) {
    out.err = lock.error();
    return out;
  }
  if (!*lock) return out;
  std::string base = path + ".corrupt-" + UtcStamp();
  std::string target = base;
  for (int i = 1; Exists(target) || Exists(target + "-wal"); ++i) target = base + "." + std::to_string(i);
  // The -wal goes first: should the second rename fail, the database stays
  // where it was and still finds no foreign -wal beside it.
  std::string wal = path + "-wal";
  if (Exists(wal) && rename(wal.c_str(), (target + "-wal").c_str()) != 0) {
    out.err = ErrnoError("move " + wal, errno);
    return out;
  }
  if (Exists(path) && rename(path.c_str(), target.c_str()) != 0) {
    out.err = ErrnoError("move " + path, errno);
    // Put the -wal back with its database.
    rename((target + "-wal").c_str(), wal.c_str());
    return out;
  }
  std::string shm = path + "-shm";
  if (unlink(shm.c_str()) != 0 && errno != ENOENT) {
    log::Warn("failed to remove WAL sidecar", {{"path", shm}, {"error", std::strerror(errno)}});
  }
  out.action = RecoveryAction::kMovedAside;
  out.moved_to = target;
  return out;
}

}  // namespace vellumark::sessionindex::detail
