// OpenCode's store: one SQLite database for every project of the machine.
// It is only ever read here (never written), opened afresh for each
// operation, read-only with a busy time-out, by its plain path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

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

// One column of a row as SQLite gave it: blobs as text, and the message's
// data held as raw JSON when it is valid JSON.
struct Column {
  std::string Name;
  encoding::Value Value;
};
using Row = std::vector<Column>;

struct SessionRecord {
  std::string ID, ParentID, Directory, Title, Version;
  int64_t TimeCreated = 0;
  int64_t TimeUpdated = 0;
  Row Columns;
};

struct MessageRecord {
  std::string ID, Type;
  int64_t Seq = 0;
  int64_t TimeCreated = 0;
  int64_t TimeUpdated = 0;
  // The bytes of the data document.
  std::string Data;
  // Data is valid JSON; DataCompact holds its compact form when that
  // differs from Data (OpenCode writes compact JSON, so it is mostly empty).
  bool DataIsJSON = false;
  std::string DataCompact;
  // Data passed the strict check (valid UTF-8 too, not deeply nested) and
  // its buffer is padded for the fast reader, which may then read it in
  // place; anything else goes through the JSON tree.
  bool DataStrict = false;
  // Every column but data (which the raw data writes from Data).
  Row Columns;
  int DataColumn = -1;  // the position of data among the columns, -1 when absent
};

struct SessionSnapshot {
  SessionRecord Session;
  std::vector<MessageRecord> Messages;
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
  std::mutex mu_;
  std::vector<std::unique_ptr<Database>> idle_;
};

// Top-level sessions of one directory (of every directory when empty),
// oldest first, then by ID.
core::Result<SummaryList> ListSessionSummaries(Database& db, const std::string& directory);
// The same sessions, skipped and ordered alike, with nothing but their IDs:
// for reads that go on to take every session's records anyway. A session
// skipped for a record time that is not a number is listed: ReadSessionRows
// tells it (kUnreadableTime).
core::Result<SummaryList> ListSessionIDs(Database& db, const std::string& directory);
// The session and its records (by seq) in one read transaction; none when
// no session has the ID. Without columns, records keep only what building
// reads (no raw row, no compact form, and data that is not strictly valid
// JSON is judged by the tree decoder alone): for reads that make no raw data.
core::Result<std::optional<SessionSnapshot>> ReadSessionSnapshot(Database& db, const std::string& session_id,
                                                                 bool with_columns = true);

// The message row being read by ReadSessionRows, written as one line of
// raw data while it is current.
class RawRow {
 public:
  RawRow(sqlite3_stmt* st, const std::vector<std::string>& names, int data_col);
  // Appends {"table":"session_message","row":{...}} and a line feed. A text
  // data column is written from `data`: as is when data_json, else as a
  // JSON string; any other data value as the row holds it.
  void Append(std::string& out, std::string_view data, bool data_json) const;

 private:
  sqlite3_stmt* st_;
  // Each column's key as written (`"name":`, after a comma but for the first).
  std::vector<std::string> keys_;
  int data_col_;
};

enum class RowsRead {
  kNoSession,
  kRead,
  // A record's time_updated is text: the summary listing skips the session.
  kUnreadableTime,
};

// What ReadSessionSnapshot reads, in the same transaction and order, handed
// over row by row instead of held: on_session gets the session row (with
// its columns), then on_message each message row. The record is reused from
// row to row and valid during the call only: Data is padded but unchecked
// (DataIsJSON, DataStrict and DataCompact stay unset, Columns empty), and
// DataColumn is -1 when the data column is not text.
core::Result<RowsRead> ReadSessionRows(Database& db, const std::string& session_id,
                                       const std::function<void(const SessionRecord&)>& on_session,
                                       const std::function<void(MessageRecord&, const RawRow&)>& on_message);

// The whole row as a JSON object (for tests and debug dumps).
encoding::Value RowObject(const MessageRecord& m);
encoding::Value RowObject(const SessionRecord& s);

}  // namespace vellumark::providers::opencode
