// vm_cursor_commit STORE MESSAGE_JSON...
//
// Commits the messages to a Cursor CLI chat store in one transaction: each
// message becomes a blob keyed by the SHA-256 of its bytes, a root tree blob
// references every message blob in rowid order (field 1), and meta row "0"
// is rewritten with the new root. The previous root's order is kept, so
// stores written for resume continue in their own order. The store and its tables are created when
// missing. Exit status 0 on success, 1 with a message on failure.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string Sha(const std::string& b, std::string* raw) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  if (raw) raw->assign(reinterpret_cast<char*>(md), n);
  return Hex(md, n);
}

int Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "vm_cursor_commit: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vm_cursor_commit STORE MESSAGE_JSON...\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    return Fail(db, "open");
  }
  sqlite3_busy_timeout(db, 5000);
  const char* setup =
      "CREATE TABLE IF NOT EXISTS blobs (id TEXT PRIMARY KEY, data BLOB);"
      "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
      "BEGIN IMMEDIATE;";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(db, "setup");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO blobs (id, data) VALUES (?, ?)", -1, &ins, nullptr);
  auto put = [&](const std::string& data) {
    std::string id = Sha(data, nullptr);
    sqlite3_reset(ins);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    return sqlite3_step(ins) == SQLITE_DONE;
  };
  // Root: the previous root's field-1 references (the conversation so far),
  // then one per new message.
  std::string root;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = '0'", -1, &q, nullptr);
  std::string old_root;
  if (sqlite3_step(q) == SQLITE_ROW) {
    std::string hex(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    std::string json;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) json.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const size_t at = json.find("\"latestRootBlobId\":\"");
    if (at != std::string::npos) old_root = json.substr(at + 20, 64);
  }
  sqlite3_finalize(q);
  if (!old_root.empty()) {
    sqlite3_prepare_v2(db, "SELECT data FROM blobs WHERE id = ?", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, old_root.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW) {
      std::string data(static_cast<const char*>(sqlite3_column_blob(q, 0)), sqlite3_column_bytes(q, 0));
      for (size_t i = 0; i + 34 <= data.size() && data[i] == 0x0a && data[i + 1] == 0x20; i += 34) {
        root += data.substr(i, 34);
      }
    }
    sqlite3_finalize(q);
  }
  for (int i = 2; i < argc; ++i) {
    if (!put(argv[i])) return Fail(db, "insert");
    std::string raw;
    Sha(argv[i], &raw);
    root += "\x0a\x20" + raw;
  }
  if (!put(root)) return Fail(db, "insert root");
  sqlite3_finalize(ins);
  const long long created =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Keep the first createdAt; only the root moves.
  long long first = created;
  sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = '0'", -1, &q, nullptr);
  if (sqlite3_step(q) == SQLITE_ROW) {
    std::string hex(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    std::string json;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) json.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const size_t at = json.find("\"createdAt\":");
    if (at != std::string::npos) first = std::stoll(json.substr(at + 12));
  }
  sqlite3_finalize(q);
  const std::string meta = "{\"agentId\":\"fake\",\"createdAt\":" + std::to_string(first) +
                           ",\"latestRootBlobId\":\"" + Sha(root, nullptr) + "\",\"mode\":\"default\",\"name\":\"chat\"}";
  const std::string meta_hex = Hex(reinterpret_cast<const unsigned char*>(meta.data()), meta.size());
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('0', ?)", -1, &q, nullptr);
  sqlite3_bind_text(q, 1, meta_hex.c_str(), -1, SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(q) == SQLITE_DONE;
  sqlite3_finalize(q);
  if (!ok) return Fail(db, "meta");
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(db, "commit");
  sqlite3_close(db);
  return 0;
}
