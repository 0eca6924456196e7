#include "pkg/core/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on glibc systems
#include <new>
#if defined(VELLUMARK_TCMALLOC)
#include <gperftools/malloc_extension.h>
#include <gperftools/malloc_extension_c.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(VELLUMARK_TCMALLOC) && defined(MADV_POPULATE_WRITE)
// The bounds of the program's zero-initialized data, set by the linker.
extern "C" char __bss_start[];  // NOLINT(bugprone-reserved-identifier)
extern "C" char _end[];         // NOLINT(bugprone-reserved-identifier)
#endif

namespace vellumark::core {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Gives the advice for the whole blocks of `unit` bytes inside [p, p + n).
[[maybe_unused]] void AdviseBlocks(void* p, size_t n, uintptr_t unit, int advice) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (at + unit - 1) & ~(unit - 1);
  const uintptr_t last = (at + n) & ~(unit - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

// Asks for the whole 2 MiB blocks of [p, p + n) as huge pages. Best effort:
// without them the block is mapped page by page.
[[maybe_unused]] void AdviseHuge(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  AdviseBlocks(p, n, kHugePage, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

void MapPagesNow(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The whole 2 MiB blocks inside are asked for as huge pages, where the
  // kernel lets a program ask: a block then costs one fault instead of 512
  // (a 256 MiB project's first sync faulted a third fewer pages and took
  // 6 % less time).
  if (page == 4096) AdviseHuge(p, n);
  AdviseBlocks(p, n, page, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

#if defined(VELLUMARK_TCMALLOC)
namespace {

std::atomic<int> g_huge_scopes{0};

// The allocator's source of memory, in huge blocks while a scope is alive.
// Its own tables (asked for without page alignment) start in huge pages:
// it clears a 2 MiB page map in them as it starts, which cost every run of
// the program 512 faults (about 5 ms here). Only their first kHugeTables:
// the page map and what precedes it, written anyway; huge pages for all of
// them took a first sync's peak 10 MiB higher.
// Made as the allocator starts, before any constructor of the program, and
// called with the allocator's lock held: it must not allocate.
class HugeBlocks : public SysAllocator {
 public:
  explicit HugeBlocks(SysAllocator* next) : next_(next) {}
  void* Alloc(size_t size, size_t* actual_size, size_t alignment) override {
    if (alignment < static_cast<size_t>(::getpagesize())) {
      if (tables_advised_ || actual_size == nullptr || size < kHugeTables) {
        return next_->Alloc(size, actual_size, alignment);
      }
      void* p = next_->Alloc(size, actual_size, std::max(alignment, kHugePage));
      if (p == nullptr) return next_->Alloc(size, actual_size, alignment);
      tables_advised_ = true;
      AdviseHuge(p, kHugeTables);
      return p;
    }
    if (g_huge_scopes.load(std::memory_order_relaxed) <= 0 || actual_size == nullptr) {
      return next_->Alloc(size, actual_size, alignment);
    }
    const size_t want = (std::max(size, kHugeHeapBlockBytes) + kHugePage - 1) & ~(kHugePage - 1);
    void* p = next_->Alloc(want, actual_size, std::max(alignment, kHugePage));
    if (p == nullptr) return next_->Alloc(size, actual_size, alignment);
    AdviseHuge(p, *actual_size);
    return p;
  }

 private:
  static constexpr size_t kHugeTables = 2 * kHugePage;
  SysAllocator* next_;
  bool tables_advised_ = false;
};

alignas(HugeBlocks) unsigned char g_huge_blocks[sizeof(HugeBlocks)];

#ifdef MADV_POPULATE_WRITE
// The program's zero-initialized data is mostly the allocator's page heap,
// which it clears whole as it starts: about 400 faults, a page at a time.
// Mapped in one call before anything runs, a no-change sync took 4 % less
// time. Best effort: an older kernel maps the pages as they are touched.
void MapStaticDataNow(int, char**, char**) {
  const auto page = static_cast<uintptr_t>(::getpagesize());
  AdviseBlocks(__bss_start, static_cast<size_t>(_end - __bss_start), page, MADV_POPULATE_WRITE);
}
// Run before the initializers of every library, the first allocation's among them.
[[gnu::section(".preinit_array"), gnu::used]] void (*const g_map_static_data)(int, char**, char**) =
    &MapStaticDataNow;
#endif

}  // namespace
#endif

HugeHeapScope::HugeHeapScope() {
#if defined(VELLUMARK_TCMALLOC) && defined(MADV_HUGEPAGE)
  g_huge_scopes.fetch_add(1, std::memory_order_relaxed);
#endif
}

HugeHeapScope::~HugeHeapScope() {
#if defined(VELLUMARK_TCMALLOC) && defined(MADV_HUGEPAGE)
  g_huge_scopes.fetch_sub(1, std::memory_order_relaxed);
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

#if defined(VELLUMARK_TCMALLOC)
// tcmalloc's hook for the program's own source of memory: it calls this once,
// at its first allocation, with its default source.
SysAllocator* tc_get_sysalloc_override(SysAllocator* def) {
  return new (vellumark::core::g_huge_blocks) vellumark::core::HugeBlocks(def);
}
#endif
