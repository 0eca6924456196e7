// Store access helpers shared by the providers: bounded reading of JSONL
// transcript records and switching an agent's SQLite database to WAL mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::spi {

// Largest transcript record the providers accept, newline included.
inline constexpr size_t kMaxRecordLineBytes = 64u << 20;  // 64 MiB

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
  // The input ended: no newline followed the returned line.
  bool eof = false;
  // A read failure (eof stays false).
  core::Error err;
};

// Reads one record line of at most `limit` bytes, newline included. A longer
// line is skipped and reported as too long without being held in memory:
// no more than the limit plus one buffer of it is ever kept.
RecordLine ReadRecordLine(BufferedReader& reader, size_t limit);

// Switches the SQLite database at path to write-ahead logging (never
// creating the file, refusing anything but a regular file; busy time-out
// 5000 ms).
core::Error EnsureWALMode(const std::string& path);

}  // namespace vellumark::spi
