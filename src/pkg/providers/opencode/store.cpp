#include "pkg/providers/opencode/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/store.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::opencode {

namespace {

std::atomic<int64_t> g_busy_ms{5000};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

core::Error SQLiteError(sqlite3* db) { return core::Error::New(sqlite3_errmsg(db)); }

// A prepared statement finalized on every way out.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  core::Error Prepare(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr) != SQLITE_OK) {
      return SQLiteError(db);
    }
    return {};
  }
  sqlite3_stmt* get() const { return s_; }
  void BindText(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

std::string ColumnText(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

encoding::Value ColumnValue(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return encoding::Value(static_cast<int64_t>(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT:
      return encoding::Value(sqlite3_column_double(s, i));
    case SQLITE_NULL:
      return encoding::Value();
    default:
      return encoding::Value(ColumnText(s, i));
  }
}

std::string ColumnString(const encoding::Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

int64_t ColumnInt(const encoding::Value* v) {
  if (!v || !v->IsNumber()) return 0;
  if (v->BuiltFromInt()) return v->AsInt();
  return static_cast<int64_t>(v->AsDouble());
}

const encoding::Value* Find(const Row& row, std::string_view name) {
  for (const Column& c : row) {
    if (c.Name == name) return &c.Value;
  }
  return nullptr;
}

// A 64-bit time column of the listing: integers as they are, reals
// truncated; anything else makes the row unreadable.
bool ScanInt(sqlite3_stmt* s, int i, int64_t& out) {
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

constexpr const char* kBlank = "' ' || char(9) || char(10) || char(13)";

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

// Every row of a statement with its columns; `json_column` names the column
// whose text is held as raw JSON.
core::Error QueryRows(sqlite3* db, sqlite3_stmt* s, const std::function<void(sqlite3_stmt*, int ncols)>& each) {
  const int ncols = sqlite3_column_count(s);
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return SQLiteError(db);
    each(s, ncols);
  }
}

// The message's data, copied once into a padded buffer and checked: the
// strict parser settles almost every record; what it refuses (invalid
// UTF-8, deep nesting, malformed text) is judged by the tree layer's own
// scanner, as before.
void CheckData(sqlite3_stmt* st, int col, MessageRecord& m, bool compact = true) {
  const void* p = sqlite3_column_blob(st, col);
  const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, col));
  kit::AssignPadded(m.Data, p ? std::string_view(static_cast<const char*>(p), n) : std::string_view());
  switch (kit::CheckJSON(m.Data)) {
    case kit::JSONCheck::kCompact:
      m.DataIsJSON = m.DataStrict = true;
      return;
    case kit::JSONCheck::kValid:
      m.DataIsJSON = m.DataStrict = true;
      if (compact) m.DataCompact = kit::MinifyJSON(m.Data);
      return;
    case kit::JSONCheck::kUnsure:
      break;
  }
  if (!compact) return;
  if (auto c = encoding::Compact(m.Data)) {
    m.DataIsJSON = true;
    if (*c != m.Data) m.DataCompact = std::move(*c);
  }
}

class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {}
  core::Error Begin() {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return SQLiteError(db_);
    open_ = true;
    return {};
  }
  // Nothing is ever committed.
  ~ReadTransaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace

const core::Error& ErrDatabaseNotFound() {
  static const core::Error e = core::Error::New("OpenCode database not found");
  return e;
}

std::chrono::milliseconds BusyTimeout() { return std::chrono::milliseconds(g_busy_ms.load()); }
void SetBusyTimeoutForTest(std::chrono::milliseconds timeout) { g_busy_ms.store(timeout.count()); }

core::Result<std::string> GetDataDir() {
  std::string xdg = core::TrimSpace(Env("XDG_DATA_HOME"));
  if (!xdg.empty()) return kit::JoinPath(xdg, "opencode");
  std::string home = Env("HOME");
  if (home.empty()) {
    return core::Error::New("$HOME is not defined").Wrap("failed to resolve home directory");
  }
  return kit::JoinPath({home, ".local", "share", "opencode"});
}

core::Result<std::string> GetDatabasePath() {
  auto dir = GetDataDir();
  if (!dir) return dir.error();
  std::string v = core::TrimSpace(Env("OPENCODE_DB"));
  if (v.empty()) return kit::JoinPath(*dir, "opencode.db");
  if (v == ":memory:") {
    return core::Error::Format("{}={} keeps OpenCode sessions in memory only; there is no database to read",
                               "OPENCODE_DB", ":memory:");
  }
  if (v[0] == '/') return v;
  return kit::JoinPath(*dir, v);
}

Database::~Database() {
  if (db_ && sqlite3_close(db_) != SQLITE_OK) {
    log::Debug("Failed to close OpenCode database", {{"error", std::string(sqlite3_errmsg(db_))}});
  }
}

core::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrDatabaseNotFound();
    return core::Error::New(std::strerror(errno)).Wrap(fmt::format("failed to access OpenCode database {}", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Error::New("not a regular file").Wrap(fmt::format("failed to access OpenCode database {}", path));
  }
  auto db = kit::OpenReadOnlyDatabase(path, {.busy_timeout = BusyTimeout()});
  if (!db) {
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
  return fn(**db, *path);
}

core::Error ConnectionPool::With(const std::function<core::Error(Database&)>& fn) {
  std::unique_ptr<Database> db;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!db) {
    auto opened = OpenDatabase(path_);
    if (!opened) return opened.error();
    if (auto err = VerifySchema(**opened)) return err.Wrap(path_);
    db = std::move(*opened);
  }
  core::Error err = fn(*db);
  if (!err) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(db));
  }
  return err;
}

size_t ConnectionPool::Idle() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

core::Result<SummaryList> ListSessionSummaries(Database& db, const std::string& directory) {
  Stmt s;
  if (auto err = s.Prepare(db.handle(), SummarySQL(!directory.empty()))) {
    return err.Wrap("failed to list OpenCode sessions");
  }
  if (!directory.empty()) s.BindText(1, directory);
  SummaryList out;
  auto err = QueryRows(db.handle(), s.get(), [&](sqlite3_stmt* st, int) {
    SessionSummary r;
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

namespace {

// The session row, when there is one; its fields read from its columns.
core::Error ReadSessionRecord(sqlite3* db, const std::string& session_id, std::optional<SessionRecord>& out) {
  Stmt s;
  core::Error err = s.Prepare(db, "SELECT * FROM session_v2 WHERE id = ?");
  if (!err) {
    s.BindText(1, session_id);
    err = QueryRows(db, s.get(), [&](sqlite3_stmt* st, int ncols) {
      if (out) return;
      SessionRecord& r = out.emplace();
      for (int i = 0; i < ncols; ++i) r.Columns.push_back({sqlite3_column_name(st, i), ColumnValue(st, i)});
      r.ID = ColumnString(Find(r.Columns, "id"));
      r.ParentID = ColumnString(Find(r.Columns, "parent_id"));
      r.Directory = ColumnString(Find(r.Columns, "directory"));
      r.Title = ColumnString(Find(r.Columns, "title"));
      r.Version = ColumnString(Find(r.Columns, "version"));
      r.TimeCreated = ColumnInt(Find(r.Columns, "time_created"));
      r.TimeUpdated = ColumnInt(Find(r.Columns, "time_updated"));
    });
  }
  if (err) return err.Wrap(fmt::format("failed to read OpenCode session {}", session_id));
  return {};
}

// The message query of a session, with the positions of the columns
// building reads (the same for every row; -1 when absent).
struct MessageQuery {
  Stmt stmt;
  std::vector<std::string> names;
  int id_col = -1, type_col = -1, seq_col = -1, tc_col = -1, tu_col = -1, data_col = -1;

  core::Error Prepare(sqlite3* db, const std::string& session_id) {
    if (auto err = stmt.Prepare(db, "SELECT * FROM session_message WHERE session_id = ? ORDER BY seq")) return err;
    stmt.BindText(1, session_id);
    for (int i = 0, n = sqlite3_column_count(stmt.get()); i < n; ++i) {
      names.emplace_back(sqlite3_column_name(stmt.get(), i));
      const std::string& c = names.back();
      if (c == "id") id_col = i;
      else if (c == "type") type_col = i;
      else if (c == "seq") seq_col = i;
      else if (c == "time_created") tc_col = i;
      else if (c == "time_updated") tu_col = i;
      else if (c == "data") data_col = i;
    }
    return {};
  }

  // The fields building reads, straight from the row; text columns reuse
  // the record's buffers.
  void Fields(sqlite3_stmt* st, MessageRecord& m) const {
    auto text = [&](int i, std::string& out) {
      out.clear();
      if (i < 0) return;
      const int t = sqlite3_column_type(st, i);
      if (t != SQLITE_TEXT && t != SQLITE_BLOB) return;
      const void* p = sqlite3_column_blob(st, i);
      if (p) out.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
    };
    auto num = [&](int i) -> int64_t {
      if (i < 0) return 0;
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(st, i);
        case SQLITE_FLOAT: return static_cast<int64_t>(sqlite3_column_double(st, i));
        default: return 0;
      }
    };
    text(id_col, m.ID);
    text(type_col, m.Type);
    m.Seq = num(seq_col);
    m.TimeCreated = num(tc_col);
    m.TimeUpdated = num(tu_col);
  }
};

bool IsText(sqlite3_stmt* st, int col) {
  if (col < 0) return false;
  const int t = sqlite3_column_type(st, col);
  return t == SQLITE_TEXT || t == SQLITE_BLOB;
}

}  // namespace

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
    bool ok = sqlite3_column_type(st, 0) != SQLITE_NULL && sqlite3_column_type(st, 1) != SQLITE_NULL &&
              ScanInt(st, 2, r.TimeCreated) && ScanInt(st, 3, r.TimeUpdated);
    if (!ok) {
      ++out.Skipped;
      log::Warn("Skipping unreadable OpenCode session row", {{"id", ColumnText(st, 0)}});
      return;
    }
    r.ID = ColumnText(st, 0);
    out.Summaries.push_back(std::move(r));
  });
  if (err) return err.Wrap("failed to list OpenCode sessions");
  return out;
}

core::Result<std::optional<SessionSnapshot>> ReadSessionSnapshot(Database& db, const std::string& session_id,
                                                                 bool with_columns) {
  ReadTransaction tx(db.handle());
  if (auto err = tx.Begin()) return err.Wrap("failed to begin OpenCode read transaction");

  std::optional<SessionSnapshot> snap;
  {
    std::optional<SessionRecord> session;
    if (auto err = ReadSessionRecord(db.handle(), session_id, session)) return err;
    if (!session) return snap;
    snap.emplace();
    snap->Session = std::move(*session);
  }

  MessageQuery q;
  core::Error err = q.Prepare(db.handle(), session_id);
  if (!err) {
    const int data_col = q.data_col;
    err = QueryRows(db.handle(), q.stmt.get(), [&](sqlite3_stmt* st, int ncols) {
      MessageRecord m;
      if (!with_columns) {
        q.Fields(st, m);
        if (IsText(st, data_col)) CheckData(st, data_col, m, false);
        snap->Messages.push_back(std::move(m));
        return;
      }
      m.Columns.reserve(static_cast<size_t>(ncols));
      for (int i = 0; i < ncols; ++i) {
        if (i == data_col) {
          m.DataColumn = static_cast<int>(m.Columns.size());
          m.Columns.push_back({q.names[static_cast<size_t>(i)], encoding::Value()});
          if (IsText(st, i)) {
            CheckData(st, i, m);
          } else {
            // Numbers and NULL stay what they are in the raw row.
            m.Columns.back().Value = ColumnValue(st, i);
            m.DataColumn = -1;
          }
          continue;
        }
        m.Columns.push_back({q.names[static_cast<size_t>(i)], ColumnValue(st, i)});
      }
      auto col = [&](int i) -> const encoding::Value* {
        if (i < 0) return nullptr;
        // The data column was not moved, so positions before it match and
        // positions after it match too (it keeps a placeholder).
        return &m.Columns[static_cast<size_t>(i)].Value;
      };
      m.ID = ColumnString(col(q.id_col));
      m.Type = ColumnString(col(q.type_col));
      m.Seq = ColumnInt(col(q.seq_col));
      m.TimeCreated = ColumnInt(col(q.tc_col));
      m.TimeUpdated = ColumnInt(col(q.tu_col));
      snap->Messages.push_back(std::move(m));
    });
  }
  if (err) return err.Wrap(fmt::format("failed to read OpenCode messages for {}", session_id));
  return snap;
}

RawRow::RawRow(sqlite3_stmt* st, const std::vector<std::string>& names, int data_col) : st_(st), data_col_(data_col) {
  keys_.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::string k = i ? "," : "";
    encoding::AppendQuoted(k, names[i], false);
    k += ':';
    keys_.push_back(std::move(k));
  }
}

// Written by hand, as the encoder writes such a record (no escaping of
// "<", ">" and "&"): the keys are the same for every row.
void RawRow::Append(std::string& out, std::string_view data, bool data_json) const {
  static constexpr std::string_view kHead = R"({"table":"session_message","row":{)";
  out += kHead;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const int c = static_cast<int>(i);
    out += keys_[i];
    switch (sqlite3_column_type(st_, c)) {
      case SQLITE_INTEGER: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(sqlite3_column_int64(st_, c)));
        out.append(buf, static_cast<size_t>(r.ptr - buf));
        break;
      }
      case SQLITE_FLOAT:
        encoding::AppendFloat(out, sqlite3_column_double(st_, c));
        break;
      case SQLITE_NULL:
        out += "null";
        break;
      default:
        if (c == data_col_) {
          if (data_json) {
            out += data;
          } else {
            encoding::AppendQuoted(out, data, false);
          }
        } else {
          const void* p = sqlite3_column_blob(st_, c);
          const size_t n = static_cast<size_t>(sqlite3_column_bytes(st_, c));
          encoding::AppendQuoted(out, p ? std::string_view(static_cast<const char*>(p), n) : std::string_view(), false);
        }
    }
  }
  out += "}}\n";
}

core::Result<RowsRead> ReadSessionRows(Database& db, const std::string& session_id,
                                       const std::function<void(const SessionRecord&)>& on_session,
                                       const std::function<void(MessageRecord&, const RawRow&)>& on_message) {
  ReadTransaction tx(db.handle());
  if (auto err = tx.Begin()) return err.Wrap("failed to begin OpenCode read transaction");
  {
    std::optional<SessionRecord> session;
    if (auto err = ReadSessionRecord(db.handle(), session_id, session)) return err;
    if (!session) return RowsRead::kNoSession;
    on_session(*session);
  }
  // A text or blob time sorts above every number: the summary listing's
  // latest record time would not be a number, and it skips such a session.
  bool text_time = false;
  MessageQuery q;
  core::Error err = q.Prepare(db.handle(), session_id);
  if (!err) {
    MessageRecord m;
    const RawRow raw(q.stmt.get(), q.names, q.data_col);
    err = QueryRows(db.handle(), q.stmt.get(), [&](sqlite3_stmt* st, int) {
      q.Fields(st, m);
      text_time = text_time || IsText(st, q.tu_col);
      if (IsText(st, q.data_col)) {
        const void* p = sqlite3_column_blob(st, q.data_col);
        const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, q.data_col));
        kit::AssignPadded(m.Data, p ? std::string_view(static_cast<const char*>(p), n) : std::string_view());
        m.DataColumn = q.data_col;
      } else {
        m.Data.clear();
        m.DataColumn = -1;
      }
      on_message(m, raw);
    });
  }
  if (err) return err.Wrap(fmt::format("failed to read OpenCode messages for {}", session_id));
  return text_time ? RowsRead::kUnreadableTime : RowsRead::kRead;
}

encoding::Value RowObject(const SessionRecord& s) {
  encoding::Value o = encoding::Value::NewObject();
  for (const Column& c : s.Columns) o.AsObject().emplace_back(c.Name, c.Value);
  return o;
}

encoding::Value RowObject(const MessageRecord& m) {
  encoding::Value o = encoding::Value::NewObject();
  for (size_t i = 0; i < m.Columns.size(); ++i) {
    if (static_cast<int>(i) == m.DataColumn) {
      if (m.DataIsJSON) {
        auto v = encoding::Parse(m.Data);
        o.AsObject().emplace_back(m.Columns[i].Name, v ? std::move(*v) : encoding::Value(m.Data));
      } else {
        o.AsObject().emplace_back(m.Columns[i].Name, encoding::Value(m.Data));
      }
      continue;
    }
    o.AsObject().emplace_back(m.Columns[i].Name, m.Columns[i].Value);
  }
  return o;
}

}  // namespace vellumark::providers::opencode
