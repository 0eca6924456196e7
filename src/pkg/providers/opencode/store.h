// OpenCode's store: one SQLite database for every project of the machine.
// It is only ever read here (never written), opened afresh for each
// operation, read-only with a busy time-out, by its plain path. Here: where
// it is, its opening and schema check, the statements every read shares and
// the listing of the sessions; the read of one session is transcript.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/idlepool.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellumark::providers::opencode {

// "OpenCode database not found": a store in which no session exists yet.
const core::Error& ErrDatabaseNotFound();

// $XDG_DATA_HOME/opencode, else ~/.local/share/opencode.
core::Result<std::string> GetDataDir();
// OPENCODE_DB (trimmed; absolute as is, relative below the data directory;
// ":memory:" refused), else <data dir>/opencode.db.
core::Result<std::string> GetDatabasePath();

// How long each statement waits for OpenCode's write lock.
std::chrono::milliseconds BusyTimeout();
void SetBusyTimeoutForTest(std::chrono::milliseconds timeout);

// One top-level session as the listing query gives it.
struct SessionSummary {
  std::string ID;
  std::string Directory;
  std::string Title;
  int64_t TimeCreated = 0;
  int64_t TimeUpdated = 0;
  int64_t MessageCount = 0;
  int64_t LastMessageUpdate = 0;
  std::string FirstUserData;
  std::string FirstShellData;
};

struct SummaryList {
  std::vector<SessionSummary> Summaries;
  // Rows that could not be read (a NULL id or directory, a time that is
  // not a number); skipped so that one bad row hides no other session.
  int Skipped = 0;
};

// An open read-only connection; closed on destruction.
class Database {
 public:
  explicit Database(sqlite3* db) : db_(db) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_;
};

core::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path);
// Fails when session_v2 or session_message is missing.
core::Error VerifySchema(Database& db);
// Resolves, opens, checks the schema, runs fn, closes. A missing database
// gives ErrDatabaseNotFound itself; a schema failure is prefixed with the
// path.
core::Error WithDatabase(const std::function<core::Error(Database&, const std::string& path)>& fn);

// Connections kept across the jobs of one listing: each job borrows an
// open, checked connection (one per worker at most) instead of opening the
// database and reading its schema again for every session. A job whose
// work fails drops its connection, so the next one opens afresh (the file
// may have been replaced). Everything closes with the pool.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::string path) : path_(std::move(path)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  const std::string& path() const { return path_; }
  // As WithDatabase, on a pooled connection of this pool's path.
  core::Error With(const std::function<core::Error(Database&)>& fn);
  // Connections open and idle now.
  size_t Idle();

 private:
  std::string path_;
  kit::IdlePool<Database> idle_;
};

// ---- Statements (the session reads of transcript.cpp share them) ----
core::Error SQLiteError(sqlite3* db);

// A prepared statement finalized on every way out.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  core::Error Prepare(sqlite3* db, const std::string& sql);
  sqlite3_stmt* get() const { return s_; }
  void BindText(int i, const std::string& v);

 private:
  sqlite3_stmt* s_ = nullptr;
};

// A column's value as bytes (numbers as their text, "" for NULL).
std::string ColumnText(sqlite3_stmt* s, int i);
// Runs the statement, handing each row and the column count to `each`.
core::Error QueryRows(sqlite3* db, sqlite3_stmt* s, const std::function<void(sqlite3_stmt*, int ncols)>& each);

// Top-level sessions of one directory (of every directory when empty),
// oldest first, then by ID.
core::Result<SummaryList> ListSessionSummaries(Database& db, const std::string& directory);
// The same sessions, skipped and ordered alike, with nothing but their IDs:
// for reads that go on to take every session's records anyway. A session
// skipped for a record time that is not a number is listed: ReadSessionRows
// tells it (kUnreadableTime).
core::Result<SummaryList> ListSessionIDs(Database& db, const std::string& directory);

}  // namespace vellumark::providers::opencode
