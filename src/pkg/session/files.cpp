/*
 * Reads files through raw descriptors, either whole into a string or in chunks against expected
 * content. Both functions hold the descriptor in an Fd, which closes it on every return path, and
 * read through ReadFull, where a count below the requested size means end of file.
 */
#include "pkg/session/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "pkg/kit/oserror.h"

namespace vellumark::session::internal {
namespace {

// Sole owner of a descriptor; copying is deleted because two owners would close it twice. A
// negative value from a failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to n bytes, retrying short reads; returns the count or -1.
ssize_t ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

core::Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kit::NewOSError("open", path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return kit::NewOSError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return kit::NewOSError("read", path, EISDIR);
  std::string out;
  // The extra byte lets an unchanged file finish in one pass: 10 bytes give a buffer of 11,
  // ReadFull returns 10, and the loop stops. Files that report size 0 can still have content, so
  // they start with 4096.
  size_t cap = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  out.resize(cap);
  size_t len = 0;
  for (;;) {
    ssize_t n = ReadFull(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) return kit::NewOSError("read", path, errno);
    len += static_cast<size_t>(n);
    if (len < out.size()) break;
    out.resize(out.size() * 2);  // the file grew while being read
  }
  out.resize(len);
  return out;
}

FileComparison CompareFileContent(const std::string& path, std::string_view want) {
  FileComparison res;
  // O_NONBLOCK: a FIFO planted at the path must not hang the pipeline.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return res;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return res;
  if (static_cast<uint64_t>(st.st_size) != want.size()) {
    res.exists = true;
    return res;
  }
  constexpr size_t kChunk = 1 << 20;
  // Never empty, even when want is, so a read of 0 can only mean end of file.
  std::string buf(std::min(kChunk, want.size() + 1), '\0');
  size_t pos = 0;
  for (;;) {
    ssize_t n = ReadFull(fd.get(), buf.data(), buf.size());
    if (n < 0) return res;  // unreadable: treated as not there
    res.exists = true;
    if (n == 0) break;
    size_t got = static_cast<size_t>(n);
    // The length test comes first and keeps memcmp from running past the end of want if the file
    // grew after fstat.
    if (pos + got > want.size() || std::memcmp(buf.data(), want.data() + pos, got) != 0) return res;
    pos += got;
  }
  res.equal = pos == want.size();
  return res;
}

}  // namespace vellumark::session::internal
