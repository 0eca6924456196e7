/*
 * Reads only what was appended to a line-based file since an earlier look. MarkFileEnd records the
 * file's identity, size and last bytes; ReadAppendedLines checks them, returns the new bytes and
 * advances the mark. When either returns false the mark is unchanged.
 */
#include "pkg/kit/appended.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/kit/fileio.h"

namespace vellumark::kit {

namespace {

// Bytes kept of the end of what was read: a file rewritten in place to the
// same length or longer most likely differs there.
constexpr size_t kTailBytes = 256;

// Loops because pread may return less than asked. Reaching the end early, as when the file shrank,
// is a failure; size 0 succeeds without reading.
bool ReadRange(int fd, uint64_t offset, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool MarkFileEnd(const std::string& path, ReadMark& mark) {
  struct stat st;
  auto fd = OpenRegularFile(path, {}, &st);
  if (!fd) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kTailBytes));
  ReadMark m{st.st_dev, st.st_ino, size, {}};
  // A file that ends in mid-line gets no mark, so appended data always starts on a line boundary.
  const bool ok = ReadRange(*fd, size - n, n, m.tail) && (m.tail.empty() || m.tail.back() == '\n');
  ::close(*fd);
  if (ok) mark = std::move(m);
  return ok;
}

bool ReadAppendedLines(const std::string& path, ReadMark& mark, std::string& added) {
  struct stat st;
  auto fd = OpenRegularFile(path, {}, &st);
  if (!fd) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string tail;
  // The order matters: size is checked first, so the ranges read next lie within the file as it
  // was at opening.
  const bool ok = st.st_ino == mark.ino && st.st_dev == mark.dev && size >= mark.size &&
                  ReadRange(*fd, mark.size - mark.tail.size(), mark.tail.size(), tail) && tail == mark.tail &&
                  ReadRange(*fd, mark.size, static_cast<size_t>(size - mark.size), added);
  ::close(*fd);
  // A line still being written is read with the rest of the file.
  if (!ok || (!added.empty() && added.back() != '\n')) return false;
  if (!added.empty()) {
    const size_t keep = std::min(kTailBytes, mark.tail.size() + added.size());
    if (added.size() >= keep) {
      mark.tail.assign(added, added.size() - keep, keep);
    } else {
      // With a 256-byte tail and 10 new bytes, the oldest 10 are dropped and the new ones added.
      mark.tail = mark.tail.substr(mark.tail.size() - (keep - added.size())) + added;
    }
  }
  mark.size = size;
  return true;
}

}  // namespace vellumark::kit
