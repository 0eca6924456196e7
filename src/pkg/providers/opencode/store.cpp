/*
 * Finds OpenCode's SQLite file, opens it read-only and lists the top-level sessions in it.
 * WithDatabase resolves the path, opens and checks the tables before it runs the caller's
 * function; ConnectionPool::With does the same for a fixed path, but keeps the connection for the
 * next job when the function succeeds. Both listings prepare a Stmt, bind the directory if one is
 * given, and let QueryRows feed a callback that counts unreadable rows rather than failing. A Stmt
 * must be gone before its Database is, because SQLite refuses to close a connection that still has
 * statements.
 */
#include "pkg/providers/opencode/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/store.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::opencode {

namespace {

// Milliseconds, read by OpenDatabase at each opening, so a change reaches only the databases
// opened after it.
std::atomic<int64_t> g_busy_ms{5000};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A 64-bit time column of the listing: integers as they are, reals
// truncated; anything else makes the row unreadable.
bool ScanInt(sqlite3_stmt* s, int i, int64_t& out) {
  // The type is asked before any value is fetched, since SQLite leaves it undefined once a fetch
  // has converted the column. 4.75 gives 4; NULL, text and blobs return false.
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(s, i);
      return true;
    case SQLITE_FLOAT:
      out = static_cast<int64_t>(sqlite3_column_double(s, i));
      return true;
    default:
      return false;
  }
}

// An SQL expression for trim's second argument. With one argument SQLite's trim strips spaces
// only, and a prompt of tabs and newlines would pass as text.
constexpr const char* kBlank = "' ' || char(9) || char(10) || char(13)";

// ListSessionSummaries reads the nine columns by position, so their order here and there must
// change together. Subqueries rather than a join keep one row per session: without messages it
// still comes, with count 0, time 0 and two empty strings. The only parameter is the directory,
// number 1, present just when by_directory is true.
std::string SummarySQL(bool by_directory) {
  // Invalid JSON never qualifies; the CASE keeps json_extract away from it
  // (it raises an error on malformed input).
  return fmt::format(
      "SELECT s.id, s.directory, COALESCE(s.title, ''), s.time_created, s.time_updated,"
      " (SELECT COUNT(*) FROM session_message m WHERE m.session_id = s.id),"
      " COALESCE((SELECT MAX(m.time_updated) FROM session_message m WHERE m.session_id = s.id), 0),"
      " COALESCE((SELECT m.data FROM session_message m WHERE m.session_id = s.id AND m.type = 'user' AND"
      "   CASE WHEN json_valid(m.data) THEN"
      "     trim(COALESCE(json_extract(m.data, '$.text'), ''), {0}) <> ''"
      "     OR COALESCE(json_array_length(m.data, '$.files'), 0) > 0"
      "     OR COALESCE(json_array_length(m.data, '$.agents'), 0) > 0"
      "   ELSE 0 END ORDER BY m.seq LIMIT 1), ''),"
      " COALESCE((SELECT m.data FROM session_message m WHERE m.session_id = s.id AND m.type = 'shell' AND"
      "   CASE WHEN json_valid(m.data) THEN"
      "     trim(COALESCE(json_extract(m.data, '$.command'), ''), {0}) <> ''"
      "   ELSE 0 END ORDER BY m.seq LIMIT 1), '')"
      " FROM session_v2 s WHERE s.parent_id IS NULL{1} ORDER BY s.time_created, s.id",
      kBlank, by_directory ? " AND s.directory = ?" : "");
}

}  // namespace

// SQLite keeps only the latest error of a connection, so take it before the next call on the same
// db.
core::Error SQLiteError(sqlite3* db) { return core::Error::New(sqlite3_errmsg(db)); }

// Finalizing a null statement does nothing, which covers a Stmt never prepared or one whose
// Prepare failed.
Stmt::~Stmt() { sqlite3_finalize(s_); }

// Call it once per Stmt: s_ is overwritten without finalizing what it held.
core::Error Stmt::Prepare(sqlite3* db, const std::string& sql) {
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr) != SQLITE_OK) {
    return SQLiteError(db);
  }
  return {};
}

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary,
// as it is in VerifySchema.
void Stmt::BindText(int i, const std::string& v) {
  sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// The explicit length keeps embedded zero bytes. SQLite gives a null pointer for an empty blob as
// for NULL, so both become "". Check the column's type before calling this, as the fetch may
// convert the value.
std::string ColumnText(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// An error can come after some rows were already handed over, so callers drop what they gathered
// when this fails. Column pointers last only until the next step; each must copy what it keeps.
core::Error QueryRows(sqlite3* db, sqlite3_stmt* s, const std::function<void(sqlite3_stmt*, int ncols)>& each) {
  const int ncols = sqlite3_column_count(s);
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return SQLiteError(db);
    each(s, ncols);
  }
}

const core::Error& ErrDatabaseNotFound() {
  static const core::Error e = core::Error::New("OpenCode database not found");
  return e;
}

std::chrono::milliseconds BusyTimeout() { return std::chrono::milliseconds(g_busy_ms.load()); }
void SetBusyTimeoutForTest(std::chrono::milliseconds timeout) { g_busy_ms.store(timeout.count()); }

core::Result<std::string> GetDataDir() {
  // Blank counts as unset: "  " falls through to the home directory, while "  /x  " gives
  // /x/opencode.
  std::string xdg = core::TrimSpace(Env("XDG_DATA_HOME"));
  if (!xdg.empty()) return kit::JoinPath(xdg, "opencode");
  auto home = kit::KnownHomeDir("$HOME is not defined", core::HomeLookup::kEnvOnly);
  if (!home) return home.error().Wrap("failed to resolve home directory");
  return kit::JoinPath({*home, ".local", "share", "opencode"});
}

core::Result<std::string> GetDatabasePath() {
  // Comes before OPENCODE_DB is looked at, so an unresolvable home fails even when that variable
  // holds an absolute path.
  auto dir = GetDataDir();
  if (!dir) return dir.error();
  std::string v = core::TrimSpace(Env("OPENCODE_DB"));
  if (v.empty()) return kit::JoinPath(*dir, "opencode.db");
  if (v == ":memory:") {
    return core::Error::Format("{}={} keeps OpenCode sessions in memory only; there is no database to read",
                               "OPENCODE_DB", ":memory:");
  }
  if (v[0] == '/') return v;
  // A relative value may climb out: with /x/opencode as the directory, "../up.db" gives /x/up.db.
  return kit::JoinPath(*dir, v);
}

Database::~Database() {
  // Closing fails while a statement is unfinalized; a destructor cannot return that, so it is
  // logged.
  if (db_ && sqlite3_close(db_) != SQLITE_OK) {
    log::Debug("Failed to close OpenCode database", {{"error", std::string(sqlite3_errmsg(db_))}});
  }
}

core::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT becomes the shared sentinel, unwrapped so that callers can test for it with Is;
    // other failures, such as a forbidden directory, name the path.
    if (errno == ENOENT) return ErrDatabaseNotFound();
    return core::Error::New(std::strerror(errno)).Wrap(fmt::format("failed to access OpenCode database {}", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Error::New("not a regular file").Wrap(fmt::format("failed to access OpenCode database {}", path));
  }
  auto db = kit::OpenReadOnlyDatabase(path, {.busy_timeout = BusyTimeout()});
  if (!db) {
    // A file refused for its kind by the opening gets the same wording as the check above.
    const char* what = kit::IsNotRegularFile(db.error()) ? "access" : "open";
    return db.error().Wrap(fmt::format("failed to {} OpenCode database {}", what, path));
  }
  return std::make_unique<Database>(*db);
}

core::Error VerifySchema(Database& db) {
  Stmt s;
  if (auto err = s.Prepare(db.handle(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (?, ?)")) {
    return err.Wrap("failed to read OpenCode database schema");
  }
  s.BindText(1, "session_v2");
  s.BindText(2, "session_message");
  // A COUNT without grouping yields exactly one row, so anything but SQLITE_ROW is an error.
  // SQLite reads files lazily, and one that is not a database may fail only in this function.
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) return SQLiteError(db.handle()).Wrap("failed to read OpenCode database schema");
  if (sqlite3_column_int64(s.get(), 0) != 2) {
    return core::Error::Format(
        "unsupported OpenCode database: missing {}/{} tables (OpenCode 2.0.14 or newer is required)", "session_v2",
        "session_message");
  }
  return {};
}

core::Error WithDatabase(const std::function<core::Error(Database&, const std::string&)>& fn) {
  auto path = GetDatabasePath();
  if (!path) return path.error();
  auto db = OpenDatabase(*path);
  if (!db) return db.error();
  if (auto err = VerifySchema(**db)) return err.Wrap(*path);
  // The connection closes when this returns, so fn must not keep the reference.
  return fn(**db, *path);
}

core::Error ConnectionPool::With(const std::function<core::Error(Database&)>& fn) {
  // An idle connection was checked when it was opened and skips the schema check; only a null
  // result opens a new one.
  std::unique_ptr<Database> db = idle_.Take();
  if (!db) {
    auto opened = OpenDatabase(path_);
    if (!opened) return opened.error();
    if (auto err = VerifySchema(**opened)) return err.Wrap(path_);
    db = std::move(*opened);
  }
  // While fn runs, the connection belongs to this call alone. On an error it is not put back, and
  // db closes it on return.
  core::Error err = fn(*db);
  if (!err) idle_.Put(std::move(db));
  return err;
}

size_t ConnectionPool::Idle() { return idle_.Size(); }

core::Result<SummaryList> ListSessionSummaries(Database& db, const std::string& directory) {
  Stmt s;
  if (auto err = s.Prepare(db.handle(), SummarySQL(!directory.empty()))) {
    return err.Wrap("failed to list OpenCode sessions");
  }
  // Must follow the same condition as the SQL, which has a parameter only for a non-empty
  // directory.
  if (!directory.empty()) s.BindText(1, directory);
  SummaryList out;
  auto err = QueryRows(db.handle(), s.get(), [&](sqlite3_stmt* st, int) {
    SessionSummary r;
    // Types are tested before ColumnText touches the columns; a row that fails partway is dropped
    // with its half-filled r.
    bool ok = sqlite3_column_type(st, 0) != SQLITE_NULL && sqlite3_column_type(st, 1) != SQLITE_NULL &&
              ScanInt(st, 3, r.TimeCreated) && ScanInt(st, 4, r.TimeUpdated) && ScanInt(st, 5, r.MessageCount) &&
              ScanInt(st, 6, r.LastMessageUpdate);
    if (!ok) {
      ++out.Skipped;
      log::Warn("Skipping unreadable OpenCode session row", {{"id", ColumnText(st, 0)}});
      return;
    }
    r.ID = ColumnText(st, 0);
    r.Directory = ColumnText(st, 1);
    r.Title = ColumnText(st, 2);
    r.FirstUserData = ColumnText(st, 7);
    r.FirstShellData = ColumnText(st, 8);
    out.Summaries.push_back(std::move(r));
  });
  if (err) return err.Wrap("failed to list OpenCode sessions");
  return out;
}

core::Result<SummaryList> ListSessionIDs(Database& db, const std::string& directory) {
  // What makes the listing skip a row, but for the latest record time: the
  // message count is always a number, the prompt candidates never skip, and
  // the record times are seen by whoever reads the records (ReadSessionRows),
  // which spares a pass over every record here.
  Stmt s;
  const std::string sql = fmt::format(
      "SELECT s.id, s.directory, s.time_created, s.time_updated"
      " FROM session_v2 s WHERE s.parent_id IS NULL{} ORDER BY s.time_created, s.id",
      directory.empty() ? "" : " AND s.directory = ?");
  // The summary statement is prepared, not run: a schema it cannot read
  // fails here as it fails there.
  Stmt summary;
  if (auto err = summary.Prepare(db.handle(), SummarySQL(!directory.empty()))) {
    return err.Wrap("failed to list OpenCode sessions");
  }
  if (auto err = s.Prepare(db.handle(), sql)) return err.Wrap("failed to list OpenCode sessions");
  if (!directory.empty()) s.BindText(1, directory);
  SummaryList out;
  auto err = QueryRows(db.handle(), s.get(), [&](sqlite3_stmt* st, int) {
    SessionSummary r;
    // Keep these tests in step with those of ListSessionSummaries, or the two listings skip
    // different sessions.
    bool ok = sqlite3_column_type(st, 0) != SQLITE_NULL && sqlite3_column_type(st, 1) != SQLITE_NULL &&
              ScanInt(st, 2, r.TimeCreated) && ScanInt(st, 3, r.TimeUpdated);
    if (!ok) {
      ++out.Skipped;
      log::Warn("Skipping unreadable OpenCode session row", {{"id", ColumnText(st, 0)}});
      return;
    }
    // MessageCount and LastMessageUpdate stay 0 here, which does not mean that the session has no
    // messages.
    r.ID = ColumnText(st, 0);
    out.Summaries.push_back(std::move(r));
  });
  if (err) return err.Wrap("failed to list OpenCode sessions");
  return out;
}

}  // namespace vellumark::providers::opencode
