/*
 * Reads one session and its messages from OpenCode's SQLite store inside one read transaction, so
 * the session row and the message rows belong to the same state of the database.
 * ReadSessionSnapshot holds the result in memory and checks each message's data, while
 * ReadSessionRows passes one reused record to a callback together with a RawRow that can write the
 * current row as a JSON line. Both look up the session first and stop when there is none, then run
 * MessageQuery, which finds the column positions by name once. The queries select all columns, so
 * columns this code does not know still reach the raw output.
 */
#include "pkg/providers/opencode/transcript.h"

#include <sqlite3.h>

#include <charconv>

#include <fmt/core.h>

#include "pkg/kit/fastjson.h"

namespace vellumark::providers::opencode {

namespace {

// The stored type of this very row decides, not the declared column type: SQLite lets a column
// hold an integer in one row and text in the next. Text and blobs share the default branch.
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

// An absent column, NULL and a number all give an empty string, so a caller cannot tell them apart
// here; the row's Columns still can.
std::string ColumnString(const encoding::Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

int64_t ColumnInt(const encoding::Value* v) {
  if (!v || !v->IsNumber()) return 0;
  // Integers skip the double path, because a double is exact only up to 2^53. A fractional value
  // is cut toward zero: 1700000000123.9 becomes 1700000000123.
  if (v->BuiltFromInt()) return v->AsInt();
  return static_cast<int64_t>(v->AsDouble());
}

// The pointer leads into the row and holds only while the row is not changed. Null for an unknown
// name is fine for ColumnString and ColumnInt, which turn it into an empty string or 0.
const encoding::Value* Find(const Row& row, std::string_view name) {
  for (const Column& c : row) {
    if (c.Name == name) return &c.Value;
  }
  return nullptr;
}

// The message's data, copied once into a padded buffer and checked: the
// strict parser settles almost every record; what it refuses (invalid
// UTF-8, deep nesting, malformed text) is judged by the tree layer's own
// scanner, as before.
void CheckData(sqlite3_stmt* st, int col, MessageRecord& m, bool compact = true) {
  const void* p = sqlite3_column_blob(st, col);
  // Asked after the blob call, the order SQLite wants, so that the size belongs to the form just
  // fetched. A zero-length blob comes back as a null pointer, hence the test on p below.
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
  // Without the compact form the tree scanner is not run either, so DataIsJSON stays false here
  // even for a document that scanner would accept.
  if (!compact) return;
  if (auto c = encoding::Compact(m.Data)) {
    // DataStrict stays false on this path: the document is valid for the tree layer, but the fast
    // reader must not read it in place.
    m.DataIsJSON = true;
    if (*c != m.Data) m.DataCompact = std::move(*c);
  }
}

// Keeps the read transaction open for a scope. Both readers declare it before their statements, so
// it is destroyed after them. SQLite's plain BEGIN is deferred: the first SELECT, not Begin, fixes
// the state that is read.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {}
  core::Error Begin() {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return SQLiteError(db_);
    // Set only once BEGIN has succeeded, so the destructor never rolls back a transaction this
    // object did not open.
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

// The session row, when there is one; its fields read from its columns.
core::Error ReadSessionRecord(sqlite3* db, const std::string& session_id, std::optional<SessionRecord>& out) {
  // The caller must pass an empty `out`: a filled one makes the row callback return at once. A
  // missing session is not an error, it just leaves `out` empty.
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
  // These are positions in the SELECT * result, so they follow the table's own column order and
  // are valid for this statement only.
  int id_col = -1, type_col = -1, seq_col = -1, tc_col = -1, tu_col = -1, data_col = -1;

  core::Error Prepare(sqlite3* db, const std::string& session_id) {
    if (auto err = stmt.Prepare(db, "SELECT * FROM session_message WHERE session_id = ? ORDER BY seq")) return err;
    stmt.BindText(1, session_id);
    // The column names are known as soon as the statement is prepared, so the positions are set
    // even when the session has no messages.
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
      // Cleared before any early return: ReadSessionRows reuses the record, and a NULL or absent
      // column would otherwise keep the previous row's text.
      out.clear();
      if (i < 0) return;
      const int t = sqlite3_column_type(st, i);
      if (t != SQLITE_TEXT && t != SQLITE_BLOB) return;
      const void* p = sqlite3_column_blob(st, i);
      if (p) out.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
    };
    // Follows the same rules as ColumnInt, so a record gets the same times and seq whether it is
    // read with or without columns.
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

core::Result<std::optional<SessionSnapshot>> ReadSessionSnapshot(Database& db, const std::string& session_id,
                                                                 bool with_columns) {
  ReadTransaction tx(db.handle());
  if (auto err = tx.Begin()) return err.Wrap("failed to begin OpenCode read transaction");

  std::optional<SessionSnapshot> snap;
  {
    std::optional<SessionRecord> session;
    if (auto err = ReadSessionRecord(db.handle(), session_id, session)) return err;
    // An empty optional, not an error, tells the caller that no session has this ID.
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
      // The light path leaves Columns empty and DataColumn at -1, so RowObject on such a record
      // gives an empty object.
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
          // The placeholder keeps each column at its SELECT position, which the `col` look-up
          // below relies on. The real bytes go to m.Data.
          m.Columns.push_back({q.names[static_cast<size_t>(i)], encoding::Value()});
          if (IsText(st, i)) {
            CheckData(st, i, m);
          } else {
            // Numbers and NULL stay what they are in the raw row.
            m.Columns.back().Value = ColumnValue(st, i);
            // With -1, RowObject takes the value from Columns instead of Data. A NULL data column
            // thus comes out as null, not as an empty string.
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

// Building the keys once saves quoting them for each row: columns id and seq give `"id":` and
// `,"seq":`. The names must be in the statement's column order, since Append uses the key's index
// as the column index. The statement is only borrowed and must outlive this object.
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
        // The longest int64, -9223372036854775808, takes 20 characters, so 24 bytes always suffice
        // and the conversion result needs no check.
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
            // Copied without any check, so the caller must be sure that `data` is valid JSON. A
            // line feed between its tokens would split the record over two lines; a compact form
            // has none.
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
    // Runs before the messages are queried, so a later failure can return an error after
    // on_session and some on_message calls were already made. The caller must be ready to drop
    // what it has built.
    on_session(*session);
  }
  // A text or blob time sorts above every number: the summary listing's
  // latest record time would not be a number, and it skips such a session.
  bool text_time = false;
  MessageQuery q;
  core::Error err = q.Prepare(db.handle(), session_id);
  if (!err) {
    MessageRecord m;
    // Made after Prepare, which fills the names. It reads whatever row the statement stands on, so
    // one object serves the whole loop.
    const RawRow raw(q.stmt.get(), q.names, q.data_col);
    err = QueryRows(db.handle(), q.stmt.get(), [&](sqlite3_stmt* st, int) {
      q.Fields(st, m);
      // One such row is enough to mark the session, but the remaining rows are still handed over;
      // the caller learns of it only from the result.
      text_time = text_time || IsText(st, q.tu_col);
      if (IsText(st, q.data_col)) {
        const void* p = sqlite3_column_blob(st, q.data_col);
        const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, q.data_col));
        kit::AssignPadded(m.Data, p ? std::string_view(static_cast<const char*>(p), n) : std::string_view());
        m.DataColumn = q.data_col;
      } else {
        // Drops the previous row's document, which the reused record would otherwise still show
        // for a NULL or numeric data value.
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
        // If the tree parser refuses the document after all, the bytes are kept as a plain JSON
        // string, so the column is not lost.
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
