// A real OpenCode database for the package's tests, written with the
// schema of the two tables the provider reads.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/providers/opencode/fake/schema.h"
#include "testing/testenv.h"

namespace vellumark::providers::opencode::testutil {

namespace fs = std::filesystem;

// Where GetDatabasePath ends up when neither XDG_DATA_HOME nor OPENCODE_DB is set.
inline fs::path DefaultDBPath(const testing::TestEnv& env) { return env.home() / ".local/share/opencode/opencode.db"; }

// The directory holding the fake `opencode` built with the tests.
inline fs::path FakeBinDir() { return vellumark::testing::BinaryDir() / "src/pkg/providers/opencode/fakebin"; }

// A read-write connection that lasts as long as the object: keep it in scope to play a live
// writer, or close it with a block before reading. Failing SQL throws, so a broken fixture stops
// the test at that step.
class TestDB {
 public:
  explicit TestDB(const fs::path& path, bool schema = true) : path_(path) {
    // SQLite creates a missing file but not its directories.
    fs::create_directories(path.parent_path());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open test db");
    sqlite3_busy_timeout(db_, 5000);
    if (schema) Exec(fake::kSchema);
  }
  ~TestDB() { sqlite3_close(db_); }
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  // Takes several statements in one string, but no parameters; Run is for values.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is SQLite's allocation, so it is copied before being freed.
      std::string m = err ? err : "";
      sqlite3_free(err);
      throw std::runtime_error("exec: " + m + " in " + sql);
    }
  }

  // Binds every value as text, or NULL for the literal "\x01NULL".
  void Run(const std::string& sql, const std::vector<std::string>& args) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == kNull) {
        sqlite3_bind_null(s, static_cast<int>(i + 1));
      } else {
        sqlite3_bind_text(s, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
      }
    }
    // One step completes an INSERT. A statement that returns rows would stop at SQLITE_ROW and
    // throw.
    int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
  }

  void Session(const std::string& id, const std::string& dir, int64_t created, int64_t updated,
               const std::string& parent = kNull, const std::string& title = "", const std::string& version = "2.0.14") {
    // Run binds text, hence the CASTs: a time stored as text would make the listing skip the row.
    // The default parent is NULL, which makes the session top-level.
    Run("INSERT INTO session_v2 (id, parent_id, directory, title, version, time_created, time_updated)"
        " VALUES (?, ?, ?, ?, ?, CAST(? AS INTEGER), CAST(? AS INTEGER))",
        {id, parent, dir, title, version, std::to_string(created), std::to_string(updated)});
  }

  void Message(const std::string& session, const std::string& id, const std::string& type, int64_t seq,
               const std::string& data, int64_t created = 1700000000000, int64_t updated = 0) {
    // An updated of 0 stands for "same as created", so a record time of 0 has to be written
    // through Run.
    Run("INSERT INTO session_message (id, session_id, type, seq, time_created, time_updated, data)"
        " VALUES (?, ?, ?, CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS INTEGER), ?)",
        {id, session, type, std::to_string(seq), std::to_string(created),
         std::to_string(updated ? updated : created), data});
  }

  sqlite3* handle() { return db_; }
  // The leading \x01 keeps the marker apart from the ordinary text "NULL".
  static constexpr const char* kNull = "\x01NULL";

 private:
  fs::path path_;
  sqlite3* db_ = nullptr;
};

}  // namespace vellumark::providers::opencode::testutil
