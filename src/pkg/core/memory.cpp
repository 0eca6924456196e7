#include "pkg/core/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on glibc systems
#if defined(VELLUMARK_TCMALLOC)
#include <gperftools/malloc_extension_c.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellumark::core {

void MapPagesNow(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (at + page - 1) & ~(page - 1);
  const uintptr_t last = (at + n) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

void LimitThreadCaches() {
#if defined(VELLUMARK_TCMALLOC)
  MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
#endif
}

void ReleaseFreedMemory() {
#if defined(VELLUMARK_TCMALLOC)
  // What the next session takes first stays mapped: handing it back and
  // faulting it in again cost a quarter of a first sync's CPU time.
  size_t free_bytes = 0;
  if (!MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes)) {
    MallocExtension_ReleaseFreeMemory();
  } else if (free_bytes > kKeptFreeBytes) {
    MallocExtension_ReleaseToSystem(free_bytes - kKeptFreeBytes);
  }
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vellumark::core
