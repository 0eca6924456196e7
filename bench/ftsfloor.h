// The floor printed beside an indexing figure: the bare FTS5 insert of the
// bodies an index already holds into a fresh table of the same schema and
// connection settings (and the index's merge setting), one writer, in
// transactions of `rows_per_tx` rows.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pkg/sessionindex/db.h"
#include "pkg/sessionindex/ftsparts.h"

namespace vellumark::bench {

// Seconds for the inserts (0 on failure); the bodies' bytes in *body_bytes.
// With `bulk`, the fresh file takes the settings of a side file built in
// one go (no journal, no syncs, 64 KiB pages, larger FTS5 leaf pages):
// the least a new index can cost.
inline double FtsInsertFloor(const std::string& index_db, const std::string& scratch_db, int64_t rows_per_tx,
                             double* body_bytes, bool bulk = false) {
  namespace fs = std::filesystem;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(scratch_db + suffix);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(scratch_db.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  auto exec = [&](const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; };
  bool ok = bulk ? exec("PRAGMA cache_size=-64000") && exec("PRAGMA page_size=65536") &&
                       exec("PRAGMA journal_mode=OFF") && exec("PRAGMA synchronous=OFF") &&
                       exec("PRAGMA temp_store=MEMORY")
                 : exec("PRAGMA cache_size=-64000") && exec("PRAGMA page_size=8192") &&
                       exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") &&
                       exec("PRAGMA temp_store=MEMORY");
  ok = ok && exec("CREATE VIRTUAL TABLE t USING fts5(session_id UNINDEXED, agent UNINDEXED, name, body)") &&
       (!bulk || exec("INSERT INTO t(t, rank) VALUES('pgsz', 16000)"));
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "ATTACH ?1 AS o", -1, &st, nullptr) == SQLITE_OK &&
       sqlite3_bind_text(st, 1, index_db.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  st = nullptr;
  if (ok && sqlite3_prepare_v2(db, "SELECT v FROM o.sessions_fts_config WHERE k = 'automerge'", -1, &st, nullptr) ==
                SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    ok = exec("INSERT INTO t(t, rank) VALUES('automerge', " + std::to_string(sqlite3_column_int64(st, 0)) + ")");
  }
  sqlite3_finalize(st);
  st = nullptr;
  int64_t max_rowid = 0;
  if (ok && sqlite3_prepare_v2(db, "SELECT max(rowid), sum(length(body)) FROM o.sessions_fts", -1, &st, nullptr) ==
                SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    max_rowid = sqlite3_column_int64(st, 0);
    if (body_bytes) *body_bytes = sqlite3_column_double(st, 1);
  }
  sqlite3_finalize(st);
  st = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO t(session_id, agent, name, body) SELECT session_id, agent, name, body "
                                "FROM o.sessions_fts WHERE rowid > ?1 AND rowid <= ?2",
                                -1, &st, nullptr) == SQLITE_OK;
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t from = 0; ok && from < max_rowid; from += rows_per_tx) {
    ok = exec("BEGIN");
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, from + rows_per_tx);
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    ok = ok && exec("COMMIT");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(scratch_db + suffix);
  return ok ? secs : 0;
}

// The same bulk insert spread over `parts` threads, each tokenizing into a
// table of its own, then combined into the fresh file's table (the text
// itself written by the calling thread): seconds including the combining
// step (0 on failure). With `check`, FTS5's integrity check of the result
// (untimed) must pass too.
inline double FtsPartsFloor(const std::string& index_db, const std::string& scratch_db, int parts,
                            int64_t rows_per_tx, bool check = false) {
  namespace fs = std::filesystem;
  namespace si = vellumark::sessionindex::detail;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(scratch_db + suffix);
  auto conn = si::Conn::Open(scratch_db, {"PRAGMA cache_size=-64000", "PRAGMA page_size=65536",
                                           "PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF",
                                           "PRAGMA temp_store=MEMORY"});
  if (!conn.ok()) return 0;
  si::Conn& c = **conn;
  int64_t automerge = 4;
  bool ok = !c.Exec("CREATE VIRTUAL TABLE t USING fts5(session_id UNINDEXED, agent UNINDEXED, name, body)") &&
            !c.Exec("INSERT INTO t(t, rank) VALUES('pgsz', 16000)");
  {
    auto st = si::Query(c, "ATTACH ? AS o", false);
    ok = ok && st.ok() && !st->Bind(index_db).Run();
  }
  if (ok) {
    auto st = si::Query(c, "SELECT v FROM o.sessions_fts_config WHERE k = 'automerge'", false);
    if (st.ok()) {
      auto r = st->Step();
      if (r.ok() && *r) automerge = st->Int(0);
    }
    ok = !c.Exec(("INSERT INTO t(t, rank) VALUES('automerge', " + std::to_string(automerge) + ")").c_str());
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto fp = si::FtsParts::Start(scratch_db, parts, si::FtsParts::BuildSettings(16000));
  ok = ok && fp.ok();
  if (ok) {
    auto sel = si::Query(c, "SELECT rowid, session_id, agent, name, body FROM o.sessions_fts", false);
    ok = sel.ok() && !c.Exec("BEGIN");
    int64_t n = 0;
    while (ok) {
      auto r = sel->Step();
      if (!r.ok()) ok = false;
      if (!ok || !*r) break;
      auto ins = si::Query(c, "INSERT INTO t_content(id, c0, c1, c2, c3) VALUES(?, ?, ?, ?, ?)");
      ok = ins.ok() && !ins->Bind(sel->Int(0))
                            .Bind(sel->TextView(1))
                            .Bind(sel->TextView(2))
                            .Bind(sel->TextView(3))
                            .Bind(sel->TextView(4))
                            .Run();
      ok = ok && !(*fp)->Add(sel->Int(0), sel->TextView(3), sel->TextView(4));
      if (ok && ++n % rows_per_tx == 0) ok = !c.Exec("COMMIT") && !c.Exec("BEGIN");
    }
    ok = ok && !c.Exec("COMMIT");
  }
  if (ok) {
    c.Reset();
    ok = !c.Exec("DETACH o");
  }
  if (ok) {
    if (auto e = (*fp)->CombineInto(c, "t")) {
      std::fprintf(stderr, "combine: %s\n", e.Text().c_str());
      ok = false;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (fp.ok()) fp->reset();
  c.Close();
  if (ok && check) {
    auto fresh = si::Conn::OpenPlain(scratch_db);
    auto e = fresh.ok() ? (*fresh)->Exec("INSERT INTO t(t) VALUES('integrity-check')") : fresh.error();
    if (e) std::fprintf(stderr, "integrity-check: %s\n", e.Text().c_str());
    ok = !e;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(scratch_db + suffix);
  return ok ? secs : 0;
}

}  // namespace vellumark::bench
