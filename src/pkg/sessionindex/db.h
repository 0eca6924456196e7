// Internal: a thin layer over the SQLite C API for the index. Connections
// keep their prepared statements for their whole life, a pool bounds how
// many connections a store opens, and every SQLite failure becomes an Error
// carrying the result code. Included by this package's .cpp files only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellumark::sessionindex::detail {

// An SQLite failure: the extended result code and SQLite's message.
struct SqliteError : core::ErrorDetail {
  int code = 0;  // extended result code
  std::string message;
  SqliteError(int c, std::string m) : code(c), message(std::move(m)) {}
  std::string Text() const override { return message; }
  int Primary() const { return code & 0xff; }
};

core::Error MakeSqliteError(int code, std::string message);
// The last failure of a connection (its extended code and message).
core::Error LastError(sqlite3* db, int rc);

// Primary result code of the first SqliteError in the chain, or -1.
int PrimaryCode(const core::Error& e);

// The pragmas every connection runs, in order (busy time-out is set through
// the API before them).
const std::vector<std::string>& ConnectionPragmas();
inline constexpr int kBusyTimeoutMs = 15000;

class Conn {
 public:
  // Opens `path` read-write (created when missing) as a plain file name:
  // the path must be absolute, so it can never be taken as a URI. Applies the
  // busy time-out and the connection pragmas.
  static core::Result<std::unique_ptr<Conn>> Open(const std::string& path);
  // The same with other pragmas than the connection pragmas.
  static core::Result<std::unique_ptr<Conn>> Open(const std::string& path, const std::vector<std::string>& pragmas);
  // The same without the pragmas (for reading a damaged file).
  static core::Result<std::unique_ptr<Conn>> OpenPlain(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }

  // A statement prepared once for this connection and kept for reuse. With
  // cache=false the statement is finalised when its Stmt ends (for texts
  // that vary from call to call).
  core::Result<sqlite3_stmt*> Prepare(const std::string& sql, bool cache = true);
  // Runs one or more statements without results.
  core::Error Exec(const char* sql);

  // Finalises every cached statement.
  void Reset();
  // Finalises the statements and closes the handle.
  core::Error Close();

  // Returns `e`, first noting against the file when it says the file is
  // damaged (see NoteDamaged).
  core::Error Noted(core::Error e) const;

 private:
  Conn(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// One use of a prepared statement. Parameters are bound in order with
// Bind(); the statement is reset (and its bindings cleared) when the Stmt
// ends, so it goes back to the connection's cache ready for reuse.
class Stmt {
 public:
  Stmt(Conn& conn, sqlite3_stmt* s, bool owned) : conn_(&conn), s_(s), owned_(owned) {}
  Stmt(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Text is bound without copying: the bytes must outlive the last Step.
  // An empty text is bound as '' (never NULL).
  Stmt& Bind(std::string_view text);
  // A string's text is bound as the C string it also is (unless it holds a
  // NUL byte): SQLite hands a text it does not know to be terminated to
  // readers that need it so (FTS5's tokenizer) only as a terminated copy,
  // a second copy of a whole session's body while it is indexed.
  Stmt& Bind(const std::string& text);
  Stmt& Bind(const char* text) { return Bind(std::string_view(text)); }
  Stmt& Bind(int64_t v);
  Stmt& Bind(int v) { return Bind(static_cast<int64_t>(v)); }
  // The same bytes bound as a blob.
  Stmt& BindBlob(std::string_view bytes);
  Stmt& BindNull();
  // Error of the first failed bind, if any.
  const core::Error& BindError() const { return bind_err_; }

  // true: a row is ready; false: done.
  core::Result<bool> Step();
  // Steps to the end, ignoring rows.
  core::Error Run();

  std::string Text(int col) const;
  // The same without a copy; valid until the next Step or reset.
  std::string_view TextView(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;

 private:
  Conn* conn_;
  sqlite3_stmt* s_;
  bool owned_;
  int next_ = 1;
  core::Error bind_err_;
};

// Prepares (or takes from the cache) and wraps.
core::Result<Stmt> Query(Conn& c, const std::string& sql, bool cache = true);

// A bounded pool of connections to one database file. Acquire hands out an
// idle connection, opens a new one while fewer than `max` are open, or waits.
class Pool {
 public:
  // New connections run `pragmas` (the connection pragmas when null; the
  // list must outlive the pool).
  Pool(std::string path, int max, const std::vector<std::string>* pragmas = nullptr)
      : path_(std::move(path)), max_(max), pragmas_(pragmas ? pragmas : &ConnectionPragmas()) {}
  ~Pool();

  // Adopts an already open connection (the one that ran the schema).
  void Adopt(std::unique_ptr<Conn> c);

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
  };

  core::Result<Lease> Acquire();
  // Closes idle connections now and leased ones when they come back;
  // later Acquire calls fail.
  core::Error Close();
  bool closed();
  // Whether no connection is open any more (none still leased).
  bool AllClosed();

 private:
  void Release(std::unique_ptr<Conn> c);
  std::string path_;
  int max_;
  const std::vector<std::string>* pragmas_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// Interrupts the connection's running statement when the context is
// cancelled, for as long as this guard lives.
class CancelGuard {
 public:
  CancelGuard(const core::Context& ctx, Conn& conn);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  struct Shared {
    std::mutex mu;
    sqlite3* db = nullptr;
  };
  core::Context ctx_;
  std::shared_ptr<Shared> shared_;
  uint64_t id_ = 0;
};

// Turns an SQLITE_INTERRUPT error caused by a cancelled context into the
// context's own error; any other error is returned unchanged.
core::Error CancelAware(const core::Context& ctx, core::Error e);

}  // namespace vellumark::sessionindex::detail
