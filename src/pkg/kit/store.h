// Store access helpers shared by the providers: bounded reading of JSONL
// transcript records and switching an agent's SQLite database to WAL mode.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/core/error.h"

struct sqlite3;

namespace vellumark::kit {

// Largest transcript record the providers accept, newline included.
inline constexpr size_t kMaxRecordLineBytes = 64u << 20;  // 64 MiB

// Bytes that can be read past the end of a line ReadRecordLine returns from
// a file: a parser that reads ahead in blocks takes the line where it is
// instead of copying it into a padded buffer of its own.
inline constexpr size_t kReadPadding = 64;

struct RecordLine;

// A buffered reader over a file descriptor or over bytes held in memory.
// Lines are located with memchr inside the buffer; a piece is at most one
// buffer long.
class BufferedReader {
 public:
  static constexpr size_t kDefaultBufferSize = 1u << 20;

  // Reads from fd; closes it on destruction when `owns_fd` is set.
  explicit BufferedReader(int fd, bool owns_fd = false, size_t buffer_size = kDefaultBufferSize);
  // Reads the given bytes without copying them (they must outlive the reader).
  explicit BufferedReader(std::string_view data);
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Opens a file for reading.
  static core::Result<std::unique_ptr<BufferedReader>> Open(const std::string& path,
                                                           size_t buffer_size = kDefaultBufferSize);

  // The next piece: bytes up to and including the next newline, or as many
  // as the buffer holds when no newline is buffered. Empty at end of input
  // or on a read failure (see eof() and error()). Valid until the next call.
  std::string_view NextPiece(bool& ends_line);
  bool eof() const { return eof_ && pos_ == end_; }
  const core::Error& error() const { return err_; }
  // Bytes consumed so far.
  uint64_t offset() const { return offset_; }
  // Memory held for a line that spans several pieces (at most the limit).
  size_t held_bytes() const { return line_.capacity(); }

 private:
  friend RecordLine ReadRecordLine(BufferedReader& reader, size_t limit);
  int fd_ = -1;
  bool owns_fd_ = false;
  std::unique_ptr<char[]> storage_;
  size_t cap_ = 0;
  const char* buf_ = nullptr;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  core::Error err_;
  uint64_t offset_ = 0;
  std::vector<char> line_;  // a line that spans several pieces
};

struct RecordLine {
  // The line with its newline (none when the input ended without one);
  // empty for a too-long line. Valid until the next read from the reader.
  std::string_view line;
  bool too_long = false;
  // At least kReadPadding readable bytes follow the line.
  bool padded = false;
  // The input ended: no newline followed the returned line.
  bool eof = false;
  // A read failure (eof stays false).
  core::Error err;
};

// Reads one record line of at most `limit` bytes, newline included. A longer
// line is skipped and reported as too long without being held in memory:
// no more than the limit plus one buffer of it is ever kept.
RecordLine ReadRecordLine(BufferedReader& reader, size_t limit);

// Reads the rest of fd into buf (sized from fstat first) and closes fd: a
// whole file for KeepRecordLines. With max_bytes, a file larger than that,
// also one that grew past it while it was read, is refused
// (FileTooLargeError). A read failure is the OSError
// of read(2); *failed_line then names the line it came in (1-based).
core::Error ReadLinesWhole(int fd, const std::string& path, std::string& buf, int64_t* failed_line,
                           size_t max_bytes = 0);

// What one read of a JSONL file met: every line counts, blank ones too;
// skipped are lines over the limit and lines the reader could not decode.
struct ReadStats {
  int64_t lines = 0;
  int64_t skipped = 0;
  int64_t oversized = 0;  // of skipped, the lines over the limit
  int64_t kept = 0;       // lines the reader kept (LineUse::kKept)

  // Skipped lines that were within the limit.
  int64_t Undecodable() const { return skipped - oversized; }
  // Counts of several reads (the loops number lines by `lines`, so each
  // file is read into stats of its own and added).
  ReadStats& operator+=(const ReadStats& other) {
    lines += other.lines;
    skipped += other.skipped;
    oversized += other.oversized;
    kept += other.kept;
    return *this;
  }
};

// What a reader made of one line.
enum class LineUse {
  kPassed,   // blank or not wanted: neither kept nor skipped
  kKept,     // taken (kept in place by KeepRecordLines)
  kSkipped,  // undecodable: counted in ReadStats::skipped
  kStop,     // read no further (the line is not kept)
};

// The tolerant line loop of every JSONL store reader. A line longer than
// `limit` (line end included) is counted as skipped and handed to
// `oversized` (which reports it; may be empty); every other line, with its
// line end if any, goes to `visit` with its 1-based number.
using OversizedLine = std::function<void(int64_t number)>;

// Streams the lines of `reader`, adding to `stats`. A read failure is
// returned as it came: the line being read was number stats.lines + 1.
// `visit` takes (number, line) or (number, line, padded), where padded
// says that kReadPadding readable bytes follow the line (for a parser that
// then reads it in place); the reader's offset() is then the end of the
// line. The visitor is called inline: this loop runs once per line of
// every store read.
template <class Visit>
core::Error ForEachRecordLine(BufferedReader& reader, size_t limit, ReadStats& stats,
                              const OversizedLine& oversized, Visit&& visit) {
  for (;;) {
    RecordLine rl = ReadRecordLine(reader, limit);
    if (rl.err) return rl.err;
    if (rl.eof && rl.line.empty() && !rl.too_long) return {};
    const int64_t number = ++stats.lines;
    if (rl.too_long) {
      ++stats.skipped;
      ++stats.oversized;
      if (oversized) oversized(number);
    } else {
      LineUse use;
      if constexpr (std::is_invocable_v<Visit&, int64_t, std::string_view, bool>) {
        use = visit(number, rl.line, rl.padded);
      } else {
        use = visit(number, rl.line);
      }
      if (use == LineUse::kSkipped) ++stats.skipped;
      if (use == LineUse::kKept) ++stats.kept;
      if (use == LineUse::kStop) return {};
    }
    if (rl.eof) return {};
  }
}

// How KeepRecordLines hands a line over and keeps it.
enum class KeptForm {
  // The visitor gets the line with its line end; a kept line stays as read.
  kAsRead,
  // The visitor gets the line without its line end and trimmed of Unicode
  // space (see core::TrimUnicodeSpace); a kept line is that text and one
  // newline, also when it was the last line and had none.
  kTrimmed,
};

// The text of a line handed over in KeptForm::kTrimmed.
std::string_view TrimmedRecordLine(std::string_view line);

// The same over a whole file held in `buf`: the lines `visit` keeps are
// moved together at the start of buf in their order and buf is cut to
// them, so it holds exactly the kept lines without a second copy. `visit`
// takes (number, line, kept_at), kept_at being the offset at which its
// line lies once kept, and is called inline. While `visit` runs, every byte
// of buf after its line is still as read, so a buffer with the parser's
// padding behind its end can have each line parsed where it lies.
template <class Visit>
void KeepRecordLines(std::string& buf, size_t limit, ReadStats& stats, const OversizedLine& oversized, Visit&& visit,
                     KeptForm form = KeptForm::kAsRead) {
  const size_t size = buf.size();
  size_t pos = 0, write = 0;
  bool newline_after_end = false;
  while (pos < size) {
    const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', size - pos));
    const size_t end = nl ? static_cast<size_t>(nl - buf.data()) + 1 : size;
    const std::string_view line(buf.data() + pos, end - pos);
    const int64_t number = ++stats.lines;
    std::string_view given = line;
    LineUse use = LineUse::kPassed;
    if (line.size() > limit) {
      ++stats.skipped;
      ++stats.oversized;
      if (oversized) oversized(number);
    } else {
      if (form == KeptForm::kTrimmed) given = TrimmedRecordLine(line);
      use = visit(number, given, write);
    }
    if (use == LineUse::kSkipped) ++stats.skipped;
    if (use == LineUse::kStop) break;
    if (use == LineUse::kKept) {
      ++stats.kept;
      // Kept lines only ever move towards the start: what is still to be
      // read is never overwritten (a trimmed line and its newline are never
      // longer than the line as read, but for a last line without one).
      if (write != static_cast<size_t>(given.data() - buf.data())) {
        std::memmove(buf.data() + write, given.data(), given.size());
      }
      write += given.size();
      if (form == KeptForm::kTrimmed) {
        if (write < size) {
          buf[write] = '\n';
        } else {
          newline_after_end = true;
        }
        ++write;
      }
    }
    pos = end;
  }
  buf.resize(write);
  if (newline_after_end) buf.back() = '\n';
}

// An agent's or editor's SQLite database opened read-only: by its plain
// path with URI handling off (a relative path gets "./", so that it cannot
// read as a URI either), never created, refused when it or a journal beside
// it is not a regular file (SQLite opens them blocking), and with a busy
// time-out so that a database its owner is writing is waited for briefly.
// `one_thread`: the connection is used by one thread at a time (no SQLite
// mutex). The failure is the refusal (NotRegularFileError) or an error
// holding SQLite's message; the caller closes the handle it gets.
struct ReadOnlyDatabaseOptions {
  std::chrono::milliseconds busy_timeout{5000};
  bool one_thread = false;
};
core::Result<sqlite3*> OpenReadOnlyDatabase(const std::string& path, const ReadOnlyDatabaseOptions& options);

// A database whose writer was killed inside a transaction keeps a hot
// journal beside it: the first connection that may write rolls it back
// before it reads, while a read-only connection cannot and fails ("attempt
// to write a readonly database"). OpenReadOnlyDatabase then fails with this
// error instead, saying what the file needs.
struct HotJournalError : core::ErrorDetail {
  std::string Path;  // the database
  explicit HotJournalError(std::string path) : Path(std::move(path)) {}
  std::string Text() const override {
    return "database " + Path + " holds a write that was interrupted: its journal is rolled back by the next " +
           "program that writes to it (its owner, or a resume into it), and it cannot be read until then";
  }
};
bool IsHotJournal(const core::Error& err);

// Rolls back the hot journal a killed writer left beside the database at
// path, if there is one: opens it read-write (never creating it) and reads
// its schema once. For runs that are about to write into it anyway.
core::Error RollBackHotJournal(const std::string& path);

// Switches the SQLite database at path to write-ahead logging (never
// creating the file, refusing anything but a regular file; busy time-out
// 5000 ms).
core::Error EnsureWALMode(const std::string& path);

}  // namespace vellumark::kit
