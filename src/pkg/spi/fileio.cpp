/*
 * Creates directory trees and replaces files whole, turning each failed system call into an
 * OSError that names the caller's path. The two functions do not call each other: a write into a
 * directory that may be missing needs MkdirAll first. Both save errno before a further system call
 * can overwrite it.
 */
#include "pkg/spi/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "pkg/spi/oserror.h"

namespace vellumark::spi {

core::Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return NewOSError("mkdir", path, ENOENT);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewOSError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this directory.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // With trailing slashes skipped, "a/b//" has the parent "a". A slash at index 0 ends the
  // recursion, since the root is not ours to create.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (core::Error e = MkdirAll(parent, mode)) return e;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat above, which counts as success; a
    // file of that name does not.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewOSError("mkdir", path, err);
  }
  return {};
}

core::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/." + base + ".tmp" + std::to_string(rng() % 1000000000ULL);
    // O_EXCL refuses a name already taken, and just that failure draws another number, up to 16
    // times.
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return NewOSError("open", path, errno);
  }
  if (fd < 0) return NewOSError("open", path, EEXIST);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return NewOSError("write", path, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return NewOSError("close", path, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return NewOSError("rename", path, err);
  }
  return {};
}

}  // namespace vellumark::spi
