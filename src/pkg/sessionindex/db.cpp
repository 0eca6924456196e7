/*
 * Wraps SQLite for the session index: it opens connections, prepares and runs statements, shares
 * connections between threads, and turns failures into errors that keep their result code. A
 * caller takes a Lease from the Pool, gets a Stmt through Query, binds parameters left to right,
 * then steps. Destruction must run the other way round: the Stmt gives its statement back before
 * the Lease gives back the connection. Failures met while preparing, stepping or in Exec pass
 * through Conn::Noted, which records corruption against the file's path.
 */
#include "pkg/sessionindex/db.h"
#include "pkg/sessionindex/recovery.h"
#include "pkg/sessionindex/snippet.h"

#include <sqlite3.h>

#include <cstring>
#include <limits>

namespace vellumark::sessionindex::detail {

namespace {

// SQLite keeps allocation statistics under one process-wide lock unless
// told not to: a new index's full-text threads allocate for every term and
// spent much of their time waiting for each other there. Nothing reads
// those statistics. Set at start-up, before any connection exists and
// while the process has one thread (later it would be refused).
[[maybe_unused]] const bool g_no_memory_statistics = [] {
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}();

}  // namespace

core::Error MakeSqliteError(int code, std::string message) {
  return core::Error::FromDetail(std::make_shared<const SqliteError>(code, std::move(message)));
}

core::Error LastError(sqlite3* db, int rc) {
  if (!db) return MakeSqliteError(rc, sqlite3_errstr(rc));
  // The low byte of an extended code is its primary code: for rc 5, a stored 517 (2 * 256 + 5)
  // matches and is kept as the more precise answer.
  int ext = sqlite3_extended_errcode(db);
  // The connection's code can lag behind rc for errors raised outside a
  // statement (for example a failed open); rc is then the better answer.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return MakeSqliteError(ext, sqlite3_errmsg(db));
}

int PrimaryCode(const core::Error& e) {
  if (const auto* d = e.As<SqliteError>()) return d->Primary();
  return -1;
}

// The negative cache size counts KiB, so each connection may cache up to 64000 KiB of pages; the
// mmap limit is 256 MiB.
const std::vector<std::string>& ConnectionPragmas() {
  // The page size goes before the switch to WAL: once a new file has been
  // put in WAL mode its page size is fixed and a later request is ignored.
  static const std::vector<std::string> pragmas = {
      "PRAGMA cache_size=-64000",      "PRAGMA page_size=8192",
      "PRAGMA journal_mode(WAL)",      "PRAGMA mmap_size=268435456",
      "PRAGMA synchronous=NORMAL",     "PRAGMA temp_store=MEMORY",
  };
  return pragmas;
}

core::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) { return Open(path, ConnectionPragmas()); }

core::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const std::vector<std::string>& pragmas) {
  auto c = OpenPlain(path);
  if (!c.ok()) return c;
  for (const auto& p : pragmas) {
    if (auto e = (*c)->Exec(p.c_str())) return e;
  }
  return c;
}

core::Result<std::unique_ptr<Conn>> Conn::OpenPlain(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return MakeSqliteError(SQLITE_CANTOPEN, "database path must be absolute");
  }
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_URI, and the path is absolute, so the name is always a
  // plain file name. One thread uses a connection at a time (the pool
  // guarantees it), so the connection needs no mutex of its own.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its message has to be read before the handle is
    // closed.
    core::Error e = LastError(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  // From here the Conn owns the handle, so the early returns below close it.
  std::unique_ptr<Conn> c(new Conn(db, path));
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return LastError(db, rc);
  if (auto e = RegisterSnippetFunction(db)) return e;
  return c;
}

Conn::~Conn() {
  Reset();
  if (db_) sqlite3_close_v2(db_);
}

core::Error Conn::Close() {
  // Cached statements go first, because sqlite3_close refuses with SQLITE_BUSY while a statement
  // is unfinalised.
  Reset();
  if (!db_) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    core::Error e = LastError(db_, rc);
    // A statement still open elsewhere: let SQLite finish the close when it
    // is finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return e;
  }
  db_ = nullptr;
  return {};
}

// No Stmt over a cached statement may be alive here: its destructor would reset a finalised
// handle.
void Conn::Reset() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
}

// The same text yields the same cached handle, so two live Stmts with equal SQL on one connection
// would disturb each other's position and bindings.
core::Result<sqlite3_stmt*> Conn::Prepare(const std::string& sql, bool cache) {
  if (cache) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
  }
  sqlite3_stmt* s = nullptr;
  unsigned prep_flags = cache ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), prep_flags, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return Noted(LastError(db_, rc));
  }
  // Text holding only blanks or comments prepares successfully but gives no statement; it is
  // reported and not cached.
  if (!s) return MakeSqliteError(SQLITE_MISUSE, "empty statement");
  if (cache) cache_.emplace(sql, s);
  return s;
}

core::Error Conn::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    int ext = sqlite3_extended_errcode(db_);
    if ((ext & 0xff) != (rc & 0xff)) ext = rc;
    return Noted(MakeSqliteError(ext, std::move(text)));
  }
  return {};
}

core::Error Conn::Noted(core::Error e) const {
  if (e && IsCorruptionError(e)) NoteDamaged(path_);
  return e;
}

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), s_(o.s_), owned_(o.owned_), next_(o.next_), bind_err_(std::move(o.bind_err_)) {
  // Leaves the source's destructor nothing to do; otherwise the statement would be released twice.
  o.s_ = nullptr;
}

Stmt::~Stmt() {
  if (!s_) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    sqlite3_reset(s_);
    // A reset alone keeps the bindings, which point at caller memory that may soon be gone.
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::Bind(std::string_view text) {
  static const char kEmpty[] = "";
  // A default string_view has a null pointer, which SQLite would bind as NULL.
  const char* p = text.empty() ? kEmpty : text.data();
  int rc = sqlite3_bind_text64(s_, next_++, p, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  // Only the first bind error is kept, and Step returns it without running the statement. The
  // position has advanced anyway, so later values keep their places.
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = LastError(conn_->db(), rc);
  return *this;
}

// Measured as a C string, "a\0b" would be stored as "a"; such texts, and those longer than an int
// can count, take the overload with an explicit size.
Stmt& Stmt::Bind(const std::string& text) {
  if (text.empty() || text.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      std::memchr(text.data(), 0, text.size())) {
    return Bind(std::string_view(text));
  }
  // A negative length: SQLite measures the text and marks it terminated.
  int rc = sqlite3_bind_text(s_, next_++, text.c_str(), -1, SQLITE_STATIC);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = LastError(conn_->db(), rc);
  return *this;
}

Stmt& Stmt::BindBlob(std::string_view bytes) {
  int rc = sqlite3_bind_blob64(s_, next_++, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = LastError(conn_->db(), rc);
  return *this;
}

Stmt& Stmt::Bind(int64_t v) {
  int rc = sqlite3_bind_int64(s_, next_++, v);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = LastError(conn_->db(), rc);
  return *this;
}

Stmt& Stmt::BindNull() {
  int rc = sqlite3_bind_null(s_, next_++);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = LastError(conn_->db(), rc);
  return *this;
}

core::Result<bool> Stmt::Step() {
  if (bind_err_) return bind_err_;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->Noted(LastError(conn_->db(), rc));
}

core::Error Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return {};
  }
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  // The byte count is read after the text pointer, since fetching the text may convert the value
  // and change its length.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }

// Ask before reading the column as another type: SQLite leaves the reported type undefined after a
// conversion.
bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

core::Result<Stmt> Query(Conn& c, const std::string& sql, bool cache) {
  auto s = c.Prepare(sql, cache);
  if (!s.ok()) return s.error();
  return Stmt(c, *s, !cache);
}

Pool::~Pool() { Close(); }

void Pool::Adopt(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> lk(mu_);
  ++open_;
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

core::Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (closed_) return core::Error::New("sessions.db is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < max_) break;
    cv_.wait(lk);
  }
  // Claims the slot before unlocking, so that slow opens run in parallel without passing the
  // limit: with max_ 4 and open_ 3, one caller opens and the next waits. A failed open returns the
  // slot and wakes a waiter.
  ++open_;
  lk.unlock();
  auto c = Conn::Open(path_, *pragmas_);
  if (!c.ok()) {
    lk.lock();
    --open_;
    cv_.notify_one();
    return c.error().Wrap("opening sessions.db");
  }
  return Lease(this, std::move(*c));
}

void Pool::Release(std::unique_ptr<Conn> c) {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) {
    --open_;
    lk.unlock();
    c->Close();
    cv_.notify_all();
    return;
  }
  idle_.push_back(std::move(c));
  lk.unlock();
  cv_.notify_one();
}

Pool::Lease::~Lease() {
  // A moved-from Lease still has its pool pointer but no connection, hence both tests. The pool
  // must outlive its leases.
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

core::Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    // What remains counts connections leased or being opened: 3 open with 2 idle leaves 1, which
    // Release closes later.
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  core::Error err;
  for (auto& c : idle) {
    // A failure does not stop the loop; the first error is the one returned.
    if (auto e = c->Close(); e && !err) err = e;
  }
  return err;
}

bool Pool::closed() {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

bool Pool::AllClosed() {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_ && open_ == 0;
}

// The callback holds only a weak reference and interrupts under the mutex, so the destructor
// cannot finish during an interrupt. The guard must end before its connection is closed or handed
// back, or a late cancel could stop the next user's statement.
CancelGuard::CancelGuard(const core::Context& ctx, Conn& conn)
    : ctx_(ctx), shared_(std::make_shared<Shared>()) {
  shared_->db = conn.db();
  std::weak_ptr<Shared> weak = shared_;
  id_ = ctx_.OnCancel([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lk(s->mu);
      if (s->db) sqlite3_interrupt(s->db);
    }
  });
}

CancelGuard::~CancelGuard() {
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->db = nullptr;
  }
  if (id_) ctx_.RemoveCallback(id_);
}

core::Error CancelAware(const core::Context& ctx, core::Error e) {
  // An interrupt without a cancelled context stays an SQLite error, as does any other failure that
  // merely coincides with a cancel.
  if (e && ctx.Done() && PrimaryCode(e) == SQLITE_INTERRUPT) return ctx.Err();
  return e;
}

}  // namespace vellumark::sessionindex::detail
