// Reading only what was appended to a growing JSONL file since the last
// read: the file's identity, the length read and its last bytes are kept,
// and the next read takes the whole lines written after them, unless the
// file was replaced, truncated or rewritten (then it is read whole again).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vellumark::kit {

// Where a read of a file ended.
struct ReadMark {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;  // always after a line end
  std::string tail;   // the last bytes read, to notice a rewrite

  bool operator==(const ReadMark&) const = default;
};

// The mark of the file as it is now (a regular file, opened without
// blocking); false when it cannot be read or its last line is unfinished.
bool MarkFileEnd(const std::string& path, ReadMark& mark);

// The whole lines appended since `mark` into `added`, and the mark moved
// past them; `added` is empty when nothing was. False, with the mark left
// as it was, when the file is another one now, is shorter, differs in the
// bytes before the mark, or ends with an unfinished line.
bool ReadAppendedLines(const std::string& path, ReadMark& mark, std::string& added);

}  // namespace vellumark::kit
