#include "pkg/sessionindex/build.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/core.h>
#include <sqlite3.h>

#include "pkg/log/log.h"
#include "pkg/sessionindex/ftsparts.h"
#include "pkg/sessionindex/recovery.h"

namespace vellumark::sessionindex::detail {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSideMark = ".build-";
constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};

// Side files of the builds of this process: never cleaned as stale (taking
// a lock on one and closing the descriptor would drop SQLite's own locks).
std::mutex& LiveMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& Live() {
  static std::set<std::string> s;
  return s;
}

core::Error ErrnoError(const std::string& what, int err) {
  return core::Error::Format("{}: {}", what, std::strerror(err));
}

void RemoveWithCompanions(const std::string& side) {
  for (const char* suffix : kCompanions) unlink((side + suffix).c_str());
  for (const auto& part : FtsPartFiles(side)) unlink(part.c_str());
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Side files of `path` left by builders that were killed: nobody holds
// their lock.
void RemoveStale(const std::string& path) {
  const fs::path p(path);
  const std::string dir = p.parent_path().string();
  const std::string prefix = p.filename().string() + kSideMark;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  int64_t removed = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // A companion (-wal, -shm, -journal) goes with its side file.
    if (name.find_first_not_of("0123456789-", prefix.size()) != std::string::npos) continue;
    std::string side = dir + "/" + name;
    {
      std::lock_guard<std::mutex> lk(LiveMu());
      if (Live().count(side)) continue;
    }
    int fd = open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    // Removed while locked, so no builder can be inside meanwhile.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      RemoveWithCompanions(side);
      ++removed;
    }
    close(fd);
  }
  closedir(d);
  if (removed > 0) log::Debug("sessionindex: removed side files of unfinished builds", {{"count", removed}});
}

// An index without rows is a few pages of schema; anything larger is not
// looked into.
constexpr off_t kEmptyIndexMaxBytes = 8 << 20;

// The whole file, read through a descriptor of its own (no SQLite
// connection of this process has it open, so closing it drops no lock).
bool ReadSmallFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kEmptyIndexMaxBytes;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == out.size();
  }
  close(fd);
  return ok;
}

// Whether a database image (its -wal empty) has no session row and no
// sync cache entry. Read from memory, so that no lock is taken on the file.
bool ImageHoldsNothing(std::string image) {
  if (image.size() < 100) return false;
  // A write-ahead-log database read as a rollback one: its log is empty.
  image[18] = image[19] = 1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  bool empty = false;
  if (buf) {
    std::memcpy(buf, image.data(), image.size());
    sqlite3_stmt* st = nullptr;
    if (sqlite3_deserialize(db, "main", buf, static_cast<sqlite3_int64>(image.size()),
                            static_cast<sqlite3_int64>(image.size()),
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM sessions) + (SELECT COUNT(*) FROM sync_cache)", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      empty = sqlite3_column_int64(st, 0) == 0;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return empty;
}

}  // namespace

bool RemoveEmptyIndex(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kEmptyIndexMaxBytes) return false;
  bool removed = false;
  OpenRegistry::RunIfUnused(path, [&] {
    // Held until the files are gone: no connection of any process is inside,
    // and new ones wait.
    auto lock = ExclusiveLock::TryAcquire(path);
    if (!lock.ok() || !*lock) return;
    struct stat wal;
    if (lstat((path + "-wal").c_str(), &wal) == 0 && (!S_ISREG(wal.st_mode) || wal.st_size > 0)) return;
    std::string image;
    if (!ReadSmallFile(path, image) || !ImageHoldsNothing(std::move(image))) return;
    // The -wal goes first: a database must never meet another's log.
    for (const char* suffix : {"-wal", "-shm", ""}) {
      if (unlink((path + suffix).c_str()) != 0 && errno != ENOENT) return;
    }
    removed = true;
  });
  if (removed) log::Debug("sessionindex: removed an empty index to build it anew", {{"path", path}});
  return removed;
}

const std::vector<std::string>& BuildPragmas() {
  static const std::vector<std::string> pragmas = {
      "PRAGMA page_size=65536",    "PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF",
      "PRAGMA cache_size=-64000",  "PRAGMA temp_store=MEMORY",
  };
  return pragmas;
}

std::shared_ptr<SideBuild> SideBuild::Begin(const std::string& path) {
  // A -wal without its database may still hold another connection's
  // commits: such a path takes the ordinary road.
  if (Exists(path) || Exists(path + "-wal")) return nullptr;
  RemoveStale(path);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string side = fmt::format("{}{}{}-{}", path, kSideMark, getpid(), counter.fetch_add(1));
    int fd = open(side.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      log::Debug("sessionindex: no side file, building in place", {{"error", ErrnoError("create " + side, errno)}});
      return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      unlink(side.c_str());
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lk(LiveMu());
      Live().insert(side);
    }
    return std::shared_ptr<SideBuild>(new SideBuild(path, std::move(side), fd));
  }
  return nullptr;
}

std::atomic<int (*)(int)> g_growing_sync_for_test{nullptr};

void SetGrowingSyncForTest(int (*sync)(int fd)) { g_growing_sync_for_test = sync; }

SideBuild::~SideBuild() {
  StopSyncing();
  parts_.reset();
  if (!placed_) RemoveWithCompanions(side_);
  if (fd_ >= 0) close(fd_);
  std::lock_guard<std::mutex> lk(LiveMu());
  Live().erase(side_);
}

void SideBuild::Poison(const core::Error& e) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!poison_) poison_ = e;
}

core::Error SideBuild::Poisoned() {
  std::lock_guard<std::mutex> lk(mu_);
  return poison_;
}

void SideBuild::NoteRow(const std::string& key, bool metadata_only) {
  std::lock_guard<std::mutex> lk(mu_);
  if (metadata_only) {
    metadata_only_.insert(key);
  } else {
    metadata_only_.erase(key);
  }
}

bool SideBuild::MetadataOnly(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  return metadata_only_.count(key) != 0;
}

core::Result<bool> SideBuild::Place() {
  // Written without syncs (or synced as it grew, see SyncAsItGrows): the
  // data reaches the disk before the name does, so a crash after the rename
  // never finds a partial file there.
  StopSyncing();
  if (sync_errno_ != 0) return ErrnoError("sync " + side_, sync_errno_);
  if (fsync(fd_) != 0) return ErrnoError("sync " + side_, errno);
  if (renameat2(AT_FDCWD, side_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return ErrnoError("rename " + side_, errno);
    // A file system without the no-replace rename: a hard link fails the
    // same way when the name is taken.
    if (link(side_.c_str(), path_.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return ErrnoError("link " + side_, errno);
    }
    unlink(side_.c_str());
  }
  placed_ = true;
  for (const char* suffix : kCompanions) {
    if (*suffix) unlink((side_ + suffix).c_str());
  }
  const std::string dir = fs::path(path_).parent_path().string();
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

void SideBuild::Discard() { RemoveWithCompanions(side_); }

void SideBuild::SetPartsStarter(std::function<std::unique_ptr<FtsParts>()> start, int threads) {
  std::lock_guard<std::mutex> lk(mu_);
  start_parts_ = std::move(start);
  planned_threads_ = threads;
}

int SideBuild::PlannedPartThreads() {
  std::lock_guard<std::mutex> lk(mu_);
  return planned_threads_;
}

FtsParts* SideBuild::PartsFor(uint64_t body_bytes, uint64_t largest, bool& started) {
  std::lock_guard<std::mutex> lk(mu_);
  started = false;
  if (!parts_ && start_parts_ &&
      (std::max(written_, expected_) >= FtsPartsFromBytes() || largest > kFtsPartsForTextBytes)) {
    parts_ = start_parts_();
    started = parts_ != nullptr;
    // Started or not, once.
    start_parts_ = nullptr;
  }
  if (!parts_) written_ += body_bytes;
  return parts_.get();
}

void SideBuild::ExpectText(uint64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  expected_ = std::max(expected_, bytes);
}

FtsParts* SideBuild::parts() {
  std::lock_guard<std::mutex> lk(mu_);
  return parts_.get();
}

std::future<void> SideBuild::RemoveParts() {
  std::unique_ptr<FtsParts> parts;
  {
    std::lock_guard<std::mutex> lk(mu_);
    parts = std::move(parts_);
  }
  if (!parts) return {};
  return std::async(std::launch::async, [parts = std::move(parts)]() mutable { parts.reset(); });
}

void SideBuild::HoldPlacement(std::function<void()> wait) {
  std::lock_guard<std::mutex> lk(mu_);
  holds_.push_back(std::move(wait));
}

void SideBuild::AwaitHolds() {
  std::vector<std::function<void()>> holds;
  {
    std::lock_guard<std::mutex> lk(mu_);
    holds.swap(holds_);
  }
  for (auto& wait : holds) wait();
}

void SideBuild::SyncAsItGrows() {
  std::lock_guard<std::mutex> lk(mu_);
  sync_as_it_grows_ = true;
}

void SideBuild::StartWriteback() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sync_as_it_grows_) {
      if (sync_stopped_) return;
      sync_wanted_ = true;
      if (!syncer_.joinable()) {
        // A reindex of 1 GiB waited 0.2 s at its end for the sync of what
        // the plain writeback had not yet written and committed.
        syncer_ = std::thread([this] {
          std::unique_lock<std::mutex> lk(mu_);
          for (;;) {
            sync_cv_.wait(lk, [&] { return sync_wanted_ || sync_stopped_; });
            if (sync_stopped_) return;
            sync_wanted_ = false;
            lk.unlock();
            int (*sync)(int) = g_growing_sync_for_test.load();
            const int err = (sync ? sync : fdatasync)(fd_) == 0 ? 0 : errno;
            lk.lock();
            if (err != 0 && sync_errno_ == 0) sync_errno_ = err;
          }
        });
      }
      sync_cv_.notify_all();
      return;
    }
  }
  WriteOutNow();
}

void SideBuild::WriteOutNow() {
  // Only a head start for Place's sync: a failure here changes nothing.
  if (fd_ >= 0) (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void SideBuild::StopSyncing() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    sync_stopped_ = true;
  }
  sync_cv_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

}  // namespace vellumark::sessionindex::detail
