// fork(2) for a child whose output nobody reads: its standard streams go
// to /dev/null, so it can neither stall on a full pipe nor write into the
// caller's terminal. Header-only: benchmarks use it without the test
// library.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace vellumark::testing {

// As fork(2); in the child, standard input, output and error are /dev/null.
inline pid_t ForkQuiet() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
  }
  return pid;
}

}  // namespace vellumark::testing
