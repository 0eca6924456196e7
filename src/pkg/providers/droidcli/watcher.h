// The live watcher: follows ~/.factory/sessions (and its missing parents
// into existence) with the shared file watcher, re-reads a session file on
// every creation or write that changed its size or modification time, and
// hands the converted session to the callback from the watcher's task.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::droidcli {

// The size and modification time of the version last delivered (or found at
// start). Both count: an append within one tick of the file system's clock
// leaves the time unchanged.
struct FileStamp {
  int64_t ModTime = 0;
  int64_t Size = 0;
};
using ProcessedTable = std::map<std::string, FileStamp>;

// Every listed file with its stamp.
ProcessedTable SeedProcessedSessions();

// Delivers the file's session when it is new or changed and belongs to the
// project.
void ProcessSessionFile(const std::string& path, const std::string& project_path, bool debug_raw,
                        const spi::SessionCallback& callback, ProcessedTable& table);
// Delivers every listed session of the project that is new or changed.
core::Error ScanAndProcessSessions(const std::string& project_path, bool debug_raw,
                                   const spi::SessionCallback& callback, ProcessedTable& table);

// Watches until the context ends (returns its error) or the notifier's
// queues close (no error).
core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback);

}  // namespace vellumark::providers::droidcli
