/*
 * Wraps one SQLite connection and turns its failures into core::Error values carrying SQLite's
 * message. Open must succeed before the other calls; changes then run as Begin, then Get, Put or
 * Run, then Commit. The in_tx_ flag links these steps to the destructor, which uses it to decide
 * on a rollback.
 */
#include "pkg/vscode/statedb.h"

#include <sqlite3.h>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"

namespace vellumark::vscode {

StateDBWriter::~StateDBWriter() {
  if (!db_) return;
  // in_tx_ is cleared only once COMMIT has succeeded, so a commit that failed, say on a busy
  // database, is rolled back here too.
  if (in_tx_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (sqlite3_close_v2(db_) != SQLITE_OK) log::Warn("Failed to close " + what_);
}

core::Error StateDBWriter::Open(const std::string& path, std::chrono::milliseconds busy_timeout) {
  // A named pipe (or one beside it as a journal) would block SQLite's reads.
  if (core::Error bad = kit::RefuseNonRegularDatabase(path)) return bad;
  // A failed open can still set db_, which the destructor then closes. SQLITE_OPEN_NOMUTEX means
  // two threads must not use this connection at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return core::Error::New(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  if (sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
    log::Warn("Failed to set busy_timeout on " + what_);
  }
  return {};
}

core::Error StateDBWriter::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return core::Error::New(m);
  }
  return {};
}

core::Error StateDBWriter::Begin() {
  if (auto err = Exec("BEGIN IMMEDIATE")) return err;
  in_tx_ = true;
  return {};
}

core::Error StateDBWriter::Commit() {
  if (auto err = Exec("COMMIT")) return err;
  in_tx_ = false;
  return {};
}

core::Result<std::optional<std::string>> StateDBWriter::Get(const std::string& key) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM ItemTable WHERE key = ?", -1, &st, nullptr) != SQLITE_OK) {
    return core::Error::New(sqlite3_errmsg(db_));
  }
  // SQLITE_STATIC makes SQLite use the caller's bytes without copying them; key outlives the
  // statement, which is finalized before the return.
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(st);
  std::optional<std::string> out;
  if (rc == SQLITE_ROW) {
    const void* b = sqlite3_column_blob(st, 0);
    // A zero-length or NULL value comes back as a null pointer, so an empty string is returned for
    // it. That differs from nullopt, which means there is no row.
    out = std::string(static_cast<const char*>(b ? b : ""), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  // Copied before the finalize, since later calls on the connection may overwrite the message.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return core::Error::New(msg);
  return out;
}

core::Error StateDBWriter::Put(const char* table, const std::string& key, const std::string& value) {
  // A table name cannot be a bound parameter, so it enters the SQL as it is and must be a plain
  // identifier. Replacing relies on a unique key in that table; without one a second row would be
  // added.
  return Run(fmt::format("INSERT OR REPLACE INTO {} (key, value) VALUES (?, ?)", table), {key, value});
}

core::Error StateDBWriter::Run(const std::string& sql, const std::vector<std::string>& text,
                               const std::vector<int64_t>& ints) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return core::Error::New(sqlite3_errmsg(db_));
  // Parameters count from 1 and the counter runs on across both lists: two texts and one integer
  // take places 1, 2 and 3.
  int i = 1;
  for (const auto& t : text) sqlite3_bind_text(st, i++, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
  for (int64_t v : ints) sqlite3_bind_int64(st, i++, v);
  int rc = sqlite3_step(st);
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  // The statement is stepped once, so a row it yields counts as success and its content is
  // dropped.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return core::Error::New(msg);
  return {};
}

core::Result<bool> StateDBWriter::HasTable(const std::string& name) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st, nullptr) !=
      SQLITE_OK) {
    return core::Error::New(sqlite3_errmsg(db_));
  }
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  int rc = sqlite3_step(st);
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return core::Error::New(msg);
  return rc == SQLITE_ROW;
}

void StateDBWriter::Checkpoint(const char* warning) {
  // PASSIVE does not wait for readers or writers and copies what it can. Call it after Commit:
  // inside a write transaction the checkpoint fails as locked.
  if (auto err = Exec("PRAGMA wal_checkpoint(PASSIVE)")) log::Warn(warning, {{"error", err}});
}

}  // namespace vellumark::vscode
