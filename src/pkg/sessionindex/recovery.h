// Internal: file safety and recovery for the index database.
//
// The database's -wal file holds committed transactions that are not yet in
// the main file, and another process may have it open. Recovery therefore
// never deletes a -wal file, and it touches the database's files at all only
// after proving that no other connection (in this process or any other) has
// them open: the proof is a set of non-blocking exclusive locks on the byte
// ranges that every SQLite connection locks while it uses the file. The
// shared-memory file (-shm) is only a cache of the -wal's index and may be
// removed under that proof; a database that stays corrupt is moved aside
// together with its -wal, never deleted.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/error.h"

namespace vellumark::sessionindex::detail {

// Primary result code 10 (SQLITE_IOERR), extended codes included.
bool IsDiskIOError(const core::Error& e);
// SQLITE_CORRUPT or SQLITE_NOTADB.
bool IsCorruptionError(const core::Error& e);

// Files whose connections in this process met SQLITE_CORRUPT or
// SQLITE_NOTADB: damage inside a file shows only when a statement reads
// the damaged page, not at open, so every statement's failure is noted.
void NoteDamaged(const std::string& path);
bool NotedDamaged(const std::string& path);
void ForgetDamaged(const std::string& path);

// Creates the directory and its missing parents with mode 0700.
core::Error EnsurePrivateDir(const std::string& dir);
// Makes the database file exist with mode 0600 (so that SQLite gives its
// -wal and -shm the same mode) and strips group/other bits from the
// database, -wal and -shm files when this user owns them. Uses only path
// operations on existing files: opening and closing a descriptor of a file
// that SQLite has open in this process would drop SQLite's locks on it.
void SecureDatabaseFiles(const std::string& path);

// Stores of this process that are opening or open, per database path.
class OpenRegistry {
 public:
  static void Add(const std::string& path);
  static void Remove(const std::string& path);
  static int Users(const std::string& path);
  // Runs `fn` while holding the registry, so no store of this process can
  // start opening the file meanwhile, when the caller's store is the file's
  // only user; returns whether it ran.
  static bool RunIfSoleUser(const std::string& path, const std::function<void()>& fn);
  // The same when no store of this process uses the file.
  static bool RunIfUnused(const std::string& path, const std::function<void()>& fn);
};

// Exclusive open-file-description locks on the database's lock bytes and on
// the -shm lock bytes. They conflict with the locks of every SQLite
// connection of any process, and keep new connections out (they wait on
// their busy time-out) while held.
class ExclusiveLock {
 public:
  // nullptr when another connection holds the file.
  static core::Result<std::unique_ptr<ExclusiveLock>> TryAcquire(const std::string& path);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  ExclusiveLock() = default;
  int db_fd_ = -1;
  int shm_fd_ = -1;
};

enum class RecoveryAction {
  kLeftAlone,            // another connection holds the files: nothing touched
  kClearedSharedMemory,  // the -shm file was removed; the -wal is kept
  kMovedAside,           // database and -wal renamed to moved_to (+ "-wal")
};

struct RecoveryOutcome {
  RecoveryAction action = RecoveryAction::kLeftAlone;
  std::string moved_to;
  core::Error err;  // a failure of the recovery itself
};

// Under proof of exclusive access, removes the -shm file. The caller must
// not hold a connection to the database.
RecoveryOutcome ClearSharedMemory(const std::string& path);
// Under proof of exclusive access, renames the database and its -wal to
// "<path>.corrupt-<UTC time>" (and "-wal") and removes the -shm file.
RecoveryOutcome MoveAside(const std::string& path);

}  // namespace vellumark::sessionindex::detail
