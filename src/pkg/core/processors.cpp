/*
 * Prefers the affinity mask to the hardware count: a process pinned to 2 of 64 processors gets 2.
 */
#include "pkg/core/processors.h"

#include <sched.h>

#include <thread>

namespace vellumark::core {

int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int>(hw);
}

}  // namespace vellumark::core
