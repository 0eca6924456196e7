#include "pkg/kit/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/log/log.h"

namespace vellumark::kit {
namespace {

// strerror text in the lower-case form the system's messages use.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

// ---- BufferedReader ----

BufferedReader::BufferedReader(int fd, bool owns_fd, size_t buffer_size)
    : fd_(fd), owns_fd_(owns_fd), storage_(new char[(buffer_size == 0 ? 1 : buffer_size) + kReadPadding]),
      cap_(buffer_size == 0 ? 1 : buffer_size) {
  buf_ = storage_.get();
}

BufferedReader::BufferedReader(std::string_view data) : buf_(data.data()), end_(data.size()), eof_(true) {
  cap_ = data.size();
}

BufferedReader::~BufferedReader() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

core::Result<std::unique_ptr<BufferedReader>> BufferedReader::Open(const std::string& path, size_t buffer_size) {
  // Never a blocking open of a FIFO, nor an endless read of a device.
  auto opened = OpenSequentialFile(path);
  if (!opened) return opened.error();
  return std::make_unique<BufferedReader>(*opened, true, buffer_size);
}

std::string_view BufferedReader::NextPiece(bool& ends_line) {
  ends_line = false;
  for (;;) {
    if (pos_ < end_) {
      const char* start = buf_ + pos_;
      size_t avail = end_ - pos_;
      if (const void* nl = std::memchr(start, '\n', avail)) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        pos_ += n;
        offset_ += n;
        ends_line = true;
        return {start, n};
      }
      // No newline buffered: hand out what there is once the buffer is full
      // or no more input will come.
      if (fd_ < 0 || eof_ || err_ || (pos_ == 0 && end_ == cap_)) {
        pos_ = end_;
        offset_ += avail;
        return {start, avail};
      }
    }
    if (fd_ < 0 || eof_ || err_) return {};
    // Keep the partial line at the front and read behind it.
    if (pos_ > 0) {
      size_t rest = end_ - pos_;
      if (rest) std::memmove(storage_.get(), storage_.get() + pos_, rest);
      pos_ = 0;
      end_ = rest;
    }
    ssize_t n;
    do {
      n = ::read(fd_, storage_.get() + end_, cap_ - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err_ = core::Error::New("read: " + ErrnoText(errno));
    } else if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

RecordLine ReadRecordLine(BufferedReader& reader, size_t limit) {
  RecordLine res;
  std::vector<char>& acc = reader.line_;
  acc.clear();
  std::string_view whole;  // a line found within one piece: no copy needed
  size_t total = 0;
  bool first = true;
  for (;;) {
    bool ends = false;
    std::string_view piece = reader.NextPiece(ends);
    if (piece.empty()) {
      if (reader.error()) {
        res.err = reader.error();
      } else {
        res.eof = true;
      }
      break;
    }
    if (!res.too_long) {
      if (piece.size() > limit - std::min(total, limit)) {
        // Over the limit: drop what was collected and skip to the newline.
        res.too_long = true;
        acc.clear();
        whole = {};
      } else if (first && ends) {
        whole = piece;
      } else {
        if (acc.size() + piece.size() > acc.capacity()) {
          // Grow geometrically but never past the limit (vector reserves
          // exactly what is asked).
          size_t want = std::max(acc.size() + piece.size(), std::min(limit, acc.capacity() * 2));
          acc.reserve(std::min(want + kReadPadding, std::max(want, limit)));
        }
        acc.insert(acc.end(), piece.begin(), piece.end());
      }
    }
    total += piece.size();
    first = false;
    if (ends) break;
  }
  if (!res.too_long) {
    res.line = whole.data() ? whole : std::string_view(acc.data(), acc.size());
    // A file's pieces lie in the reader's storage, which has the padding
    // behind its end; bytes given by the caller may end anywhere.
    res.padded = whole.data() ? reader.fd_ >= 0 : acc.capacity() - acc.size() >= kReadPadding;
  }
  return res;
}

// ---- JSONL line loops ----

core::Error ReadLinesWhole(int fd, const std::string& path, std::string& buf, int64_t* failed_line,
                           size_t max_bytes) {
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st;
  const size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (max_bytes && want > max_bytes) {
    ::close(fd);
    return core::Error::Make<FileTooLargeError>(path, want);
  }
  auto tooLarge = [&](size_t size) {
    ::close(fd);
    buf.clear();
    return core::Error::Make<FileTooLargeError>(path, size);
  };
  buf.resize(want + 1);
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      // Grown while it was read: the same bound.
      if (max_bytes && got > max_bytes) return tooLarge(got);
      buf.resize(buf.size() * 2 + 4096);
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      if (failed_line) *failed_line = 1 + std::count(buf.data(), buf.data() + got, '\n');
      buf.resize(got);
      return NewOSError("read", path, code);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (max_bytes && got > max_bytes) return tooLarge(got);
  ::close(fd);
  buf.resize(got);
  return {};
}

std::string_view TrimmedRecordLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return core::TrimUnicodeSpace(line);
}

// ---- Read-only databases ----

namespace {

// A journal file with content beside the database: a transaction in
// progress, or a hot journal.
bool HasJournal(const std::string& path) {
  struct stat st {};
  return ::lstat((path + "-journal").c_str(), &st) == 0 && st.st_size > 0;
}

// Whether the last failure on the read-only connection was its refusal to
// roll back a hot journal (or to open that journal).
bool RefusedForHotJournal(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  return code == SQLITE_READONLY_ROLLBACK || (code & 0xff) == SQLITE_CANTOPEN;
}

}  // namespace

core::Result<sqlite3*> OpenReadOnlyDatabase(const std::string& path, const ReadOnlyDatabaseOptions& options) {
  if (core::Error bad = RefuseNonRegularDatabase(path)) return bad;
  const std::string name = !path.empty() && path[0] != '/' ? "./" + path : path;
  const int flags = SQLITE_OPEN_READONLY | (options.one_thread ? SQLITE_OPEN_NOMUTEX : 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    core::Error err = core::Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  // The open reads nothing; with a journal beside the file, one read tells
  // a hot journal (which this connection may not roll back) from a
  // writer's transaction in progress. Other failures are left to the first
  // statement, as without a journal.
  if (HasJournal(path) && sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK &&
      RefusedForHotJournal(db)) {
    sqlite3_close_v2(db);
    return core::Error::Make<HotJournalError>(path);
  }
  return db;
}

bool IsHotJournal(const core::Error& err) { return err.As<HotJournalError>() != nullptr; }

core::Error RollBackHotJournal(const std::string& path) {
  if (!HasJournal(path)) return {};
  if (core::Error bad = RefuseNonRegularDatabase(path)) return bad;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  core::Error err;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    // The first read under a shared lock rolls a hot journal back.
    rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK)
    err = core::Error::Format("rolling back the journal of {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_close_v2(db);
  return err;
}

// ---- EnsureWALMode ----

namespace {

bool QueryMode(sqlite3* db, const char* sql, std::string& mode, std::string& err) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    err = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return false;
  }
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    mode = text ? reinterpret_cast<const char*>(text) : "";
    sqlite3_finalize(stmt);
    return true;
  }
  err = rc == SQLITE_DONE ? std::string("sql: no rows in result set") : std::string(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  return false;
}

bool IsWAL(const std::string& mode) { return strcasecmp(mode.c_str(), "wal") == 0; }

}  // namespace

core::Error EnsureWALMode(const std::string& path) {
  // A named pipe (or one beside it as a journal) would block SQLite's reads.
  if (core::Error bad = RefuseNonRegularDatabase(path)) return bad;
  sqlite3* db = nullptr;
  // The path is passed as a plain file name, never as a URI, so no character
  // in it can add query parameters; read-write without create.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (!db) return core::Error::New("failed to open database for WAL check: out of memory");
  core::Error result;
  auto close = [&]() {
    if (sqlite3_close(db) != SQLITE_OK) {
      log::Warn("Failed to close database after WAL check", {{"error", std::string(sqlite3_errmsg(db))}});
    }
  };
  if (rc != SQLITE_OK) {
    // The connection is made lazily on first use elsewhere, so an unopenable
    // file shows as a failure of the first query.
    result = core::Error::New(std::string("failed to query journal mode: ") + sqlite3_errmsg(db));
    close();
    return result;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string mode, err;
  if (!QueryMode(db, "PRAGMA journal_mode", mode, err)) {
    result = core::Error::New("failed to query journal mode: " + err);
  } else if (IsWAL(mode)) {
    log::Debug("Database already in WAL mode", {{"path", path}});
  } else if (!QueryMode(db, "PRAGMA journal_mode=WAL", mode, err)) {
    result = core::Error::New("failed to set WAL mode: " + err);
  } else if (!IsWAL(mode)) {
    result = core::Error::New("failed to enable WAL mode: got " + encoding::Quote(mode) + " instead");
  } else {
    log::Info("Enabled WAL mode on database", {{"path", path}});
  }
  close();
  return result;
}

}  // namespace vellumark::kit
