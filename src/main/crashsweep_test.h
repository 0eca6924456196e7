// What the crash-point sweeps of the commands share: a fixture saved once
// and laid out again before every run, checks of the files other programs
// own (JSON documents, SQLite databases), and the run of a sweep.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/encoding/json.h"
#include "testing/cli.h"
#include "testing/crashsweep.h"
#include "testing/testenv.h"

namespace vellumark::testing::crashsweep {

// Folders copied aside once the fixture is built, and put back as they
// were before each run: links as links, with modes, times and extended
// attributes (the mark by which skills knows a SKILL.md it wrote).
class SavedTrees {
 public:
  SavedTrees(std::vector<fs::path> trees, fs::path aside) : trees_(std::move(trees)), aside_(std::move(aside)) {}
  void Save() {
    fs::remove_all(aside_);
    for (size_t i = 0; i < trees_.size(); ++i) Copy(trees_[i], aside_ / std::to_string(i));
  }
  void Restore() const {
    for (size_t i = 0; i < trees_.size(); ++i) {
      fs::remove_all(trees_[i]);
      Copy(aside_ / std::to_string(i), trees_[i]);
    }
  }

 private:
  static void Copy(const fs::path& from, const fs::path& to) {
    if (!fs::exists(from)) return;
    fs::create_directories(to.parent_path());
    auto r = RunProcess({"cp", "-a", "--", from.string(), to.string()});
    ASSERT_EQ(r.status, 0) << "cp -a " << from << " " << to << ": " << r.err;
  }
  std::vector<fs::path> trees_;
  fs::path aside_;
};

// A look into a SQLite file as its next reader has it: a copy (with its
// journal) is opened, so that rolling back what a killed writer left
// changes nothing the next run finds. "" from Problem() when it opens and
// passes SQLite's own check.
class SqliteFile {
 public:
  explicit SqliteFile(const fs::path& p) : path_(p), copy_(TempDir() / p.filename()) {
    fs::create_directories(copy_.parent_path());
    for (const char* suffix : {"", "-journal", "-wal"}) {
      std::error_code ec;
      fs::copy_file(p.string() + suffix, copy_.string() + suffix, fs::copy_options::overwrite_existing, ec);
    }
    if (sqlite3_open_v2(copy_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      problem_ = "cannot open " + p.string() + ": " + (db_ ? sqlite3_errmsg(db_) : "");
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
    auto check = Column("PRAGMA integrity_check");
    if (check.size() != 1 || check[0] != "ok") {
      problem_ = p.string() + " fails SQLite's integrity check: " + (check.empty() ? problem_ : check[0]);
    }
  }
  ~SqliteFile() {
    sqlite3_close_v2(db_);
    std::error_code ec;
    fs::remove_all(copy_.parent_path(), ec);
  }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  const std::string& Problem() const { return problem_; }
  // The first column of every row; a failing statement gives none and
  // records why in Problem().
  std::vector<std::string> Column(const std::string& sql, const std::string& bind = {}) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      problem_ = path_.string() + ": " + sqlite3_errmsg(db_);
      if (st) sqlite3_finalize(st);
      return out;
    }
    if (!bind.empty()) sqlite3_bind_text(st, 1, bind.data(), static_cast<int>(bind.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out.emplace_back(t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, 0))) : std::string());
    }
    sqlite3_finalize(st);
    return out;
  }
  std::optional<std::string> Item(const std::string& table, const std::string& key) {
    auto v = Column("SELECT value FROM " + table + " WHERE key = ?", key);
    if (v.empty()) return std::nullopt;
    return v[0];
  }

 private:
  static fs::path TempDir() {
    static int n = 0;
    return fs::temp_directory_path() / ("sweep-db-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  }
  fs::path path_, copy_;
  sqlite3* db_ = nullptr;
  std::string problem_;
};

// The parsed document, or why it is not one.
inline std::optional<encoding::Value> ParseJSON(const std::string& text, const std::string& what,
                                                std::vector<std::string>& problems) {
  auto v = encoding::Parse(text);
  if (!v.ok()) {
    problems.push_back(what + " is not valid JSON: " + v.error().Text());
    return std::nullopt;
  }
  return std::move(*v);
}

// The object's member names, in order (none when it is not an object).
inline std::vector<std::string> Keys(const encoding::Value* v) {
  std::vector<std::string> out;
  if (v && v->IsObject())
    for (const auto& [k, _] : v->AsObject()) out.push_back(k);
  return out;
}

// Known faults that later changes mend: their sweeps are written and shown
// failing, and skipped in the suite until the change lands. The full-sweep
// script runs them anyway (VELLUMARK_SWEEP_ALL=1) so that its figures cover
// every command.
inline bool SweepAll() {
  const char* v = std::getenv("VELLUMARK_SWEEP_ALL");
  return v && std::string(v) == "1";
}

// True when a scenario waits for its fault to be mended, and is skipped.
inline bool Waits(bool mended) { return !mended && !SweepAll(); }

// Runs the sweep; the summary line is printed for the full-sweep script,
// and every failed invariant and every leftover fails the test.
inline void ExpectSweepHolds(const Scenario& s, size_t ci_stride) {
  Report rep = Sweep(s, StrideFromEnv(ci_stride));
  std::cout << "[sweep] " << rep.Summary() << std::flush;
  EXPECT_GT(rep.kills, 0u) << rep.Summary();
  EXPECT_TRUE(rep.failures.empty()) << rep.Summary();
  EXPECT_TRUE(rep.debris.empty()) << rep.Summary();
}

}  // namespace vellumark::testing::crashsweep
