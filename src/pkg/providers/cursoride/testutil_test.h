// One builder for the editor's stores in tests: a global database
// (cursorDiskKV, ItemTable, optionally composerHeaders) and workspace
// entries (workspace.json + state.vscdb with ItemTable) under
// <home>/.config/Cursor/User, written with the schema the editor uses.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/vscode/workspace.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursoride::testutil {

namespace fs = std::filesystem;

// Owns one SQLite connection for building fixtures and reading them back. Exec and Put throw on
// failure, so a broken fixture stops the test at once, while Get and Count report a missing row
// through their return value.
class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open " + path);
    }
    // Another connection may hold a lock on the same file, so statements wait up to 5 s for it
    // before failing.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Sqlite() { sqlite3_close_v2(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      // SQLite allocated the message, so it is copied and released before the throw, which would
      // otherwise leak it.
      std::string m = msg ? msg : "";
      sqlite3_free(msg);
      throw std::runtime_error(sql + ": " + m);
    }
  }
  // Replacement goes by the UNIQUE key column, so a second Put on a key leaves one row holding the
  // new value. An absent value is stored as SQL NULL, which readers treat differently from empty
  // text.
  void Put(const std::string& table, const std::string& key, const std::optional<std::string>& value) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "INSERT OR REPLACE INTO " + table + " (key, value) VALUES (?, ?)";
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (value) {
      sqlite3_bind_text(st, 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(st, 2);
    }
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert " + key);
  }
  // Gives nullopt both for a missing key and for a NULL value; a Count query can tell the two
  // apart.
  std::optional<std::string> Get(const std::string& table, const std::string& key) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT value FROM " + table + " WHERE key = ?";
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    std::optional<std::string> out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }
  // Reads the first column of the first row, so a SELECT count(*) fits. A query that yields no row
  // gives -1, which no real count can be.
  int64_t Count(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Makes a JSON string literal, quotes included, so ids and paths holding quotes or backslashes can
// be spliced into the JSON built by hand below.
inline std::string Str(const std::string& s) {
  std::string out;
  encoding::AppendQuoted(out, s, false);
  return out;
}

// A bubble as the editor stores it (inline or as a bubbleId: row).
struct Bubble {
  std::string id;
  int type = 1;
  std::string text;
  std::string extra{};  // more members, e.g. ",\"capabilityType\":15"
  // `extra` goes in raw before the closing brace, so it must bring its own leading comma. Id b1,
  // type 2, text hi and no extra give {"bubbleId":"b1","type":2,"text":"hi"}.
  std::string Json() const {
    return "{\"bubbleId\":" + Str(id) + ",\"type\":" + std::to_string(type) + ",\"text\":" + Str(text) + extra + "}";
  }
};

// Holds only the path. Each write opens a connection and closes it before returning, so none stays
// open while the code under test reads the files.
class EditorStore {
 public:
  explicit EditorStore(const fs::path& home, bool with_header_table = false)
      : user_(home / ".config/Cursor/User") {
    fs::create_directories(user_ / "globalStorage");
    fs::create_directories(user_ / "workspaceStorage");
    Sqlite db(GlobalDB());
    // IF NOT EXISTS lets a second store be built over the same home without losing the rows
    // already there.
    db.Exec("CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    db.Exec("CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    if (with_header_table) {
      db.Exec("CREATE TABLE IF NOT EXISTS composerHeaders (composerId TEXT PRIMARY KEY, workspaceId TEXT, value TEXT, "
              "createdAt INTEGER, lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, recency INTEGER, "
              "checkpointAt INTEGER)");
    }
  }
  std::string GlobalDB() const { return (user_ / "globalStorage/state.vscdb").string(); }
  fs::path Storage() const { return user_ / "workspaceStorage"; }

  // A workspace entry named `id` whose workspace.json holds `json`.
  std::string AddWorkspaceJSON(const std::string& id, const std::string& json, bool with_db = true) {
    fs::path dir = Storage() / id;
    fs::create_directories(dir);
    testing::WriteFile(dir / "workspace.json", json);
    // The temporary connection closes at the end of this statement. Passing false leaves an entry
    // that has workspace.json but no database from this call.
    if (with_db) Sqlite(WorkspaceDB(id)).Exec("CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    return id;
  }
  std::string AddFolder(const std::string& id, const std::string& folder) {
    return AddWorkspaceJSON(id, "{\"folder\":" + Str(vscode::PathToFileURI(folder)) + "}");
  }
  std::string WorkspaceDB(const std::string& id) const { return (Storage() / id / "state.vscdb").string(); }

  // Lists composers in a workspace's composer.composerData.
  void List(const std::string& ws, const std::vector<std::string>& ids) {
    // Each call replaces the whole list rather than adding to it, and the workspace needs its
    // ItemTable already in place. Ids a and b give
    // {"allComposers":[{"composerId":"a"},{"composerId":"b"}]}.
    std::string all;
    for (const auto& id : ids) all += (all.empty() ? "" : ",") + std::string("{\"composerId\":") + Str(id) + "}";
    Sqlite(WorkspaceDB(ws)).Put("ItemTable", "composer.composerData", "{\"allComposers\":[" + all + "]}");
  }

  // An old-style composer: bubbles inline, tool calls in bubbleDataMap.
  void AddInline(const std::string& id, const std::vector<Bubble>& bubbles, int64_t created = 1700000000000,
                 const std::string& extra = "") {
    // No bubbleId: rows are written, so a reader has only the inline conversation to go by.
    // `extra` again needs a leading comma.
    std::string conv;
    for (const auto& b : bubbles) conv += (conv.empty() ? "" : ",") + b.Json();
    Global("composerData:" + id, "{\"composerId\":" + Str(id) + ",\"_v\":2,\"createdAt\":" + std::to_string(created) +
                                     ",\"conversation\":[" + conv + "]" + extra + "}");
  }
  // A new-style composer: header list (inline or in pages of `page` headers)
  // and one bubbleId: row per bubble.
  void AddHeaders(const std::string& id, const std::vector<Bubble>& bubbles, int64_t created = 1700000000000,
                  size_t page = 0, const std::string& extra = "", int64_t updated = 0) {
    std::vector<std::string> heads;
    for (const auto& b : bubbles) {
      heads.push_back("{\"bubbleId\":" + Str(b.id) + ",\"type\":" + std::to_string(b.type) + "}");
      Global("bubbleId:" + id + ":" + b.id, b.Json());
    }
    std::string inline_heads;
    if (page == 0) {
      for (const auto& h : heads) inline_heads += (inline_heads.empty() ? "" : ",") + h;
    } else {
      // Five headers with a page size of 2 give pages 0, 1 and 2 holding 2, 2 and 1 headers; no
      // headers give no page rows. The composer record then carries an empty inline list.
      for (size_t p = 0; p * page < heads.size(); ++p) {
        std::string s;
        for (size_t i = p * page; i < std::min(heads.size(), (p + 1) * page); ++i) s += (s.empty() ? "" : ",") + heads[i];
        Global("composerConvHeaders:" + id + ":" + std::to_string(p), "[" + s + "]");
      }
    }
    // An `updated` of 0 leaves lastUpdatedAt out altogether instead of writing a zero.
    Global("composerData:" + id, "{\"composerId\":" + Str(id) + ",\"_v\":3,\"createdAt\":" + std::to_string(created) +
                                     (updated ? ",\"lastUpdatedAt\":" + std::to_string(updated) : std::string()) +
                                     ",\"fullConversationHeadersOnly\":[" + inline_heads + "]" + extra + "}");
  }
  void Global(const std::string& key, const std::optional<std::string>& value) {
    Sqlite(GlobalDB()).Put("cursorDiskKV", key, value);
  }

 private:
  fs::path user_;
};

}  // namespace vellumark::providers::cursoride::testutil
