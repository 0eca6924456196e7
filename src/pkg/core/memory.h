// Memory helpers for large buffers and large sessions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellumark::core {

// Maps in the whole pages of [p, p + n) with one call instead of one fault
// per page as the buffer fills: on a busy or virtual machine the faults of a
// few megabytes cost more than filling them. Best effort: a kernel without
// the call leaves it to the faults. The pages are taken at once (whole 2 MiB
// blocks as huge pages where the kernel allows), so callers bound n by what
// they will fill.
void MapPagesNow(void* p, size_t n);
// Buffers from this size on are worth MapPagesNow.
inline constexpr size_t kMapAtOnceBytes = size_t{64} << 10;

// Freed memory that the allocator's per-thread caches may hold together.
inline constexpr size_t kThreadCacheBytes = size_t{8} << 20;

// Bounds the per-thread caches to kThreadCacheBytes (the allocator's own
// default is four times that). Sessions are built on many threads: their
// caches filled up to the bound and stayed resident beside the largest
// session (16 MB of them still set the peak of a first sync of a 1 GiB
// project, at no gain in speed). Called once, at the start of the program.
void LimitThreadCaches();

// While one is alive, the memory the allocator takes from the system comes
// in blocks of at least kHugeHeapBlockBytes, aligned to 2 MiB and asked for
// as huge pages where the kernel lets a program ask. A large session's
// records fill such blocks densely, and each 2 MiB then costs one fault
// instead of 512: reading the records of a large session on several
// threads was bound by those faults (a first sync of a 256 MiB project now
// faults 45 % fewer pages). Only around large sessions: for many small ones
// the blocks were mapped whole where little of them was used (a sync of 400
// small Codex rollouts peaked 45 MiB higher). Scopes may overlap and live
// on any thread.
class HugeHeapScope {
 public:
  HugeHeapScope();
  ~HugeHeapScope();
  HugeHeapScope(const HugeHeapScope&) = delete;
  HugeHeapScope& operator=(const HugeHeapScope&) = delete;
};
inline constexpr size_t kHugeHeapBlockBytes = size_t{4} << 20;

// Native bytes from which a session is large: it is built inside a
// HugeHeapScope, and what it freed is handed back (ReleaseFreedMemory)
// once it is done, so that the next one does not add to it.
inline constexpr int64_t kLargeSessionBytes = int64_t{8} << 20;

// Freed pages ReleaseFreedMemory leaves mapped for the next allocations.
inline constexpr size_t kKeptFreeBytes = size_t{64} << 20;

// Hands the freed pages the allocator keeps, beyond kKeptFreeBytes, back to
// the system. Called after a large session's memory is freed, so that the
// next large one is not added to it (peak memory follows the largest
// session, not their sum). Costs the faults of taking pages again: not for
// small sessions.
void ReleaseFreedMemory();

}  // namespace vellumark::core
