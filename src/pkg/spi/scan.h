// Machine-wide enumeration of sessions: the found-count and the parallel
// scan of a store's JSONL files.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/spi/provider.h"

namespace vellumark::spi {

// Atomic count of sessions found during enumeration; methods accept null.
struct ScanReporter {
  std::atomic<int64_t> count{0};
  static void Add(ScanReporter* r, int64_t n) {
    if (r) r->count.fetch_add(n);
  }
  static int64_t Found(const ScanReporter* r) { return r ? r->count.load() : 0; }
};

// Scan function: a reference, none (not a conversation) or an error.
using ScanFunc = std::function<core::Result<std::optional<GlobalSessionRef>>(const std::string& path)>;
// Walks root for *.jsonl files and scans them with min(cores, 12) workers.
core::Result<std::vector<GlobalSessionRef>> ScanSessionsInParallel(const std::string& root,
                                                                    const std::string& agent_label,
                                                                    ScanReporter* reporter, const ScanFunc& scan);
// Worker count used by ScanSessionsInParallel for a given processor count.
int ScanWorkerCount(int processors);

}  // namespace vellumark::spi
