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
#ifdef MADV_HUGEPAGE
  // The whole 2 MiB blocks inside are asked for as huge pages, where the
  // kernel lets a program ask: a block then costs one fault instead of 512
  // (a 256 MiB project's first sync faulted a third fewer pages and took
  // 6 % less time).
  if (page == 4096) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t huge_first = (at + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t huge_last = (at + n) & ~(kHuge - 1);
    if (huge_last > huge_first) {
      (void)::madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first, MADV_HUGEPAGE);
    }
  }
#endif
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
