// Writing into an editor's state database (state.vscdb and the global
// storage database): the key/value tables the editor reads at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

struct sqlite3;

namespace vellumark::vscode {

// One read-write connection to a database the editor made. Writes go inside
// Begin/Commit; a transaction still open when the writer goes away is rolled
// back, so a failed resume changes nothing.
class StateDBWriter {
 public:
  // `what` names the database in the warnings about closing it and setting
  // its busy time-out.
  explicit StateDBWriter(std::string what = "editor state database") : what_(std::move(what)) {}
  ~StateDBWriter();
  StateDBWriter(const StateDBWriter&) = delete;
  StateDBWriter& operator=(const StateDBWriter&) = delete;

  // Opens an existing database (never creates one) and waits up to
  // `busy_timeout` for the editor's locks. The error is SQLite's message, or
  // kit::NotRegularFileError for a named pipe, device or directory.
  core::Error Open(const std::string& path, std::chrono::milliseconds busy_timeout);
  core::Error Exec(const char* sql);
  // Immediate: the write lock is taken before anything is read, so the
  // editor cannot change a value between our read and our write.
  core::Error Begin();
  core::Error Commit();
  // The value of an ItemTable row; nullopt when there is none.
  core::Result<std::optional<std::string>> Get(const std::string& key);
  // Inserts or replaces a key/value row of `table` (ItemTable or another
  // key/value table of the same shape).
  core::Error Put(const char* table, const std::string& key, const std::string& value);
  // Runs one statement with bound values: the texts first, then the integers.
  core::Error Run(const std::string& sql, const std::vector<std::string>& text, const std::vector<int64_t>& ints = {});
  core::Result<bool> HasTable(const std::string& name);
  // Folds the write-ahead log back into the database; a failure is only
  // logged with `warning`.
  void Checkpoint(const char* warning);

 private:
  std::string what_;
  sqlite3* db_ = nullptr;
  bool in_tx_ = false;
};

}  // namespace vellumark::vscode
