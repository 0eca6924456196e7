// Test helpers of the sessionindex tests: a raw SQLite connection to look
// at what the store wrote, and row builders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/sessionindex/store.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex::testutil {

// A plain connection on the same file, outside the store.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << path;
    sqlite3_busy_timeout(db_, 15000);
  }
  // A connection on a file that exists now; none if it has gone (a file
  // seen in a listing may be renamed away before it is opened, and opening
  // it must not create an empty one in its place).
  static std::unique_ptr<RawDb> OpenExisting(const std::string& path) {
    std::unique_ptr<RawDb> raw(new RawDb);
    if (sqlite3_open_v2(path.c_str(), &raw->db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(raw->db_, 15000);
    return raw;
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* db() const { return db_; }

  // Runs statements; returns the error text, "" on success.
  std::string Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    std::string out = rc == SQLITE_OK ? "" : (msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return out;
  }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string One(const std::string& sql) {
    auto c = Column(sql);
    return c.empty() ? "" : c.front();
  }
  int64_t Int(const std::string& sql) { return std::stoll(One(sql)); }

 private:
  RawDb() = default;
  sqlite3* db_ = nullptr;
};

inline Session Row(std::string agent, std::string id, std::string project = "p1", std::string updated = "2025-01-01T00:00:00Z",
                   std::string body = "") {
  Session s;
  s.ProjectID = std::move(project);
  s.ProjectName = "proj";
  s.Agent = std::move(agent);
  s.SessionID = std::move(id);
  s.CreatedAt = "2024-12-31T00:00:00Z";
  s.UpdatedAt = std::move(updated);
  s.IndexVersion = kIndexVersion;
  s.IndexedAt = "2025-02-01T00:00:00Z";
  s.Body = std::move(body);
  return s;
}

inline std::unique_ptr<Store> MustOpen(const std::string& path, bool reader = false) {
  auto r = reader ? Store::OpenReader(path) : Store::Open(path);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(*r) : nullptr;
}

// Overwrites the body of every interior b-tree page of the file but the
// schema's with garbage, keeping the page headers: SQLite opens the file
// and finds it malformed only when a statement reads such a page. Returns
// how many pages were hit.
inline int DamageInteriorPages(const std::string& db) {
  std::string image = testing::ReadFile(db);
  if (image.size() < 100) return 0;
  size_t page = (static_cast<unsigned char>(image[16]) << 8) | static_cast<unsigned char>(image[17]);
  if (page == 1) page = 65536;
  int hit = 0;
  for (size_t off = page; off + page <= image.size(); off += page) {
    const unsigned char type = static_cast<unsigned char>(image[off]);
    if (type != 2 && type != 5) continue;  // interior index and table pages
    std::memset(image.data() + off + 12, 0xA5, page - 12);
    ++hit;
  }
  testing::WriteFile(db, image);
  return hit;
}

inline unsigned Mode(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

// Full-text rows per key and rows whose key has no live sessions row
// pointing at them: the invariants every writer must keep.
struct FtsHealth {
  int64_t duplicate_keys = 0;  // keys with more than one full-text row
  int64_t orphans = 0;         // full-text rows no live sessions row points at
  int64_t dangling = 0;        // live rows pointing at no full-text row of their key
};
inline FtsHealth CheckFts(RawDb& db) {
  FtsHealth h;
  h.duplicate_keys = db.Int(
      "SELECT COUNT(*) FROM (SELECT agent, session_id FROM sessions_fts GROUP BY agent, session_id HAVING COUNT(*) > 1)");
  h.orphans = db.Int(
      "SELECT COUNT(*) FROM sessions_fts f WHERE NOT EXISTS (SELECT 1 FROM sessions s WHERE s.fts_rowid = f.rowid "
      "AND s.agent = f.agent AND s.session_id = f.session_id AND s.deleted = 0)");
  h.dangling = db.Int(
      "SELECT COUNT(*) FROM sessions s WHERE s.deleted = 0 AND NOT EXISTS (SELECT 1 FROM sessions_fts f WHERE "
      "f.rowid = s.fts_rowid AND f.agent = s.agent AND f.session_id = s.session_id)");
  return h;
}

}  // namespace vellumark::sessionindex::testutil
