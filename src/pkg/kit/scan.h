// The parallel scan of a store's JSONL files for the machine-wide
// enumeration of sessions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/scan.h"

namespace vellumark::kit {

// Scan function: a reference, none (not a conversation) or an error.
using ScanFunc = std::function<core::Result<std::optional<spi::GlobalSessionRef>>(const std::string& path)>;
// Walks root for *.jsonl files and scans them with min(cores, 12) workers.
core::Result<std::vector<spi::GlobalSessionRef>> ScanSessionsInParallel(const std::string& root,
                                                                         const std::string& agent_label,
                                                                         spi::ScanReporter* reporter,
                                                                         const ScanFunc& scan);
// Worker count used by ScanSessionsInParallel for a given processor count.
int ScanWorkerCount(int processors);

}  // namespace vellumark::kit
