// Machine-wide enumeration of sessions: the count of sessions found so far,
// which a provider's enumeration reports into (the parallel scan of a
// store's JSONL files is the kit's: kit/scan.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace vellumark::spi {

// Atomic count of sessions found during enumeration; methods accept null.
struct ScanReporter {
  std::atomic<int64_t> count{0};
  static void Add(ScanReporter* r, int64_t n) {
    if (r) r->count.fetch_add(n);
  }
  static int64_t Found(const ScanReporter* r) { return r ? r->count.load() : 0; }
};

}  // namespace vellumark::spi
