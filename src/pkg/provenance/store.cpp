/*
 * Keeps file and agent events in one SQLite table, where a pair is two rows that name each other
 * in matched_with. Events are validated, their path is normalised for matching, and the whole
 * event is kept beside it as a JSON payload that the decoders turn back into an event. Methods
 * take a recursive lock, so a function run by WriteTransaction can call the other methods on the
 * same thread. Prepared statements are cached per connection and used under that lock. Between
 * processes, SQLite's write lock and the busy timeout do the ordering.
 */
#include "pkg/provenance/store.h"

#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "pkg/core/home.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/paths.h"

namespace vellumark::provenance {

using encoding::Value;

namespace {

// Fifteen seconds: how long a statement waits for another connection's lock before it fails as
// busy.
constexpr int kBusyTimeoutMs = 15000;

// A NULL in matched_with is what makes a row unmatched. The index covers just those rows, so it
// stays small as pairs pile up; a query has to repeat the IS NULL condition to use it. Both
// statements can run at every open, since they do nothing when the objects exist.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  type TEXT NOT NULL,\n"
    "  file_path TEXT NOT NULL,\n"
    "  timestamp INTEGER NOT NULL,\n"
    "  matched_with TEXT,\n"
    "  payload TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_events_unmatched ON events(type, timestamp) WHERE matched_with IS NULL;";

// Without a handle there is no message to ask for, so the text comes from the result code.
core::Error SqliteError(sqlite3* db, int rc) {
  return core::Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Whole nanoseconds since the epoch fit the INTEGER column and compare in time order: one second
// is stored as 1000000000.
int64_t UnixNanos(core::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The cast goes to the tick of SysTime, which need not be a nanosecond on every platform.
core::SysTime FromUnixNanos(int64_t ns) {
  return core::SysTime{} + std::chrono::duration_cast<core::SysTime::duration>(std::chrono::nanoseconds(ns));
}

// A default time stands for "not set", so the epoch itself cannot be used as an event time.
bool IsZero(core::SysTime t) { return t == core::SysTime{}; }

// One use of a statement prepared once per connection (the engine runs the
// same few statements for every event): reset and cleared on every way out.
class Statement {
 public:
  using Cache = std::map<const char*, sqlite3_stmt*>;
  // cache: the store's statements, used under the store's lock.
  Statement(Cache& cache, sqlite3* db, const char* sql) : db_(db) {
    // The key is the address of the SQL text, not its content. Callers must pass string literals,
    // which keep their address; text built at run time could miss the cache or hit another
    // statement's entry.
    auto it = cache.find(sql);
    if (it != cache.end()) {
      s_ = it->second;
    } else {
      rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
      // Only a statement that compiled is cached, so a failed one is prepared afresh at the next
      // use.
      if (rc_ == SQLITE_OK) cache[sql] = s_;
    }
  }
  ~Statement() {
    // A statement left unreset could hold its read open and could not be bound again. It must be
    // reset under the store's lock, so callers declare the Statement after the lock guard and it
    // is destroyed first.
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  // Has to run before the connection closes, as the statements belong to it.
  static void Forget(Cache& cache) {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    cache.clear();
  }
  core::Error PrepareError() const { return rc_ == SQLITE_OK ? core::Error() : SqliteError(db_, rc_); }
  Statement& Text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the result of
    // NormalizePath may be gone by the time of Step.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  std::string ColText(int i) const {
    const unsigned char* t = sqlite3_column_text(s_, i);
    // The length comes from SQLite and not from a terminator, so text with an embedded zero byte
    // is read whole.
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, i)))
             : std::string();
  }
  bool ColNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  int64_t ColInt(int i) const { return sqlite3_column_int64(s_, i); }
  core::Error Err(int rc) const { return SqliteError(db_, rc); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

std::string TimeText(core::SysTime t) { return encoding::FormatRFC3339Nano(t, true); }

bool Contains(std::initializer_list<const char*> set, const std::string& v) {
  for (const char* s : set) {
    if (v == s) return true;
  }
  return false;
}

// Valid JSON of another kind, such as "[]" or "3", is refused too, because the decoders read named
// keys.
core::Result<Value> ParsePayload(std::string_view payload) {
  auto v = encoding::Parse(payload);
  if (!v) return v.error();
  if (!v->IsObject()) return core::Error::New("payload is not a JSON object");
  return v;
}

core::Error DecodeTime(const encoding::Decoder& d, const std::string& text, core::SysTime& out) {
  // An empty time leaves the caller's value alone, so the decoded event keeps its default
  // timestamp instead of failing.
  if (text.empty()) return {};
  if (!encoding::ParseRFC3339(text, out)) return core::Error::Format("parsing time {:?}", text);
  return {};
}

}  // namespace

// The first failing check decides the message. The emptiness test has to come before Path[0] is
// read.
core::Error FileEvent::Validate() const {
  if (ID.empty()) return core::Error::New("ID is required");
  if (Path.empty()) return core::Error::New("path is required");
  if (Path[0] != '/') return core::Error::New("path must be absolute");
  if (ChangeType.empty()) return core::Error::New("change type is required");
  if (!Contains({"create", "modify", "delete", "rename"}, ChangeType)) {
    return core::Error::New("change type must be one of: create, modify, delete, rename");
  }
  if (IsZero(Timestamp)) return core::Error::New("timestamp is required");
  return {};
}

// The change types name what a tool did, so they differ from those of a file event: "edit" and
// "write" stand here, "modify" and "rename" there. The path may be relative, and the message id,
// model and actor fields may be empty.
core::Error AgentEvent::Validate() const {
  if (ID.empty()) return core::Error::New("ID is required");
  if (FilePath.empty()) return core::Error::New("file path is required");
  if (ChangeType.empty()) return core::Error::New("change type is required");
  if (!Contains({"create", "edit", "write", "delete"}, ChangeType)) {
    return core::Error::New("change type must be one of: create, edit, write, delete");
  }
  if (IsZero(Timestamp)) return core::Error::New("timestamp is required");
  if (SessionID.empty()) return core::Error::New("session ID is required");
  if (ExchangeID.empty()) return core::Error::New("exchange ID is required");
  if (AgentType.empty()) return core::Error::New("agent type is required");
  return {};
}

// Gives both kinds of event the same form, so that an agent path can be compared as a suffix:
// "src\a.go" becomes "/src/a.go" and "/p/a.go" stays as it is. An empty path becomes "/".
std::string NormalizePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// The path goes in as the event gave it; the normalised form is in the file_path column. These
// keys must agree with the ones DecodeFileEvent reads, as rows outlive the process that wrote
// them.
std::string EncodePayload(const FileEvent& e) {
  std::string out;
  encoding::Writer w(out);
  w.BeginObject();
  w.Key("ID").String(e.ID);
  w.Key("Path").String(e.Path);
  w.Key("ChangeType").String(e.ChangeType);
  w.Key("Timestamp").String(TimeText(e.Timestamp));
  w.EndObject();
  return out;
}

// A field added here must be read in DecodeAgentEvent as well, or it is lost when a later file
// event builds its record from the payload.
std::string EncodePayload(const AgentEvent& e) {
  std::string out;
  encoding::Writer w(out);
  w.BeginObject();
  w.Key("ID").String(e.ID);
  w.Key("FilePath").String(e.FilePath);
  w.Key("ChangeType").String(e.ChangeType);
  w.Key("Timestamp").String(TimeText(e.Timestamp));
  w.Key("SessionID").String(e.SessionID);
  w.Key("ExchangeID").String(e.ExchangeID);
  w.Key("MessageID").String(e.MessageID);
  w.Key("AgentType").String(e.AgentType);
  w.Key("AgentModel").String(e.AgentModel);
  w.Key("ActorHost").String(e.ActorHost);
  w.Key("ActorUsername").String(e.ActorUsername);
  w.EndObject();
  return out;
}

core::Result<FileEvent> DecodeFileEvent(std::string_view payload) {
  auto v = ParsePayload(payload);
  if (!v) return v.error();
  FileEvent e;
  std::string ts;
  encoding::Decoder d(*v, true);
  d.Str("ID", e.ID);
  d.Str("Path", e.Path);
  d.Str("ChangeType", e.ChangeType);
  d.Str("Timestamp", ts);
  // The decoder is asked once, after all the fields, so a bad field anywhere fails the whole
  // event.
  if (!d.ok()) return core::Error::New(d.error());
  if (auto err = DecodeTime(d, ts, e.Timestamp)) return err;
  return e;
}

core::Result<AgentEvent> DecodeAgentEvent(std::string_view payload) {
  auto v = ParsePayload(payload);
  if (!v) return v.error();
  AgentEvent e;
  std::string ts;
  encoding::Decoder d(*v, true);
  d.Str("ID", e.ID);
  d.Str("FilePath", e.FilePath);
  d.Str("ChangeType", e.ChangeType);
  d.Str("Timestamp", ts);
  d.Str("SessionID", e.SessionID);
  d.Str("ExchangeID", e.ExchangeID);
  d.Str("MessageID", e.MessageID);
  d.Str("AgentType", e.AgentType);
  d.Str("AgentModel", e.AgentModel);
  d.Str("ActorHost", e.ActorHost);
  d.Str("ActorUsername", e.ActorUsername);
  if (!d.ok()) return core::Error::New(d.error());
  if (auto err = DecodeTime(d, ts, e.Timestamp)) return err;
  return e;
}

core::Result<std::string> DefaultDBPath() {
  // Looks at the environment alone, so an unset HOME is an error here and not a reason to look
  // elsewhere.
  const std::string home = core::HomeDir(core::HomeLookup::kEnvOnly);
  if (home.empty()) {
    return core::Error::New("$HOME is not defined").Wrap("determining home directory");
  }
  return kit::JoinPath({home, ".vellumark", "provenance", "provenance.db"});
}

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  if (auto err = kit::MkdirAll(kit::DirName(path), 0755)) return err.Wrap("creating database directory");
  // A plain file name, never a URI: characters such as "?" or "#" in the
  // path stay part of the name.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails. Its message has to be read before the
    // handle is closed.
    core::Error err = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return err.Wrap("opening database");
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::unique_ptr<Store> s(new Store(db));
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA cache_size = -64000",
                             "PRAGMA temp_store = MEMORY", "PRAGMA mmap_size = 268435456", "PRAGMA page_size = 8192"}) {
    if (auto err = s->Exec(pragma)) {
      s->Close();
      return err.Wrap(fmt::format("setting pragma {:?}", pragma));
    }
  }
  if (auto err = s->Exec(kSchema)) {
    s->Close();
    return err.Wrap("ensuring schema");
  }
  return s;
}

Store::~Store() { Close(); }

core::Error Store::Close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Makes a second Close harmless, including the one from the destructor. Other methods test db_
  // as well and report a closed store.
  if (!db_) return {};
  Statement::Forget(stmts_);
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = db_;
  db_ = nullptr;
  return rc == SQLITE_OK ? core::Error() : SqliteError(db, rc);
}

// Takes no lock itself: Open calls it before the store is shared, WriteTransaction while holding
// the lock.
core::Error Store::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // The message is copied first, because SQLite allocated it and it is freed on the next line.
  core::Error err = core::Error::New(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

// Runs fn with the database's write lock held: its error rolls everything back, otherwise the work
// is committed and a failing commit is returned. The store's own lock is held throughout, so other
// threads using this store wait until the end.
core::Error Store::WriteTransaction(const std::function<core::Error()>& fn) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!db_) return core::Error::New("store is closed");
  // SQLite does not nest BEGIN, so an inner call joins the outer transaction. Its error undoes
  // nothing by itself; the outer function has to return it for the rollback to happen.
  if (tx_depth_ > 0) return fn();  // already inside this store's transaction
  // IMMEDIATE takes the write lock before the first read. With a plain BEGIN, two processes could
  // both read a row as unmatched before either of them wrote.
  if (auto err = Exec("BEGIN IMMEDIATE")) return err.Wrap("beginning transaction");
  ++tx_depth_;
  core::Error err = fn();
  --tx_depth_;
  if (err) {
    Exec("ROLLBACK");
    return err;
  }
  return Exec("COMMIT");
}

core::Error Store::Insert(const std::string& id, const char* type, const std::string& path, core::SysTime t,
                          const std::string& payload) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!db_) return core::Error::New("store is closed");
  // OR IGNORE makes a repeated id a success that changes nothing. The first payload stays, and so
  // does the partner, which matters because a session's events are pushed again.
  Statement st(stmts_, db_, "INSERT OR IGNORE INTO events (id, type, file_path, timestamp, payload) VALUES (?, ?, ?, ?, ?)");
  if (auto err = st.PrepareError()) return err;
  st.Text(1, id).Text(2, type).Text(3, NormalizePath(path)).Int(4, UnixNanos(t)).Text(5, payload);
  int rc = st.Step();
  return rc == SQLITE_DONE ? core::Error() : st.Err(rc);
}

// Validates here as well, though the engine has done so, because the store can be used directly.
// The wrap tells a refused event from a failed insert.
core::Error Store::PushFileEvent(const FileEvent& e) {
  if (auto err = e.Validate()) return err.Wrap("invalid file event");
  if (auto err = Insert(e.ID, kFileEventType, e.Path, e.Timestamp, EncodePayload(e))) {
    return err.Wrap("inserting file event");
  }
  return {};
}

core::Error Store::PushAgentEvent(const AgentEvent& e) {
  if (auto err = e.Validate()) return err.Wrap("invalid agent event");
  if (auto err = Insert(e.ID, kAgentEventType, e.FilePath, e.Timestamp, EncodePayload(e))) {
    return err.Wrap("inserting agent event");
  }
  return {};
}

// Returns the rows of one type with no partner and a time from "from" to "to", both ends included.
// Callers rely on the ascending order to break ties in favour of the earlier event.
core::Result<std::vector<UnmatchedEvent>> Store::QueryUnmatched(const char* type, core::SysTime from,
                                                                core::SysTime to) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto fail = [&](const core::Error& err) { return err.Wrap(fmt::format("querying unmatched {}", type)); };
  if (!db_) return fail(core::Error::New("store is closed"));
  Statement st(stmts_, db_,
               "SELECT id, type, file_path, timestamp, payload\n"
               "FROM events\n"
               "WHERE type = ? AND matched_with IS NULL\n"
               "AND timestamp >= ? AND timestamp <= ?\n"
               "ORDER BY timestamp");
  if (auto err = st.PrepareError()) return fail(err);
  st.Text(1, type).Int(2, UnixNanos(from)).Int(3, UnixNanos(to));
  std::vector<UnmatchedEvent> out;
  for (;;) {
    int rc = st.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(st.Err(rc));
    // The texts are copied out of the row, since SQLite's buffers are good only until the next
    // step.
    out.push_back({st.ColText(0), st.ColText(1), st.ColText(2), FromUnixNanos(st.ColInt(3)), st.ColText(4)});
  }
  // Finding nothing is an empty vector, not an error.
  return out;
}

core::Result<std::vector<UnmatchedEvent>> Store::QueryUnmatchedAgentEvents(core::SysTime from, core::SysTime to) {
  return QueryUnmatched(kAgentEventType, from, to);
}

core::Result<std::vector<UnmatchedEvent>> Store::QueryUnmatchedFileEvents(core::SysTime from, core::SysTime to) {
  return QueryUnmatched(kFileEventType, from, to);
}

// Marks both rows or neither. If either one has a partner already, taken is set and the call
// succeeds without writing, so callers must look at taken and not at the error alone. Called
// inside an engine push it joins that transaction; called alone it runs its own.
core::Error Store::SetMatchedWith(const std::string& file_id, const std::string& agent_id, bool* taken) {
  if (taken) *taken = false;
  return WriteTransaction([&]() -> core::Error {
    // A row matched meanwhile (by another task or process) keeps its
    // partner: a pair is only ever made of two unmatched rows.
    for (const std::string* id : {&file_id, &agent_id}) {
      auto mark = MatchedWith(*id);
      if (!mark) return mark.error().Wrap(fmt::format("updating event {}", *id));
      if (*mark && !(*mark)->empty()) {
        if (taken) *taken = true;
        return {};
      }
    }
    // For file f1 and agent a1 the first pass writes a1 into f1's row, the second f1 into a1's.
    for (const auto& [id, partner] : {std::pair{&file_id, &agent_id}, std::pair{&agent_id, &file_id}}) {
      // Both passes use the same cached statement. It is declared inside the loop so that the
      // first use is reset before the second binds its values.
      Statement st(stmts_, db_, "UPDATE events SET matched_with = ? WHERE id = ? AND matched_with IS NULL");
      if (auto err = st.PrepareError()) return err.Wrap(fmt::format("updating event {}", *id));
      st.Text(1, *partner).Text(2, *id);
      int rc = st.Step();
      // An error here makes the transaction roll back, which also removes a mark written by the
      // first pass.
      if (rc != SQLITE_DONE) return st.Err(rc).Wrap(fmt::format("updating event {}", *id));
    }
    return {};
  });
}

// Tells three cases apart: no value for a stored row without a partner, an empty string for an id
// that has no row, and otherwise the partner's id. Callers that want to know whether an event is
// paired must test for both the value and its being non-empty.
core::Result<std::optional<std::string>> Store::MatchedWith(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!db_) return core::Error::New("store is closed");
  Statement st(stmts_, db_, "SELECT matched_with FROM events WHERE id = ?");
  if (auto err = st.PrepareError()) return err;
  st.Text(1, id);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return std::optional<std::string>(std::string());
  if (rc != SQLITE_ROW) return st.Err(rc);
  // Has to be asked before reading the text, because ColText turns NULL into an empty string and
  // the row would look like a missing one.
  if (st.ColNull(0)) return std::optional<std::string>();
  return std::optional<std::string>(st.ColText(0));
}

}  // namespace vellumark::provenance
