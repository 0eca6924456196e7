// A SQLite database as a writer killed inside its transaction leaves it:
// changed pages already in the file and a hot journal beside it, which the
// next connection that may write rolls back. Header-only: the test files
// that use it link SQLite themselves.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/quietfork.h"

namespace vellumark::testing {

// Runs `sql` inside a transaction in a child process that kills itself
// before the commit. The database must be in a rollback-journal mode.
inline void KillInsideTransaction(const std::filesystem::path& db_path, const std::string& sql) {
  const pid_t pid = ForkQuiet();
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(2);
    // A one-page cache spills the changed pages into the file before the commit.
    const std::string tx = "PRAGMA cache_size=1; BEGIN IMMEDIATE; " + sql;
    if (sqlite3_exec(db, tx.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
    ::raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited with " << WEXITSTATUS(status);
  ASSERT_TRUE(std::filesystem::exists(db_path.string() + "-journal"));
}

}  // namespace vellumark::testing
