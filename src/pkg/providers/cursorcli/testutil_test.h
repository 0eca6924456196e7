// Test helpers: Cursor CLI chat stores written with SQLite the way the agent
// lays them out.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/providers/cursorcli/reconstruct.h"
#include "pkg/providers/cursorcli/store.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcli::testutil {

namespace fs = std::filesystem;

// The chat folder of the test's project.
inline fs::path HashDir(const testing::TestEnv& env) {
  return env.home() / ".cursor" / "chats" / ProjectHash(env.project().string());
}

inline std::string HexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

struct Blob {
  std::string data;
  std::string id{};  // BlobID(data) when empty
};

// Writes <dir>/store.db with the blobs in order (rowid 1, 2, ...) and, when
// meta_json is not empty, meta row "0" holding its hex (meta_hex overrides).
inline void WriteStore(const fs::path& dir, const std::vector<Blob>& blobs, const std::string& meta_json,
                       const std::string& meta_hex = "", bool with_meta_table = true) {
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / kStoreFile).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  if (with_meta_table) {
    sqlite3_exec(db, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO blobs (id, data) VALUES (?, ?)", -1, &st, nullptr);
  for (const Blob& b : blobs) {
    const std::string id = b.id.empty() ? BlobID(b.data) : b.id;
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, b.data.data(), static_cast<int>(b.data.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  }
  sqlite3_finalize(st);
  if (with_meta_table && (!meta_json.empty() || !meta_hex.empty())) {
    const std::string v = meta_hex.empty() ? HexOf(meta_json) : meta_hex;
    sqlite3_prepare_v2(db, "INSERT INTO meta (key, value) VALUES ('0', ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

inline std::string User(const std::string& text) {
  return R"({"role":"user","content":[{"type":"text","text":")" + text + R"("}]})";
}
inline std::string Assistant(const std::string& text) {
  return R"({"role":"assistant","content":[{"type":"text","text":")" + text + R"("}]})";
}
// A message blob behind a binary prefix that references the earlier blobs
// (as the agent's own blobs do).
inline std::string Linked(const std::string& json, const std::vector<std::string>& parents) {
  std::string out;
  for (const auto& p : parents) out += PbRef(1, BlobID(p));
  return out + json;
}

inline constexpr const char* kMeta = R"({"agentId":"c","createdAt":1700000000000,"mode":"default","name":"t"})";

}  // namespace vellumark::providers::cursorcli::testutil
